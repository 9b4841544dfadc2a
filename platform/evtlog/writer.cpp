// Appending to event-log files (see evtwriter.h).
//
// THE PROTOCOL
//
// Every writer of a log follows these rules; readers need none of them (they
// walk records and stop at the EOF record or the first byte that is not a
// whole record, see evtfile.h).
//
// Locks. A process keeps each log it writes open (one descriptor per log and
// process, opened on its first append). Its threads order themselves with a
// mutex per log. Processes order themselves in one of two ways:
// - Writers of the shared queue (below: the processes of the user whose
//   queue file it is) by the queue's write lock, a robust process-shared
//   mutex in the queue file that costs no system call when nobody else holds
//   it. Its holder also takes the log's flock SHARED for its turn.
// - Every other writer (of another user, beside an untrusted queue file, a
//   record too large for a slot, and every process of an older build of
//   this protocol, which knew only this way) by the log's flock EXCLUSIVE,
//   for each append.
// The two never both hold: an exclusive flock excludes every shared one, so
// the writer of the queue and a writer outside it never write at once, and
// the queue's writers, all shared, are one at a time by the write lock.
// A shared flock is what readers take too, so a reader (of any user) never
// keeps the queue's writer waiting; an exclusive flock of a process that
// may not write the log (it opened it to read) orders no writer, and the
// queue's writer does not wait for it (it looks the holder up in
// /proc/locks). Everything below happens under these locks. After fork() the
// child closes the descriptors it inherited (they share the parent's flock)
// and opens its own.
//
// Append. First the path must still name the open file, with one link: a
// log archived, set aside, deleted or renamed by anybody is followed by
// opening the path again. An inotify watch on the open file tells whether
// anything renamed, linked or unlinked it since the path was last looked up
// and found right (each of those queues an event on the watch before its
// system call returns); when it has seen nothing, the end of the file is
// where this process last saw or wrote it, and the read of the tail below
// confirms it (one byte more is asked for, and must not come). Otherwise,
// and always without a watch (on network and FUSE file systems, for one),
// the path is looked up: statx of the path against the descriptor's at
// opening, and its size gives the end. The file's times are never asked
// for: a file whose times were asked for has them updated exactly by its
// next write, at the cost of an inode write. Then read the end of the file:
// the EOF record and, before it, as many bytes as the last record had when
// this process last saw one (a last record of another length is read whole
// on its own). The file is consistent when it ends in the EOF record,
// pointing at itself, after a whole record numbered one below the EOF
// record's next number (or the log is empty); the header is made from the
// EOF record. Then one write puts the record and a new EOF record over the
// old EOF record, and one pwrite puts the new header (so a damaged header
// over intact records is simply written anew). A writer killed between the
// two leaves a whole record at the header's end offset; killed inside the
// first, a prefix of it (or nothing).
//
// DIRTY header. The writer of the queue leaves the header out of most
// groups: it writes it with the DIRTY flag set (the format's flag for a log
// being written) and then only when it is older than kHeaderEveryNs, after
// anything the watch saw or the tail check did not expect, when archiving
// (the full log's header exact, not DIRTY), and when CloseLogs closes the
// log (exact, not DIRTY). So one write of records and EOF record is all that
// most groups cost. Every reader finds the end from the EOF record (this
// one, libevt's, Windows' own: the DIRTY flag says the header may lag), and
// the next writer does too: a DIRTY header's end offset is where whole
// records with the next numbers begin, walked up to the EOF record. A torn
// record after them is a killed writer's only within the group the queue
// notes as being written (or recovered) at that offset; anywhere else it is
// damage. Writers outside the queue write the header exact with each append,
// as before. The watch also sees the file being opened: whoever damages it
// opens it first, and the next append then checks the tail by name and
// writes the header. When the fast check fails, the header
// and a window that ends one byte after the EOF record the header names are
// read instead: the file is consistent when that window holds the EOF
// record with the header's numbers, nothing after it, and before it a whole
// record numbered one below CurrentRecordNumber.
//
// Repair. The next writer that finds the file inconsistent keeps every whole
// record at the header's end offset that carries the next number, and cuts
// the file after them (EOF record, then ftruncate, then the header). Bytes
// after an intact EOF record (a writer killed before its ftruncate) are cut,
// and a missing or torn EOF record after an intact last record is written.
// Anything else - a header that is not a log header, a last record that is
// not whole, something at the end offset that is neither the EOF record nor a
// record with the next number - is damage done by somebody else: the file is
// set aside (hard-linked as "Corrupt-<rest of the archive prefix><UTC
// time>.evt") and a new log, holding every record that can still be read from
// the start of the damaged one, is renamed into its place (a header of zeros
// with no record behind it is a creator killed before its first header, and
// simply begun anew).
//
// Archive. When the record does not fit below MaxSize the writer
//   1. sets the ArchiveSet flag in the full log's header,
//   2. hard-links the full log to its archive name (link never replaces a
//      name: an existing name, or anything planted there, makes it try the
//      next name),
//   3. writes a new empty log, numbering on from the full one, under a
//      temporary name ".<log file>.<pid>.<n>.new", and
//   4. renames it over the log's name,
// then appends to the new log. Nothing is copied and the lock is held for a
// few system calls whatever the log's size. A writer that still has the old
// file open finds ArchiveSet in its header, sees that the path names another
// file now, and reopens. A writer that finds ArchiveSet in the file the path
// still names completes the interrupted archiving: step 2 is skipped when an
// archive name with the same inode exists (link count 2), steps 3 and 4 are
// done again. Temporary files are removed by whoever makes the next one (under
// the lock every one found was left by a killed writer). So every
// record lives in exactly one file, no archive is ever partial, empty or a
// copy of another, and record numbers run on from each file into the next.
//
// Links. Logs are opened with O_NOFOLLOW and created with O_CREAT|O_EXCL, and
// must be regular files with one link (two during an interrupted archiving,
// when the second is its archive); anything else at the path is refused and
// left as it is. Archives and temporary files are created by link and
// O_EXCL, which never follow or replace what is there.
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
// done, awake for a while, then asleep. The writer takes
// every queued slot (state taken), writes the records as the append above
// describes - under the log's flock taken shared, which orders it with
// writers that do not use the queue (see Locks), and which it keeps from one
// group to the next while it writes (each group still checks the path and
// the tail) - and posts each result to its slot (state done); the slot's
// owner reads it and frees the slot. The writer goes on
// while records keep coming (a little while once its own are written), then
// lets go of the write lock and wakes the owners of what is still queued,
// one of which becomes the next writer.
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
// number of the group and the group's slots and sizes; after the group's
// header write it posts the group's results, then clears the note. Every
// taken slot is therefore either done, or in the note, or not written at
// all. Waiters look at the write lock every few milliseconds; the one that
// gets it with EOWNERDEAD makes it consistent and repairs before it writes:
// each noted record still taken is looked for in the noted file (found by
// identity under its current name: the log, or the archive or set-aside
// file it became), under that file's flock, at its offset; byte for byte
// the same means written (posted done, with its number: the repair of the
// tail by the next append keeps it, since it is whole and carries the next
// number), and the first that is not ends the search. Every other taken
// slot is queued again, in the order it was first queued, and written by
// the new writer. So a record is reported written only when it is in the
// file, and written again only when it is not. A process killed while it
// holds the queue lock leaves nothing half-done: a slot is filled before its
// state says queued. Slots of processes that died waiting are freed when no
// slot is free (kill(pid, 0)); a record that does not fit a slot, or finds
// none free, is appended on the flock alone.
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
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

#include "evtclock.h"
#include "evtfork.h"
#include "evtsys.h"
#include "evtwriter.h"

