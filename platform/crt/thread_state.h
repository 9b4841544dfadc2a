// The per-thread state of msvcrt.so and the functions its sources share:
// thread_state.cpp (the state, the hooks' storage), faults.cpp (fault
// delivery) and modules.cpp (module entry notifications, thread start and
// teardown).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hooks.h"

namespace crt {

// Per-thread run-time state: the thread's <eh.h> hooks, then what fault
// delivery and the entry notifications keep. Kept trivially destructible and
// in the static TLS block (initial-exec) so that the fault handler reads it
// with a plain fs-relative load; teardown runs from a pthread key destructor.
struct ThreadState : eh::Hooks {
  uintptr_t stackLow;    // lowest usable address of the thread's stack
  uintptr_t stackGuard;  // size of the guard area below it
  void *altStack;        // our alternate signal stack (NULL: none of ours)
  size_t altStackSize;
  struct Attached *attached;  // modules this thread was attached to
  bool known;                 // thread-attach done for the modules loaded before
  bool exiting;               // thread teardown in progress
};

ThreadState &Thread();

// Gives the thread an alternate signal stack large enough for a translator
// and records its stack bounds (for telling stack overflows apart).
void PrepareThreadForFaults();

// Delivers DLL_THREAD_ATTACH of the enrolled modules to the calling thread
// if it was not seen starting and has not had them yet.
void EnsureThreadAttached();

// Arms the per-thread teardown (pthread key) for the calling thread.
void ArmThreadTeardown();

// Frees the alternate signal stack of the calling thread.
void ReleaseAltStack();

// Calls the thread's translator with the exception; returns if the thread
// has none, its translator is running already, or the translator returns.
void DispatchToTranslator(struct _EXCEPTION_POINTERS *pointers);

// Installs the process-wide fault handlers (once, at load).
void InstallFaultHandlers();

}  // namespace crt
