// The run-time handler hooks, per thread as in the Windows run time: the
// structured-exception translator, the terminate handler and the unexpected
// handler. std::terminate raised by the C++ run time itself (an exception
// escaping a noexcept function, an uncaught exception) reaches the calling
// thread's terminate handler too.
#include <eh.h>
#include <stdlib.h>
#include <windows.h>
#include <winhost.h>

#include <exception>

#include "thread_state.h"

namespace crt {

namespace {
__thread ThreadState t_state __attribute__((tls_model("initial-exec")));

// The C++ run time's handler before ours (libstdc++'s verbose handler): it
// serves threads without a terminate handler of their own, so that they end
// as they would without this module (message, then abort).
std::terminate_handler g_previousStdTerminate = nullptr;

[[noreturn]] void StdTerminateDispatch() { ::terminate(); }

void WINAPI RaiseDispatch(EXCEPTION_POINTERS *pointers) { DispatchToTranslator(pointers); }

struct Init {
  Init() {
    g_previousStdTerminate = std::set_terminate(&StdTerminateDispatch);
    if (g_previousStdTerminate == &StdTerminateDispatch) g_previousStdTerminate = nullptr;
    InstallFaultHandlers();
    HostSetExceptionDispatcher(&RaiseDispatch);
  }
} g_init;
}  // namespace

ThreadState &Thread() { return t_state; }

void DispatchToTranslator(EXCEPTION_POINTERS *pointers) {
  EnsureThreadAttached();
  if (_se_translator_function translator = t_state.translator) {
    translator(pointers->ExceptionRecord->ExceptionCode, pointers);
  }
}

}  // namespace crt

_se_translator_function _set_se_translator(_se_translator_function f) {
  crt::EnsureThreadAttached();
  crt::ThreadState &ts = crt::Thread();
  if (f != nullptr && !ts.exiting) crt::PrepareThreadForFaults();
  _se_translator_function previous = ts.translator;
  ts.translator = f;
  return previous;
}

terminate_function set_terminate(terminate_function f) noexcept {
  crt::EnsureThreadAttached();
  crt::ThreadState &ts = crt::Thread();
  terminate_function previous = ts.terminateHandler;
  ts.terminateHandler = f;
  return previous;
}

unexpected_function set_unexpected(unexpected_function f) noexcept {
  crt::EnsureThreadAttached();
  crt::ThreadState &ts = crt::Thread();
  unexpected_function previous = ts.unexpectedHandler;
  ts.unexpectedHandler = f;
  return previous;
}

void terminate() noexcept {
  crt::EnsureThreadAttached();
  crt::ThreadState &ts = crt::Thread();
  // A handler that ends up here again (directly or through std::terminate)
  // must not recurse: the second entry aborts.
  if (!ts.inTerminate) {
    ts.inTerminate = true;
    if (terminate_function handler = ts.terminateHandler) {
      try {
        handler();
      } catch (...) {
      }
    } else if (crt::g_previousStdTerminate != nullptr) {
      crt::g_previousStdTerminate();
    }
  }
  abort();
}

void unexpected() {
  crt::EnsureThreadAttached();
  if (unexpected_function handler = crt::Thread().unexpectedHandler) handler();
  terminate();
}
