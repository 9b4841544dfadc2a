// The queue that the writers of a log share (see queue.h).
//
// WRITERS OF SEVERAL PROCESSES
//
// Processes that write one log share its work through a queue in a small
// file beside it, ".writers-<log file>", that each of them maps: slots that
// hold records waiting to be written, and two robust process-shared
// mutexes. The queue lock guards the slots' states and is held for a few
// stores; the write lock is held by the one process that writes the queue
// at a time (its "writer"), for as long as it writes. A process puts its
// records into free slots (state queued) and, when no process writes the
// queue, takes the write lock and becomes its writer (one that finds nobody
// writing takes the write lock first, and queues its records and takes them
// in one turn of the queue lock); otherwise it waits for its slots to be
// done: it gives its processor to other threads for as long as any of them
// has work for it, and sleeps on its first slot not done when none has
// (a futex on the slot's state; the writer that posts the slot wakes it).
// One that holds the write lock, finds nothing queued and gets the log's
// flock without waiting writes its own records from its own memory, in no
// slot, before it takes what was queued meanwhile (were the flock to be
// waited for, they go into slots, taken, as above: a process killed while
// it waits leaves its records to the next writer). The writer takes
// every queued slot (state taken), writes the records as the append above
// describes - under the log's flock taken shared, which orders it with
// writers that do not use the queue (see Locks), and which it keeps from one
// group to the next while it writes (each group still checks the path, and
// the tail unless no other group was counted since its own last one: see
// CountGroup), and, when its threads' next batch follows at once, into that
// batch's turn, for kKeepFlockNs at most (then it lets go of it as a batch
// ends, so that a writer outside the queue finds it free at least that
// often, for as long as between two turns; past an idle moment of the log
// the process's keeper lets go of it kKeepIdleNs after it was taken at the
// latest, see writer.cpp; a shared flock excludes no other writer of the
// queue, of this build or the previous one) - and
// posts each result to its slot (state done); the slot's
// owner reads it and frees the slot. The writer goes on
// while records keep coming (a little while once its own are written), then
// lets go of the write lock and wakes the sleeping owner of the first slot
// still queued, which becomes the next writer unless an owner awake takes
// the write lock first. Processes of the previous build keep to the same
// states, flags and futexes: their waiters wait awake a few microseconds
// before they sleep, and their writers wake every sleeping owner of a queued
// slot when they let go; either way a sleeper not woken looks again within
// kSleepNs.
//
// The queue also counts its queued slots and its sleeping owners, so that
// writers need not look at every slot to find out that there is nothing to
// take or nobody to wake. A count may be wrong only after a death (too low
// until the next process takes the queue lock and counts anew; too high after
// a sleeper's): that costs time and never a record, since the owner of a
// queued slot writes it itself whenever nobody writes the queue, and a
// sleeper looks again every few milliseconds.
//
// A writer killed at any instant. Before each group it writes, the writer
// notes in the queue the file (device and inode), the offset and first
// number of the group and the group's slots and sizes (a record of its own
// in no slot is noted as kNoSlot, with its size; a group holds such records
// only when it holds no slot's); after the group's write it posts the
// group's results, then clears the note. Every taken slot is therefore
// either done, or in the note, or not written at all. Waiters look at the
// write lock every few milliseconds; the one that gets it with EOWNERDEAD
// makes it consistent and repairs before it writes: each noted record still
// taken is looked for in the noted file (found by identity under its
// current name: the log, or the archive or set-aside file it became), under
// that file's flock, at its offset; byte for byte the same means written
// (posted done, with its number: the repair of the tail by the next append
// keeps it, since it is whole and carries the next number), and the first
// that is not ends the search. A record in no slot was the dead writer's
// own, which nobody waits for: it is not looked for, and like the record of
// any writer killed while it appends it is in the file whole (kept), or torn
// (cut by the next append: the note names the group), or not there at all.
// A writer of the previous build, which knows no kNoSlot, ends its search
// there, which loses nothing since no slot's record shares the group (and
// this build reads that build's notes as before). Every other taken slot is
// queued again, in the order it was first queued, and written by the new
// writer. So a record is reported written only when it is in the file, and
// written again only when it is not. A process killed while it holds the
// queue lock leaves nothing half-done: a slot is filled before its state
// says queued. Slots of processes that died waiting are freed when no slot
// is free (kill(pid, 0)); a record that does not fit a slot, or finds none
// free, is appended on the flock alone.
//
// Trust. The queue file is opened with O_NOFOLLOW and created with
// O_CREAT|O_EXCL, mode 0600, and is used only when it is a regular file of
// this process's user with one link that nobody else may write, of the
// expected size and version, made in this process's pid namespace (process
// ids are compared). Anything else at its name is left as it is, and the
// process appends on the flock alone, as every process of another user
// does: no other user can break or steer the writes of this one. A new
// queue file is made ready under its flock by whoever finds it empty (a
// maker killed before it was ready leaves an empty file, which the next
// process makes ready); its space is allocated, not only sized.
//
// fork(). A child keeps the mapping and never any of its parent's state in
// it: locks held by a parent's thread stay the parent's and are let go by
// it; the child's slots are its own (its own process id).
#include "queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <optional>

#include "evtclock.h"
#include "evtsys.h"
#include "sysio.h"

