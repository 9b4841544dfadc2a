// Saving and clearing a log file (see evtclear.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "evtclear.h"
#include "evtfile.h"

namespace evtfile {

int ReadWhole(int fd, std::vector<uint8_t> *out) {
  out->clear();
  uint8_t buffer[1 << 16];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out->insert(out->end(), buffer, buffer + n);
    at += n;
  }
}

namespace {

int WriteAll(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= size_t(w);
  }
  return 0;
}

}  // namespace

std::vector<uint8_t> CleanLog(std::vector<uint8_t> bytes) {
  Scan scan;
  ScanBytes(std::move(bytes), &scan);
  uint32_t maxSize = scan.headerValid ? scan.header.MaxSize : 20u * 1024 * 1024;
  FileHeader h = MakeHeader(maxSize);
  std::vector<uint8_t> out(kHeaderSize);
  for (const RecordRef &r : scan.records)
    out.insert(out.end(), scan.bytes.begin() + long(r.offset),
               scan.bytes.begin() + long(r.offset + r.length));
  h.StartOffset = kHeaderSize;
  h.EndOffset = uint32_t(out.size());
  if (!scan.records.empty()) {
    h.OldestRecordNumber = scan.records.front().number;
    h.CurrentRecordNumber = scan.records.back().number + 1;
  } else {
    h.OldestRecordNumber = 0;
    h.CurrentRecordNumber =
        scan.headerValid && scan.header.CurrentRecordNumber ? scan.header.CurrentRecordNumber : 1;
  }
  std::memcpy(out.data(), &h, sizeof h);
  EofRecord eof = MakeEof(h);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&eof);
  out.insert(out.end(), p, p + sizeof eof);
  return out;
}

int WriteNewFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int rc = WriteAll(fd, bytes.data(), bytes.size());
  if (rc == 0 && fsync(fd) != 0) rc = errno;
  if (close(fd) != 0 && rc == 0) rc = errno;
  if (rc != 0) unlink(path.c_str());
  return rc;
}

namespace {
std::atomic<unsigned> g_Temporary{0};
}  // namespace

// Clears the log at `path` as the writers' protocol allows; with a backup
// path, its records are saved there first, under the same lock.
int ClearLog(const std::string &path, const std::string &backup) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) return errno;
      // No log yet: nothing to clear; the backup is an empty log.
      if (!backup.empty()) {
        int rc = WriteNewFile(backup, CleanLog({}));
        if (rc != 0) return rc;
      }
      return 0;
    }
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st, byName;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return EPERM;
    }
    if (lstat(path.c_str(), &byName) != 0 || byName.st_dev != st.st_dev || byName.st_ino != st.st_ino) {
      close(fd);  // archived or begun anew meanwhile: the log is the file the name holds now
      continue;
    }
    std::vector<uint8_t> bytes;
    int rc = ReadWhole(fd, &bytes);
    uint32_t maxSize = 20u * 1024 * 1024;
    if (bytes.size() >= kHeaderSize) {
      FileHeader h;
      std::memcpy(&h, bytes.data(), sizeof h);
      if (h.Signature == kSignature && h.MaxSize) maxSize = h.MaxSize;
    }
    if (rc == 0 && !backup.empty()) rc = WriteNewFile(backup, CleanLog(bytes));
    if (rc != 0) {
      close(fd);
      return rc;
    }
    // The empty log, numbering from 1, with the old one's owner and mode.
    size_t slash = path.rfind('/');
    std::string dir = path.substr(0, slash), name = path.substr(slash + 1);
    std::string temporary =
        dir + "/." + name + "." + std::to_string(getpid()) + "." + std::to_string(g_Temporary++) + ".new";
    int nfd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
    if (nfd < 0) {
      rc = errno;
      close(fd);
      return rc;
    }
    FileHeader h = MakeHeader(maxSize);
    h.StartOffset = h.EndOffset = kHeaderSize;
    h.CurrentRecordNumber = 1;
    h.OldestRecordNumber = 0;
    EofRecord eof = MakeEof(h);
    std::vector<uint8_t> empty(reinterpret_cast<const uint8_t *>(&h),
                               reinterpret_cast<const uint8_t *>(&h) + sizeof h);
    empty.insert(empty.end(), reinterpret_cast<const uint8_t *>(&eof),
                 reinterpret_cast<const uint8_t *>(&eof) + sizeof eof);
    rc = WriteAll(nfd, empty.data(), empty.size());
    if (rc == 0 && fchmod(nfd, st.st_mode & 07777) != 0) rc = errno;
    if (rc == 0 && (st.st_uid != geteuid() || st.st_gid != getegid()) &&
        fchown(nfd, st.st_uid, st.st_gid) != 0)
      rc = errno;
    if (rc == 0 && fsync(nfd) != 0) rc = errno;
    close(nfd);
    if (rc == 0 && rename(temporary.c_str(), path.c_str()) != 0) rc = errno;
    if (rc != 0) {
      unlink(temporary.c_str());
      if (!backup.empty()) unlink(backup.c_str());
      close(fd);
      return rc;
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
    close(fd);  // lets go of the lock: writers find the new log
    return 0;
  }
  return EBUSY;
}

Event ClearedRecord(const std::u16string &user, const std::u16string &computer, const std::u16string &log,
                    const std::u16string &backup, uint32_t uid) {
  Event e;
  e.timeGenerated = e.timeWritten = uint32_t(time(nullptr));
  e.eventId = 104;
  e.eventType = 4;  // EVENTLOG_INFORMATION_TYPE
  e.source = u"EventLog";
  e.computer = computer;
  e.strings = {user, computer, log, backup};
  e.userSid = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0};  // S-1-22-1-<uid>: the Unix user
  for (int b = 0; b < 4; ++b) e.userSid.push_back(uint8_t(uid >> (8 * b)));
  return e;
}

}  // namespace evtfile
