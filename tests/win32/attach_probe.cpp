// A module that a test program loads before Exceptions.dll: the loader then
// gives each new thread this module's DLL_THREAD_ATTACH before the
// library's, and its DLL_THREAD_DETACH after the library's (detach goes in
// the reverse order of initialization). It installs a marker translator at
// attach, and records what the thread has at attach and at detach.
#include <eh.h>
#include <windows.h>

namespace {

void __cdecl Marker(unsigned, EXCEPTION_POINTERS *) {}

struct Seen {
  DWORD thread;
  _se_translator_function atAttach;
  _se_translator_function atDetach;
  bool detached;
};

CRITICAL_SECTION g_lock;
Seen g_seen[256];
int g_count = 0;

_se_translator_function Current() {
  const _se_translator_function current = _set_se_translator(nullptr);
  _set_se_translator(current);
  return current;
}

Seen *Find(DWORD thread) {
  for (int i = g_count - 1; i >= 0; --i) {
    if (g_seen[i].thread == thread) return &g_seen[i];
  }
  return nullptr;
}

}  // namespace

extern "C" __declspec(dllexport) _se_translator_function __cdecl ProbeMarker() { return &Marker; }

// What the thread had at this module's attach and detach; false when the
// module saw no complete attach and detach of it.
extern "C" __declspec(dllexport) BOOL
    __cdecl ProbeSeen(DWORD thread, _se_translator_function *atAttach, _se_translator_function *atDetach) {
  EnterCriticalSection(&g_lock);
  const Seen *seen = Find(thread);
  const BOOL found = seen != nullptr && seen->detached;
  if (found) {
    *atAttach = seen->atAttach;
    *atDetach = seen->atDetach;
  }
  LeaveCriticalSection(&g_lock);
  return found;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      InitializeCriticalSection(&g_lock);
      break;
    case DLL_THREAD_ATTACH:
      EnterCriticalSection(&g_lock);
      if (g_count < 256) g_seen[g_count++] = Seen{GetCurrentThreadId(), Current(), nullptr, false};
      LeaveCriticalSection(&g_lock);
      _set_se_translator(&Marker);
      break;
    case DLL_THREAD_DETACH:
      EnterCriticalSection(&g_lock);
      if (Seen *seen = Find(GetCurrentThreadId())) {
        seen->atDetach = Current();
        seen->detached = true;
      }
      LeaveCriticalSection(&g_lock);
      _set_se_translator(nullptr);
      break;
    default:
      break;
  }
  return TRUE;
}
