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
}  // namespace

void WINAPI HostEnterEventLog(void) { ++t_eventLogDepth; }

void WINAPI HostLeaveEventLog(void) {
  if (t_eventLogDepth != 0) --t_eventLogDepth;
}

DWORD WINAPI HostEventLogDepth(void) { return t_eventLogDepth; }
