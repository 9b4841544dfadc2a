// Run-time handler hooks for g++-compiled code on Windows: the per-thread
// structured-exception translator and the per-thread terminate and
// unexpected handlers, with the semantics of the Windows C++ run time.
//
// This directory comes before the toolchain's own headers, so <eh.h> names
// these declarations; they are provided by ehrt.dll (platform/win32). The
// run time's own versions work only for code that uses MSVC's exception
// handling, which g++ code does not.
#pragma once

#ifdef EHRT_BUILDING
#define EHRT_API __declspec(dllexport)
#else
#define EHRT_API
#endif

#ifdef __cplusplus
struct _EXCEPTION_POINTERS;

typedef void(__cdecl *_se_translator_function)(unsigned int, struct _EXCEPTION_POINTERS *);
typedef void(__cdecl *terminate_function)();
typedef void(__cdecl *unexpected_function)();
typedef terminate_function terminate_handler;
typedef unexpected_function unexpected_handler;

extern "C++" {
// Makes f the calling thread's translator and returns the one it replaces
// (null when none was installed). When a structured exception is raised in
// g++ code compiled with -fnon-call-exceptions (or by DebugBreak or
// RaiseException called from such code) in a thread with a translator, the
// translator is called with the exception code and copies of the exception
// record and context; what it throws leaves the faulting point as if the
// faulting instruction had thrown it. Faults elsewhere are passed on.
EHRT_API _se_translator_function __cdecl _set_se_translator(_se_translator_function f);

// Make f the calling thread's terminate / unexpected handler and return the
// one replaced (null when none was installed in this thread).
EHRT_API terminate_function __cdecl set_terminate(terminate_function f) noexcept;
EHRT_API unexpected_function __cdecl set_unexpected(unexpected_function f) noexcept;

// Call the calling thread's terminate handler (abort() when there is none
// or when it returns). The C++ run time's own terminations (an exception
// that nobody catches, a noexcept violation) come here as well.
[[noreturn]] EHRT_API void __cdecl terminate() noexcept;

// Call the calling thread's unexpected handler, then terminate().
[[noreturn]] EHRT_API void __cdecl unexpected();
}
#endif
