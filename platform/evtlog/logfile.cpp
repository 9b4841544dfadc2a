// The log file's layer of the appender (see logfile.h and evtwriter.h).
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
// - Writers of the shared queue (see queue.cpp: the processes of the user
//   whose queue file it is) by the queue's write lock, a robust process-shared
//   mutex in the queue file that costs no system call when nobody else holds
//   it. Its holder also takes the log's flock SHARED for its turn; a
//   process whose threads' batches follow one another keeps it from one of
//   its turns to the next, for kKeepFlockNs (queue.h) at most as long as its
//   batches go on, and lets go of it before it waits for another process to
//   write its records and before it takes the flock EXCLUSIVE itself. Once
//   its batches keep following one another closely it also keeps it past
//   the moments its log is idle, for the next batch: a keeper thread of the
//   process lets go of it when the log is still idle kKeepIdleNs (writer.cpp)
//   after it was taken; otherwise it lets go of it as its log goes idle.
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
// confirms it (one byte more is asked for, and must not come); the writer of
// the queue that has held the flock SHARED since it last wrote the file,
// while no other group of the queue was counted, does not read the tail:
// nobody else can have written it (a writer outside the queue needs the
// flock EXCLUSIVE, and every writer of the queue, of every build, counts
// each group before it writes it), and the end is where it left it. Otherwise,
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
// The queue that the writers of several processes share beside the log is
// described at the top of queue.cpp (WRITERS OF SEVERAL PROCESSES).
#include "logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "archives.h"
#include "evtsys.h"
#include "sysio.h"