namespace evtfile {

namespace {

// ---- The queue that the writers of all processes share
//
// Beside each log lies a small file ".writers-<log file>" that every process
// writing the log maps (see WRITERS OF SEVERAL PROCESSES at the top).

constexpr uint32_t kQueueMagic = 0x51577645;  // "EvWQ", set once the queue is initialized
constexpr uint32_t kQueueVersion = 1;
constexpr int kSlots = 64;
constexpr size_t kSlotBytes = 2048;      // the largest record that goes through the queue
constexpr size_t kPrefixBytes = 128;     // the longest archive prefix that does
constexpr size_t kArchivedBytes = 1024;  // the longest archive path a slot reports back
// How long a waiter sleeps before it looks whether the writer of its record
// still lives.
constexpr int64_t kSleepNs = 2000000;
// How long the writer of the queue goes on writing other processes' records
// once its own are written.
constexpr int64_t kWriteOnNs = 100000;

enum SlotState : uint32_t { kFree = 0, kQueued = 1, kTaken = 2, kDone = 3 };

struct Slot {
  std::atomic<uint32_t> state;     // SlotState; waited on (futex) by its owner
  std::atomic<uint32_t> sleeping;  // the owner sleeps on state
  int32_t owner;                   // process id
  uint32_t size;
  uint64_t ticket;  // order of queueing
  uint32_t maxSize, fileMode, prefixLen, archivedLen;
  int32_t rc;
  uint32_t number;
};

// What a slot holds, apart from the fields above: those are scanned by every
// append, and lie together.
struct SlotBody {
  char prefix[kPrefixBytes];
  char archived[kArchivedBytes];
  alignas(8) uint8_t record[kSlotBytes];
};

}  // namespace

struct QueueFile {
  std::atomic<uint32_t> ready;  // kQueueMagic, stored last by the initializer
  uint32_t version, slots, slotBytes;
  uint64_t size;
  uint64_t pidns;               // the pid namespace of the processes that use it
  pthread_mutex_t queueLock;    // robust, process-shared: guards the slots' states
  pthread_mutex_t writeLock;    // robust, process-shared: held by the writer of the queue
  std::atomic<int32_t> writer;  // that writer's process id while it writes (0: none)
  // Counts that spare scans of the slots. Each is exact, or too high (a
  // sleeper killed asleep), or too low (a process killed holding the queue
  // lock, until the next one takes it and counts again); a wrong count only
  // costs time, never a record: the owner of a queued slot writes it itself
  // when nobody does, and a sleeper looks again within kSleepNs.
  std::atomic<uint16_t> queuedCount;  // slots queued (changed under queueLock)
  std::atomic<uint16_t> sleepers;     // owners asleep, or about to sleep, on a slot
  uint64_t nextTicket;
  // The group being written (by the holder of writeLock): while inFlight,
  // the records of groupSlots, groupSizes bytes each, go to the file
  // groupDev/groupIno at groupAt, numbered from groupFirst.
  std::atomic<uint32_t> inFlight;
  uint32_t groupAt, groupFirst, groupCount;
  uint64_t groupDev, groupIno;
  uint8_t groupSlots[kSlots];
  uint32_t groupSizes[kSlots];
  // What the writers have done (QueueStatsOf).
  std::atomic<uint64_t> groups, foreign, recoveries, found, rewritten;
  Slot slot[kSlots];
  SlotBody body[kSlots];
};
// The counts lie in what was padding: the file's layout is the one every
// process of this version expects.
static_assert(offsetof(QueueFile, queuedCount) == offsetof(QueueFile, writer) + 4 &&
                  offsetof(QueueFile, nextTicket) == offsetof(QueueFile, writer) + 8,
              "the queue file's layout");

// What the writer of the queue makes of the slots it took: kept with the log
// from one group to the next (only the thread writing the log uses it), so
// that writing a group allocates nothing.
struct TakenSlots {
  AppendRequest reqs[kSlots];
  int slots[kSlots];    // reqs[k]'s slot
  bool posted[kSlots];  // reqs[k]'s result is in its slot
  AppendOptions opts[kSlots];
  std::string archived[kSlots];
  AppendRequest *batch[kSlots];  // those of reqs to be written
  uint64_t toWake = 0;           // slots posted whose owners sleep (a bit per slot)
};

namespace {

pid_t g_pid = getpid();  // this process's id (refreshed in a forked child)

long Futex(std::atomic<uint32_t> *word, int op, uint32_t val, const struct timespec *timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, val, timeout, nullptr, 0);
}

static_assert(kSlots <= 64, "TakenSlots::toWake has a bit per slot");

// The note's states: 0 none, 1 a group being written, 2 the group of a
// writer that died writing it, its records found or queued again (a torn
// record of it in the file is cut, not taken for damage).
constexpr uint32_t kGroupRecovered = 2;

// What the note names as the slot of a record in no slot: one of the
// writer's own process, written from the process's own memory (see
// WriteQueued). Nobody waits for it but its writer: after the writer's death
// it is neither looked for nor written again; it is there, whole, or torn
// (cut by the next append, since the note names the group), or not there.
// A reader of the note of the previous build stops its search at it, which
// loses nothing: a group with such a record holds no record of a slot.
constexpr uint8_t kNoSlot = 0xFF;
static_assert(kNoSlot >= kSlots, "kNoSlot is no slot's index");

// Posts a result to slot `s` (rc, the record's number, the archive made, if
// any); its owner, when asleep, is to be woken (its bit in *toWake). The slot
// belongs to its owner again from then on.
void PostResult(QueueFile *queue, int s, int rc, uint32_t number, const std::string *archived,
                uint64_t *toWake) {
  Slot &sl = queue->slot[s];
  sl.rc = rc;
  sl.number = number;
  sl.archivedLen = 0;
  if (archived && archived->size() < kArchivedBytes) {
    std::memcpy(queue->body[s].archived, archived->data(), archived->size());
    sl.archivedLen = uint32_t(archived->size());
  }
  if (sl.owner != g_pid) queue->foreign.fetch_add(1, std::memory_order_relaxed);
  sl.state.store(kDone, std::memory_order_seq_cst);
  if (sl.sleeping.load(std::memory_order_seq_cst)) *toWake |= uint64_t(1) << s;
}

// Posts the result of the taken record work.reqs[k].
void PostTaken(QueueFile *queue, TakenSlots &work, size_t k) {
  const AppendRequest &r = work.reqs[k];
  work.posted[k] = true;
  PostResult(queue, work.slots[k], r.rc, r.number, r.archived, &work.toWake);
}

// Wakes the owners of the slots posted (the bits of toWake) that sleep, once
// the caller holds no lock of the file: waking takes a while.
void WakePosted(QueueFile *queue, uint64_t &toWake) {
  for (uint64_t w = toWake; w != 0; w &= w - 1)
    Futex(&queue->slot[__builtin_ctzll(w)].state, FUTEX_WAKE, INT32_MAX, nullptr);
  toWake = 0;
}

// The queue's part in the appends of this process (see GroupNotes): the
// note of the group being written, kept in the queue file. The records of
// the groups it hears of are those of `work` (when given: as the queue's
// writer, writing slots) or, without it, the writer's own records in no slot
// (kNoSlot).
class QueueNotes final : public GroupNotes {
 public:
  explicit QueueNotes(QueueFile *queue, TakenSlots *work = nullptr) : m_queue(queue), m_work(work) {}

