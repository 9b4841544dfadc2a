// msvcrt.so's side of the <eh.h> hooks (platform/eh): each thread's hooks
// live in its static TLS block, beside the rest of its run-time state; a
// thread not seen starting gets its DLL_THREAD_ATTACH notifications before
// its first use of them. Structured exceptions reach the translator from
// the fault handler (faults.cpp) and from RaiseException (the dispatcher
// registered with kernel32 below).
#include "thread_state.h"

#include <windows.h>
#include <winhost.h>

#include "hooks.h"

namespace crt {

namespace {
__thread ThreadState t_state __attribute__((tls_model("initial-exec")));

void WINAPI RaiseDispatch(EXCEPTION_POINTERS *pointers) { DispatchToTranslator(pointers); }

struct Init {
  Init() {
    eh::InstallProcessTerminate();
    InstallFaultHandlers();
    HostSetExceptionDispatcher(&RaiseDispatch);
  }
} g_init;
}  // namespace

ThreadState &Thread() { return t_state; }

void DispatchToTranslator(EXCEPTION_POINTERS *pointers) {
  EnsureThreadAttached();
  if (!eh::Translatable(&t_state)) return;
  eh::Translating translating(&t_state);
  t_state.translator(pointers->ExceptionRecord->ExceptionCode, pointers);
}

}  // namespace crt

namespace eh {

Hooks *ThreadHooks(bool) {
  crt::EnsureThreadAttached();
  return &crt::Thread();
}

void HooksChanged(Hooks *hooks) {
  crt::ThreadState &ts = static_cast<crt::ThreadState &>(*hooks);
  // Faults need the alternate signal stack from the moment a translator is in place.
  if (ts.translator != nullptr && !ts.exiting) crt::PrepareThreadForFaults();
}

}  // namespace eh
