// The table of the event-log layer's system calls (see evtsys.h), and the
// layer's helpers over it (see sysio.h).
#include "evtsys.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sysio.h"

namespace evtsys {
namespace {

int Open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }

const Calls kSystem = {
    ::pread,  ::pwrite, ::pwritev, ::flock,   ::ftruncate, Open,    ::close,   ::fchmod,
    ::fstat,  ::link,   ::linkat,  ::rename,  ::unlink,    ::lstat, ::mkdir,   ::chmod,
    ::socket, ::bind,   ::listen,  ::accept4, ::recv,      ::send,  ::sendmsg, ::memfd_create,
};

}  // namespace

Calls g_calls = kSystem;

const Calls &SystemCalls() { return kSystem; }

void Restore() { g_calls = kSystem; }

}  // namespace evtsys

namespace evtfile {

int WriteAll(int fd, const void *buf, size_t n, off_t at) {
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

int StatOf(int dirfd, const char *name, int flags, struct stat *st) {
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

int ReadFrom(int fd, off_t at, std::vector<uint8_t> *out) {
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
bool PathIs(const std::string &path, const struct stat &st) {
  struct stat now;
  return lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

}  // namespace evtfile
