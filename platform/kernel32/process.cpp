// Small process and machine queries.
#include <sys/syscall.h>
#include <unistd.h>
#include <windows.h>
#include <winhost.h>

#include <cstring>

// The machine's name as Windows gives it: the host name up to its first
// '.', in capitals, at most MAX_COMPUTERNAME_LENGTH characters. *nSize is
// the buffer size on entry; on success the length without the NUL, on
// ERROR_BUFFER_OVERFLOW the size needed with the NUL.
BOOL WINAPI GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize) {
  if (!nSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) std::strcpy(host, "LOCALHOST");
  size_t len = 0;
  while (host[len] && host[len] != '.' && len < MAX_COMPUTERNAME_LENGTH) {
    char c = host[len];
    if (c >= 'a' && c <= 'z') host[len] = static_cast<char>(c - 'a' + 'A');
    ++len;
  }
  host[len] = '\0';
  if (!lpBuffer || *nSize < len + 1) {
    *nSize = static_cast<DWORD>(len + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::memcpy(lpBuffer, host, len + 1);
  *nSize = static_cast<DWORD>(len);
  return TRUE;
}

DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

DWORD WINAPI GetCurrentThreadId(void) { return static_cast<DWORD>(syscall(SYS_gettid)); }

namespace {
// The thread's event-log depth and its stack's limits, together in the
// static TLS block (one address to find; read with plain loads from a signal
// handler). The thread's usable stack starts at stackLow; below stackShort
// (the lower of its top and stackLow + HOST_EVENTLOG_STACK) it is short.
// The limits are 0 until the run time sets them.
struct EventLogThread {
  DWORD depth;
  uintptr_t stackLow, stackShort;
};
__attribute__((tls_model("initial-exec"))) thread_local EventLogThread t_eventLog = {0, 0, 0};

// Less than HOST_EVENTLOG_STACK of stack left below the caller's frame, when
// the caller runs on the thread's own stack (not on a signal handler's).
bool ShortOfStack(const EventLogThread &t) {
  const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return sp > t.stackLow && sp < t.stackShort;
}
}  // namespace

void WINAPI HostSetThreadStackLimit(ULONG_PTR low, ULONG_PTR high) {
  EventLogThread &t = t_eventLog;
  t.stackLow = low;
  t.stackShort = low == 0 || high <= low            ? 0
                 : high - low < HOST_EVENTLOG_STACK ? high
                                                    : low + HOST_EVENTLOG_STACK;
}

DWORD WINAPI HostEnterEventLog(void) {
  EventLogThread &t = t_eventLog;
  const DWORD depth = t.depth;
  // The overflow that the call would meet somewhere inside, met here: a
  // write just below the usable stack, in its guard area.
  if (depth == 0 && ShortOfStack(t)) *reinterpret_cast<volatile char *>(t.stackLow - 1) = 0;
  t.depth = depth + 1;
  return depth;
}

void WINAPI HostLeaveEventLog(void) {
  EventLogThread &t = t_eventLog;
  if (t.depth != 0) --t.depth;
}

DWORD WINAPI HostEventLogDepth(void) { return t_eventLog.depth; }
