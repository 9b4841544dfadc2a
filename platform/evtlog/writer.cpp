// Appending to event-log files (see evtwriter.h): the public calls, the
// logs this process keeps open, whose threads take turns at writing, and
// the keeper that lets go of the flocks they keep past an idle moment. Below
// them: the queue that the processes writing a log share (queue.h, WRITERS
// OF SEVERAL PROCESSES at the top of queue.cpp), the log file and its
// protocol (logfile.h, THE PROTOCOL at the top of logfile.cpp), and the
// system calls through their table (evtsys.h, sysio.h).
#include <dlfcn.h>
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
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
  // The log's flock kept past the moment the log went idle, until then at
  // most (NowNs; 0: none): let go of by the keeper, unless a batch begins
  // first (whose writer then holds it as its own).
  std::atomic<int64_t> keptUntil{0};
  // While no keeper runs: when the log's flock was last taken for a batch,
  // and how many batches in a row began within kKeepIdleNs of the one
  // before (only the busy thread uses these).
  int64_t lastTake = 0;
  int soon = 0;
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

// The keeper: a thread of this process, started once a log's batches keep
// following one another closely, that lets go of the flock a log's writing
// thread kept past the moment the log went idle (so that the next batch,
// when it follows soon, needs no flock call of its own), once kKeepIdleNs
// after the flock was taken are over and the log is still idle. A batch
// that begins before then writes under that flock, and lets go of it as it
// ends (it was held for longer than kKeepFlockNs by then). A thread
// that keeps a flock stores the log's keptUntil, then wakes the keeper when
// it sleeps until later; the keeper stores when it will wake, then reads
// every keptUntil: one of the two sees the other's store.
struct Keeper {
  std::atomic<int> state{0};       // 0: not started, 1: running, -1: cannot be started
  std::atomic<uint32_t> word{0};   // changed to wake it (a futex)
  std::atomic<int64_t> wakeAt{0};  // when it wakes at the latest (INT64_MAX: only when woken)
};
Keeper g_keeper;

// How long after it was taken a flock kept past an idle moment is let go of
// by the keeper at the latest (a writer outside the queue may wait that long
// once a process stops appending; its batches themselves let go of it every
// kKeepFlockNs). The keeper wakes about once per kKeepIdleNs while its
// process keeps appending.
constexpr int64_t kKeepIdleNs = 1000000;

// After this many batches in a row that each began within kKeepIdleNs of the
// one before, the keeper is started.
constexpr int kSoonToKeep = 16;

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
          // The keeper was the parent's thread.
          g_keeper.state.store(0, std::memory_order_relaxed);
          g_keeper.wakeAt.store(0, std::memory_order_relaxed);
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
            log.keptUntil.store(0, std::memory_order_relaxed);
            log.soon = 0;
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

// The keeper's turn: lets go of every kept flock that is due on a log that
// is idle, and returns when the next one is due (INT64_MAX: none kept). A
// log busy again is its writing thread's: it lets go of the flock as its
// batch ends, or keeps it anew.
int64_t LetGoOfDue(bool *any) {
  int64_t next = INT64_MAX;
  OpenLogs &t = TheOpenLogs();
  std::lock_guard<std::mutex> g(t.lock);
  for (auto &e : t.open) {
    OpenLog &log = *e.second;
    int64_t until = log.keptUntil.load(std::memory_order_seq_cst);
    if (until == 0) continue;
    *any = true;
    if (until > NowNs()) {
      next = std::min(next, until);
      continue;
    }
    std::lock_guard<std::mutex> lg(log.lock);
    until = log.keptUntil.load(std::memory_order_relaxed);
    if (until == 0) continue;
    if (log.busy) {
      // Held past kKeepFlockNs by now: let go of as that batch ends.
      log.keptUntil.store(0, std::memory_order_relaxed);
      continue;
    }
    if (until > NowNs()) {
      next = std::min(next, until);
      continue;
    }
    LetGoOfFlock(log.file, log.sharedQueue);
    log.keptUntil.store(0, std::memory_order_relaxed);
  }
  return next;
}

