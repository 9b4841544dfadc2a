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

// Where the event log puts the records of the event source `source`, found
// as RegisterEventSourceA finds it (and from the same cache): the log whose
// key under HKLM\SYSTEM\CurrentControlSet\Services\EventLog has a sub-key
// of that name (Application when none), the Unix path of that log's file in
// the system root, the log's MaxSize bounded as the writer bounds it (its
// default when the key has none) and the bytes its archives may take
// together (its MaxArchiveSize value, 200 MiB when none). One lookup of the
// source names answers every field; names that differ only in case find the
// same log.
// FALSE with ERROR_INVALID_PARAMETER for a NULL argument,
// ERROR_PATH_NOT_FOUND when the system root is unknown,
// ERROR_FILENAME_EXCED_RANGE when the path does not fit. (advapi32)
typedef struct _HOST_EVENT_SOURCE_LOG {
  CHAR LogName[256];
  CHAR LogFile[4096];
  DWORD MaxSize;
  ULONGLONG MaxArchiveSize;
} HOST_EVENT_SOURCE_LOG;
WINADVAPI BOOL WINAPI HostEventSourceLog(LPCSTR source, HOST_EVENT_SOURCE_LOG *log);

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

// The calling thread's depth inside the event-log calls (RegisterEventSourceA,
// ReportEventA, DeregisterEventSource), which hold locks of the event log
// while they run. advapi32 counts its calls in and out; the fault handler
// reads the depth: a fault raised while it is not 0 cannot be continued (the
// thread may hold those locks), and the report that the fault causes takes
// a path through the event-log calls that takes none of them. Read from a
// signal handler: no lock, no allocation. HostEnterEventLog returns the depth
// that the thread had before it.
WINBASEAPI DWORD WINAPI HostEnterEventLog(void);
WINBASEAPI void WINAPI HostLeaveEventLog(void);
WINBASEAPI DWORD WINAPI HostEventLogDepth(void);
// The calling thread's usable stack, [low, high), as the C++ run time finds it
// when it prepares the thread for faults. With it, HostEnterEventLog makes
// sure that the outermost event-log call has room to run: a thread with less
// than HOST_EVENTLOG_STACK bytes of stack left overflows at the call's entry,
// where it holds none of the event log's locks, rather than somewhere inside
// (in the allocator or SQLite, whose locks the fault's own report would then
// wait for).
#define HOST_EVENTLOG_STACK (16u * 1024)
WINBASEAPI void WINAPI HostSetThreadStackLimit(ULONG_PTR low, ULONG_PTR high);