  uint64_t TornFrom(const struct stat &st) const override {
    const uint32_t state = m_queue->inFlight.load(std::memory_order_seq_cst);
    if ((state != 1 && state != kGroupRecovered) || m_queue->groupDev != uint64_t(st.st_dev) ||
        m_queue->groupIno != uint64_t(st.st_ino))
      return UINT64_MAX;
    return m_queue->groupAt;
  }

  // Notes the group before it is written.
  void Begin(const struct stat &st, AppendRequest *const *group, size_t count, const FileHeader &h) override {
    m_queue->inFlight.store(0, std::memory_order_seq_cst);
    m_queue->groupAt = h.EndOffset;
    m_queue->groupFirst = h.CurrentRecordNumber;
    m_queue->groupCount = uint32_t(count);
    m_queue->groupDev = uint64_t(st.st_dev);
    m_queue->groupIno = uint64_t(st.st_ino);
    for (size_t k = 0; k < count; ++k) {
      m_queue->groupSlots[k] = m_work ? uint8_t(m_work->slots[group[k] - m_work->reqs]) : kNoSlot;
      m_queue->groupSizes[k] = uint32_t(group[k]->size);
    }
    m_queue->inFlight.store(1, std::memory_order_seq_cst);
  }

  // Posts the results of the written records that are in slots, then
  // clears the note.
  void End(AppendRequest *const *written, size_t count) override {
    if (m_work)
      for (size_t k = 0; k < count; ++k) PostTaken(m_queue, *m_work, size_t(written[k] - m_work->reqs));
    m_queue->inFlight.store(0, std::memory_order_seq_cst);
  }

