// The event-log layer's helpers over its table of system calls (evtsys.h):
// whole writes and reads at an offset, a file's stat without its times, and
// the pieces of a path. Private to the layer (its sources in this directory).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace evtfile {

// Writes the n bytes at `at`, going on after EINTR and short writes. 0, or an
// errno (EIO: a write wrote nothing).
[[nodiscard]] int WriteAll(int fd, const void *buf, size_t n, off_t at);

// Reads up to n bytes at `at`; the count read, or -errno.
ssize_t ReadAt(int fd, void *buf, size_t n, off_t at);

// What fstatat gives of a file that the writer looks at (type, mode, owner,
// links, identity, size), without asking for its times: a file whose times
// were asked for has them updated exactly by its next write, which then
// writes the inode too and costs more than the question itself. `flags` as
// for fstatat (AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH).
[[nodiscard]] int StatOf(int dirfd, const char *name, int flags, struct stat *st);

// Reads the file from `at` to its end into *out. 0, or an errno.
[[nodiscard]] int ReadFrom(int fd, off_t at, std::vector<uint8_t> *out);

// Whether the path names the file that st describes (never following a link).
bool PathIs(const std::string &path, const struct stat &st);

// The directory of a path ("." when it has none), its last name, and a name
// in a directory.
std::string DirOf(const std::string &path);
std::string BaseOf(const std::string &path);
std::string Join(const std::string &dir, const std::string &name);

}  // namespace evtfile
