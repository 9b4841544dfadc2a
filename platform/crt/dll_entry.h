// The interface between msvcrt.so and the entry object (dll_entry.cpp,
// ex_dll_entry) that every hosted module with a DllMain links: msvcrt.so
// implements these calls, the entry object makes them. Not for application
// code.
#pragma once

#include <pthread.h>

#include "windef.h"

typedef BOOL(WINAPI *HOST_DLL_ENTRY)(HINSTANCE, DWORD, LPVOID);

extern "C" {

// Delivers DLL_PROCESS_ATTACH to `entry` in the calling thread and, if it
// returns TRUE, enrols the module: every thread that starts from now on gets
// DLL_THREAD_ATTACH (before its start routine, or before its first entry into
// the run time or its first fault when its start was not seen) and
// DLL_THREAD_DETACH when it ends, and DLL_PROCESS_DETACH comes when the
// module's `dsoHandle` is finalized (dlclose: lpReserved NULL) or at process
// exit (lpReserved non-NULL), before the destructors of the module's static
// objects run. A FALSE result gets DLL_PROCESS_DETACH at once and no further
// notifications. Calls are serialized like the Windows loader lock.
__attribute__((visibility("default"))) void HostAttachModule(HINSTANCE module, HOST_DLL_ENTRY entry,
                                                             void *dsoHandle);

// pthread_create with the thread-attach notifications of the enrolled
// modules (0 or an errno value, as pthread_create); the entry objects
// forward their pthread_create here.
[[nodiscard]] __attribute__((visibility("default"))) int HostCreateThread(pthread_t *thread,
                                                                          const pthread_attr_t *attr,
                                                                          void *(*start)(void *), void *arg);
}