 private:
  QueueFile *m_queue;
  TakenSlots *m_work;
};

// ---- Writing through the shared queue (WRITERS OF SEVERAL PROCESSES)

uint64_t PidNamespace() {
  struct stat st;
  return stat("/proc/self/ns/pid", &st) == 0 ? uint64_t(st.st_ino) : 0;
}

[[nodiscard]] bool InitMutex(pthread_mutex_t *m) {
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return false;
  const bool ok = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
                  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
                  pthread_mutex_init(m, &a) == 0;
  pthread_mutexattr_destroy(&a);
  return ok;
}

// Whether an open queue file may be used: a regular file of this process's
// user with one link, that nobody else may write.
bool TrustedQueueFile(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 && (st.st_mode & 022) == 0;
}

bool QueueFileUsable(const QueueFile *queue, uint64_t pidns) {
  return queue->ready.load(std::memory_order_acquire) == kQueueMagic && queue->version == kQueueVersion &&
         queue->slots == kSlots && queue->slotBytes == kSlotBytes && queue->size == sizeof(QueueFile) &&
         queue->pidns == pidns;
}

// Maps the queue beside the log `base` in `dir`, making it when missing and
// `create`; nullptr when there is none that may be used (the writer then
// takes turns on the log's flock alone).
QueueFile *MapQueueFile(const std::string &dir, const std::string &base, bool create) {
  const uint64_t pidns = PidNamespace();
  if (pidns == 0) return nullptr;
  const std::string name = Join(dir, ".writers-" + base);
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = evtsys::g_calls.open(name.c_str(), flags, 0);
  if (fd < 0 && errno == ENOENT && create) {
    fd = evtsys::g_calls.open(name.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) fd = evtsys::g_calls.open(name.c_str(), flags, 0);
  }
  if (fd < 0) return nullptr;
  struct stat st;
  void *map = MAP_FAILED;
  if (evtsys::g_calls.fstat(fd, &st) == 0 && TrustedQueueFile(st) && st.st_size == off_t(sizeof(QueueFile)))
    map = mmap(nullptr, sizeof(QueueFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if ((map == MAP_FAILED || !QueueFileUsable(static_cast<QueueFile *>(map), pidns)) && create &&
      TrustedQueueFile(st)) {
    // New, or its maker died before it was ready: whoever holds its flock
    // makes it ready.
    while (evtsys::g_calls.flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (evtsys::g_calls.fstat(fd, &st) == 0 && TrustedQueueFile(st) &&
        (st.st_size == 0 || st.st_size == off_t(sizeof(QueueFile)))) {
      bool sized = st.st_size == off_t(sizeof(QueueFile));
      if (!sized) {
        // Allocated, not only sized: a mapping of a file that the file
        // system cannot back faults.
        int rc = posix_fallocate(fd, 0, off_t(sizeof(QueueFile)));
        if (rc == EOPNOTSUPP || rc == EINVAL) {
          std::vector<uint8_t> zeros(sizeof(QueueFile));
          rc = WriteAll(fd, zeros.data(), zeros.size(), 0);
        }
        sized = rc == 0;
        if (!sized && evtsys::g_calls.ftruncate(fd, 0) != 0) {
        }
      }
      if (sized && map == MAP_FAILED)
        map = mmap(nullptr, sizeof(QueueFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      QueueFile *queue = static_cast<QueueFile *>(map);
      if (sized && map != MAP_FAILED && queue->ready.load(std::memory_order_acquire) != kQueueMagic) {
        std::memset(static_cast<void *>(queue), 0, sizeof(QueueFile));
        queue->version = kQueueVersion;
        queue->slots = kSlots;
        queue->slotBytes = kSlotBytes;
        queue->size = sizeof(QueueFile);
        queue->pidns = pidns;
        if (InitMutex(&queue->queueLock) && InitMutex(&queue->writeLock))
          queue->ready.store(kQueueMagic, std::memory_order_release);
      }
    }
    evtsys::g_calls.flock(fd, LOCK_UN);
  }
  evtsys::g_calls.close(fd);
  if (map != MAP_FAILED && !QueueFileUsable(static_cast<QueueFile *>(map), pidns)) {
    munmap(map, sizeof(QueueFile));
    map = MAP_FAILED;
  }
  return map == MAP_FAILED ? nullptr : static_cast<QueueFile *>(map);
}

// Locks a mutex of the queue: tried a few times (it is held for a few
// stores), then waited for asleep. True when locked; a mutex whose owner
// died holding it is made consistent (its EOWNERDEAD goes to *ownerDied
// when given; the caller repairs what it guards).
[[nodiscard]] bool LockQueueMutex(pthread_mutex_t *m, bool *ownerDied = nullptr) {
  int rc = pthread_mutex_trylock(m);
  for (int i = 1; rc == EBUSY && i < kMutexTries; ++i) {
    SpinBriefly();
    rc = pthread_mutex_trylock(m);
  }
  if (rc == EBUSY) rc = pthread_mutex_lock(m);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(m);
    if (ownerDied) *ownerDied = true;
    return true;
  }
  return rc == 0;
}

// Locks the queue lock; after its holder died, counts the queued slots anew.
[[nodiscard]] bool LockQueue(QueueFile *queue) {
  bool died = false;
  if (!LockQueueMutex(&queue->queueLock, &died)) return false;
  if (died) {
    uint16_t n = 0;
    for (const Slot &sl : queue->slot) n += sl.state.load(std::memory_order_acquire) == kQueued;
    queue->queuedCount.store(n, std::memory_order_seq_cst);
  }
  return true;
}

bool FitsSlot(const AppendRequest &r) {
  return r.size <= kSlotBytes && r.opt->archivePrefix.size() < kPrefixBytes;
}

// A free slot (slots of processes that died waiting are freed when none is).
int FreeSlot(QueueFile *queue, int *hint) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < kSlots; ++k) {
      const int s = (*hint + k) % kSlots;
      if (queue->slot[s].state.load(std::memory_order_acquire) == kFree) {
        *hint = s + 1;
        return s;
      }
    }
    bool freed = false;
    for (Slot &sl : queue->slot) {
      const uint32_t st = sl.state.load(std::memory_order_acquire);
      if ((st == kDone || st == kQueued) && sl.owner > 0 && sl.owner != g_pid && kill(sl.owner, 0) != 0 &&
          errno == ESRCH) {
        sl.state.store(kFree, std::memory_order_release);
        const uint16_t queued = queue->queuedCount.load(std::memory_order_relaxed);
        if (st == kQueued && queued > 0)
          queue->queuedCount.store(uint16_t(queued - 1), std::memory_order_seq_cst);
        freed = true;
      }
    }
    if (!freed) break;
  }
  return -1;
}

// Takes every queued slot, in the order they were queued (under queueLock).
size_t TakeQueued(QueueFile *queue, int *out) {
  size_t n = 0;
  if (queue->queuedCount.load(std::memory_order_relaxed) == 0) return 0;
  queue->queuedCount.store(0, std::memory_order_seq_cst);
  for (int s = 0; s < kSlots; ++s)
    if (queue->slot[s].state.load(std::memory_order_acquire) == kQueued) out[n++] = s;
  if (n > 1)
    std::sort(out, out + n, [&](int a, int b) { return queue->slot[a].ticket < queue->slot[b].ticket; });
  for (size_t k = 0; k < n; ++k) queue->slot[out[k]].state.store(kTaken, std::memory_order_release);
  return n;
}

// Puts the requests reqs[0, n) into free slots, in order (their slots go to
// slots[0, n)); how many went in.
// With `taken` (the caller holds writeLock) every queued slot, these and
// other processes', is taken in the same turn of the queue lock; their
// number goes to *nTaken.
size_t Enqueue(QueueFile *queue, AppendRequest *const *reqs, size_t n, int *slots, int *taken = nullptr,
               size_t *nTaken = nullptr) {
  if (nTaken) *nTaken = 0;
  if (!LockQueue(queue)) return 0;
  const uint16_t before = queue->queuedCount.load(std::memory_order_relaxed);
  size_t k = 0;
  int hint = int(uint32_t(g_pid) % kSlots);
  for (; k < n; ++k) {
    const int s = FreeSlot(queue, &hint);
    if (s < 0) break;
    Slot &sl = queue->slot[s];
    AppendRequest &r = *reqs[k];
    sl.owner = g_pid;
    sl.size = uint32_t(r.size);
    std::memcpy(queue->body[s].record, r.data, r.size);
    sl.maxSize = r.opt->maxSize;
    sl.fileMode = r.opt->fileMode;
    sl.prefixLen = uint32_t(r.opt->archivePrefix.size());
    std::memcpy(queue->body[s].prefix, r.opt->archivePrefix.data(), sl.prefixLen);
    sl.rc = 0;
    sl.number = 0;
    sl.archivedLen = 0;
    sl.sleeping.store(0, std::memory_order_relaxed);
    sl.ticket = queue->nextTicket++;
    slots[k] = s;
    sl.state.store(kQueued, std::memory_order_release);
  }
  if (taken && k > 0 && before == 0) {
    // Nothing else queued: these, in their order, are all there is to take.
    for (size_t m = 0; m < k; ++m) {
      taken[m] = slots[m];
      queue->slot[taken[m]].state.store(kTaken, std::memory_order_release);
    }
    *nTaken = k;
    queue->writer.store(g_pid, std::memory_order_seq_cst);
  } else {
    queue->queuedCount.store(uint16_t(queue->queuedCount.load(std::memory_order_relaxed) + k),
                             std::memory_order_seq_cst);
    if (taken && k > 0) {
      *nTaken = TakeQueued(queue, taken);
      queue->writer.store(*nTaken ? g_pid : 0, std::memory_order_seq_cst);
    }
  }
  pthread_mutex_unlock(&queue->queueLock);
  return k;
}

// Whether a slot is queued (a look without the queue lock: a slot queued
// meanwhile is seen by its owner, who writes it when nobody else does).
bool AnyQueued(const QueueFile *queue) { return queue->queuedCount.load(std::memory_order_seq_cst) != 0; }

// Writes the records of the taken slots (see WriteBatch) and posts every
// result.
void WriteSlots(QueueFile *queue, LogFile &log, TakenSlots *&work, const std::string &path, const int *slots,
                size_t n, HeldFlock *held) {
  if (!work) work = new TakenSlots;  // kept with the log, as the log is
  TakenSlots &w = *work;
  size_t valid = 0;
  for (size_t k = 0; k < n; ++k) {
    Slot &sl = queue->slot[slots[k]];
    AppendRequest &r = w.reqs[k];
    AppendOptions &o = w.opts[k];
    w.slots[k] = slots[k];
    w.posted[k] = false;
    r.data = queue->body[slots[k]].record;
    r.size = sl.size <= kSlotBytes ? sl.size : 0;
    r.number = 0;
    r.rc = 0;
    o.maxSize = sl.maxSize;
    o.fileMode = sl.fileMode & 07777;
    // The same prefix as the last record of this slot had, most of the time.
    const char *prefix = queue->body[slots[k]].prefix;
    const size_t prefixLen = std::min<size_t>(sl.prefixLen, kPrefixBytes - 1);
    if (o.archivePrefix.size() != prefixLen || std::memcmp(o.archivePrefix.data(), prefix, prefixLen) != 0)
      o.archivePrefix.assign(prefix, prefixLen);
    r.opt = &o;
    w.archived[k].clear();
    r.archived = &w.archived[k];
    if (r.size < kMinRecordSize || CheckRecord(r.data, r.size) != r.size) {
      r.rc = EINVAL;
      PostTaken(queue, w, k);
    } else {
      w.batch[valid++] = &r;
    }
  }
  QueueNotes notes(queue, &w);
  log.turnNs = CoarseNs();  // a writer's turn may go on for a while
  if (valid) WriteBatch(log, path, w.batch, valid, &notes, held);
  for (size_t k = 0; k < n; ++k)
    if (!w.posted[k]) PostTaken(queue, w, k);
}

// Opens (to read) the file of the log's directory with this identity: the
// log, or the archive or set-aside file it became. -1, with *missing when
// there is none.
int OpenByIdentity(const LogFile &log, uint64_t dev, uint64_t ino, bool *missing) {
  auto tryName = [&](const std::string &name) -> int {
    const std::string p = Join(log.dir, name);
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_dev) != dev ||
        uint64_t(st.st_ino) != ino)
      return -2;
    int fd = evtsys::g_calls.open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (evtsys::g_calls.fstat(fd, &st) != 0 || uint64_t(st.st_dev) != dev || uint64_t(st.st_ino) != ino) {
      evtsys::g_calls.close(fd);
      return -2;
    }
    return fd;
  };
  *missing = false;
  int fd = tryName(log.base);
  if (fd != -2) return fd;
  DIR *d = opendir(log.dir.c_str());
  if (!d) return -1;
  while (struct dirent *ent = readdir(d)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    if ((fd = tryName(ent->d_name)) != -2) break;
  }
  closedir(d);
  if (fd == -2) *missing = true;
  return fd < 0 ? -1 : fd;
}

