// The entry object of a hosted module: linked last into the module, so
// that its static object is constructed after every other static object of
// the module. Its constructor hands the module's DllMain to the run time,
// which delivers DLL_PROCESS_ATTACH now, the thread notifications while the
// module is loaded, and DLL_PROCESS_DETACH before the module's static
// objects are destroyed (dlclose or process exit).
#include "dll_entry.h"

#include <pthread.h>
#include <windows.h>
#include <winhost.h>

// The module's own entry point. Hidden: every module has one, and each must
// bind to its own. Weak: a module without DllMain gets no notifications.
extern "C" __attribute__((weak, visibility("hidden"))) BOOL WINAPI DllMain(HINSTANCE module, DWORD reason,
                                                                           LPVOID reserved);

extern "C" void *__dso_handle;

namespace {
struct EntryPoint {
  EntryPoint() {
    if (&DllMain == nullptr) return;
    HINSTANCE self = HostModuleFromAddress(reinterpret_cast<const void *>(&DllMain));
    HostAttachModule(self, &DllMain, &__dso_handle);
  }
} g_entryPoint;
}  // namespace

// Threads created through this definition (when this module is a direct
// dependency of the executable, it comes before the C library in the global
// scope) are seen starting and get DLL_THREAD_ATTACH before their start
// routine runs.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t *thread,
                                                                     const pthread_attr_t *attr,
                                                                     void *(*start)(void *),
                                                                     void *arg) noexcept {
  return HostCreateThread(thread, attr, start, arg);
}
