// The log file's layer of the appender: opening a log, checking its tail,
// appending groups of records, archiving, setting a damaged file aside, and
// the log's flock (THE PROTOCOL, at the top of logfile.cpp). It knows nothing
// of the queue that processes share (queue.h): what the queue's writer must
// hear of each group comes through GroupNotes. Private to the layer.
#pragma once

#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "evtclock.h"
#include "evtfile.h"
#include "evtsys.h"
#include "evtwriter.h"

namespace evtfile {

// Locks are held for a few system calls, much less than a sleeping waiter
// takes to be woken and scheduled: waiters first try for a short while, and
// only then sleep (the lock of an archiving writer, or of one that was
// descheduled, is waited for asleep).
constexpr int64_t kSpinNs = 40000;
// How many times a mutex held for a few stores is tried (SpinBriefly apart)
// before its waiter sleeps: its holder, when running, lets go sooner; when
// descheduled, much later.
constexpr int kMutexTries = 8;

// One turn of a waiter that waits awake.
inline void SpinBriefly() {
  for (int i = 0; i < 32; ++i) SpinPause();
}

// A waiter whose records another thread or process writes gives its
// processor to the other threads that have work for it, in turn (a switch
// on this processor), for as long as there are any; once kLoneYields yields
// in a row come back at once (nothing else to run here), or after kYieldNs,
// it sleeps until it is woken. Waking a sleeper is a wake of another
// processor, which on these machines (virtual processors) costs about 10 µs
// of processor time, against about 1 µs for a switch on this one.
constexpr int kLoneYields = 8;
constexpr int64_t kLoneYieldNs = 1000;  // a yield back sooner found nothing else to run
// How long a waiter yields at most before it sleeps: its processor is then
// busy with other work (of other processes, it may be), and a wake costs
// little beside the wait; a sleeper is woken as its records are done.
constexpr int64_t kYieldNs = 1000000;

// Yields the processor until done() (true), until kLoneYields yields in a
// row found nothing else to run, or until `until` (NowNs) has passed (false).
template <class Done>
bool YieldUntil(Done done, int64_t until) {
  for (int lone = 0; lone < kLoneYields;) {
    if (done()) return true;
    const int64_t t = NowNs();
    if (t >= until) return false;
    sched_yield();
    lone = NowNs() - t < kLoneYieldNs ? lone + 1 : 0;
  }
  return done();
}

// One append waiting for its turn. The log file's layer reads the record
// and its options and sets number, rc and *archived; done is for the
// threads that wait for it (writer.cpp).
struct AppendRequest {
  uint8_t *data = nullptr;  // the encoded record; its number is set here
  size_t size = 0;
  const AppendOptions *opt = nullptr;
  std::string *archived = nullptr;
  uint32_t number = 0;
  int rc = 0;
  std::atomic<bool> done{false};  // set (under the log's lock) when number and rc are
};

// What tells a writer, without looking its log up by name, that nothing
// happened to the open file's names and links since the writer last did: an
// inotify watch on the open file itself. Renaming it, linking it, unlinking
// it or putting another file in its place (which unlinks it) each queue an
// event on the watch before their system call returns (so does a change of
// its owner or mode), and any event sends the next append to the lookup by
// name. Without inotify (none left for this user, no /proc), and on a file
// system that other machines or a server process may change (network, FUSE),
// every append looks the name up.
struct Watch {
  int notify = -1;     // inotify descriptor (kept from one open file to the next), -1: none
  int wd = -1;         // its watch on the open file, -1: none
  bool armed = false;  // no event read since the lookup that found the file as it should be
  uint32_t end = 0;    // where the file's EOF record is, as this process last saw or wrote it
  // The numbers that EOF record holds (next, oldest), seen or written with it.
  uint32_t next = 0, oldest = 0;
  // Something was seen (an event, or a tail not as expected): the next group
  // writes the header whatever its age.
  bool rewriteHeader = true;
};

// A log file this process keeps open (used by one thread at a time).
struct LogFile {
  int fd = -1;
  int dirfd = -1;
  struct stat st {};
  std::string dir, base;
  unsigned opens = 0;    // times fd was opened
  uint32_t lastLen = 0;  // length of the file's last record when last seen
  Watch watch;           // on the open file
  // When the thread writing the log began its turn (CoarseNs, set by it):
  // the age of the header is told by it, without a clock read per group.
  int64_t turnNs = 0;
  int64_t headerNs = 0;         // when this process last wrote the open file's header (0: not yet)
  bool headerDirty = false;     // and whether it left it DIRTY
  std::vector<uint8_t> gather;  // a group's records and EOF record, written at once
};

// Opens (creating it when missing) the log file at `path` into *log. 0, or
// an errno (EPERM: not a regular file).
[[nodiscard]] int OpenLogFile(const std::string &path, const AppendOptions &opt, LogFile *log);

// Closes the open file (reopened by the next append); the inotify instance
// stays.
void CloseLogFile(LogFile &log);

// In a child of fork(): closes what it inherited of the parent's open file,
// its inotify instance too (its watches and events stay with the parent).
void ForgetInherited(LogFile &log);

// Takes the log's flock (`how`: LOCK_SH for the writer of the shared queue,
// LOCK_EX for a writer outside it). 0, or the errno of a lock that cannot be
// had (ENOLCK, EBADF): the caller then writes nothing. The writer of the
// queue waits only for an exclusive flock of a process that may write the
// log (a writer outside the queue); one taken by a process that may only
// read it orders no writer, and is not waited for: *held then says false.
[[nodiscard]] int LockFile(int fd, int how, bool *held = nullptr);

class Flock {
 public:
  Flock(int fd, int how) : m_fd(fd), m_rc(LockFile(fd, how, how == LOCK_SH ? &m_held : nullptr)) {}
  ~Flock() {
    if (m_rc == 0 && m_held) evtsys::g_calls.flock(m_fd, LOCK_UN);
  }
  Flock(const Flock &) = delete;
  Flock &operator=(const Flock &) = delete;
  int rc() const { return m_rc; }