// After the writer of the queue died (the caller holds writeLock now): each
// record of the group it was writing is found in the file (and posted as
// written, with its number) or not (and queued again), and so is everything
// else it had taken, which it had not begun to write.
void Recover(QueueFile *queue, LogFile &log, const HeldFlock *kept, uint64_t *toWake) {
  queue->recoveries.fetch_add(1, std::memory_order_relaxed);
  const uint32_t count = queue->groupCount;
  if (queue->inFlight.load(std::memory_order_seq_cst) == 1 && count <= uint32_t(kSlots) && !log.dir.empty()) {
    bool missing = false, own = false;
    int fd = -1;
    if (log.fd >= 0 && uint64_t(log.st.st_dev) == queue->groupDev &&
        uint64_t(log.st.st_ino) == queue->groupIno) {
      fd = log.fd;
      own = true;
    } else {
      fd = OpenByIdentity(log, queue->groupDev, queue->groupIno, &missing);
    }
    std::optional<Flock> lock;
    if (fd >= 0 && !(own && kept && kept->held && kept->opens == log.opens)) {
      // Under its flock, so that no writer that does not use the queue
      // repairs it meanwhile (already held, shared, when this process kept
      // it from its last batch: taken and let go of again here, it would be
      // let go of for good).
      lock.emplace(fd, LOCK_SH);
      if (lock->rc() != 0) {
        if (!own) evtsys::g_calls.close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) {
      uint64_t at = queue->groupAt;
      bool written = true;
      std::vector<uint8_t> bytes;
      for (uint32_t k = 0; k < count && written; ++k) {
        const unsigned s = queue->groupSlots[k];
        const uint32_t len = queue->groupSizes[k];
        if (s == kNoSlot) {
          at += len;  // the dead writer's own: nobody waits for it
          continue;
        }
        if (s >= unsigned(kSlots) || len > kSlotBytes) break;
        Slot &sl = queue->slot[s];
        if (sl.state.load(std::memory_order_acquire) == kTaken) {
          bytes.resize(len);
          written = sl.size == len && ReadAt(fd, bytes.data(), len, off_t(at)) == ssize_t(len) &&
                    std::memcmp(bytes.data(), queue->body[s].record, len) == 0;
          if (written) {
            PostResult(queue, int(s), 0, queue->groupFirst + k, nullptr, toWake);
            queue->found.fetch_add(1, std::memory_order_relaxed);
          }
        }
        at += len;
      }
      lock.reset();
      if (!own) evtsys::g_calls.close(fd);
    } else if (!missing) {
      // There, but not to be read: whether these records were written is
      // not known, so none of them is reported written (nor written again).
      for (uint32_t k = 0; k < count; ++k) {
        const unsigned s = queue->groupSlots[k];
        if (s < unsigned(kSlots) && queue->slot[s].state.load(std::memory_order_acquire) == kTaken) {
          PostResult(queue, int(s), EIO, 0, nullptr, toWake);
        }
      }
    }
  }
  if (queue->inFlight.load(std::memory_order_seq_cst) == 1)
    queue->inFlight.store(kGroupRecovered, std::memory_order_seq_cst);
  if (!LockQueue(queue)) return;
  uint16_t requeued = 0;
  for (Slot &sl : queue->slot)
    if (sl.state.load(std::memory_order_acquire) == kTaken) {
      sl.state.store(kQueued, std::memory_order_release);
      queue->rewritten.fetch_add(1, std::memory_order_relaxed);
      ++requeued;
    }
  queue->queuedCount.store(uint16_t(queue->queuedCount.load(std::memory_order_relaxed) + requeued),
                           std::memory_order_seq_cst);
  pthread_mutex_unlock(&queue->queueLock);
}

bool AllDone(const QueueFile *queue, const int *mine, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (queue->slot[mine[k]].state.load(std::memory_order_acquire) != kDone) return false;
  return true;
}

// Where the last group written through the queue ended, when it went into
// the file this process has open: the tail check of the next append looks
// there first (and finds out when it is not so).
void EndFromQueue(const QueueFile *queue, LogFile &log) {
  if (queue->inFlight.load(std::memory_order_seq_cst) != 0 || queue->groupCount == 0 ||
      queue->groupCount > uint32_t(kSlots) || log.fd < 0 || queue->groupDev != uint64_t(log.st.st_dev) ||
      queue->groupIno != uint64_t(log.st.st_ino))
    return;
  uint64_t end = queue->groupAt;
  for (uint32_t k = 0; k < queue->groupCount; ++k) end += queue->groupSizes[k];
  if (end <= UINT32_MAX) log.watch.end = uint32_t(end);
}

// Counts the group about to be written (the holder of writeLock) and tells
// the log file's layer whether nobody else can have written the log since
// this process last did: it still holds the flock it held then (a writer
// outside the queue needs it exclusive), and no group was counted since
// (every writer of the queue, of every build, counts each group before it
// writes it, holding writeLock). Then only the watch is read, not the tail.
void CountGroup(QueueFile *queue, HeldFlock &held) {
  const uint64_t before = queue->groups.fetch_add(1, std::memory_order_relaxed);
  held.tailOwn = held.held && held.takes == held.takesAtGroup && before == held.groupsAfter;
  held.groupsAfter = before + 1;
}

// After the group's write: the hold it was written under.
void GroupWritten(HeldFlock &held) { held.takesAtGroup = held.takes; }

// Records of this process that the writer of the queue writes from their
// own memory, in no slot, under the log's flock that it holds already (see
// WriteQueued).
struct OwnRecords {
  AppendRequest *const *reqs;
  size_t n;  // at most kSlots: a group's note names each of them
};

// Writes the queue, as the holder of writeLock, until the slots `mine`
// are done (beginning with the records of `own`, then with the `firstCount`
// slots of `first`, taken already by the caller), under the log's flock
// `held` (kept from one group to the next, and after the turn: see
// WriteQueued); then lets go of the lock and wakes whoever must write what
// was queued meanwhile. False when the queue cannot be used.
[[nodiscard]] bool WriteQueue(QueueFile *queue, LogFile &log, TakenSlots *&work, const std::string &path,
                              HeldFlock &held, const int *mine, size_t n, const int *first = nullptr,
                              size_t firstCount = 0, const OwnRecords *own = nullptr) {
  int slots[kSlots];
  size_t taken = firstCount;
  if (taken) std::memcpy(slots, first, taken * sizeof *slots);
  bool ok = true;
  int64_t until = 0;
  EndFromQueue(queue, log);
  if (own) {
    CountGroup(queue, held);
    QueueNotes notes(queue);
    WriteBatch(log, path, own->reqs, own->n, &notes, &held);
    GroupWritten(held);
  }
  for (;;) {
    if (taken == 0) {
      // Once its own are done it goes on a little while records keep coming:
      // cheaper than waking another process to write them.
      const bool ownDone = until != 0 || AllDone(queue, mine, n);
      bool more = !ownDone;
      if (ownDone && AnyQueued(queue)) {
        const int64_t now = NowNs();
        if (until == 0) until = now + kWriteOnNs;
        more = now < until;
      }
      if (more) {
        if (!LockQueue(queue)) {
          ok = false;
          break;
        }
        taken = TakeQueued(queue, slots);
        queue->writer.store(taken ? g_pid : 0, std::memory_order_seq_cst);
        pthread_mutex_unlock(&queue->queueLock);
      } else {
        queue->writer.store(0, std::memory_order_seq_cst);
      }
      if (taken == 0) break;
    }
    CountGroup(queue, held);
    WriteSlots(queue, log, work, path, slots, taken, &held);
    GroupWritten(held);
    WakePosted(queue, work->toWake);
    taken = 0;
  }
  pthread_mutex_unlock(&queue->writeLock);
  if (work) WakePosted(queue, work->toWake);
  // Records still queued (it stopped before they were taken): the owner of
  // the first of them that sleeps is woken to write them, and only it.
  if (queue->sleepers.load(std::memory_order_seq_cst) != 0 && AnyQueued(queue)) {
    Slot *next = nullptr;
    for (Slot &sl : queue->slot)
      if (sl.state.load(std::memory_order_seq_cst) == kQueued &&
          sl.sleeping.load(std::memory_order_seq_cst) && (!next || sl.ticket < next->ticket))
        next = &sl;
    if (next) Futex(&next->state, FUTEX_WAKE, INT32_MAX, nullptr);
  }
  return ok;
}

// Tries the queue's write lock without waiting: 0 when this process has it
// (a writer that died holding it repaired first; `kept`: the log's flock
// this process holds, if any), EBUSY when another holds it.
int TryWriteLock(QueueFile *queue, LogFile &log, const HeldFlock *kept) {
  int rc = pthread_mutex_trylock(&queue->writeLock);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&queue->writeLock);
    uint64_t toWake = 0;
    Recover(queue, log, kept, &toWake);
    WakePosted(queue, toWake);
    rc = 0;
  }
  return rc;
}