namespace evtfile {
namespace {

// A Prepare outcome: the path names another file now (or a new one was put
// there); close and open the path again.
constexpr int kReopen = -1;

// A group of records up to this size is gathered into one buffer and
// written with one plain write.
constexpr size_t kGatherBytes = 64 * 1024;

// How many times an append follows the log to a new file before it gives up.
constexpr int kMaxRounds = 64;

// How old the header of a log that the queue's writer leaves DIRTY may get.
constexpr int64_t kHeaderEveryNs = 250000000;

// Bytes before the EOF record that the consistency check reads with it.
constexpr size_t kTailWindow = 2048;

pid_t g_pid = getpid();  // this process's id (refreshed in a forked child)

uint32_t Get32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

[[nodiscard]] int WriteAll(int fd, const void *buf, size_t n, off_t at) {
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  while (n > 0) {
    ssize_t w = evtsys::g_calls.pwrite(fd, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    p += w;
    n -= size_t(w);
    at += w;
  }
  return 0;
}

// Reads up to n bytes at `at`; the count read, or -errno.
ssize_t ReadAt(int fd, void *buf, size_t n, off_t at) {
  uint8_t *p = static_cast<uint8_t *>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = evtsys::g_calls.pread(fd, p + got, n - got, at + off_t(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

// What fstatat gives of a file that the writer looks at (type, mode, owner,
// links, identity, size), without asking for its times: a file whose times
// were asked for has them updated exactly by its next write, which then
// writes the inode too and costs more than the question itself. `flags` as
// for fstatat (AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH).
[[nodiscard]] int StatOf(int dirfd, const char *name, int flags, struct stat *st) {
  constexpr unsigned kNeed =
      STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE;
  struct statx sx;
  const int rc = statx(dirfd, name, flags | AT_STATX_SYNC_AS_STAT, kNeed, &sx);
  if (rc == 0 && (sx.stx_mask & kNeed) == kNeed) {
    std::memset(st, 0, sizeof *st);
    st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st->st_ino = ino_t(sx.stx_ino);
    st->st_mode = mode_t(sx.stx_mode);
    st->st_nlink = nlink_t(sx.stx_nlink);
    st->st_uid = sx.stx_uid;
    st->st_gid = sx.stx_gid;
    st->st_size = off_t(sx.stx_size);
    return 0;
  }
  if (rc != 0 && errno != ENOSYS && errno != EPERM) return -1;
  return fstatat(dirfd, name, st, flags);  // without statx, or without all of it
}

[[nodiscard]] int ReadFrom(int fd, off_t at, std::vector<uint8_t> *out) {
  struct stat st;
  if (StatOf(fd, "", AT_EMPTY_PATH, &st) != 0) return errno;
  out->clear();
  if (st.st_size <= at) return 0;
  out->resize(size_t(st.st_size - at));
  ssize_t r = ReadAt(fd, out->data(), out->size(), at);
  if (r < 0) return int(-r);
  out->resize(size_t(r));
  return 0;
}

std::string DirOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".")
         : slash == 0               ? std::string("/")
                                    : path.substr(0, slash);
}

std::string BaseOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string &dir, const std::string &name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string Stamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  gmtime_r(&tv.tv_sec, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d-%02d-%02d-%02d-%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(tv.tv_usec / 1000));
  return stamp;
}

// Whether the path names the file that st describes (never following a link).
bool PathIs(const std::string &path, const struct stat &st) {
  struct stat now;
  return lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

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
  // Something was seen (an event, or a tail not as expected): the next group
  // writes the header whatever its age.
  bool rewriteHeader = true;
};

// Whether the watch has seen nothing since it was armed (events are read,
// and the watch disarmed, otherwise).
bool Quiet(Watch *w) {
  if (w->wd < 0 || !w->armed || w->end == 0) return false;
  alignas(struct inotify_event) char events[4096];
  if (read(w->notify, events, sizeof events) < 0 && errno == EAGAIN) return true;
  w->armed = false;
  return false;
}

// Reads every event queued on the watch (before the name is looked up: what
// happens after the lookup is seen by the next append).
void Drain(Watch *w) {
  w->armed = false;
  if (w->notify < 0) return;
  alignas(struct inotify_event) char events[4096];
  while (read(w->notify, events, sizeof events) > 0) {
  }
}

// Whether the open file lies on a file system of this machine's own, whose
// every change goes through this kernel (so that the watch sees it): not a
// network or FUSE file system, where another machine or a server process may
// rename or remove the file without an event here.
bool LocalFileSystem(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0xCA451A4E:  // bcachefs
      return true;
    default:
      return false;
  }
}

// What one append works with.
struct Ctx {
  const std::string &path;
  const AppendOptions &opt;
  const std::string &dir;
  const std::string &base;  // the log's name in dir
  int dirfd;                // dir, opened when the log was
  int fd;
  struct stat st;     // of fd, as opened
  bool *setAside;     // a file was set aside during this append
  uint32_t *lastLen;  // length of the file's last record when last seen (0: not known)
  Watch *watch;       // the open file's watch
  // Where the group of a writer of the queue that was killed while writing
  // it began (UINT64_MAX: none): a torn record from there on is that
  // writer's, cut like any torn tail; one before it is damage.
  uint64_t tornFrom;
};

// Makes `name` (in ctx.dir) a new hard link to the open file, trying the
// stamped name and numbered variants of it until one is free.
[[nodiscard]] int LinkAs(const Ctx &c, const std::string &prefix, std::string *linked) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", c.fd);
  const std::string stamp = Stamp();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = Join(c.dir, prefix + stamp + (attempt ? "-" + std::to_string(attempt) : "") + ".evt");
    // Through the descriptor, so that exactly this file gets the name; by the
    // path (checked to be this file under the lock) where /proc is missing.
    int rc = evtsys::g_calls.linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno != EEXIST) {
      if (!PathIs(c.path, c.st)) return ESTALE;
      rc = evtsys::g_calls.link(c.path.c_str(), name.c_str());
    }
    if (rc == 0) {
      *linked = name;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

// Removes temporary files of this log. Only a writer that holds the lock of
// the file the path names makes them, and it renames its own away before it
// lets go: under that lock every one found was left by a killed writer.
void RemoveTemporaries(const Ctx &c) {
  DIR *d = opendir(c.dir.c_str());
  if (!d) return;
  const std::string prefix = "." + c.base + ".";
  while (struct dirent *ent = readdir(d)) {
    const size_t n = std::strlen(ent->d_name);
    if (n > prefix.size() + 4 && std::strncmp(ent->d_name, prefix.c_str(), prefix.size()) == 0 &&
        std::strcmp(ent->d_name + n - 4, ".new") == 0)
      unlinkat(dirfd(d), ent->d_name, 0);
  }
  closedir(d);
}

// Writes `image` as a new file under a temporary name and renames it over the
// log's path.
[[nodiscard]] int ReplaceLog(const Ctx &c, const std::vector<uint8_t> &image) {
  RemoveTemporaries(c);
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = Join(c.dir, "." + BaseOf(c.path) + "." + std::to_string(getpid()) + "." +
                          std::to_string(counter.fetch_add(1)) + ".new");
    fd =
        evtsys::g_calls.open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, c.opt.fileMode);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  int rc = evtsys::g_calls.fchmod(fd, c.opt.fileMode) == 0 ? 0 : errno;
  if (rc == 0) rc = WriteAll(fd, image.data(), image.size(), 0);
  evtsys::g_calls.close(fd);
  if (rc == 0 && evtsys::g_calls.rename(tmp.c_str(), c.path.c_str()) != 0) rc = errno;
  if (rc != 0) evtsys::g_calls.unlink(tmp.c_str());
  return rc;
}

// The bytes of a log holding `records` (whole records, consecutive numbers)
// whose next record gets number `next`.
std::vector<uint8_t> LogImage(const uint8_t *records, size_t n, uint32_t oldest, uint32_t next,
                              uint32_t maxSize) {
  FileHeader h = MakeHeader(maxSize);
  h.EndOffset = uint32_t(kHeaderSize + n);
  h.CurrentRecordNumber = next;
  h.OldestRecordNumber = n ? oldest : 0;
  EofRecord eof = MakeEof(h);
  std::vector<uint8_t> image(kHeaderSize + n + kEofSize);
  std::memcpy(image.data(), &h, kHeaderSize);
  if (n) std::memcpy(image.data() + kHeaderSize, records, n);
  std::memcpy(image.data() + kHeaderSize + n, &eof, kEofSize);
  return image;
}

// Sets a damaged file aside and puts a new log with its readable records in
// its place.
[[nodiscard]] int SetAside(const Ctx &c, const FileHeader &h, bool headerValid) {
  // Once per append: a file that this made and that does not pass is not
  // set aside again and again.
  if (*c.setAside) return EBADMSG;
  *c.setAside = true;
  std::vector<uint8_t> bytes;
  if (int rc = ReadFrom(c.fd, 0, &bytes)) return rc;
  // The readable records: from the start offset, whole and numbered one after
  // the other, up to the first that is not.
  size_t at = kHeaderSize, end = kHeaderSize;
  uint32_t first = 0, last = 0;
  while (at < bytes.size()) {
    uint32_t len = CheckRecord(bytes.data() + at, bytes.size() - at);
    if (len == 0) break;
    uint32_t number = Get32(bytes.data() + at + 8);
    if (first != 0 && number != last + 1) break;
    if (first == 0) first = number;
    last = number;
    at += len;
    end = at;
  }
  uint32_t next = first ? last + 1 : headerValid ? h.CurrentRecordNumber : 1;
  bool zeroHeader = true;
  for (size_t i = 0; i < kHeaderSize && i < bytes.size(); ++i) zeroHeader = zeroHeader && bytes[i] == 0;
  if (!(zeroHeader && first == 0)) {
    // A header of zeros and nothing readable is a creator killed before its
    // first header: nothing to keep.
    std::string aside;
    std::string rest = c.opt.archivePrefix.compare(0, 8, "Archive-") == 0 ? c.opt.archivePrefix.substr(8)
                                                                          : c.opt.archivePrefix;
    if (int rc = LinkAs(c, "Corrupt-" + rest, &aside)) return rc;
  }
  if (int rc =
          ReplaceLog(c, LogImage(bytes.data() + kHeaderSize, end - kHeaderSize, first, next, c.opt.maxSize)))
    return rc;
  return kReopen;
}

// Archives the full log (steps 2-4; the caller did step 1 or finds it done).
[[nodiscard]] int FinishArchive(const Ctx &c, const FileHeader &h, std::string *archived) {
  std::string name;
  if (c.st.st_nlink >= 2) {
    // Step 2 may have been done: find the archive that is this file.
    DIR *d = opendir(c.dir.c_str());
    if (!d) return errno;
    while (struct dirent *ent = readdir(d)) {
      if (std::strncmp(ent->d_name, c.opt.archivePrefix.c_str(), c.opt.archivePrefix.size()) != 0) continue;
      struct stat st;
      if (fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == c.st.st_dev &&
          st.st_ino == c.st.st_ino) {
        name = Join(c.dir, ent->d_name);
        break;
      }
    }
    closedir(d);
    if (name.empty()) return EPERM;  // a link this protocol did not make
  } else if (int rc = LinkAs(c, c.opt.archivePrefix, &name)) {
    return rc;
  }
  if (int rc = ReplaceLog(c, LogImage(nullptr, 0, 0, h.CurrentRecordNumber, c.opt.maxSize))) return rc;
  if (archived) *archived = name;
  return kReopen;
}

// Makes the file consistent for an append (see THE PROTOCOL); *h is its
// header then. kReopen when the path must be opened again.
// The fast check of THE PROTOCOL: the path still names the file, which has
// one link and ends in an EOF record after a whole record numbered one below
// the EOF record's next number. The header is made from the EOF record (and
// written whole by the append: a damaged header over intact records is
// simply written anew). False when any of it does not hold.
bool TailConsistent(Ctx &c, const struct stat &now, FileHeader *h) {
  if (now.st_nlink != 1 || now.st_size < off_t(kHeaderSize + kEofSize) || now.st_size > off_t(UINT32_MAX))
    return false;
  // The last record and the EOF record are read at once: as many bytes before
  // the EOF record as the last record had when this process last saw it (a
  // record of another length there is read on its own).
  const uint64_t size = uint64_t(now.st_size), end = size - kEofSize;
  const size_t span = *c.lastLen >= kMinRecordSize && *c.lastLen <= kTailWindow ? *c.lastLen : kTailWindow;
  const uint64_t from = end - kHeaderSize > span ? end - span : kHeaderSize;
  // One byte more than the file should have: none must come.
  uint8_t window[kTailWindow + kEofSize + 1];
  ssize_t got;
  do {
    got = evtsys::g_calls.pread(c.fd, window, size_t(size - from) + 1, off_t(from));
  } while (got < 0 && errno == EINTR);
  if (got != ssize_t(size - from)) return false;
  const uint8_t *eof = window + (end - from);
  if (!IsEof(eof, kEofSize) || Get32(eof + 20) != kHeaderSize || Get32(eof + 24) != end) return false;
  const uint32_t next = Get32(eof + 28), oldest = Get32(eof + 32);
  if (end == kHeaderSize) {
    if (oldest != 0) return false;
  } else {
    if (end - from < 4) return false;
    const uint32_t len = Get32(eof - 4);
    if (len < kMinRecordSize || len > end - kHeaderSize) return false;
    std::vector<uint8_t> big;
    const uint8_t *rec = eof - len;
    if (len > end - from) {
      big.resize(len);
      if (ReadAt(c.fd, big.data(), len, off_t(end - len)) != ssize_t(len)) return false;
      rec = big.data();
    }
    if (CheckRecord(rec, len) != len || Get32(rec + 8) + 1 != next || oldest == 0 || oldest > next)
      return false;
    *c.lastLen = len;
  }
  *h = MakeHeader(c.opt.maxSize);
  h->EndOffset = uint32_t(end);
  h->CurrentRecordNumber = next;
  h->OldestRecordNumber = oldest;
  c.watch->end = uint32_t(end);
  return true;
}

[[nodiscard]] int Prepare(Ctx &c, FileHeader *h, std::string *archived) {
  struct stat now;
  if (Quiet(c.watch)) {
    // Still the file at the path, with one link, since the path was last
    // looked up: its end is where this process last saw it, unless the
    // check of the tail finds otherwise (then the path is looked up).
    now = c.st;
    now.st_nlink = 1;
    now.st_size = off_t(c.watch->end) + off_t(kEofSize);
    if (TailConsistent(c, now, h)) return 0;
  }
  Drain(c.watch);
  c.watch->rewriteHeader = true;
  // Archived, set aside, deleted or renamed since it was opened: follow the path.
  if (StatOf(c.dirfd, c.base.c_str(), AT_SYMLINK_NOFOLLOW, &now) != 0 || now.st_dev != c.st.st_dev ||
      now.st_ino != c.st.st_ino)
    return kReopen;
  if (TailConsistent(c, now, h)) {
    c.watch->armed = c.watch->notify >= 0;
    return 0;
  }
  c.st = now;
  ssize_t n = ReadAt(c.fd, h, kHeaderSize, 0);
  if (n < 0) return int(-n);
  const bool headerValid = n == ssize_t(kHeaderSize) && ValidHeader(*h, size_t(n));
  // A second link is this protocol's only while archiving; any other is
  // somebody else's file, never written.
  if (now.st_nlink != 1 && !(headerValid && (h->Flags & kFlagArchiveSet) != 0)) return EPERM;
  bool zeros = true;
  for (ssize_t i = 0; i < n && zeros; ++i) zeros = reinterpret_cast<const uint8_t *>(h)[i] == 0;
  if (n < ssize_t(kHeaderSize) && zeros) {
    // Empty: new, or its creator was killed before the header was whole.
    *h = MakeHeader(c.opt.maxSize);
    EofRecord eof = MakeEof(*h);
    if (int rc = WriteAll(c.fd, &eof, sizeof eof, kHeaderSize)) return rc;
    if (int rc = WriteAll(c.fd, h, sizeof *h, 0)) return rc;
    if (evtsys::g_calls.ftruncate(c.fd, off_t(kHeaderSize + kEofSize)) != 0) return errno;
    return 0;
  }
  if (!headerValid || (h->Flags & kFlagArchiveSet) != 0) {
    // Damaged, or left half-archived.
    if (!headerValid) return SetAside(c, *h, false);
    return FinishArchive(c, *h, archived);
  }
  // A DIRTY header (left so by the writer of the queue) may lag behind the
  // records: the whole records with the next numbers after its end offset
  // are the log's, and the end is after them. A torn record there is a
  // killed writer's only within the group it was writing.
  bool tornIsDamage = false;
  if ((h->Flags & kFlagDirty) != 0 && h->EndOffset >= kHeaderSize) {
    std::vector<uint8_t> after;
    if (int rc = ReadFrom(c.fd, off_t(h->EndOffset), &after)) return rc;
    size_t at = 0;
    while (at < after.size()) {
      const uint32_t len = CheckRecord(after.data() + at, after.size() - at);
      if (len == 0 || Get32(after.data() + at + 8) != h->CurrentRecordNumber) break;
      if (h->OldestRecordNumber == 0) h->OldestRecordNumber = h->CurrentRecordNumber;
      ++h->CurrentRecordNumber;
      at += len;
    }
    h->EndOffset = uint32_t(h->EndOffset + at);
    tornIsDamage = h->EndOffset < c.tornFrom;
  }

  // The window: up to kTailWindow bytes before the EOF record, the EOF
  // record, and one byte more.
  const uint64_t end = h->EndOffset;
  if (end < kHeaderSize) return SetAside(c, *h, true);
  const uint64_t from = end - kHeaderSize > kTailWindow ? end - kTailWindow : kHeaderSize;
  uint8_t window[kTailWindow + kEofSize + 1];
  const size_t want = size_t(end - from) + kEofSize + 1;
  ssize_t got = ReadAt(c.fd, window, want, off_t(from));
  if (got < 0) return int(-got);
  const uint8_t *eofAt = window + (end - from);
  const size_t afterEnd = size_t(got) > end - from ? size_t(got) - size_t(end - from) : 0;
  const bool eofOk = afterEnd >= kEofSize && IsEof(eofAt, kEofSize) &&
                     Get32(eofAt + 28) == h->CurrentRecordNumber && Get32(eofAt + 24) == h->EndOffset;

  // The last record: whole, numbered one below the next.
  bool lastOk;
  if (end == kHeaderSize) {
    lastOk = h->OldestRecordNumber == 0;
  } else if (end - from < 4 || size_t(got) < end - from) {
    lastOk = false;  // the file ends before the header's end offset
  } else {
    uint32_t len = Get32(eofAt - 4);
    std::vector<uint8_t> big;
    const uint8_t *rec = nullptr;
    if (len >= kMinRecordSize && len <= end - kHeaderSize) {
      if (len <= end - from) {
        rec = eofAt - len;
      } else {
        big.resize(len);
        if (ReadAt(c.fd, big.data(), len, off_t(end - len)) == ssize_t(len)) rec = big.data();
      }
    }
    lastOk = rec && CheckRecord(rec, len) == len && Get32(rec + 8) + 1 == h->CurrentRecordNumber;
  }
  if (lastOk && eofOk && afterEnd == kEofSize) return 0;
  if (!lastOk) return SetAside(c, *h, true);
  if (eofOk) {
    // Bytes after an intact EOF record: a writer killed before its cut.
    return evtsys::g_calls.ftruncate(c.fd, off_t(end + kEofSize)) == 0 ? 0 : errno;
  }

  // A writer killed mid-append: whole records with the next numbers at the
  // end offset are kept, a torn one (or a torn EOF record) is cut. Anything
  // else is damage.
  std::vector<uint8_t> tail;
  if (int rc = ReadFrom(c.fd, off_t(end), &tail)) return rc;
  const EofRecord expected = MakeEof(*h);
  const bool eofPrefix =
      tail.empty() || (tail.size() <= kEofSize && std::memcmp(tail.data(), &expected, tail.size()) == 0);
  const bool torn = tail.size() >= 12 && Get32(tail.data() + 4) == kSignature &&
                    Get32(tail.data() + 8) == h->CurrentRecordNumber;
  if ((!eofPrefix && !torn) || (!eofPrefix && tornIsDamage)) return SetAside(c, *h, true);
  size_t at = 0;
  FileHeader nh = *h;
  while (at < tail.size()) {
    uint32_t len = CheckRecord(tail.data() + at, tail.size() - at);
    if (len == 0 || Get32(tail.data() + at + 8) != nh.CurrentRecordNumber) break;
    if (nh.OldestRecordNumber == 0) nh.OldestRecordNumber = nh.CurrentRecordNumber;
    ++nh.CurrentRecordNumber;
    at += len;
  }
  nh.EndOffset = uint32_t(end + at);
  EofRecord eof = MakeEof(nh);
  if (int rc = WriteAll(c.fd, &eof, sizeof eof, off_t(nh.EndOffset))) return rc;
  if (evtsys::g_calls.ftruncate(c.fd, off_t(nh.EndOffset) + kEofSize) != 0) return errno;
  if (int rc = WriteAll(c.fd, &nh, sizeof nh, 0)) return rc;
  *h = nh;
  return 0;
}

// One append waiting for its turn.
struct Request {
  uint8_t *data = nullptr;  // the encoded record; its number is set here
  size_t size = 0;
  const AppendOptions *opt = nullptr;
  std::string *archived = nullptr;
  uint32_t number = 0;
  int rc = 0;
  std::atomic<bool> done{false};  // set (under the log's lock) when number and rc are
  int slot = -1;                  // its slot in the shared queue while it is there
  bool posted = false;            // its result is in its slot (writers of the queue)
};

struct Shared;
struct SlotWork;
void Post(Shared *sh, Request &r);

// One log this process keeps open. The threads that append to it queue
// their records; one of them at a time (the one that finds the log idle)
// writes everything queued, as few writes as it takes, while the others wait
// for their records to be done.
struct OpenLog {
  std::mutex lock;  // guards queue and busy
  std::condition_variable cv;
  std::vector<Request *> queue;
  std::vector<Request *> writing;  // what the busy thread writes (swapped with queue: both keep their space)
  int sleepers = 0;                // threads waiting on cv
  int spinners = 0;                // threads waiting awake
  bool busy = false;               // a thread is writing; only it uses what follows
  int fd = -1;
  int dirfd = -1;
  struct stat st {};
  std::string dir, base;
  unsigned opens = 0;           // times fd was opened
  Shared *shared = nullptr;     // the queue beside the log, once mapped and trusted
  bool sharedTried = false;     // looked for since the log was last opened
  uint32_t lastLen = 0;         // length of the file's last record when last seen
  Watch watch;                  // on the open file
  int64_t headerNs = 0;         // when this process last wrote the open file's header (0: not yet)
  bool headerDirty = false;     // and whether it left it DIRTY
  SlotWork *work = nullptr;     // what the writer of the queue works with (made once, kept)
  std::vector<uint8_t> gather;  // a group's records and EOF record, written at once
};

void Close(OpenLog &log) {
  if (log.fd >= 0) evtsys::g_calls.close(log.fd);
  if (log.dirfd >= 0) evtsys::g_calls.close(log.dirfd);
  // The watch goes with the file; the inotify descriptor stays (closing one
  // waits for the kernel to let go of its watches, which takes milliseconds).
  if (log.watch.wd >= 0) inotify_rm_watch(log.watch.notify, log.watch.wd);
  log.fd = log.dirfd = -1;
  log.watch.wd = -1;
  log.watch.armed = false;
  log.watch.end = 0;
  log.watch.rewriteHeader = true;
  log.headerNs = 0;
  log.headerDirty = false;
  log.sharedTried = false;
}

struct Logs {
  std::mutex lock;  // guards the map, never held while waiting for a log's lock
  std::unordered_map<std::string, std::unique_ptr<OpenLog>> open;
};

Logs &TheLogs() {
  static Logs *logs = [] {
    Logs *l = new Logs;  // never destroyed: records may be written from atexit handlers
    // Across fork(): the child closes what it inherited (its descriptors
    // share the parent's open file descriptions, hence its flocks) and
    // forgets the queues, whose threads it does not have.
    evtfile::AtFork(
        evtfile::ForkRank::kOpenLogs,
        [] {
          Logs &t = TheLogs();
          t.lock.lock();
          for (auto &e : t.open) e.second->lock.lock();
        },
        [] {
          Logs &t = TheLogs();
          for (auto &e : t.open) e.second->lock.unlock();
          t.lock.unlock();
        },
        [] {
          g_pid = getpid();
          Logs &t = TheLogs();
          for (auto &e : t.open) {
            OpenLog &log = *e.second;
            // The inotify instance is the parent's: its watches and events
            // stay with it.
            if (log.watch.notify >= 0) evtsys::g_calls.close(log.watch.notify);
            log.watch.notify = log.watch.wd = -1;
            Close(log);
            log.queue.clear();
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
[[maybe_unused]] const bool g_logsReady = (TheLogs(), true);

OpenLog &Entry(const std::string &path) {
  Logs &t = TheLogs();
  std::lock_guard<std::mutex> g(t.lock);
  std::unique_ptr<OpenLog> &e = t.open[path];
  if (!e) e.reset(new OpenLog);
  return *e;
}

[[nodiscard]] int OpenLogFile(const std::string &path, const AppendOptions &opt, OpenLog *log) {
  log->dir = DirOf(path);
  log->base = BaseOf(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Reads do not touch the access time where we may ask for that (the
    // owner's or a privileged process): every append reads the tail.
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = evtsys::g_calls.open(path.c_str(), flags | O_NOATIME, 0);
    if (fd < 0 && errno == EPERM) fd = evtsys::g_calls.open(path.c_str(), flags, 0);
    if (fd < 0 && errno == ENOENT) {
      fd = evtsys::g_calls.open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                opt.fileMode);
      if (fd < 0 && errno == EEXIST) continue;  // made meanwhile by another writer
      // A file this call made gets the requested permissions whatever the umask.
      if (fd >= 0 && evtsys::g_calls.fchmod(fd, opt.fileMode) != 0) {
        int err = errno;
        evtsys::g_calls.close(fd);
        return err;
      }
      if (fd >= 0) {
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0) (void)fcntl(fd, F_SETFL, fl | O_NOATIME);
      }
    }
    if (fd < 0) return errno;
    if (StatOf(fd, "", AT_EMPTY_PATH, &log->st) != 0 || !S_ISREG(log->st.st_mode)) {
      int err = S_ISREG(log->st.st_mode) ? errno : EPERM;
      evtsys::g_calls.close(fd);
      return err;
    }
    log->dirfd = evtsys::g_calls.open(log->dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (log->dirfd < 0) {
      int err = errno;
      evtsys::g_calls.close(fd);
      return err;
    }
    log->fd = fd;
    ++log->opens;
    // The watch on exactly this file (through its descriptor); armed by the
    // first lookup by name that finds it as it should be.
    Watch &w = log->watch;
    w.armed = false;
    w.rewriteHeader = true;
    w.end = 0;
    if (w.wd >= 0) inotify_rm_watch(w.notify, w.wd);
    w.wd = -1;
    if (LocalFileSystem(fd)) {
      if (w.notify < 0) w.notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      char self[64];
      std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
      // Opening it is watched too: whoever writes the file outside the
      // protocol (damage) opens it first, and the next append then checks
      // the header as well as the tail.
      if (w.notify >= 0)
        w.wd = inotify_add_watch(w.notify, self, IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_OPEN);
    }
    return 0;
  }
  return EEXIST;
}

// Locks are held for a few system calls, much less than a sleeping waiter
// takes to be woken and scheduled: waiters first try for a short while, and
// only then sleep (the lock of an archiving writer, or of one that was
// descheduled, is waited for asleep).
constexpr int64_t kSpinNs = 40000;
// How long the owner of queued records waits for them awake before it
// sleeps on its slot (the writer wakes it).
constexpr int64_t kWaitSpinNs = 5000;

void Relax() {
  for (int i = 0; i < 32; ++i) SpinPause();
}

void LockSpinning(std::mutex &m) {
  if (m.try_lock()) return;
  const int64_t until = NowNs() + kWaitSpinNs;
  do {
    Relax();
    if (m.try_lock()) return;
  } while (NowNs() < until);
  m.lock();
}

// Whether the process `pid` may write the file `st` describes (by its
// file-system ids and groups, as /proc says them). True when that cannot be
// told.
bool MayWrite(pid_t pid, const struct stat &st) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%d/status", int(pid));
  FILE *f = std::fopen(name, "re");
  if (!f) return true;
  long uid = -1, gid = -1;
  std::vector<long> groups;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    long a, b, c, d;
    if (std::sscanf(line, "Uid: %ld %ld %ld %ld", &a, &b, &c, &d) == 4) uid = d;
    if (std::sscanf(line, "Gid: %ld %ld %ld %ld", &a, &b, &c, &d) == 4) gid = d;
    if (std::strncmp(line, "Groups:", 7) == 0) {
      char *p = line + 7, *end = nullptr;
      for (long g = std::strtol(p, &end, 10); end != p; g = std::strtol(p, &end, 10)) {
        groups.push_back(g);
        p = end;
      }
    }
  }
  std::fclose(f);
  if (uid < 0 || gid < 0) return true;
  if (uid == 0 || (st.st_mode & 0002) != 0) return true;
  if (uid_t(uid) == st.st_uid) return (st.st_mode & 0200) != 0;
  const bool member =
      gid_t(gid) == st.st_gid || std::find(groups.begin(), groups.end(), long(st.st_gid)) != groups.end();
  return member && (st.st_mode & 0020) != 0;
}

// Whether every exclusive flock on the file `fd` is held by a process that
// may not write it: one that opened it only to read (anybody may) and whose
// lock therefore orders no writer. False when one might write it, or when
// that cannot be told.
bool OnlyReadersLock(int fd) {
  struct stat st;
  if (evtsys::g_calls.fstat(fd, &st) != 0) return false;
  FILE *f = std::fopen("/proc/locks", "re");
  if (!f) return false;
  bool any = false, writer = false;
  char line[256];
  while (!writer && std::fgets(line, sizeof line, f)) {
    char kind[16], mode[16];
    int pid;
    unsigned maj, min;
    unsigned long ino;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:131075 0 EOF" (waiters have "->").
    if (std::strstr(line, "->") ||
        std::sscanf(line, "%*d: %15s %*s %15s %d %x:%x:%lu", kind, mode, &pid, &maj, &min, &ino) != 6)
      continue;
    if (std::strcmp(kind, "FLOCK") != 0 || std::strcmp(mode, "WRITE") != 0 || ino != st.st_ino ||
        makedev(maj, min) != st.st_dev)
      continue;
    any = true;
    writer = pid <= 0 || MayWrite(pid, st);
  }
  std::fclose(f);
  return any && !writer;
}

// Takes the log's flock (`how`: LOCK_SH for the writer of the shared queue,
// LOCK_EX for a writer outside it). 0, or the errno of a lock that cannot be
// had (ENOLCK, EBADF): the caller then writes nothing. The writer of the
// queue waits only for an exclusive flock of a process that may write the
// log (a writer outside the queue); one taken by a process that may only
// read it orders no writer, and is not waited for: *held then says false.
[[nodiscard]] int LockFile(int fd, int how, bool *held = nullptr) {
  if (held) *held = true;
  if (evtsys::g_calls.flock(fd, how | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK && errno != EINTR) return errno;
  const int64_t until = NowNs() + kSpinNs;
  do {
    Relax();
    if (evtsys::g_calls.flock(fd, how | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
  } while (NowNs() < until);
  if (how == LOCK_SH) {
    // Looked at every millisecond: who holds it may change.
    for (;;) {
      if (evtsys::g_calls.flock(fd, how | LOCK_NB) == 0) return 0;
      if (errno != EWOULDBLOCK && errno != EINTR) return errno;
      if (held && OnlyReadersLock(fd)) {
        *held = false;
        return 0;
      }
      const struct timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
  }
  for (;;) {
    if (evtsys::g_calls.flock(fd, how) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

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

// ---- The queue that the writers of all processes share
//
// Beside each log lies a small file ".writers-<log file>" that every process
// writing the log maps (see WRITERS OF SEVERAL PROCESSES at the top).

constexpr uint32_t kSharedMagic = 0x51577645;  // "EvWQ", set once the queue is initialized
constexpr uint32_t kSharedVersion = 1;
constexpr int kSlots = 64;
constexpr size_t kSlotBytes = 2048;      // the largest record that goes through the queue
constexpr size_t kPrefixBytes = 128;     // the longest archive prefix that does
constexpr size_t kArchivedBytes = 1024;  // the longest archive path a slot reports back
// How long a waiter sleeps before it looks whether the writer of its record
// still lives.
constexpr int64_t kSleepNs = 2000000;
// How long the writer of the queue goes on writing other processes' records
// once its own are written.
constexpr int64_t kLeadOnNs = 100000;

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

struct Shared {
  std::atomic<uint32_t> ready;  // kSharedMagic, stored last by the initializer
  uint32_t version, slots, slotBytes;
  uint64_t size;
  uint64_t pidns;               // the pid namespace of the processes that use it
  pthread_mutex_t queueLock;    // robust, process-shared: guards the slots' states
  pthread_mutex_t writeLock;    // robust, process-shared: held by the writer of the queue
  std::atomic<int32_t> leader;  // that writer's process id while it writes (0: none)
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
static_assert(offsetof(Shared, queuedCount) == offsetof(Shared, leader) + 4 &&
                  offsetof(Shared, nextTicket) == offsetof(Shared, leader) + 8,
              "the queue file's layout");

long Futex(std::atomic<uint32_t> *word, int op, uint32_t val, const struct timespec *timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op, val, timeout, nullptr, 0);
}

static_assert(kSlots <= 64, "t_toWake has a bit per slot");
thread_local uint64_t t_toWake = 0;  // slots posted whose owners sleep

// Notes the group batch[from, from + count) before it is written.
void NoteGroup(Shared *sh, const OpenLog &log, const std::vector<Request *> &batch, size_t from, size_t count,
               const FileHeader &h) {
  sh->inFlight.store(0, std::memory_order_seq_cst);
  sh->groupAt = h.EndOffset;
  sh->groupFirst = h.CurrentRecordNumber;
  sh->groupCount = uint32_t(count);
  sh->groupDev = uint64_t(log.st.st_dev);
  sh->groupIno = uint64_t(log.st.st_ino);
  for (size_t k = 0; k < count; ++k) {
    sh->groupSlots[k] = uint8_t(batch[from + k]->slot);
    sh->groupSizes[k] = uint32_t(batch[from + k]->size);
  }
  sh->inFlight.store(1, std::memory_order_seq_cst);
}

void EndGroup(Shared *sh) { sh->inFlight.store(0, std::memory_order_seq_cst); }

// The note's states: 0 none, 1 a group being written, 2 the group of a
// writer that died writing it, its records found or queued again (a torn
// record of it in the file is cut, not taken for damage).
constexpr uint32_t kGroupRecovered = 2;

uint64_t TornFrom(const OpenLog &log) {
  const Shared *sh = log.shared;
  if (!sh || log.fd < 0) return UINT64_MAX;
  const uint32_t state = sh->inFlight.load(std::memory_order_seq_cst);
  if ((state != 1 && state != kGroupRecovered) || sh->groupDev != uint64_t(log.st.st_dev) ||
      sh->groupIno != uint64_t(log.st.st_ino))
    return UINT64_MAX;
  return sh->groupAt;
}

// Posts a request's result to its slot and wakes its owner; the slot belongs
// to its owner again from then on.
void Post(Shared *sh, Request &r) {
  Slot &sl = sh->slot[r.slot];
  sl.rc = r.rc;
  sl.number = r.number;
  sl.archivedLen = 0;
  if (r.archived && r.archived->size() < kArchivedBytes) {
    std::memcpy(sh->body[r.slot].archived, r.archived->data(), r.archived->size());
    sl.archivedLen = uint32_t(r.archived->size());
  }
  if (sl.owner != g_pid) sh->foreign.fetch_add(1, std::memory_order_relaxed);
  r.posted = true;
  sl.state.store(kDone, std::memory_order_seq_cst);
  if (sl.sleeping.load(std::memory_order_seq_cst)) t_toWake |= uint64_t(1) << r.slot;
}

// Wakes the owners of the slots posted since the last call that sleep (once
// the caller holds no lock of the file: waking takes a while).
void WakePosted(Shared *sh) {
  for (uint64_t w = t_toWake; w != 0; w &= w - 1)
    Futex(&sh->slot[__builtin_ctzll(w)].state, FUTEX_WAKE, INT32_MAX, nullptr);
  t_toWake = 0;
}

// Gives back the records written after the header `h`, so that a failure
// reported to their callers leaves none of them behind.
// Cutting the file there leaves at most the first record's first bytes,
// never a whole record; when even that fails, its signature is spoilt so
// that no reader or later writer takes it for one.
void GiveBack(OpenLog &log, const FileHeader &h) {
  EofRecord old = MakeEof(h);
  int undo = evtsys::g_calls.ftruncate(log.fd, off_t(h.EndOffset) + kEofSize) == 0 ? 0 : errno;
  if (undo == 0) undo = WriteAll(log.fd, &old, sizeof old, h.EndOffset);
  if (undo == 0) undo = WriteAll(log.fd, &h, sizeof h, 0);
  if (undo != 0) {
    const uint32_t spoilt = 0;
    if (WriteAll(log.fd, &spoilt, sizeof spoilt, off_t(h.EndOffset) + 4) != 0) Close(log);
  }
}

// Appends the records of batch[*next...] that fit one after the other below
// their MaxSize, as one write of records and EOF record and one of the
// header. Returns 0 (with *next past them and *h the new header), or an errno
// for those records.
//
// With `sh` (the records are in slots of the shared queue) the group is
// noted in the queue before the write, so that whoever takes the write lock
// after a death finds out which of the records are in the file, and each
// record's result is posted to its slot as soon as the group is written.
[[nodiscard]] int WriteGroup(OpenLog &log, std::vector<Request *> &batch, size_t *next, FileHeader *h,
                             Shared *sh) {
  constexpr size_t kMaxGroup = 256;
  struct iovec iov[kMaxGroup + 1];
  FileHeader nh = *h;
  size_t i = *next, count = 0;
  uint64_t end = h->EndOffset;
  while (i + count < batch.size() && count < kMaxGroup) {
    Request &r = *batch[i + count];
    if (count > 0 && end + r.size + kEofSize > r.opt->maxSize) break;
    const uint32_t num = nh.CurrentRecordNumber++;
    std::memcpy(r.data + 8, &num, 4);
    r.number = num;
    if (nh.OldestRecordNumber == 0) nh.OldestRecordNumber = num;
    nh.MaxSize = r.opt->maxSize;
    iov[count] = {r.data, r.size};
    end += r.size;
    ++count;
  }
  nh.EndOffset = uint32_t(end);
  EofRecord eof = MakeEof(nh);
  iov[count] = {&eof, sizeof eof};
  // The writer of the queue leaves the header DIRTY and writes it only when
  // it is older than kHeaderEveryNs or something was seen since; a writer
  // outside the queue writes it exact, with every group.
  const int64_t now = sh ? NowNs() : 0;
  const bool writeHeader =
      !sh || log.watch.rewriteHeader || log.headerNs == 0 || now - log.headerNs >= kHeaderEveryNs;
  if (sh)
    nh.Flags |= kFlagDirty;
  else
    nh.Flags &= ~kFlagDirty;
  if (sh) NoteGroup(sh, log, batch, i, count, *h);
  const size_t total = size_t(end - h->EndOffset) + sizeof eof;
  ssize_t w;
  size_t pieces = count + 1;
  if (total <= kGatherBytes) {
    // Gathered here first: one plain write costs the kernel less than a
    // vector of pieces.
    log.gather.resize(total);
    uint8_t *at = log.gather.data();
    for (size_t k = 0; k < pieces; ++k) {
      std::memcpy(at, iov[k].iov_base, iov[k].iov_len);
      at += iov[k].iov_len;
    }
    iov[0] = {log.gather.data(), total};
    pieces = 1;
  }
  do {
    w = pieces == 1 ? evtsys::g_calls.pwrite(log.fd, iov[0].iov_base, iov[0].iov_len, off_t(h->EndOffset))
                    : evtsys::g_calls.pwritev(log.fd, iov, int(pieces), off_t(h->EndOffset));
  } while (w < 0 && errno == EINTR);
  int rc = 0;
  if (w == ssize_t(total)) {
    if (writeHeader) rc = WriteAll(log.fd, &nh, sizeof nh, 0);
  } else if (w >= 0) {
    // Short: the rest as plain writes.
    std::vector<uint8_t> all;
    all.reserve(total);
    for (size_t k = 0; k < pieces; ++k)
      all.insert(all.end(), static_cast<uint8_t *>(iov[k].iov_base),
                 static_cast<uint8_t *>(iov[k].iov_base) + iov[k].iov_len);
    rc = WriteAll(log.fd, all.data() + w, total - size_t(w), off_t(h->EndOffset) + w);
    if (rc == 0 && writeHeader) rc = WriteAll(log.fd, &nh, sizeof nh, 0);
  } else {
    rc = errno;
  }
  if (rc != 0) {
    GiveBack(log, *h);
    log.watch.armed = false;
    log.watch.rewriteHeader = true;
    if (sh) EndGroup(sh);
    return rc;
  }
  if (writeHeader) {
    log.headerNs = now;
    log.watch.rewriteHeader = false;
    log.headerDirty = sh != nullptr;
  }
  log.watch.end = nh.EndOffset;
  if (sh) {
    for (size_t k = 0; k < count; ++k) Post(sh, *batch[i + k]);
    EndGroup(sh);
  }
  log.lastLen = uint32_t(batch[i + count - 1]->size);
  *next = i + count;
  *h = nh;
  return 0;
}

// The flock that the writer of the shared queue keeps from one group to the
// next while it writes: shared (the queue's write lock orders the queue's
// writers; the flock only keeps writers outside the queue, who take it
// exclusive, out), taken on the log's descriptor when it has none on the one
// now open (closing a descriptor lets go of its flock).
struct HeldFlock {
  bool held = false;
  unsigned opens = 0;        // of the descriptor it is on
  bool readersOnly = false;  // a reader's lock was in the way: not tried again this turn
  [[nodiscard]] int Take(OpenLog &log) {
    if ((held || readersOnly) && opens == log.opens) return 0;
    held = false;
    bool locked = false;
    if (int rc = LockFile(log.fd, LOCK_SH, &locked)) return rc;
    // Not held when only a reader's lock is in the way: tried again next turn.
    held = locked;
    readersOnly = !locked;
    opens = log.opens;
    return 0;
  }
  void Release(OpenLog &log) {
    if (held && opens == log.opens && log.fd >= 0) evtsys::g_calls.flock(log.fd, LOCK_UN);
    held = readersOnly = false;
  }
};

// Writes a batch of queued records under the flock (see THE PROTOCOL; held
// on from one call to the next in *held when given); sets each request's
// result.
void WriteBatch(OpenLog &log, const std::string &path, std::vector<Request *> &batch, Shared *sh,
                HeldFlock *held = nullptr) {
  size_t i = 0;
  bool setAside = false;
  int rc = EBUSY;
  for (int round = 0; round < kMaxRounds && i < batch.size(); ++round) {
    if (log.fd < 0) {
      if ((rc = OpenLogFile(path, *batch[i]->opt, &log)) != 0) break;
    }
    {
      std::optional<Flock> lock;
      if (held) {
        rc = held->Take(log);
      } else {
        lock.emplace(log.fd, LOCK_EX);
        rc = lock->rc();
      }
      if (rc != 0) break;  // unlocked, nothing is written
      Ctx c{path,   *batch[i]->opt, log.dir,      log.base,   log.dirfd,    log.fd,
            log.st, &setAside,      &log.lastLen, &log.watch, TornFrom(log)};
      FileHeader h;
      rc = Prepare(c, &h, batch[i]->archived);
      while (rc == 0 && i < batch.size()) {
        Request &r = *batch[i];
        if (uint64_t(h.EndOffset) + r.size + kEofSize > r.opt->maxSize && h.EndOffset > h.StartOffset) {
          // Full: step 1 of archiving, then the rest; the new log is opened again.
          Ctx full{path, *r.opt,    log.dir,      log.base,   log.dirfd, log.fd,
                   c.st, &setAside, &log.lastLen, &log.watch, c.tornFrom};
          FileHeader marked = h;
          marked.Flags = (marked.Flags & ~kFlagDirty) | kFlagArchiveSet;
          rc = WriteAll(log.fd, &marked, sizeof marked, 0);
          if (rc == 0) rc = FinishArchive(full, marked, r.archived);
          break;
        }
        const size_t from = i;
        rc = WriteGroup(log, batch, &i, &h, sh);
        if (rc != 0) {
          // The first record fails; the others of its group were given back
          // with it and get their own try.
          batch[from]->rc = rc;
          ++i;
          rc = 0;
        }
      }
    }
    if (rc == kReopen) {
      Close(log);
      rc = EBUSY;
      continue;
    }
    if (rc != 0) break;
  }
  for (; i < batch.size(); ++i) batch[i]->rc = rc;
}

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
bool Trusted(const struct stat &st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 && (st.st_mode & 022) == 0;
}

bool Usable(const Shared *sh, uint64_t pidns) {
  return sh->ready.load(std::memory_order_acquire) == kSharedMagic && sh->version == kSharedVersion &&
         sh->slots == kSlots && sh->slotBytes == kSlotBytes && sh->size == sizeof(Shared) &&
         sh->pidns == pidns;
}

// Maps the queue beside the log `base` in `dir`, making it when missing and
// `create`; nullptr when there is none that may be used (the writer then
// takes turns on the log's flock alone).
Shared *MapShared(const std::string &dir, const std::string &base, bool create) {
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
  if (evtsys::g_calls.fstat(fd, &st) == 0 && Trusted(st) && st.st_size == off_t(sizeof(Shared)))
    map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if ((map == MAP_FAILED || !Usable(static_cast<Shared *>(map), pidns)) && create && Trusted(st)) {
    // New, or its maker died before it was ready: whoever holds its flock
    // makes it ready.
    while (evtsys::g_calls.flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (evtsys::g_calls.fstat(fd, &st) == 0 && Trusted(st) &&
        (st.st_size == 0 || st.st_size == off_t(sizeof(Shared)))) {
      bool sized = st.st_size == off_t(sizeof(Shared));
      if (!sized) {
        // Allocated, not only sized: a mapping of a file that the file
        // system cannot back faults.
        int rc = posix_fallocate(fd, 0, off_t(sizeof(Shared)));
        if (rc == EOPNOTSUPP || rc == EINVAL) {
          std::vector<uint8_t> zeros(sizeof(Shared));
          rc = WriteAll(fd, zeros.data(), zeros.size(), 0);
        }
        sized = rc == 0;
        if (!sized && evtsys::g_calls.ftruncate(fd, 0) != 0) {
        }
      }
      if (sized && map == MAP_FAILED)
        map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      Shared *sh = static_cast<Shared *>(map);
      if (sized && map != MAP_FAILED && sh->ready.load(std::memory_order_acquire) != kSharedMagic) {
        std::memset(static_cast<void *>(sh), 0, sizeof(Shared));
        sh->version = kSharedVersion;
        sh->slots = kSlots;
        sh->slotBytes = kSlotBytes;
        sh->size = sizeof(Shared);
        sh->pidns = pidns;
        if (InitMutex(&sh->queueLock) && InitMutex(&sh->writeLock))
          sh->ready.store(kSharedMagic, std::memory_order_release);
      }
    }
    evtsys::g_calls.flock(fd, LOCK_UN);
  }
  evtsys::g_calls.close(fd);
  if (map != MAP_FAILED && !Usable(static_cast<Shared *>(map), pidns)) {
    munmap(map, sizeof(Shared));
    map = MAP_FAILED;
  }
  return map == MAP_FAILED ? nullptr : static_cast<Shared *>(map);
}

// Locks a mutex of the queue, trying for a while before it sleeps. True when
// locked; a mutex whose owner died holding it is made consistent (its
// EOWNERDEAD goes to *ownerDied when given; the caller repairs what it
// guards).
[[nodiscard]] bool LockShared(pthread_mutex_t *m, bool *ownerDied = nullptr) {
  int rc = pthread_mutex_trylock(m);
  if (rc == EBUSY) {
    const int64_t until = NowNs() + kSpinNs;
    do {
      Relax();
      rc = pthread_mutex_trylock(m);
    } while (rc == EBUSY && NowNs() < until);
    if (rc == EBUSY) rc = pthread_mutex_lock(m);
  }
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(m);
    if (ownerDied) *ownerDied = true;
    return true;
  }
  return rc == 0;
}

// Locks the queue lock; after its holder died, counts the queued slots anew.
[[nodiscard]] bool LockQueue(Shared *sh) {
  bool died = false;
  if (!LockShared(&sh->queueLock, &died)) return false;
  if (died) {
    uint16_t n = 0;
    for (const Slot &sl : sh->slot) n += sl.state.load(std::memory_order_acquire) == kQueued;
    sh->queuedCount.store(n, std::memory_order_seq_cst);
  }
  return true;
}

bool Fits(const Request &r) { return r.size <= kSlotBytes && r.opt->archivePrefix.size() < kPrefixBytes; }

// A free slot (slots of processes that died waiting are freed when none is).
int FreeSlot(Shared *sh, int *hint) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < kSlots; ++k) {
      const int s = (*hint + k) % kSlots;
      if (sh->slot[s].state.load(std::memory_order_acquire) == kFree) {
        *hint = s + 1;
        return s;
      }
    }
    bool freed = false;
    for (Slot &sl : sh->slot) {
      const uint32_t st = sl.state.load(std::memory_order_acquire);
      if ((st == kDone || st == kQueued) && sl.owner > 0 && sl.owner != g_pid && kill(sl.owner, 0) != 0 &&
          errno == ESRCH) {
        sl.state.store(kFree, std::memory_order_release);
        const uint16_t queued = sh->queuedCount.load(std::memory_order_relaxed);
        if (st == kQueued && queued > 0)
          sh->queuedCount.store(uint16_t(queued - 1), std::memory_order_seq_cst);
        freed = true;
      }
    }
    if (!freed) break;
  }
  return -1;
}

// Takes every queued slot, in the order they were queued (under queueLock).
size_t TakeQueued(Shared *sh, int *out) {
  size_t n = 0;
  if (sh->queuedCount.load(std::memory_order_relaxed) == 0) return 0;
  sh->queuedCount.store(0, std::memory_order_seq_cst);
  for (int s = 0; s < kSlots; ++s)
    if (sh->slot[s].state.load(std::memory_order_acquire) == kQueued) out[n++] = s;
  if (n > 1) std::sort(out, out + n, [&](int a, int b) { return sh->slot[a].ticket < sh->slot[b].ticket; });
  for (size_t k = 0; k < n; ++k) sh->slot[out[k]].state.store(kTaken, std::memory_order_release);
  return n;
}

// Puts the requests reqs[0, n) into free slots, in order; how many went in.
// With `taken` (the caller holds writeLock) every queued slot, these and
// other processes', is taken in the same turn of the queue lock; their
// number goes to *nTaken.
size_t Enqueue(Shared *sh, Request *const *reqs, size_t n, int *taken = nullptr, size_t *nTaken = nullptr) {
  if (nTaken) *nTaken = 0;
  if (!LockQueue(sh)) return 0;
  const uint16_t before = sh->queuedCount.load(std::memory_order_relaxed);
  size_t k = 0;
  int hint = int(uint32_t(g_pid) % kSlots);
  for (; k < n; ++k) {
    const int s = FreeSlot(sh, &hint);
    if (s < 0) break;
    Slot &sl = sh->slot[s];
    Request &r = *reqs[k];
    sl.owner = g_pid;
    sl.size = uint32_t(r.size);
    std::memcpy(sh->body[s].record, r.data, r.size);
    sl.maxSize = r.opt->maxSize;
    sl.fileMode = r.opt->fileMode;
    sl.prefixLen = uint32_t(r.opt->archivePrefix.size());
    std::memcpy(sh->body[s].prefix, r.opt->archivePrefix.data(), sl.prefixLen);
    sl.rc = 0;
    sl.number = 0;
    sl.archivedLen = 0;
    sl.sleeping.store(0, std::memory_order_relaxed);
    sl.ticket = sh->nextTicket++;
    r.slot = s;
    sl.state.store(kQueued, std::memory_order_release);
  }
  if (taken && k > 0 && before == 0) {
    // Nothing else queued: these, in their order, are all there is to take.
    for (size_t m = 0; m < k; ++m) {
      taken[m] = reqs[m]->slot;
      sh->slot[taken[m]].state.store(kTaken, std::memory_order_release);
    }
    *nTaken = k;
    sh->leader.store(g_pid, std::memory_order_seq_cst);
  } else {
    sh->queuedCount.store(uint16_t(sh->queuedCount.load(std::memory_order_relaxed) + k),
                          std::memory_order_seq_cst);
    if (taken && k > 0) {
      *nTaken = TakeQueued(sh, taken);
      sh->leader.store(*nTaken ? g_pid : 0, std::memory_order_seq_cst);
    }
  }
  pthread_mutex_unlock(&sh->queueLock);
  return k;
}

// Whether a slot is queued (a look without the queue lock: a slot queued
// meanwhile is seen by its owner, who writes it when nobody else does).
bool AnyQueued(const Shared *sh) { return sh->queuedCount.load(std::memory_order_seq_cst) != 0; }

// What the writer of the queue makes of the slots it took: kept with the log
// from one group to the next (only the thread writing the log uses it), so
// that writing a group allocates nothing.
struct SlotWork {
  Request reqs[kSlots];
  AppendOptions opts[kSlots];
  std::string archived[kSlots];
  std::vector<Request *> batch;
};

// Writes the records of the taken slots (see WriteBatch) and posts every
// result.
void WriteSlots(Shared *sh, OpenLog &log, const std::string &path, const int *slots, size_t n,
                HeldFlock *held) {
  if (!log.work) log.work = new SlotWork;  // kept with the log, as the log is
  SlotWork &w = *log.work;
  w.batch.clear();
  for (size_t k = 0; k < n; ++k) {
    Slot &sl = sh->slot[slots[k]];
    Request &r = w.reqs[k];
    AppendOptions &o = w.opts[k];
    r.slot = slots[k];
    r.data = sh->body[slots[k]].record;
    r.size = sl.size <= kSlotBytes ? sl.size : 0;
    r.number = 0;
    r.rc = 0;
    r.posted = false;
    o.maxSize = sl.maxSize;
    o.fileMode = sl.fileMode & 07777;
    o.archivePrefix.assign(sh->body[slots[k]].prefix, std::min<size_t>(sl.prefixLen, kPrefixBytes - 1));
    r.opt = &o;
    w.archived[k].clear();
    r.archived = &w.archived[k];
    if (r.size < kMinRecordSize || CheckRecord(r.data, r.size) != r.size) {
      r.rc = EINVAL;
      Post(sh, r);
    } else {
      w.batch.push_back(&r);
    }
  }
  if (!w.batch.empty()) WriteBatch(log, path, w.batch, sh, held);
  for (size_t k = 0; k < n; ++k)
    if (!w.reqs[k].posted) Post(sh, w.reqs[k]);
}

// Opens (to read) the file of the log's directory with this identity: the
// log, or the archive or set-aside file it became. -1, with *missing when
// there is none.
int OpenByIdentity(const OpenLog &log, uint64_t dev, uint64_t ino, bool *missing) {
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
void Recover(Shared *sh, OpenLog &log) {
  sh->recoveries.fetch_add(1, std::memory_order_relaxed);
  const uint32_t count = sh->groupCount;
  if (sh->inFlight.load(std::memory_order_seq_cst) == 1 && count <= uint32_t(kSlots) && !log.dir.empty()) {
    bool missing = false, own = false;
    int fd = -1;
    if (log.fd >= 0 && uint64_t(log.st.st_dev) == sh->groupDev && uint64_t(log.st.st_ino) == sh->groupIno) {
      fd = log.fd;
      own = true;
    } else {
      fd = OpenByIdentity(log, sh->groupDev, sh->groupIno, &missing);
    }
    std::optional<Flock> lock;
    if (fd >= 0) {
      // Under its flock, so that no writer that does not use the queue
      // repairs it meanwhile.
      lock.emplace(fd, LOCK_SH);
      if (lock->rc() != 0) {
        if (!own) evtsys::g_calls.close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) {
      uint64_t at = sh->groupAt;
      bool written = true;
      std::vector<uint8_t> bytes;
      for (uint32_t k = 0; k < count && written; ++k) {
        const unsigned s = sh->groupSlots[k];
        const uint32_t len = sh->groupSizes[k];
        if (s >= unsigned(kSlots) || len > kSlotBytes) break;
        Slot &sl = sh->slot[s];
        if (sl.state.load(std::memory_order_acquire) == kTaken) {
          bytes.resize(len);
          written = sl.size == len && ReadAt(fd, bytes.data(), len, off_t(at)) == ssize_t(len) &&
                    std::memcmp(bytes.data(), sh->body[s].record, len) == 0;
          if (written) {
            Request r;
            r.slot = int(s);
            r.number = sh->groupFirst + k;
            Post(sh, r);
            sh->found.fetch_add(1, std::memory_order_relaxed);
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
        const unsigned s = sh->groupSlots[k];
        if (s < unsigned(kSlots) && sh->slot[s].state.load(std::memory_order_acquire) == kTaken) {
          Request r;
          r.slot = int(s);
          r.rc = EIO;
          Post(sh, r);
        }
      }
    }
  }
  if (sh->inFlight.load(std::memory_order_seq_cst) == 1)
    sh->inFlight.store(kGroupRecovered, std::memory_order_seq_cst);
  if (!LockQueue(sh)) return;
  uint16_t requeued = 0;
  for (Slot &sl : sh->slot)
    if (sl.state.load(std::memory_order_acquire) == kTaken) {
      sl.state.store(kQueued, std::memory_order_release);
      sh->rewritten.fetch_add(1, std::memory_order_relaxed);
      ++requeued;
    }
  sh->queuedCount.store(uint16_t(sh->queuedCount.load(std::memory_order_relaxed) + requeued),
                        std::memory_order_seq_cst);
  pthread_mutex_unlock(&sh->queueLock);
}

bool AllDone(const Shared *sh, Request *const *mine, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (sh->slot[mine[k]->slot].state.load(std::memory_order_acquire) != kDone) return false;
  return true;
}

// Where the last group written through the queue ended, when it went into
// the file this process has open: the tail check of the next append looks
// there first (and finds out when it is not so).
void EndFromQueue(const Shared *sh, OpenLog &log) {
  if (sh->inFlight.load(std::memory_order_seq_cst) != 0 || sh->groupCount == 0 ||
      sh->groupCount > uint32_t(kSlots) || log.fd < 0 || sh->groupDev != uint64_t(log.st.st_dev) ||
      sh->groupIno != uint64_t(log.st.st_ino))
    return;
  uint64_t end = sh->groupAt;
  for (uint32_t k = 0; k < sh->groupCount; ++k) end += sh->groupSizes[k];
  if (end <= UINT32_MAX) log.watch.end = uint32_t(end);
}

// Writes the queue, as the holder of writeLock, until the requests `mine`
// are done (beginning with the `firstCount` slots of `first`, taken already
// by the caller); then lets go of the lock and wakes whoever must write what
// was queued meanwhile. False when the queue cannot be used.
[[nodiscard]] bool Lead(Shared *sh, OpenLog &log, const std::string &path, Request *const *mine, size_t n,
                        const int *first = nullptr, size_t firstCount = 0) {
  int slots[kSlots];
  size_t taken = firstCount;
  if (taken) std::memcpy(slots, first, taken * sizeof *slots);
  bool ok = true;
  int64_t until = 0;
  // The log's flock is kept from one group to the next.
  HeldFlock held;
  EndFromQueue(sh, log);
  for (;;) {
    if (taken == 0) {
      // Once its own are done it goes on a little while records keep coming:
      // cheaper than waking another process to write them.
      const bool ownDone = until != 0 || AllDone(sh, mine, n);
      bool more = !ownDone;
      if (ownDone && AnyQueued(sh)) {
        const int64_t now = NowNs();
        if (until == 0) until = now + kLeadOnNs;
        more = now < until;
      }
      if (more) {
        if (!LockQueue(sh)) {
          ok = false;
          break;
        }
        taken = TakeQueued(sh, slots);
        sh->leader.store(taken ? g_pid : 0, std::memory_order_seq_cst);
        pthread_mutex_unlock(&sh->queueLock);
      } else {
        sh->leader.store(0, std::memory_order_seq_cst);
      }
      if (taken == 0) break;
    }
    sh->groups.fetch_add(1, std::memory_order_relaxed);
    WriteSlots(sh, log, path, slots, taken, &held);
    WakePosted(sh);
    taken = 0;
  }
  held.Release(log);
  pthread_mutex_unlock(&sh->writeLock);
  WakePosted(sh);
  if (sh->sleepers.load(std::memory_order_seq_cst) != 0)
    for (Slot &sl : sh->slot)
      if (sl.state.load(std::memory_order_seq_cst) == kQueued && sl.sleeping.load(std::memory_order_seq_cst))
        Futex(&sl.state, FUTEX_WAKE, INT32_MAX, nullptr);
  return ok;
}

// Tries the queue's write lock without waiting: 0 when this process has it
// (a writer that died holding it repaired first), EBUSY when another holds it.
int TryWriteLock(Shared *sh, OpenLog &log) {
  int rc = pthread_mutex_trylock(&sh->writeLock);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&sh->writeLock);
    Recover(sh, log);
    WakePosted(sh);
    rc = 0;
  }
  return rc;
}

// Waits until the requests `mine` (in slots of the queue) are done, writing
// the queue itself whenever nobody else does: when no writer is there, or
// the one there died. False when the queue cannot be used.
[[nodiscard]] bool WaitFor(Shared *sh, OpenLog &log, const std::string &path, Request *const *mine,
                           size_t n) {
  int64_t spinUntil = NowNs() + kWaitSpinNs;
  bool lookNow = true;
  for (unsigned iter = 1;; ++iter) {
    if (AllDone(sh, mine, n)) return true;
    bool queued = false;
    for (size_t k = 0; k < n && !queued; ++k)
      queued = sh->slot[mine[k]->slot].state.load(std::memory_order_acquire) == kQueued;
    if (lookNow || (queued && sh->leader.load(std::memory_order_seq_cst) == 0) || iter % 64 == 0) {
      lookNow = false;
      int rc = TryWriteLock(sh, log);
      if (rc == 0) {
        if (!Lead(sh, log, path, mine, n)) return false;
        continue;
      }
      if (rc != EBUSY) return false;
    }
    if (NowNs() < spinUntil) {
      Relax();
      continue;
    }
    // Asleep on the first of them not done, until it is, the writer hands
    // on, or it is time to look whether the writer still lives.
    size_t k = 0;
    while (k < n && sh->slot[mine[k]->slot].state.load(std::memory_order_acquire) == kDone) ++k;
    if (k == n) continue;
    Slot &sl = sh->slot[mine[k]->slot];
    sh->sleepers.fetch_add(1, std::memory_order_seq_cst);
    sl.sleeping.store(1, std::memory_order_seq_cst);
    const uint32_t seen = sl.state.load(std::memory_order_seq_cst);
    if (seen != kDone && !(seen == kQueued && sh->leader.load(std::memory_order_seq_cst) == 0)) {
      const struct timespec ts = {0, long(kSleepNs)};
      Futex(&sl.state, FUTEX_WAIT, seen, &ts);
    }
    sl.sleeping.store(0, std::memory_order_seq_cst);
    sh->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    spinUntil = NowNs() + kWaitSpinNs;
    lookNow = true;
  }
}

// Writes a batch of this process's queued records: through the shared queue
// where there is one that may be used, else (and for records too large for
// its slots) taking turns on the flock.
void WriteQueued(OpenLog &log, const std::string &path, std::vector<Request *> &batch) {
  if (!log.shared && !log.sharedTried) {
    if (log.fd < 0 && OpenLogFile(path, *batch[0]->opt, &log) != 0) {
      WriteBatch(log, path, batch, nullptr);
      return;
    }
    log.sharedTried = true;
    log.shared = MapShared(log.dir, log.base, true);
  }
  Shared *sh = log.shared;
  if (!sh) {
    WriteBatch(log, path, batch, nullptr);
    return;
  }
  size_t i = 0;
  while (i < batch.size()) {
    size_t j = i;
    while (j < batch.size() && j - i < size_t(kSlots) && Fits(*batch[j])) ++j;
    // Nobody writes the queue: this process becomes its writer before it
    // queues, and takes what is queued (its own records first among them)
    // in the same turn of the queue lock.
    bool leading = false;
    if (j > i && sh->leader.load(std::memory_order_seq_cst) == 0) {
      leading = TryWriteLock(sh, log) == 0;
    }
    int taken[kSlots];
    size_t nTaken = 0;
    size_t k = j > i ? Enqueue(sh, batch.data() + i, j - i, leading ? taken : nullptr, &nTaken) : 0;
    if (k == 0) {
      // Too large for a slot, or no slot free: this one on the flock (once
      // the queue, if this process was to write it, is written and let go).
      if (leading && !Lead(sh, log, path, nullptr, 0)) log.shared = nullptr;
      std::vector<Request *> one{batch[i]};
      WriteBatch(log, path, one, nullptr);
      ++i;
      continue;
    }
    bool ok = true;
    if (leading) ok = Lead(sh, log, path, batch.data() + i, k, taken, nTaken);
    if (ok && !AllDone(sh, batch.data() + i, k)) ok = WaitFor(sh, log, path, batch.data() + i, k);
    for (size_t m = i; m < i + k; ++m) {
      Request &r = *batch[m];
      Slot &sl = sh->slot[r.slot];
      if (ok) {
        r.rc = sl.rc;
        r.number = sl.number;
        if (r.rc == 0) std::memcpy(r.data + 8, &r.number, 4);
        if (r.archived && sl.archivedLen && sl.archivedLen < kArchivedBytes)
          r.archived->assign(sh->body[r.slot].archived, sl.archivedLen);
        sl.state.store(kFree, std::memory_order_release);
      } else {
        r.rc = EIO;
      }
      r.slot = -1;
    }
    if (!ok) log.shared = nullptr;  // broken (by a process of this user): not used again
    i += k;
  }
}

// Writes the exact header, DIRTY no more, of a log this process left DIRTY,
// when its locks are free at once (otherwise whoever holds them writes it
// soon enough).
void CleanHeader(OpenLog &log, const std::string &path) {
  if (log.fd < 0 || !log.headerDirty) return;
  Shared *sh = log.shared;
  if (sh && TryWriteLock(sh, log) != 0) return;
  if (evtsys::g_calls.flock(log.fd, LOCK_SH | LOCK_NB) == 0) {
    AppendOptions opt;
    bool setAside = true;  // a file found damaged is left to the next append
    Ctx c{path,   opt,       log.dir,      log.base,   log.dirfd,    log.fd,
          log.st, &setAside, &log.lastLen, &log.watch, TornFrom(log)};
    FileHeader h;
    if (Prepare(c, &h, nullptr) == 0) {
      // The MaxSize of the header that is there.
      FileHeader old;
      if (ReadAt(log.fd, &old, sizeof old, 0) == ssize_t(sizeof old) && ValidHeader(old, sizeof old))
        h.MaxSize = old.MaxSize;
      h.Flags &= ~kFlagDirty;
      if (WriteAll(log.fd, &h, sizeof h, 0) == 0) log.headerDirty = false;
    }
    evtsys::g_calls.flock(log.fd, LOCK_UN);
  }
  if (sh) {
    pthread_mutex_unlock(&sh->writeLock);
    WakePosted(sh);
  }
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

// Queues the requests [first, last) on the log at `path`, together and in
// order, and returns when all of them are done (the last one done means all
// are). The thread that finds the log idle writes everything queued, its own
// requests and other threads', until the queue stays empty; a thread whose
// requests another thread writes waits for them awake for a few system calls'
// time, then asleep.
void QueueAndWait(const std::string &path, Request *const *first, Request *const *last) {
  OpenLog &log = Entry(path);
  LockSpinning(log.lock);
  std::unique_lock<std::mutex> lk(log.lock, std::adopt_lock);
  for (Request *const *r = first; r != last; ++r) log.queue.push_back(*r);
  Request &req = **(last - 1);
  while (!req.done.load(std::memory_order_acquire)) {
    if (!log.busy) {
      // Write everything queued until the queue stays empty.
      log.busy = true;
      std::vector<Request *> &batch = log.writing;
      while (!log.queue.empty()) {
        batch.swap(log.queue);
        lk.unlock();
        WriteQueued(log, path, batch);
        lk.lock();
        for (Request *r : batch) r->done.store(true, std::memory_order_release);
        batch.clear();
        if (log.sleepers) log.cv.notify_all();
      }
      log.busy = false;
      if (log.sleepers) log.cv.notify_all();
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
      while (!req.done.load(std::memory_order_acquire) && NowNs() < until) Relax();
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
  if (record->size() < kMinRecordSize || CheckRecord(record->data(), record->size()) != record->size())
    return EINVAL;
  Request req;
  req.data = record->data();
  req.size = record->size();
  req.opt = &opt;
  req.archived = archived;
  Request *const one[] = {&req};
  QueueAndWait(path, one, one + 1);
  if (req.rc == 0) *number = req.number;
  return req.rc;
}

int AppendEncodedBatch(const std::string &path, std::vector<std::vector<uint8_t>> *records,
                       const AppendOptions &opt, std::vector<uint32_t> *numbers, std::vector<int> *results) {
  const size_t n = records->size();
  numbers->assign(n, 0);
  results->assign(n, 0);
  std::vector<Request> reqs(n);
  std::vector<Request *> valid;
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
  Shared *sh = MapShared(DirOf(path), BaseOf(path), false);
  if (!sh) return false;
  out->groups = sh->groups.load();
  out->foreign = sh->foreign.load();
  out->recoveries = sh->recoveries.load();
  out->found = sh->found.load();
  out->rewritten = sh->rewritten.load();
  out->writer = sh->leader.load();
  out->queued = out->taken = 0;
  for (const Slot &sl : sh->slot) {
    const uint32_t st = sl.state.load();
    out->queued += st == kQueued;
    out->taken += st == kTaken;
  }
  munmap(sh, sizeof(Shared));
  return true;
}

void CloseLogs() {
  Logs &t = TheLogs();
  std::lock_guard<std::mutex> g(t.lock);
  for (auto &e : t.open) {
    OpenLog &log = *e.second;
    std::unique_lock<std::mutex> lk(log.lock);
    log.cv.wait(lk, [&] { return !log.busy; });
    CleanHeader(log, e.first);
    Close(log);
  }
}

}  // namespace evtfile
