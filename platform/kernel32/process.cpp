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
// In the static TLS block: read with a plain load from a signal handler.
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_eventLogDepth = 0;

// The thread's usable stack starts at t_stackLow; below t_stackShort (the
// lower of its top and t_stackLow + HOST_EVENTLOG_STACK) it is short. Both 0
// until the run time sets them.
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t t_stackLow = 0, t_stackShort = 0;

// Less than HOST_EVENTLOG_STACK of stack left below the caller's frame, when
// the caller runs on the thread's own stack (not on a signal handler's).
bool ShortOfStack() {
  const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return sp > t_stackLow && sp < t_stackShort;
}
}  // namespace

void WINAPI HostSetThreadStackLimit(ULONG_PTR low, ULONG_PTR high) {
  t_stackLow = low;
  t_stackShort = low == 0 || high <= low            ? 0
                 : high - low < HOST_EVENTLOG_STACK ? high
                                                    : low + HOST_EVENTLOG_STACK;
}

DWORD WINAPI HostEnterEventLog(void) {
  const DWORD depth = t_eventLogDepth;
  // The overflow that the call would meet somewhere inside, met here: a
  // write just below the usable stack, in its guard area.
  if (depth == 0 && ShortOfStack()) *reinterpret_cast<volatile char *>(t_stackLow - 1) = 0;
  t_eventLogDepth = depth + 1;
  return depth;
}

void WINAPI HostLeaveEventLog(void) {
  if (t_eventLogDepth != 0) --t_eventLogDepth;
}

DWORD WINAPI HostEventLogDepth(void) { return t_eventLogDepth; }
