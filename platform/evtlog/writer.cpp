// Appending to event-log files (see evtwriter.h): the public calls, and the
// logs this process keeps open, whose threads take turns at writing. Below
// them: the queue that the processes writing a log share (queue.h, WRITERS
// OF SEVERAL PROCESSES at the top of queue.cpp), the log file and its
// protocol (logfile.h, THE PROTOCOL at the top of logfile.cpp), and the
// system calls through their table (evtsys.h, sysio.h).
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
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
// writes everything queued, as few writes as it takes, while the others
// wait until their records are done: they give their processor to other
// threads while any has work for it (YieldUntil), and sleep when none has.
//
// The writer takes what is queued as one batch at a time; the batches are
// numbered, and a thread that sleeps sleeps on the word of the batch its
// records are in (of the number's parity: the batch being written and the
// one queued behind it). Once a batch is done its writer changes that word
// and, when any thread sleeps on it, wakes them with one call: the threads
// whose records it wrote, and no other. The word of a batch is also that of
// the batch two after it, whose threads queue only once it is done (a late
// wake finds them asleep on the new value; they look and sleep again).
struct OpenLog {
  std::mutex lock;  // guards what follows up to the file
  std::vector<AppendRequest *> pending;
  // What the busy thread writes (swapped with pending: both keep their space).
  std::vector<AppendRequest *> writing;
  uint64_t batch = 0;                       // the number pending gets when it is taken
  std::atomic<uint32_t> batchDone[2] = {};  // changed as each batch of that parity is done
  std::atomic<int> sleepers[2] = {};        // threads asleep, or about to be, on batchDone[k]
  int closers = 0;                          // CloseLogs waiting on idle
  std::condition_variable idle;             // notified when busy ends, for closers
  bool busy = false;                        // a thread is writing; only it uses what follows
  LogFile file;                             // the log file, open or not
  QueueUse sharedQueue;                     // the queue beside it that processes share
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
            log.sharedQueue.flock = HeldFlock{};  // the parent's (on the descriptor just closed)
            log.pending.clear();
            log.writing.clear();
            log.busy = false;
            log.sleepers[0] = log.sleepers[1] = 0;  // they were the parent's threads
            log.closers = 0;
            new (&log.idle) std::condition_variable();  // its waiters were the parent's threads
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

// Futexes of this process's threads (the words are never shared).
void WaitWord(std::atomic<uint32_t> *word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void WakeWord(std::atomic<uint32_t> *word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// The log's mutex is held for a few stores: tried a few times (its holder is
// likely running), then waited for asleep (its holder was descheduled).
void LockBriefly(std::mutex &m) {
  for (int i = 0; i < kMutexTries; ++i) {
    if (m.try_lock()) return;
    SpinBriefly();
  }
  m.lock();
}

// As the busy thread of `log` (lk held): writes everything queued until the
// queue stays empty, then lets the log be idle. The busy flag goes in the
// same turn of the lock that finds the queue empty, so every request queued
// while this thread wrote is done when it returns (lk held or not).
void WritePending(OpenLog &log, std::unique_lock<std::mutex> &lk, const std::string &path) {
  std::vector<AppendRequest *> &batch = log.writing;
  for (;;) {
    const int parity = int(log.batch++ & 1);
    batch.swap(log.pending);
    lk.unlock();
    log.file.turnNs = CoarseNs();
    WriteQueued(log.file, log.sharedQueue, path, batch.data(), batch.size());
    lk.lock();
    for (AppendRequest *r : batch) r->done.store(true, std::memory_order_release);
    batch.clear();
    log.batchDone[parity].fetch_add(1, std::memory_order_seq_cst);
    const bool wake = log.sleepers[parity].load(std::memory_order_seq_cst) != 0;
    const bool more = !log.pending.empty();
    if (!more) {
      LetGoOfFlock(log.file, log.sharedQueue);  // kept while the batches followed each other
      log.busy = false;
      if (log.closers) log.idle.notify_all();
    }
    if (wake) {
      lk.unlock();  // the sleepers woken do not wait for this thread's lock
      WakeWord(&log.batchDone[parity]);
      if (!more) return;
      lk.lock();
    }
    if (!more) return;
  }
}

// Queues the requests [first, last) on the log at `path`, together and in
// order, and returns when all of them are done (the last one done means all
// are). The thread that finds the log idle writes everything queued, its own
// requests and other threads', until the queue stays empty; a thread whose
// requests another thread writes waits until their batch is done (see
// OpenLog), yielding its processor and asleep when nothing else would run.
void QueueAndWait(const std::string &path, AppendRequest *const *first, AppendRequest *const *last) {
  size_t pathHash = 0;
  OpenLog &log = OpenLogOf(path, &pathHash);
  const int64_t now = CoarseNs();  // the one clock read of an append that finds the log idle
  // Records a thread could not append itself, first.
  if (t_lastLog.rescuedSecond != now / 1000000000) {
    t_lastLog.rescuedSecond = now / 1000000000;
    AppendRescued(path, pathHash, *(*first)->opt, now);
  }
  LockBriefly(log.lock);
  std::unique_lock<std::mutex> lk(log.lock, std::adopt_lock);
  if (!log.busy && log.pending.empty()) {
    // Idle: these are written at once, straight from the caller's list; what
    // other threads queue meanwhile is written after them.
    log.busy = true;
    lk.unlock();
    log.file.turnNs = now;
    WriteQueued(log.file, log.sharedQueue, path, first, size_t(last - first));
    LockBriefly(log.lock);  // other threads may hold it for a few stores, queueing theirs
    lk = std::unique_lock<std::mutex>(log.lock, std::adopt_lock);
    // Nobody waits for these: only what other threads queued is to be done.
    if (log.pending.empty()) {
      LetGoOfFlock(log.file, log.sharedQueue);
      log.busy = false;
      if (log.closers) log.idle.notify_all();
    } else {
      WritePending(log, lk, path);
    }
    return;
  }
  for (AppendRequest *const *r = first; r != last; ++r) log.pending.push_back(*r);
  AppendRequest &req = **(last - 1);
  const uint64_t mine = log.batch;  // the batch these requests are in
  for (;;) {
    if (!log.busy) {
      log.busy = true;
      WritePending(log, lk, path);  // these requests among what it writes
      return;
    }
    // Another thread writes, and takes these records as its next batch (or
    // writes them now): the processor goes to other threads meanwhile, and
    // when none has work for it this one sleeps on the word of its batch.
    // The writer marks the records done, changes the word, then looks for
    // sleepers; a sleeper counts itself, reads the word, then looks at its
    // records: either the writer sees it and wakes it, or it finds its
    // records done, or the word changes before it sleeps (no sleep).
    lk.unlock();
    auto done = [&] { return req.done.load(std::memory_order_acquire); };
    if (!YieldUntil(done, NowNs() + kYieldNs)) {
      const int parity = int(mine & 1);
      std::atomic<uint32_t> *word = &log.batchDone[parity];
      log.sleepers[parity].fetch_add(1, std::memory_order_seq_cst);
      const uint32_t seen = word->load(std::memory_order_seq_cst);
      if (!done()) WaitWord(word, seen);
      log.sleepers[parity].fetch_sub(1, std::memory_order_relaxed);
    }
    if (done()) return;
    LockBriefly(log.lock);  // woken early: looks again
    lk = std::unique_lock<std::mutex>(log.lock, std::adopt_lock);
    if (req.done.load(std::memory_order_acquire)) return;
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
    ++log.closers;
    log.idle.wait(lk, [&] { return !log.busy; });
    --log.closers;
    CleanHeader(log.file, log.sharedQueue, e.first);
    CloseLogFile(log.file);
  }
}

}  // namespace evtfile
