// Run-time handler hooks of the Windows C++ run time: the per-thread
// structured-exception translator and the per-thread terminate and
// unexpected handlers. On the hosted target they are provided by msvcrt
// (platform/crt), with the Windows semantics: each thread has its own.
#pragma once

#include "winnt.h"

typedef void(__cdecl *_se_translator_function)(unsigned int, struct _EXCEPTION_POINTERS *);
typedef void(__cdecl *terminate_function)();
typedef void(__cdecl *unexpected_function)();
typedef terminate_function terminate_handler;
typedef unexpected_function unexpected_handler;

#ifdef __cplusplus
extern "C++" {
__attribute__((visibility("default"))) _se_translator_function _set_se_translator(_se_translator_function f);
__attribute__((visibility("default"))) terminate_function set_terminate(terminate_function f) noexcept;
__attribute__((visibility("default"))) unexpected_function set_unexpected(unexpected_function f) noexcept;
[[noreturn]] __attribute__((visibility("default"))) void terminate() noexcept;
[[noreturn]] __attribute__((visibility("default"))) void unexpected();
}
#endif