 private:
  int m_fd;
  bool m_held = true;
  int m_rc;
};

// The flock that the writer of the shared queue keeps from one group to the
// next while it writes: shared (the queue's write lock orders the queue's
// writers; the flock only keeps writers outside the queue, who take it
// exclusive, out), taken on the log's descriptor when it has none on the one
// now open (closing a descriptor lets go of its flock).
struct HeldFlock {
  bool held = false;
  unsigned opens = 0;        // of the descriptor it is on
  bool readersOnly = false;  // a reader's lock was in the way: not tried again this turn
  unsigned takes = 0;        // times it was taken: a change means it was let go of meanwhile
  // Set by the holder for the next group: nobody else can have written the
  // file since this process last wrote it, under this same hold (the tail is
  // where the watch says, with its numbers; only the watch is read).
  bool tailOwn = false;
  unsigned takesAtGroup = 0;  // `takes` when this process last wrote a group under it
  uint64_t groupsAfter = 0;   // the queue's count of groups after that group
  [[nodiscard]] int Take(LogFile &log);
  // Takes it on the open descriptor only when that needs no wait (one try):
  // 0 when held, else an errno (EWOULDBLOCK: somebody holds it exclusive;
  // EINTR: to be tried again; any other: it cannot be had).
  [[nodiscard]] int TryTake(LogFile &log);
  void Release(LogFile &log);
};

// What the queue beside the log has to do with the appends of this process:
// where a killed writer's group began, and, for the writer of the queue, the
// note it keeps of each group around the group's write (WRITERS OF SEVERAL
// PROCESSES, at the top of queue.cpp).
class GroupNotes {
 public:
  // Where the group that a writer of the queue killed while writing it began
  // in the file `st` describes (UINT64_MAX: none): a torn record from there
  // on is that writer's, cut like any torn tail; one before it is damage.
  virtual uint64_t TornFrom(const struct stat &st) const = 0;
  // The group group[0, count) is about to be written to the file `st`
  // describes, after the header `h`.
  virtual void Begin(const struct stat &st, AppendRequest *const *group, size_t count,
                     const FileHeader &h) = 0;
  // The group is written (`written`: the records of group[0, count), whose
  // numbers and rc are set, to be posted) or given back (count 0).
  virtual void End(AppendRequest *const *written, size_t count) = 0;

 protected:
  ~GroupNotes() = default;
};

// Writes a batch of queued records under the flock (see THE PROTOCOL); sets
// each request's result. `notes`: the queue beside the log, when this
// process uses one (nullptr: none). `held`: given by the writer of the queue,
// whose flock is held on from one call to the next in it and which notes
// each group in `notes`; without it the flock is taken exclusive for the
// batch and the header written exact.
void WriteBatch(LogFile &log, const std::string &path, AppendRequest *const *batch, size_t count,
                GroupNotes *notes, HeldFlock *held = nullptr);

// Writes the exact header, DIRTY no more, of the open file, when its flock is
// free at once (otherwise whoever holds it writes it soon enough). The caller
// holds whatever else orders it with the writers of the queue.
void WriteExactHeader(LogFile &log, const std::string &path, const GroupNotes *notes);

}  // namespace evtfile