namespace evtfile {
namespace {

// A MakeConsistent outcome: the path names another file now (or a new one was put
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

uint32_t Get32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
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

// Whether the watch has seen nothing since it was armed (the watch is
// disarmed otherwise, and its events are read by DrainWatch). Asking how
// many bytes of events wait costs the kernel less than a read that finds
// none.
bool WatchQuiet(Watch *w) {
  if (w->wd < 0 || !w->armed || w->end == 0) return false;
  int waiting = 0;
  if (ioctl(w->notify, FIONREAD, &waiting) == 0 && waiting == 0) return true;
  w->armed = false;
  return false;
}

// Reads every event queued on the watch (before the name is looked up: what
// happens after the lookup is seen by the next append).
void DrainWatch(Watch *w) {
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

// The file one append works on, and how.
struct AppendTarget {
  AppendTarget(const std::string &logPath, const AppendOptions &options, LogFile &log,
               const struct stat *opened, bool *setAsideFlag, uint64_t tornAt)
      : path(logPath),
        opt(options),
        dir(log.dir),
        base(log.base),
        dirfd(log.dirfd),
        fd(log.fd),
        st(opened),
        setAside(setAsideFlag),
        lastLen(&log.lastLen),
        watch(&log.watch),
        tornFrom(tornAt) {}
  AppendTarget(const AppendTarget &) = delete;
  AppendTarget &operator=(const AppendTarget &) = delete;

  const std::string &path;
  const AppendOptions &opt;
  const std::string &dir;
  const std::string &base;  // the log's name in dir
  int dirfd;                // dir, opened when the log was
  int fd;
  const struct stat *st;  // of fd: as opened, or as last looked up by name (then it is `seen`)
  bool *setAside;         // a file was set aside during this append
  uint32_t *lastLen;      // length of the file's last record when last seen (0: not known)
  Watch *watch;           // the open file's watch
  // Where the group of a writer of the queue that was killed while writing
  // it began (UINT64_MAX: none): a torn record from there on is that
  // writer's, cut like any torn tail; one before it is damage.
  uint64_t tornFrom;
  bool tailOwn = false;  // see HeldFlock::tailOwn
  struct stat seen;      // the path's file as looked up by this append (set where st points at it)
};

// Makes `name` (in ctx.dir) a new hard link to the open file, trying the
// stamped name and numbered variants of it until one is free.
[[nodiscard]] int LinkAs(const AppendTarget &target, const std::string &prefix, std::string *linked) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", target.fd);
  const std::string stamp = Stamp();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name =
        Join(target.dir, prefix + stamp + (attempt ? "-" + std::to_string(attempt) : "") + ".evt");
    // Through the descriptor, so that exactly this file gets the name; by the
    // path (checked to be this file under the lock) where /proc is missing.
    int rc = evtsys::g_calls.linkat(AT_FDCWD, self, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
    if (rc != 0 && errno != EEXIST) {
      if (!PathIs(target.path, *target.st)) return ESTALE;
      rc = evtsys::g_calls.link(target.path.c_str(), name.c_str());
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
void RemoveTemporaries(const AppendTarget &target) {
  DIR *d = opendir(target.dir.c_str());
  if (!d) return;
  const std::string prefix = "." + target.base + ".";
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
[[nodiscard]] int ReplaceLog(const AppendTarget &target, const std::vector<uint8_t> &image) {
  RemoveTemporaries(target);
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = Join(target.dir, "." + BaseOf(target.path) + "." + std::to_string(getpid()) + "." +
                               std::to_string(counter.fetch_add(1)) + ".new");
    fd = evtsys::g_calls.open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              target.opt.fileMode);
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  int rc = evtsys::g_calls.fchmod(fd, target.opt.fileMode) == 0 ? 0 : errno;
  if (rc == 0) rc = WriteAll(fd, image.data(), image.size(), 0);
  evtsys::g_calls.close(fd);
  if (rc == 0 && evtsys::g_calls.rename(tmp.c_str(), target.path.c_str()) != 0) rc = errno;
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
[[nodiscard]] int SetAside(const AppendTarget &target, const FileHeader &h, bool headerValid) {
  // Once per append: a file that this made and that does not pass is not
  // set aside again and again.
  if (*target.setAside) return EBADMSG;
  *target.setAside = true;
  std::vector<uint8_t> bytes;
  if (int rc = ReadFrom(target.fd, 0, &bytes)) return rc;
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
    std::string rest = target.opt.archivePrefix.compare(0, 8, "Archive-") == 0
                           ? target.opt.archivePrefix.substr(8)
                           : target.opt.archivePrefix;
    if (int rc = LinkAs(target, "Corrupt-" + rest, &aside)) return rc;
  }
  if (int rc = ReplaceLog(
          target, LogImage(bytes.data() + kHeaderSize, end - kHeaderSize, first, next, target.opt.maxSize)))
    return rc;
  return kReopen;
}

// Archives the full log (steps 2-4; the caller did step 1 or finds it done).
[[nodiscard]] int FinishArchive(const AppendTarget &target, const FileHeader &h, std::string *archived) {
  std::string name;
  if (target.st->st_nlink >= 2) {
    // Step 2 may have been done: find the archive that is this file.
    DIR *d = opendir(target.dir.c_str());
    if (!d) return errno;
    while (struct dirent *ent = readdir(d)) {
      if (std::strncmp(ent->d_name, target.opt.archivePrefix.c_str(), target.opt.archivePrefix.size()) != 0)
        continue;
      struct stat st;
      if (fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == target.st->st_dev &&
          st.st_ino == target.st->st_ino) {
        name = Join(target.dir, ent->d_name);
        break;
      }
    }
    closedir(d);
    if (name.empty()) return EPERM;  // a link this protocol did not make
  } else if (int rc = LinkAs(target, target.opt.archivePrefix, &name)) {
    return rc;
  }
  if (int rc = ReplaceLog(target, LogImage(nullptr, 0, 0, h.CurrentRecordNumber, target.opt.maxSize)))
    return rc;
  ArchiveMade(target.dir, target.opt.archivePrefix);
  if (archived) *archived = name;
  return kReopen;
}

// Whether the `len` bytes at `rec` are a whole record numbered next - 1.
bool WholeLast(const uint8_t *rec, uint32_t len, uint32_t next) {
  return CheckRecord(rec, len) == len && Get32(rec + 8) + 1 == next;
}

// The same for the last record of the file that ends at `end`, read on its
// own (it is longer than what the tail check reads with the EOF record).
[[gnu::noinline]] bool WholeLastApart(int fd, uint32_t len, uint64_t end, uint32_t next) {
  std::vector<uint8_t> rec(len);
  return ReadAt(fd, rec.data(), len, off_t(end - len)) == ssize_t(len) && WholeLast(rec.data(), len, next);
}

// The header of a consistent file whose EOF record, at `end`, holds the
// numbers `next` and `oldest`.
FileHeader HeaderAt(const AppendTarget &target, uint32_t end, uint32_t next, uint32_t oldest) {
  FileHeader h = MakeHeader(target.opt.maxSize);
  h.EndOffset = end;
  h.CurrentRecordNumber = next;
  h.OldestRecordNumber = oldest;
  return h;
}

// The fast check of THE PROTOCOL: the path still names the file, which has
// one link (`nlink`, as the path's file has now) and ends (at `fileSize`) in
// an EOF record after a whole record numbered one below the EOF record's
// next number. The header is made from the EOF record (and written whole by
// the append: a damaged header over intact records is simply written anew).
// False when any of it does not hold.
bool TailConsistent(AppendTarget &target, nlink_t nlink, off_t fileSize, FileHeader *h) {
  if (nlink != 1 || fileSize < off_t(kHeaderSize + kEofSize) || fileSize > off_t(UINT32_MAX)) return false;
  // The last record and the EOF record are read at once: as many bytes before
  // the EOF record as the last record had when this process last saw it (a
  // record of another length there is read on its own).
  const uint64_t size = uint64_t(fileSize), end = size - kEofSize;
  const size_t span =
      *target.lastLen >= kMinRecordSize && *target.lastLen <= kTailWindow ? *target.lastLen : kTailWindow;
  const uint64_t from = end - kHeaderSize > span ? end - span : kHeaderSize;
  // One byte more than the file should have: none must come.
  uint8_t window[kTailWindow + kEofSize + 1];
  ssize_t got;
  do {
    got = evtsys::g_calls.pread(target.fd, window, size_t(size - from) + 1, off_t(from));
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
    const bool whole =
        len <= end - from ? WholeLast(eof - len, len, next) : WholeLastApart(target.fd, len, end, next);
    if (!whole || oldest == 0 || oldest > next) return false;
    *target.lastLen = len;
  }
  *h = HeaderAt(target, uint32_t(end), next, oldest);
  target.watch->end = uint32_t(end);
  target.watch->next = next;
  target.watch->oldest = oldest;
  return true;
}

// Makes the file consistent for an append (see THE PROTOCOL); *h is its
// header then. kReopen when the path must be opened again.
[[nodiscard]] int MakeConsistent(AppendTarget &target, FileHeader *h, std::string *archived) {
  struct stat now;
  if (WatchQuiet(target.watch)) {
    // Still the file at the path, with one link, since the path was last
    // looked up: its end is where this process last saw it, unless the
    // check of the tail finds otherwise (then the path is looked up).
    if (target.tailOwn && target.watch->next != 0) {
      // ... and as this process left it: nobody else has written since.
      *h = HeaderAt(target, target.watch->end, target.watch->next, target.watch->oldest);
      return 0;
    }
    if (TailConsistent(target, 1, off_t(target.watch->end) + off_t(kEofSize), h)) return 0;
  }
  DrainWatch(target.watch);
  target.watch->rewriteHeader = true;
  // Archived, set aside, deleted or renamed since it was opened: follow the path.
  if (StatOf(target.dirfd, target.base.c_str(), AT_SYMLINK_NOFOLLOW, &now) != 0 ||
      now.st_dev != target.st->st_dev || now.st_ino != target.st->st_ino)
    return kReopen;
  if (TailConsistent(target, now.st_nlink, now.st_size, h)) {
    target.watch->armed = target.watch->notify >= 0;
    return 0;
  }
  target.seen = now;
  target.st = &target.seen;
  ssize_t n = ReadAt(target.fd, h, kHeaderSize, 0);
  if (n < 0) return int(-n);
  const bool headerValid = n == ssize_t(kHeaderSize) && ValidHeader(*h, size_t(n));
  // A second link is this protocol's only while archiving; any other is
  // somebody else's file, never written.
  if (now.st_nlink != 1 && !(headerValid && (h->Flags & kFlagArchiveSet) != 0)) return EPERM;
  bool zeros = true;
  for (ssize_t i = 0; i < n && zeros; ++i) zeros = reinterpret_cast<const uint8_t *>(h)[i] == 0;
  if (n < ssize_t(kHeaderSize) && zeros) {
    // Empty: new, or its creator was killed before the header was whole.
    *h = MakeHeader(target.opt.maxSize);
    EofRecord eof = MakeEof(*h);
    if (int rc = WriteAll(target.fd, &eof, sizeof eof, kHeaderSize)) return rc;
    if (int rc = WriteAll(target.fd, h, sizeof *h, 0)) return rc;
    if (evtsys::g_calls.ftruncate(target.fd, off_t(kHeaderSize + kEofSize)) != 0) return errno;
    return 0;
  }
  if (!headerValid || (h->Flags & kFlagArchiveSet) != 0) {
    // Damaged, or left half-archived.
    if (!headerValid) return SetAside(target, *h, false);
    return FinishArchive(target, *h, archived);
  }
  // A DIRTY header (left so by the writer of the queue) may lag behind the
  // records: the whole records with the next numbers after its end offset
  // are the log's, and the end is after them. A torn record there is a
  // killed writer's only within the group it was writing.
  bool tornIsDamage = false;
  if ((h->Flags & kFlagDirty) != 0 && h->EndOffset >= kHeaderSize) {
    std::vector<uint8_t> after;
    if (int rc = ReadFrom(target.fd, off_t(h->EndOffset), &after)) return rc;
    size_t at = 0;
    while (at < after.size()) {
      const uint32_t len = CheckRecord(after.data() + at, after.size() - at);
      if (len == 0 || Get32(after.data() + at + 8) != h->CurrentRecordNumber) break;
      if (h->OldestRecordNumber == 0) h->OldestRecordNumber = h->CurrentRecordNumber;
      ++h->CurrentRecordNumber;
      at += len;
    }
    h->EndOffset = uint32_t(h->EndOffset + at);
    tornIsDamage = h->EndOffset < target.tornFrom;
  }

  // The window: up to kTailWindow bytes before the EOF record, the EOF
  // record, and one byte more.
  const uint64_t end = h->EndOffset;
  if (end < kHeaderSize) return SetAside(target, *h, true);
  const uint64_t from = end - kHeaderSize > kTailWindow ? end - kTailWindow : kHeaderSize;
  uint8_t window[kTailWindow + kEofSize + 1];
  const size_t want = size_t(end - from) + kEofSize + 1;
  ssize_t got = ReadAt(target.fd, window, want, off_t(from));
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
        if (ReadAt(target.fd, big.data(), len, off_t(end - len)) == ssize_t(len)) rec = big.data();
      }
    }
    lastOk = rec && CheckRecord(rec, len) == len && Get32(rec + 8) + 1 == h->CurrentRecordNumber;
  }
  if (lastOk && eofOk && afterEnd == kEofSize) return 0;
  if (!lastOk) return SetAside(target, *h, true);
  if (eofOk) {
    // Bytes after an intact EOF record: a writer killed before its cut.
    return evtsys::g_calls.ftruncate(target.fd, off_t(end + kEofSize)) == 0 ? 0 : errno;
  }

  // A writer killed mid-append: whole records with the next numbers at the
  // end offset are kept, a torn one (or a torn EOF record) is cut. Anything
  // else is damage.
  std::vector<uint8_t> tail;
  if (int rc = ReadFrom(target.fd, off_t(end), &tail)) return rc;
  const EofRecord expected = MakeEof(*h);
  const bool eofPrefix =
      tail.empty() || (tail.size() <= kEofSize && std::memcmp(tail.data(), &expected, tail.size()) == 0);
  const bool torn = tail.size() >= 12 && Get32(tail.data() + 4) == kSignature &&
                    Get32(tail.data() + 8) == h->CurrentRecordNumber;
  if ((!eofPrefix && !torn) || (!eofPrefix && tornIsDamage)) return SetAside(target, *h, true);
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
  if (int rc = WriteAll(target.fd, &eof, sizeof eof, off_t(nh.EndOffset))) return rc;
  if (evtsys::g_calls.ftruncate(target.fd, off_t(nh.EndOffset) + kEofSize) != 0) return errno;
  if (int rc = WriteAll(target.fd, &nh, sizeof nh, 0)) return rc;
  *h = nh;
  return 0;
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

// Gives back the records written after the header `h`, so that a failure
// reported to their callers leaves none of them behind.
// Cutting the file there leaves at most the first record's first bytes,
// never a whole record; when even that fails, its signature is spoilt so
// that no reader or later writer takes it for one.
void GiveBack(LogFile &log, const FileHeader &h) {
  EofRecord old = MakeEof(h);
  int undo = evtsys::g_calls.ftruncate(log.fd, off_t(h.EndOffset) + kEofSize) == 0 ? 0 : errno;
  if (undo == 0) undo = WriteAll(log.fd, &old, sizeof old, h.EndOffset);
  if (undo == 0) undo = WriteAll(log.fd, &h, sizeof h, 0);
  if (undo != 0) {
    const uint32_t spoilt = 0;
    if (WriteAll(log.fd, &spoilt, sizeof spoilt, off_t(h.EndOffset) + 4) != 0) CloseLogFile(log);
  }
}

// Appends the records of batch[*next, count) that fit one after the other
// below their MaxSize, as one write of records and EOF record and one of the
// header. Returns 0 (with *next past them and *h the new header), or an errno
// for those records.
//
// With `queue` (the writer of the shared queue writes them) the group is
// noted in the queue before the write, so that whoever takes the write lock
// after a death finds out which of the records are in the file (and where
// the group began), and each record's result is posted to its slot, if it
// has one, as soon as the group is written.
[[nodiscard]] int WriteGroup(LogFile &log, AppendRequest *const *batch, size_t n, size_t *next, FileHeader *h,
                             GroupNotes *queue) {
  constexpr size_t kMaxGroup = 256;
  struct iovec iov[kMaxGroup + 1];
  FileHeader nh = *h;
  size_t i = *next, count = 0;
  uint64_t end = h->EndOffset;
  while (i + count < n && count < kMaxGroup) {
    AppendRequest &r = *batch[i + count];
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
  const int64_t now = queue ? log.turnNs : 0;
  const bool writeHeader =
      !queue || log.watch.rewriteHeader || log.headerNs == 0 || now - log.headerNs >= kHeaderEveryNs;
  if (queue)
    nh.Flags |= kFlagDirty;
  else
    nh.Flags &= ~kFlagDirty;
  if (queue) queue->Begin(log.st, batch + i, count, *h);
  const size_t total = size_t(end - h->EndOffset) + sizeof eof;
  ssize_t w;
  size_t pieces = count + 1;
  if (total <= kGatherBytes) {
    // Gathered here first: one plain write costs the kernel less than a
    // vector of pieces.
    if (log.gather.size() < total) log.gather.resize(total);
    uint8_t *at = log.gather.data();
    for (size_t k = 0; k < count; ++k) {
      std::memcpy(at, iov[k].iov_base, iov[k].iov_len);
      at += iov[k].iov_len;
    }
    std::memcpy(at, &eof, sizeof eof);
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
    if (queue) queue->End(nullptr, 0);
    return rc;
  }
  if (writeHeader) {
    log.headerNs = now;
    log.watch.rewriteHeader = false;
    log.headerDirty = queue != nullptr;
  }
  log.watch.end = nh.EndOffset;
  log.watch.next = nh.CurrentRecordNumber;
  log.watch.oldest = nh.OldestRecordNumber;
  if (queue) {
    queue->End(batch + i, count);
  }
  log.lastLen = uint32_t(batch[i + count - 1]->size);
  *next = i + count;
  *h = nh;
  return 0;
}

}  // namespace

void CloseLogFile(LogFile &log) {
  if (log.fd >= 0) evtsys::g_calls.close(log.fd);
  if (log.dirfd >= 0) evtsys::g_calls.close(log.dirfd);
  // The watch goes with the file; the inotify descriptor stays (closing one
  // waits for the kernel to let go of its watches, which takes milliseconds).
  if (log.watch.wd >= 0) inotify_rm_watch(log.watch.notify, log.watch.wd);
  log.fd = log.dirfd = -1;
  log.watch.wd = -1;
  log.watch.armed = false;
  log.watch.end = log.watch.next = 0;
  log.watch.rewriteHeader = true;
  log.headerNs = 0;
  log.headerDirty = false;
}

void ForgetInherited(LogFile &log) {
  if (log.watch.notify >= 0) evtsys::g_calls.close(log.watch.notify);
  log.watch.notify = log.watch.wd = -1;
  CloseLogFile(log);
}

[[nodiscard]] int OpenLogFile(const std::string &path, const AppendOptions &opt, LogFile *log) {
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
    w.end = w.next = 0;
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

int LockFile(int fd, int how, bool *held) {
  if (held) *held = true;
  if (evtsys::g_calls.flock(fd, how | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK && errno != EINTR) return errno;
  const int64_t until = NowNs() + kSpinNs;
  do {
    SpinBriefly();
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

int HeldFlock::Take(LogFile &log) {
  if ((held || readersOnly) && opens == log.opens) return 0;
  held = false;
  bool locked = false;
  if (int rc = LockFile(log.fd, LOCK_SH, &locked)) return rc;
  // Not held when only a reader's lock is in the way: tried again next turn.
  held = locked;
  readersOnly = !locked;
  opens = log.opens;
  takes += locked;
  return 0;
}

int HeldFlock::TryTake(LogFile &log) {
  if (held && opens == log.opens) return 0;
  if (evtsys::g_calls.flock(log.fd, LOCK_SH | LOCK_NB) != 0) return errno;
  held = true;
  readersOnly = false;
  opens = log.opens;
  ++takes;
  return 0;
}

void HeldFlock::Release(LogFile &log) {
  if (held && opens == log.opens && log.fd >= 0) evtsys::g_calls.flock(log.fd, LOCK_UN);
  held = readersOnly = false;
}

void WriteBatch(LogFile &log, const std::string &path, AppendRequest *const *batch, size_t n,
                GroupNotes *notes, HeldFlock *held) {
  size_t i = 0;
  bool setAside = false;
  int rc = EBUSY;
  for (int round = 0; round < kMaxRounds && i < n; ++round) {
    if (log.fd < 0) {
      if ((rc = OpenLogFile(path, *batch[i]->opt, &log)) != 0) break;
    }
    {
      std::optional<Flock> lock;
      const unsigned takes = held ? held->takes : 0;
      if (held) {
        rc = held->Take(log);
      } else {
        lock.emplace(log.fd, LOCK_EX);
        rc = lock->rc();
      }
      if (rc != 0) break;  // unlocked, nothing is written
      AppendTarget target(path, *batch[i]->opt, log, &log.st, &setAside,
                          notes ? notes->TornFrom(log.st) : UINT64_MAX);
      target.tailOwn = held && held->held && held->tailOwn && held->takes == takes && round == 0;
      FileHeader h;
      rc = MakeConsistent(target, &h, batch[i]->archived);
      while (rc == 0 && i < n) {
        AppendRequest &r = *batch[i];
        if (uint64_t(h.EndOffset) + r.size + kEofSize > r.opt->maxSize && h.EndOffset > h.StartOffset) {
          // Full: step 1 of archiving, then the rest; the new log is opened again.
          AppendTarget full(path, *r.opt, log, target.st, &setAside, target.tornFrom);
          FileHeader marked = h;
          marked.Flags = (marked.Flags & ~kFlagDirty) | kFlagArchiveSet;
          rc = WriteAll(log.fd, &marked, sizeof marked, 0);
          if (rc == 0) rc = FinishArchive(full, marked, r.archived);
          break;
        }
        const size_t from = i;
        rc = WriteGroup(log, batch, n, &i, &h, held ? notes : nullptr);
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
      CloseLogFile(log);
      rc = EBUSY;
      continue;
    }
    if (rc != 0) break;
  }
  for (; i < n; ++i) batch[i]->rc = rc;
}

void WriteExactHeader(LogFile &log, const std::string &path, const GroupNotes *notes) {
  if (evtsys::g_calls.flock(log.fd, LOCK_SH | LOCK_NB) != 0) return;
  AppendOptions opt;
  bool setAside = true;  // a file found damaged is left to the next append
  AppendTarget target(path, opt, log, &log.st, &setAside, notes ? notes->TornFrom(log.st) : UINT64_MAX);
  FileHeader h;
  if (MakeConsistent(target, &h, nullptr) == 0) {
    // The MaxSize of the header that is there.
    FileHeader old;
    if (ReadAt(log.fd, &old, sizeof old, 0) == ssize_t(sizeof old) && ValidHeader(old, sizeof old))
      h.MaxSize = old.MaxSize;
    h.Flags &= ~kFlagDirty;
    if (WriteAll(log.fd, &h, sizeof h, 0) == 0) log.headerDirty = false;
  }
  evtsys::g_calls.flock(log.fd, LOCK_UN);
}

}  // namespace evtfile
