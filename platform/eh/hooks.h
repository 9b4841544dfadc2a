// The core of the <eh.h> hooks: one source for both run times that provide
// <eh.h>, msvcrt.so on the hosted target (platform/crt) and ehrt.dll on
// Windows (platform/win32). The core owns what a thread has installed and
// what terminate() and unexpected() do with it; each run time owns where the
// thread's hooks live and how a structured exception reaches the translator
// (a signal handler there, a vectored exception handler here), and provides
// the two functions declared first below.
#pragma once

#include <eh.h>

namespace eh {

// What one thread has installed, and what it is doing with it.
struct Hooks {
  _se_translator_function translator;
  terminate_function terminateHandler;
  unexpected_function unexpectedHandler;
  bool translating;  // the translator runs: exceptions raised now are passed on
  bool terminating;  // terminate() runs: entering it again aborts at once
};

// ---- Provided by each run time.

// The calling thread's hooks. With `create`, made when the thread has none
// yet. NULL when the thread has none (without `create`) or they cannot be
// made.
Hooks *ThreadHooks(bool create);

// Called after a setter changed the calling thread's hooks.
void HooksChanged(Hooks *hooks);

// ---- Provided by the core.

// The C++ run time's own terminations (an exception nobody catches, one that
// leaves a noexcept function) go to terminate(), and from there to the
// thread's terminate handler. Restore puts back the handler found at Install.
void InstallProcessTerminate();
void RestoreProcessTerminate();

// True when an exception raised now in this thread goes to its translator:
// it has one, and the translator is not running.
inline bool Translatable(const Hooks *hooks) {
  return hooks != nullptr && hooks->translator != nullptr && !hooks->translating;
}

// Marks the thread's translator as running until this object is destroyed,
// also when the translator's exception leaves the scope.
class Translating {
 public:
  explicit Translating(Hooks *hooks) : m_Hooks(hooks) { m_Hooks->translating = true; }
  ~Translating() { m_Hooks->translating = false; }
  Translating(const Translating &) = delete;
  Translating &operator=(const Translating &) = delete;

 private:
  Hooks *m_Hooks;
};

}  // namespace eh
