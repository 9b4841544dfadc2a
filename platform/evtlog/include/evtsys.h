// The system calls of the event-log layer (the writer, and whoever else in
// the layer or above it wants them so), made through one table whose entries
// a test may replace: to fail the n-th call of a kind with the error it
// chooses (EIO, ENOSPC, EINTR, a short write, ENOLCK, EMFILE), and see what
// becomes of the records. Each entry has the signature and the errno
// convention of the call it stands for.
//
// The table is read without a lock: replace entries only while no thread
// appends, and put them back (Restore) before others do.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace evtsys {

struct Calls {
  ssize_t (*pread)(int fd, void *buf, size_t n, off_t at);
  ssize_t (*pwrite)(int fd, const void *buf, size_t n, off_t at);
  ssize_t (*pwritev)(int fd, const struct iovec *iov, int count, off_t at);
  int (*flock)(int fd, int how);
  int (*ftruncate)(int fd, off_t length);
  int (*open)(const char *path, int flags, mode_t mode);
  int (*close)(int fd);
  int (*fchmod)(int fd, mode_t mode);
  int (*fstat)(int fd, struct stat *st);
  int (*link)(const char *from, const char *to);
  int (*linkat)(int fromDir, const char *from, int toDir, const char *to, int flags);
  int (*rename)(const char *from, const char *to);
  int (*unlink)(const char *path);
  // The service's: its root, its socket, its clients' connections and
  // channels.
  int (*lstat)(const char *path, struct stat *st);
  int (*mkdir)(const char *path, mode_t mode);
  int (*chmod)(const char *path, mode_t mode);
  int (*socket)(int domain, int type, int protocol);
  int (*bind)(int fd, const struct sockaddr *address, socklen_t length);
  int (*listen)(int fd, int backlog);
  int (*accept4)(int fd, struct sockaddr *address, socklen_t *length, int flags);
  ssize_t (*recv)(int fd, void *buf, size_t n, int flags);
  ssize_t (*send)(int fd, const void *buf, size_t n, int flags);
  ssize_t (*sendmsg)(int fd, const struct msghdr *msg, int flags);
  int (*memfd_create)(const char *name, unsigned flags);
};

// The table in use (the system's own calls until a test replaces some).
extern Calls g_calls;

// The system's own calls.
const Calls &SystemCalls();

// Puts every entry back to the system's own.
void Restore();

}  // namespace evtsys
