// The table of the event-log layer's system calls (see evtsys.h).
#include "evtsys.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

namespace evtsys {
namespace {

int Open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }

const Calls kSystem = {
    ::pread,  ::pwrite, ::pwritev, ::flock,  ::ftruncate, Open,     ::close,
    ::fchmod, ::fstat,  ::link,    ::linkat, ::rename,    ::unlink,
};

}  // namespace

Calls g_calls = kSystem;

const Calls &SystemCalls() { return kSystem; }

void Restore() { g_calls = kSystem; }

}  // namespace evtsys