// Waits until the slots `mine` (of this process's requests) are done, writing
// the queue itself whenever nobody else does: when no writer is there, or
// the one there died. Meanwhile its processor goes to other threads (see
// YieldUntil); when there are none it sleeps on its first slot not done,
// which the writer wakes once it posts it. It looks at the write lock after
// each sleep (kSleepNs at most), so within kYieldNs + kSleepNs. False when
// the queue cannot be used.
[[nodiscard]] bool WaitFor(QueueFile *queue, LogFile &log, TakenSlots *&work, const std::string &path,
                           HeldFlock &held, const int *mine, size_t n) {
  bool lookNow = true;
  // The first slot not done, and whether one of them is still queued.
  size_t k = 0;
  bool queued = false;
  auto look = [&] {
    while (k < n && queue->slot[mine[k]].state.load(std::memory_order_acquire) == kDone) ++k;
    queued = false;
    for (size_t m = k; m < n && !queued; ++m)
      queued = queue->slot[mine[m]].state.load(std::memory_order_acquire) == kQueued;
    return k == n || (queued && queue->writer.load(std::memory_order_seq_cst) == 0);
  };
  for (;;) {
    look();
    if (k == n) return true;
    if (lookNow || (queued && queue->writer.load(std::memory_order_seq_cst) == 0)) {
      lookNow = false;
      int rc = TryWriteLock(queue, log, &held);
      if (rc == 0) {
        if (!WriteQueue(queue, log, work, path, held, mine, n)) return false;
        continue;
      }
      if (rc != EBUSY) return false;
      if (queued && queue->writer.load(std::memory_order_seq_cst) == 0) {
        SpinBriefly();  // the writer that stopped is letting go of the lock
        continue;
      }
    }
    if (YieldUntil(look, NowNs() + kYieldNs)) continue;
    // Asleep on the first of them not done, until it is, the writer hands
    // on, or it is time to look whether the writer still lives.
    Slot &sl = queue->slot[mine[k]];
    queue->sleepers.fetch_add(1, std::memory_order_seq_cst);
    sl.sleeping.store(1, std::memory_order_seq_cst);
    const uint32_t seen = sl.state.load(std::memory_order_seq_cst);
    if (seen != kDone && !(seen == kQueued && queue->writer.load(std::memory_order_seq_cst) == 0)) {
      const struct timespec ts = {0, long(kSleepNs)};
      Futex(&sl.state, FUTEX_WAIT, seen, &ts);
    }
    sl.sleeping.store(0, std::memory_order_seq_cst);
    queue->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    lookNow = true;
  }
}

}  // namespace

