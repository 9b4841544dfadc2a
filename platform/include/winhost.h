// Services of the hosted Win32 subset that have no Windows counterpart.
// Paths: the "Windows form" of a Unix path is the path with the Unix root as
// drive Z: and backslashes ("/home/u/a.so" <-> "Z:\home\u\a.so").
#pragma once

#include "windef.h"

// Converts a path in Windows form (drive Z:, backslashes) or plain Unix form
// into Unix form: "Z:\dir\f" and "Z:/dir/f" give "/dir/f", "\dir\f" gives
// "/dir/f", "dir\f" gives the relative "dir/f"; a Unix path is returned as it
// is. Drives other than Z: and UNC paths have no Unix form: 0 with
// ERROR_PATH_NOT_FOUND. Size semantics of GetFullPathNameA: the length
// without the NUL on success; when `size` is too small, the size needed
// (NUL counted) and the buffer is left untouched. NULL path: 0 with
// ERROR_INVALID_PARAMETER.
WINBASEAPI DWORD WINAPI HostPathToUnix(LPCSTR path, LPSTR buf, DWORD size);

// Converts a Unix or Windows-form path into the full Windows form: relative
// paths are taken from the current directory, "." and ".." and repeated
// separators are resolved lexically (symbolic links are not followed).
// Size semantics and failures as HostPathToUnix.
WINBASEAPI DWORD WINAPI HostPathToWindows(LPCSTR path, LPSTR buf, DWORD size);

// The handle of the loaded module (the executable, a shared object loaded as
// code, or a module file mapped by LoadLibraryExA for its resources) that
// contains `address`; NULL with ERROR_MOD_NOT_FOUND when none does.
// GetModuleFileNameA of the handle gives that module's path, and the
// resource calls and FormatMessageA read its message table.
WINBASEAPI HMODULE WINAPI HostModuleFromAddress(LPCVOID address);

// The system root in Unix form (the directory GetWindowsDirectoryA names),
// with the size semantics of HostPathToUnix. The directory is not created.
WINBASEAPI DWORD WINAPI HostSystemRootUnix(LPSTR buf, DWORD size);

// Structured-exception dispatch between kernel32 and the C++ run time
// (msvcrt.so registers itself when it is loaded). RaiseException builds the
// EXCEPTION_RECORD and CONTEXT and calls the dispatcher, which hands them to
// the calling thread's translator; what the translator throws propagates out
// of RaiseException. When the dispatcher returns, or none is registered, the
// exception is unhandled and the process ends (message on stderr, abort).
// Returns the dispatcher registered before (NULL if none).
typedef void(WINAPI *HOST_EXCEPTION_DISPATCHER)(struct _EXCEPTION_POINTERS *pointers);
WINBASEAPI HOST_EXCEPTION_DISPATCHER WINAPI HostSetExceptionDispatcher(HOST_EXCEPTION_DISPATCHER dispatcher);

// Counts of this process's forwarding of event records to the syslog
// collector `url`: always all 0, since writing processes no longer forward
// (the shipper, `exevt forward` or the service, reads the logs and ships
// them). Kept for programs built against it. FALSE with
// ERROR_INVALID_PARAMETER for a NULL argument. (advapi32)
typedef struct _HOST_FORWARDING_STATS {
  ULONGLONG Queued;
  ULONGLONG Sent;
  ULONGLONG Dropped;
  ULONGLONG Connects;
} HOST_FORWARDING_STATS;
WINADVAPI BOOL WINAPI HostEventForwardingStats(LPCSTR url, HOST_FORWARDING_STATS *stats);
