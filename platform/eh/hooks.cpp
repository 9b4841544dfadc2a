// The <eh.h> hooks, per thread as in the Windows C++ run time: the
// structured-exception translator and the terminate and unexpected
// handlers. terminate() calls the thread's handler once: a handler that
// returns, throws, or enters terminate() again (directly or through
// std::terminate) ends in abort(). A thread without a handler of its own
// gets the C++ run time's previous handler (its message, then abort()).
#include "hooks.h"

#include <cstdlib>
#include <exception>

namespace eh {
namespace {

// The C++ run time's handler before ours, for threads without a handler.
std::terminate_handler g_previousTerminate = nullptr;

[[noreturn]] void ProcessTerminate() { ::terminate(); }

}  // namespace

void InstallProcessTerminate() {
  const std::terminate_handler previous = std::set_terminate(&ProcessTerminate);
  g_previousTerminate = previous == &ProcessTerminate ? nullptr : previous;
}

void RestoreProcessTerminate() {
  std::set_terminate(g_previousTerminate);
  g_previousTerminate = nullptr;
}

}  // namespace eh

namespace {

// Installs `f` as this thread's hook `member` and returns the hook it replaces.
template <class F>
F Exchange(F eh::Hooks::*member, F f) {
  eh::Hooks *hooks = eh::ThreadHooks(f != nullptr);
  if (hooks == nullptr) return nullptr;
  const F previous = hooks->*member;
  hooks->*member = f;
  eh::HooksChanged(hooks);
  return previous;
}

}  // namespace

_se_translator_function __cdecl _set_se_translator(_se_translator_function f) {
  return Exchange(&eh::Hooks::translator, f);
}

terminate_function __cdecl set_terminate(terminate_function f) noexcept {
  return Exchange(&eh::Hooks::terminateHandler, f);
}

unexpected_function __cdecl set_unexpected(unexpected_function f) noexcept {
  return Exchange(&eh::Hooks::unexpectedHandler, f);
}

void __cdecl terminate() noexcept {
  eh::Hooks *hooks = eh::ThreadHooks(false);
  if (hooks != nullptr && hooks->terminating) std::abort();
  const terminate_function handler = hooks != nullptr ? hooks->terminateHandler : nullptr;
  if (handler != nullptr) {
    // Kept while terminating: the thread's hooks are not released under it.
    hooks->terminating = true;
    try {
      handler();
    } catch (...) {
    }
  } else if (eh::g_previousTerminate != nullptr) {
    if (hooks != nullptr) hooks->terminating = true;
    eh::g_previousTerminate();
  }
  std::abort();
}

void __cdecl unexpected() {
  eh::Hooks *hooks = eh::ThreadHooks(false);
  if (hooks != nullptr && hooks->unexpectedHandler != nullptr) hooks->unexpectedHandler();
  ::terminate();
}
