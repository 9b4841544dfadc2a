// Appending to event-log files (see evtwriter.h): the public calls, and the
// logs this process keeps open, whose threads take turns at writing. Below
// them: the queue that the processes writing a log share (queue.h, WRITERS
// OF SEVERAL PROCESSES at the top of queue.cpp), the log file and its
// protocol (logfile.h, THE PROTOCOL at the top of logfile.cpp), and the
// system calls through their table (evtsys.h, sysio.h).
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "evtclock.h"
#include "evtfork.h"
#include "evtrescue.h"
#include "evtwriter.h"
#include "logfile.h"
#include "queue.h"
#include "sysio.h"

namespace evtfile {
namespace {

// One log this process keeps open. The threads that append to it queue
// their records; one of them at a time (the one that finds the log idle)
// writes everything queued, as few writes as it takes, while the others wait
// for their records to be done.
struct OpenLog {
  std::mutex lock;  // guards pending and busy
  std::condition_variable cv;
  std::vector<AppendRequest *> pending;
  // What the busy thread writes (swapped with pending: both keep their space).
  std::vector<AppendRequest *> writing;
  int sleepers = 0;      // threads waiting on cv
  int spinners = 0;      // threads waiting awake
  bool busy = false;     // a thread is writing; only it uses what follows
  LogFile file;          // the log file, open or not
  QueueUse sharedQueue;  // the queue beside it that processes share
};

// The log a thread appended to last, and its path's hash: most appends of a
// thread go to the log of its last one, found again without the map's lock
// or hashing the path. Entries of the map are never removed, and its keys
// stay where they are.
struct LastLog {
  const std::string *path = nullptr;  // the key in OpenLogs::open
  OpenLog *log = nullptr;
  size_t hash = 0;  // std::hash<std::string>() of *path
  // The second (of CoarseNs) in which this thread last had the spool of
  // *path looked at (AppendRescued looks at most once a second anyway).
  int64_t rescuedSecond = -1;
};
// In the static TLS block (initial-exec): read by every append.
__attribute__((tls_model("initial-exec"))) thread_local LastLog t_lastLog;

struct OpenLogs {
  std::mutex lock;  // guards the map, never held while waiting for a log's lock
  std::unordered_map<std::string, std::unique_ptr<OpenLog>> open;
};

OpenLogs &TheOpenLogs() {
  static OpenLogs *logs = [] {
    OpenLogs *l = new OpenLogs;  // never destroyed: records may be written from atexit handlers
    // Across fork(): the child closes what it inherited (its descriptors
    // share the parent's open file descriptions, hence its flocks) and
    // forgets the records its parent's threads had pending.
    evtfile::AtFork(
        evtfile::ForkRank::kOpenLogs,
        [] {
          OpenLogs &t = TheOpenLogs();
          t.lock.lock();
          for (auto &e : t.open) e.second->lock.lock();
        },
        [] {
          OpenLogs &t = TheOpenLogs();
          for (auto &e : t.open) e.second->lock.unlock();
          t.lock.unlock();
        },
        [] {
          NoteForkedChild();
          t_lastLog.rescuedSecond = -1;  // a child looks at the spool at once
          OpenLogs &t = TheOpenLogs();
          for (auto &e : t.open) {
            OpenLog &log = *e.second;
            ForgetInherited(log.file);
            log.pending.clear();
            log.writing.clear();
            log.busy = false;
            log.sleepers = log.spinners = 0;          // they were the parent's threads
            new (&log.cv) std::condition_variable();  // its waiters were the parent's threads
            log.lock.unlock();
          }
          t.lock.unlock();
        });
    return l;
  }();
  return *logs;
}

// Made (and its fork handlers registered) as the module is loaded: a fork
// handler registered by a thread while another thread forks is not run in
// that child, which would inherit a log half-way through an append.
[[maybe_unused]] const bool g_logsReady = (TheOpenLogs(), true);

OpenLog &OpenLogOf(const std::string &path, size_t *hash) {
  LastLog &last = t_lastLog;
  if (last.path && *last.path == path) {
    *hash = last.hash;
    return *last.log;
  }
  OpenLogs &t = TheOpenLogs();
  std::lock_guard<std::mutex> g(t.lock);
  auto e = t.open.try_emplace(path).first;
  if (!e->second) e->second.reset(new OpenLog);
  last.path = &e->first;
  last.log = e->second.get();
  last.rescuedSecond = -1;
  last.hash = *hash = std::hash<std::string>()(path);
  return *e->second;
}

void LockSpinning(std::mutex &m) {
  if (m.try_lock()) return;
  const int64_t until = NowNs() + kWaitSpinNs;
  do {
    SpinBriefly();
    if (m.try_lock()) return;
  } while (NowNs() < until);
  m.lock();
}

// How many threads may wait awake at once: the processors this process may
// run on, less one for the writer.
int SpareProcessors() {
  static const int spare = [] {
    cpu_set_t set;
    const int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
    return n > 1 ? n - 1 : 0;
  }();
  return spare;
}

// As the busy thread of `log` (lk held): writes everything queued until the
// queue stays empty, then lets the log be idle.
void WritePending(OpenLog &log, std::unique_lock<std::mutex> &lk, const std::string &path) {
  std::vector<AppendRequest *> &batch = log.writing;
  while (!log.pending.empty()) {
    batch.swap(log.pending);
    lk.unlock();
    log.file.turnNs = CoarseNs();
    WriteQueued(log.file, log.sharedQueue, path, batch.data(), batch.size());
    lk.lock();
    for (AppendRequest *r : batch) r->done.store(true, std::memory_order_release);
    batch.clear();
    if (log.sleepers) log.cv.notify_all();
  }
  log.busy = false;
  if (log.sleepers) log.cv.notify_all();
}

// Queues the requests [first, last) on the log at `path`, together and in
// order, and returns when all of them are done (the last one done means all
// are). The thread that finds the log idle writes everything queued, its own
// requests and other threads', until the queue stays empty; a thread whose
// requests another thread writes waits for them awake for a few system calls'
// time, then asleep.
void QueueAndWait(const std::string &path, AppendRequest *const *first, AppendRequest *const *last) {
  size_t pathHash = 0;
  OpenLog &log = OpenLogOf(path, &pathHash);
  const int64_t now = CoarseNs();  // the one clock read of an append that finds the log idle
  // Records a thread could not append itself, first.
  if (t_lastLog.rescuedSecond != now / 1000000000) {
    t_lastLog.rescuedSecond = now / 1000000000;
    AppendRescued(path, pathHash, *(*first)->opt, now);
  }
  LockSpinning(log.lock);
  std::unique_lock<std::mutex> lk(log.lock, std::adopt_lock);
  if (!log.busy && log.pending.empty()) {
    // Idle: these are written at once, straight from the caller's list; what
    // other threads queue meanwhile is written after them.
    log.busy = true;
    lk.unlock();
    log.file.turnNs = now;
    WriteQueued(log.file, log.sharedQueue, path, first, size_t(last - first));
    LockSpinning(log.lock);  // other threads may hold it for a few stores, queueing theirs
    lk = std::unique_lock<std::mutex>(log.lock, std::adopt_lock);
    // Nobody waits for these: only what other threads queued is to be done.
    if (log.pending.empty()) {
      log.busy = false;
      if (log.sleepers) log.cv.notify_all();
    } else {
      WritePending(log, lk, path);
    }
    return;
  }
  for (AppendRequest *const *r = first; r != last; ++r) log.pending.push_back(*r);
  AppendRequest &req = **(last - 1);
  while (!req.done.load(std::memory_order_acquire)) {
    if (!log.busy) {
      log.busy = true;
      WritePending(log, lk, path);
      continue;
    }
    // Another thread writes, most likely these records too, within a few
    // system calls: wait for it awake for a while, then asleep. Awake only
    // while a processor is left for it beside the writer and the others
    // awake: a waiter spinning on the writer's processor only delays it.
    const bool spin = log.spinners < SpareProcessors();
    if (spin) ++log.spinners;
    lk.unlock();
    if (spin) {
      const int64_t until = NowNs() + kSpinNs;
      while (!req.done.load(std::memory_order_acquire) && NowNs() < until) SpinBriefly();
    }
    LockSpinning(log.lock);
    if (spin) --log.spinners;
    lk = std::unique_lock<std::mutex>(log.lock, std::adopt_lock);
    if (req.done.load(std::memory_order_acquire) || !log.busy) continue;
    ++log.sleepers;
    log.cv.wait(lk);
    --log.sleepers;
  }
}

}  // namespace

std::string LogFileName(const std::string &log) {
  auto eq = [&](const char *name) {
    if (log.size() != std::strlen(name)) return false;
    for (size_t i = 0; i < log.size(); ++i) {
      unsigned char a = static_cast<unsigned char>(log[i]), b = static_cast<unsigned char>(name[i]);
      if ((a >= 'A' && a <= 'Z' ? a + 32 : a) != (b >= 'A' && b <= 'Z' ? b + 32 : b)) return false;
    }
    return true;
  };
  if (eq("Application")) return "AppEvent.Evt";
  if (eq("System")) return "SysEvent.Evt";
  if (eq("Security")) return "SecEvent.Evt";
  std::string base = log.substr(0, 8);
  for (char &c : base)
    if (c == '/' || c == '\0' || c == '.') c = '_';
  return base + ".evt";
}

std::string ArchivePrefix(const std::string &log) { return "Archive-" + log + "-"; }

int AppendEncoded(const std::string &path, std::vector<uint8_t> *record, const AppendOptions &opt,
                  uint32_t *number, std::string *archived) {
  if (archived) archived->clear();
  const size_t size = record->size();
  if (size < kMinRecordSize || CheckRecord(record->data(), size) != size) return EINVAL;
  AppendRequest req;
  req.data = record->data();
  req.size = size;
  req.opt = &opt;
  req.archived = archived;
  AppendRequest *const one[] = {&req};
  QueueAndWait(path, one, one + 1);
  if (req.rc == 0) *number = req.number;
  return req.rc;
}

int AppendEncodedBatch(const std::string &path, std::vector<std::vector<uint8_t>> *records,
                       const AppendOptions &opt, std::vector<uint32_t> *numbers, std::vector<int> *results) {
  const size_t n = records->size();
  numbers->assign(n, 0);
  results->assign(n, 0);
  std::vector<AppendRequest> reqs(n);
  std::vector<AppendRequest *> valid;
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> &r = (*records)[i];
    reqs[i].data = r.data();
    reqs[i].size = r.size();
    reqs[i].opt = &opt;
    reqs[i].archived = nullptr;
    if (r.size() < kMinRecordSize || CheckRecord(r.data(), r.size()) != r.size()) {
      reqs[i].rc = EINVAL;
      reqs[i].done.store(true, std::memory_order_relaxed);
    } else {
      valid.push_back(&reqs[i]);
    }
  }
  if (!valid.empty()) QueueAndWait(path, valid.data(), valid.data() + valid.size());
  for (size_t i = 0; i < n; ++i) {
    (*results)[i] = reqs[i].rc;
    if (reqs[i].rc == 0) (*numbers)[i] = reqs[i].number;
  }
  return 0;
}

int AppendRecord(const std::string &path, const Event &e, const AppendOptions &opt, uint32_t *number,
                 std::string *archived) {
  std::vector<uint8_t> bytes = EncodeRecord(e);
  return AppendEncoded(path, &bytes, opt, number, archived);
}

bool QueueStatsOf(const std::string &path, QueueStats *out) {
  return ReadQueueStats(DirOf(path), BaseOf(path), out);
}

void CloseLogs() {
  OpenLogs &t = TheOpenLogs();
  std::lock_guard<std::mutex> g(t.lock);
  for (auto &e : t.open) {
    OpenLog &log = *e.second;
    std::unique_lock<std::mutex> lk(log.lock);
    log.cv.wait(lk, [&] { return !log.busy; });
    CleanHeader(log.file, log.sharedQueue, e.first);
    CloseLogFile(log.file);
  }
}

}  // namespace evtfile