void *RunKeeper(void *) {
  // Its timed sleeps end when they should, give or take a few microseconds.
  prctl(PR_SET_TIMERSLACK, 5000UL, 0, 0, 0);
  for (;;) {
    const uint32_t seen = g_keeper.word.load(std::memory_order_seq_cst);
    bool any = false;
    int64_t next = LetGoOfDue(&any);
    // Flocks kept lately are likely kept again soon: it looks again after
    // kKeepIdleNs (those who keep one then need not wake it), and sleeps
    // until woken only once it found none kept.
    if (next == INT64_MAX && any) next = NowNs() + kKeepIdleNs;
    g_keeper.wakeAt.store(next, std::memory_order_seq_cst);
    // A flock kept since, whose thread saw the wake time before it was
    // stored: looked at again at once.
    bool earlier = false;
    {
      OpenLogs &t = TheOpenLogs();
      std::lock_guard<std::mutex> g(t.lock);
      for (auto &e : t.open) {
        const int64_t until = e.second->keptUntil.load(std::memory_order_seq_cst);
        earlier = earlier || (until != 0 && until < next);
      }
    }
    if (earlier) continue;
    if (next == INT64_MAX) {
      syscall(SYS_futex, reinterpret_cast<uint32_t *>(&g_keeper.word), FUTEX_WAIT_PRIVATE, seen, nullptr,
              nullptr, 0);
    } else {
      const int64_t wait = std::max<int64_t>(next - NowNs(), 0);
      const struct timespec ts = {time_t(wait / 1000000000), long(wait % 1000000000)};
      syscall(SYS_futex, reinterpret_cast<uint32_t *>(&g_keeper.word), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr,
              0);
    }
  }
  return nullptr;
}

// The keeper runs this code for as long as the process lives: the object
// that holds it (advapi32.so, or the executable) stays loaded from now on,
// whoever unloads what loaded it. False when it cannot be kept loaded.
bool KeepThisObjectLoaded() {
  Dl_info info;
  struct link_map *object = nullptr;
  if (dladdr1(reinterpret_cast<void *>(&RunKeeper), &info, reinterpret_cast<void **>(&object),
              RTLD_DL_LINKMAP) == 0 ||
      object == nullptr)
    return false;
  if (object->l_name == nullptr || object->l_name[0] == '\0') return true;  // the executable
  return dlopen(object->l_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

// Starts the keeper (once per process; false when it cannot be).
bool StartKeeper() {
  int expected = 0;
  if (!g_keeper.state.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) return expected == 1;
  g_keeper.wakeAt.store(INT64_MAX, std::memory_order_seq_cst);
  pthread_attr_t attr;
  pthread_t thread;
  bool started = KeepThisObjectLoaded() && pthread_attr_init(&attr) == 0;
  if (started) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    started = pthread_create(&thread, &attr, &RunKeeper, nullptr) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) g_keeper.state.store(-1, std::memory_order_seq_cst);
  return started;
}

// As the busy thread of `log` (lk held), as the log goes idle: keeps its
// flock, when one is kept from batch to batch (see WriteQueued) and the
// keeper runs, for the next batch, until kKeepIdleNs after it was taken at
// most; else lets go of it. True when the keeper is to be started (once lk
// is let go of).
[[nodiscard]] bool KeepOrLetGo(OpenLog &log) {
  QueueUse &use = log.sharedQueue;
  if (!use.flock.held) return false;
  const int state = g_keeper.state.load(std::memory_order_relaxed);
  if (state != 1) {
    LetGoOfFlock(log.file, use);
    if (state != 0) return false;
    log.soon = use.flockSince - log.lastTake < kKeepIdleNs ? log.soon + 1 : 0;
    log.lastTake = use.flockSince;
    return log.soon >= kSoonToKeep;
  }
  const int64_t until = use.flockSince + kKeepIdleNs;
  log.keptUntil.store(until, std::memory_order_seq_cst);
  if (g_keeper.wakeAt.load(std::memory_order_seq_cst) > until) {
    g_keeper.word.fetch_add(1, std::memory_order_seq_cst);
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&g_keeper.word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
  }
  return false;
}

// As the busy thread of `log` (lk held), which found nothing queued: lets the
// log be idle (its flock kept or let go of, see KeepOrLetGo) and lets go of
// lk. True when the keeper is to be started (by the caller).
[[nodiscard]] bool GoIdle(OpenLog &log, std::unique_lock<std::mutex> &lk) {
  const bool startKeeper = KeepOrLetGo(log);
  log.busy = false;
  if (log.closers) log.idle.notify_all();
  lk.unlock();  // those woken next do not wait for this thread's lock
  return startKeeper;
}

// As the busy thread of `log` (lk held): writes everything queued until the
// queue stays empty, then lets the log be idle. The busy flag goes in the
// same turn of the lock that finds the queue empty, so every request queued
// while this thread wrote is done when it returns (with lk let go of).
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
    if (log.pending.empty()) {
      const bool startKeeper = GoIdle(log, lk);
      if (wake) WakeWord(&log.batchDone[parity]);
      if (startKeeper) StartKeeper();
      return;
    }
    if (wake) {
      lk.unlock();  // the sleepers woken do not wait for this thread's lock
      WakeWord(&log.batchDone[parity]);
      lk.lock();
    }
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
      if (GoIdle(log, lk)) StartKeeper();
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
    log.keptUntil.store(0, std::memory_order_relaxed);
    CleanHeader(log.file, log.sharedQueue, e.first);
    CloseLogFile(log.file);
  }
}

}  // namespace evtfile