void WriteQueued(LogFile &log, QueueUse &use, const std::string &path, AppendRequest *const *batch,
                 size_t count) {
  // The log's flock kept from the last batch (shared; see kKeepFlockNs):
  // forgotten once its descriptor was closed, and tried again when a
  // reader's lock was in the way.
  HeldFlock &held = use.flock;
  if (held.readersOnly || (held.held && held.opens != log.opens)) held.Release(log);
  if (!use.file && !(log.fd >= 0 && use.triedAt == log.opens)) {
    if (log.fd < 0 && OpenLogFile(path, *batch[0]->opt, &log) != 0) {
      WriteBatch(log, path, batch, count, nullptr);
      return;
    }
    use.triedAt = log.opens;
    use.file = MapQueueFile(log.dir, log.base, true);
  }
  QueueFile *queue = use.file;
  if (!queue) {
    held.Release(log);  // the flock is taken exclusive now
    WriteBatch(log, path, batch, count, nullptr);
    return;
  }
  if (!held.held) use.flockSince = NowNs();
  size_t i = 0;
  while (i < count) {
    size_t j = i;
    while (j < count && j - i < size_t(kSlots) && FitsSlot(*batch[j])) ++j;
    // Nobody writes the queue: this process becomes its writer before it
    // queues, and takes what is queued (its own records first among them)
    // in the same turn of the queue lock.
    bool isWriter = false;
    if (j > i && queue->writer.load(std::memory_order_seq_cst) == 0) {
      isWriter = TryWriteLock(queue, log, &held) == 0;
    }
    if (isWriter && log.fd >= 0 && !AnyQueued(queue)) {
      // Nothing else queued, and the log's flock free at once: its own
      // records are written straight from this process's memory, in no
      // slot (the group's note names them kNoSlot: after this process's
      // death nobody waits for them), then whatever was queued meanwhile.
      // Were the flock to be waited for, they go into slots first, as
      // other processes' records do, and stay there until written.
      const int rc = held.TryTake(log);
      if (rc == 0) {
        if (i > 0) log.turnNs = CoarseNs();  // after a wait for the records before
        queue->writer.store(g_pid, std::memory_order_seq_cst);
        const OwnRecords own{batch + i, j - i};
        if (!WriteQueue(queue, log, use.work, path, held, nullptr, 0, nullptr, 0, &own)) use.file = nullptr;
        i = j;
        continue;
      }
      if (rc != EWOULDBLOCK && rc != EINTR) {
        // A flock that cannot be had (ENOLCK): nothing is written, and these
        // fail with it, as the records of any group whose flock fails do.
        for (size_t m = i; m < j; ++m) batch[m]->rc = rc;
        if (!WriteQueue(queue, log, use.work, path, held, nullptr, 0)) use.file = nullptr;
        i = j;
        continue;
      }
    }
    int mine[kSlots], taken[kSlots];
    size_t nTaken = 0;
    size_t k = j > i ? Enqueue(queue, batch + i, j - i, mine, isWriter ? taken : nullptr, &nTaken) : 0;
    if (k == 0) {
      // Too large for a slot, or no slot free: this one on the flock (once
      // the queue, if this process was to write it, is written and let go).
      if (isWriter && !WriteQueue(queue, log, use.work, path, held, nullptr, 0)) use.file = nullptr;
      held.Release(log);  // the flock is taken exclusive for it
      QueueNotes notes(use.file);
      WriteBatch(log, path, batch + i, 1, use.file ? &notes : nullptr);
      ++i;
      continue;
    }
    bool ok = true;
    if (isWriter) ok = WriteQueue(queue, log, use.work, path, held, mine, k, taken, nTaken);
    if (ok && !AllDone(queue, mine, k)) {
      held.Release(log);  // kept only while this process writes
      ok = WaitFor(queue, log, use.work, path, held, mine, k);
    }
    for (size_t m = i; m < i + k; ++m) {
      AppendRequest &r = *batch[m];
      const int s = mine[m - i];
      Slot &sl = queue->slot[s];
      if (ok) {
        r.rc = sl.rc;
        r.number = sl.number;
        if (r.rc == 0) std::memcpy(r.data + 8, &r.number, 4);
        if (r.archived && sl.archivedLen && sl.archivedLen < kArchivedBytes)
          r.archived->assign(queue->body[s].archived, sl.archivedLen);
        sl.state.store(kFree, std::memory_order_release);
      } else {
        r.rc = EIO;
      }
    }
    if (!ok) use.file = nullptr;  // broken (by a process of this user): not used again
    i += k;
  }
  // Kept for the next batch of this process's threads, if one follows at
  // once (LetGoOfFlock when none does), for kKeepFlockNs at most.
  if (held.held && NowNs() - use.flockSince >= kKeepFlockNs) held.Release(log);
}

void LetGoOfFlock(LogFile &log, QueueUse &use) { use.flock.Release(log); }

void CleanHeader(LogFile &log, QueueUse &use, const std::string &path) {
  use.flock.Release(log);
  if (log.fd < 0 || !log.headerDirty) return;
  QueueFile *queue = use.file;
  if (queue && TryWriteLock(queue, log, nullptr) != 0) return;
  const QueueNotes notes(queue);
  WriteExactHeader(log, path, queue ? &notes : nullptr);
  if (queue) pthread_mutex_unlock(&queue->writeLock);
}

bool ReadQueueStats(const std::string &dir, const std::string &base, QueueStats *out) {
  QueueFile *queue = MapQueueFile(dir, base, false);
  if (!queue) return false;
  out->groups = queue->groups.load();
  out->foreign = queue->foreign.load();
  out->recoveries = queue->recoveries.load();
  out->found = queue->found.load();
  out->rewritten = queue->rewritten.load();
  out->writer = queue->writer.load();
  out->queued = out->taken = 0;
  for (const Slot &sl : queue->slot) {
    const uint32_t st = sl.state.load();
    out->queued += st == kQueued;
    out->taken += st == kTaken;
  }
  munmap(queue, sizeof(QueueFile));
  return true;
}

void NoteForkedChild() { g_pid = getpid(); }

}  // namespace evtfile
