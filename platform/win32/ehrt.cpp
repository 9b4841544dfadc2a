// ehrt.dll: the run-time handler hooks of <eh.h> for g++-compiled code.
//
// Structured exceptions reach g++ code through one vectored exception
// handler, installed when this module is loaded. When the faulting thread
// has a translator and the fault can be unwound by the C++ run time, the
// handler saves the exception record and context in the thread's state,
// then redirects the thread to a trampoline that calls the translator as if
// the faulting instruction had called it. What the translator throws then
// unwinds from the faulting point: destructors run and an ordinary catch
// receives it, in this module or any other.
//
// A fault is redirected only when it can be unwound:
//  - in code that has unwind information (g++ code; only code compiled
//    with -fnon-call-exceptions has landing pads at trapping instructions);
//  - a breakpoint in DebugBreak (`int3; ret`) called from such code;
//  - RaiseException called from such code: RaiseException is made to return
//    normally, into a stub that calls the trampoline from the call site.
// Everything else is passed on unchanged to the next handler, as are the
// MSVC C++ exception, debugger notifications, faults raised while the
// thread's translator runs, and raises with a foreign exception-registration
// frame (a system function's own __try) between the raise and its caller.
//
// The terminate and unexpected handlers are per thread, as in the Windows
// C++ run time. The C++ run time's own terminations reach the thread's
// terminate handler too.
#define EHRT_BUILDING 1
#include <eh.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

// libgcc's lookup of the unwind information (FDE) that covers an address.
struct DwarfEhBases {
  void *tbase;
  void *dbase;
  void *func;
};
extern "C" const void *_Unwind_Find_FDE(void *pc, DwarfEhBases *bases);

// What one thread has installed, and the fault being translated.
struct ThreadHooks {
  _se_translator_function translator;
  terminate_function terminateHandler;
  unexpected_function unexpectedHandler;
  bool translating;   // the translator runs: faults are passed on
  DWORD raiseReturn;  // the return address of a redirected RaiseException
  EXCEPTION_RECORD record;
  CONTEXT context;
};

DWORD g_slot = TLS_OUT_OF_INDEXES;
PVOID g_vectoredHandler = nullptr;
std::terminate_handler g_processTerminate = nullptr;

ThreadHooks *Current() {
  if (g_slot == TLS_OUT_OF_INDEXES) return nullptr;
  DWORD saved = GetLastError();  // TlsGetValue clears it
  ThreadHooks *hooks = static_cast<ThreadHooks *>(TlsGetValue(g_slot));
  SetLastError(saved);
  return hooks;
}

ThreadHooks *CurrentOrNew() {
  ThreadHooks *hooks = Current();
  if (hooks || g_slot == TLS_OUT_OF_INDEXES) return hooks;
  hooks = static_cast<ThreadHooks *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ThreadHooks)));
  if (hooks) TlsSetValue(g_slot, hooks);
  return hooks;
}

// Drops the thread's state once nothing is installed in it any more.
void ReleaseIfEmpty(ThreadHooks *hooks) {
  if (!hooks || hooks->translator || hooks->terminateHandler || hooks->unexpectedHandler ||
      hooks->translating)
    return;
  TlsSetValue(g_slot, nullptr);
  HeapFree(GetProcessHeap(), 0, hooks);
}

bool HasUnwindInfo(DWORD address) {
  DwarfEhBases bases;
  return address != 0 && _Unwind_Find_FDE(reinterpret_cast<void *>(address), &bases) != nullptr;
}

// The end of the readable region that holds address (address itself when
// it is not readable).
DWORD ReadableEnd(DWORD address) {
  MEMORY_BASIC_INFORMATION mbi;
  if (!VirtualQuery(reinterpret_cast<void *>(address), &mbi, sizeof mbi) || mbi.State != MEM_COMMIT ||
      (mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD)))
    return address;
  return reinterpret_cast<DWORD>(mbi.BaseAddress) + mbi.RegionSize;
}

bool Readable(const void *p, size_t n) {
  DWORD at = reinterpret_cast<DWORD>(p);
  return ReadableEnd(at) - at >= n;
}

DWORD Peek(DWORD address) { return *reinterpret_cast<const DWORD *>(address); }

// True when an exception-registration record of code other than the faulting
// frame lies in [low, high): a system function's own __try around the raise.
bool ForeignFrameBetween(DWORD low, DWORD high) {
  if (low >= high) return false;
  const EXCEPTION_REGISTRATION_RECORD *head;
  __asm__("movl %%fs:0, %0" : "=r"(head));  // NT_TIB::ExceptionList
  for (const EXCEPTION_REGISTRATION_RECORD *r = head;
       r && r != reinterpret_cast<const EXCEPTION_REGISTRATION_RECORD *>(~static_cast<ULONG_PTR>(0));
       r = r->Next) {
    DWORD at = reinterpret_cast<DWORD>(r);
    if (at >= high) break;  // the chain runs from the innermost frame outwards
    if (at >= low) return true;
  }
  return false;
}

bool IsSystemCode(const void *address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address), &module))
    return false;
  return module == GetModuleHandleA("kernelbase.dll") || module == GetModuleHandleA("kernel32.dll") ||
         module == GetModuleHandleA("ntdll.dll");
}

// Codes that are not faults of the program and never go to a translator.
bool NeverTranslated(DWORD code) {
  return code == 0xE06D7363                       // MSVC C++ exception
         || code == 0x20474343                    // g++ exception raised through SEH
         || code == 0x406D1388                    // thread name for a debugger
         || (code & 0xFFFFFFF0u) == 0x40010000u;  // DBG_* debugger notifications
}

}  // namespace

// The trampoline runs in the faulting thread, entered as if the faulting
// instruction had called it: its return address lies inside the faulting
// instruction, so the unwinder continues from the faulting frame.
extern "C" __attribute__((noinline, used, force_align_arg_pointer)) void ehrt_translate() {
  ThreadHooks *hooks = Current();
  struct Done {
    ThreadHooks *hooks;
    ~Done() { hooks->translating = false; }
  } done{hooks};
  EXCEPTION_POINTERS pointers = {&hooks->record, &hooks->context};
  hooks->translator(hooks->record.ExceptionCode, &pointers);
  // The translator did not throw: raise the exception again for the next
  // handlers (still marked as translating, so this handler passes it on).
  // The faulting instruction cannot be resumed from here.
  RaiseException(hooks->record.ExceptionCode, EXCEPTION_NONCONTINUABLE, hooks->record.NumberParameters,
                 hooks->record.ExceptionInformation);
  std::abort();
}

// Where a redirected RaiseException returns to; the original return address
// is pushed back so that the trampoline appears to be called from the call
// site of RaiseException.
extern "C" DWORD ehrt_raise_return() { return Current()->raiseReturn; }
__asm__(
    ".text\n"
    ".globl _ehrt_raise_stub\n"
    "_ehrt_raise_stub:\n"
    "  call _ehrt_raise_return\n"
    "  push %eax\n"
    "  jmp _ehrt_translate\n");
extern "C" void ehrt_raise_stub();

namespace {

LONG CALLBACK VectoredHandler(EXCEPTION_POINTERS *info) {
  EXCEPTION_RECORD *record = info->ExceptionRecord;
  CONTEXT *context = info->ContextRecord;
  if (NeverTranslated(record->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  ThreadHooks *hooks = Current();
  if (!hooks || !hooks->translator || hooks->translating) return EXCEPTION_CONTINUE_SEARCH;
  DWORD saved = GetLastError();

  const DWORD eip = context->Eip;
  const DWORD esp = context->Esp;
  const DWORD trampoline = reinterpret_cast<DWORD>(&ehrt_translate);
  CONTEXT redirected = *context;
  bool translate = false;

  if (HasUnwindInfo(eip) && Readable(reinterpret_cast<void *>(esp - 4), 4)) {
    // A fault in g++ code: push a return address inside the faulting
    // instruction and "call" the trampoline.
    redirected.Esp = esp - 4;
    redirected.Eip = trampoline;
    *reinterpret_cast<DWORD *>(redirected.Esp) = eip + 1;
    translate = true;
  } else if (record->ExceptionCode == EXCEPTION_BREAKPOINT && Readable(reinterpret_cast<void *>(esp), 4) &&
             Readable(reinterpret_cast<void *>(eip - 1), 2)) {
    // DebugBreak: `int3; ret`, Eip on the int3 or just behind it. Leaving
    // the return address where it is makes the trampoline return, and
    // unwind, into DebugBreak's caller.
    const BYTE *code = reinterpret_cast<const BYTE *>(eip);
    bool leaf = (code[0] == 0xCC && code[1] == 0xC3) || (code[-1] == 0xCC && code[0] == 0xC3);
    if (leaf && HasUnwindInfo(Peek(esp))) {
      redirected.Eip = trampoline;
      translate = true;
    }
  } else if (IsSystemCode(record->ExceptionAddress)) {
    // RaiseException called from g++ code. Its return slot is the one
    // followed by its four arguments; the function may have realigned its
    // stack, so it is looked for rather than taken from the frame pointer.
    DWORD end = ReadableEnd(esp);
    if (end - esp > 1024) end = esp + 1024;
    for (DWORD slot = esp; slot + 16 <= end; slot += 4) {
      DWORD ra = Peek(slot);
      DWORD params = Peek(slot + 12);
      if (Peek(slot + 4) != record->ExceptionCode ||
          (Peek(slot + 8) & EXCEPTION_NONCONTINUABLE) != (record->ExceptionFlags & EXCEPTION_NONCONTINUABLE))
        continue;
      if (params != record->NumberParameters && !(record->NumberParameters == EXCEPTION_MAXIMUM_PARAMETERS &&
                                                  params > EXCEPTION_MAXIMUM_PARAMETERS))
        continue;
      if (!HasUnwindInfo(ra)) continue;
      if (ForeignFrameBetween(esp, slot)) break;
      hooks->raiseReturn = ra;
      *reinterpret_cast<DWORD *>(slot) = reinterpret_cast<DWORD>(&ehrt_raise_stub);
      redirected = *context;  // RaiseException returns normally
      translate = true;
      break;
    }
  }

  if (!translate) {
    SetLastError(saved);
    return EXCEPTION_CONTINUE_SEARCH;
  }
  std::memcpy(&hooks->record, record, sizeof(EXCEPTION_RECORD));
  hooks->record.ExceptionRecord = nullptr;  // the chained record does not outlive the dispatch
  std::memcpy(&hooks->context, context, sizeof(CONTEXT));
  hooks->translating = true;
  *context = redirected;
  SetLastError(saved);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// The C++ run time's terminate handler for the whole process: the thread's
// own handler when it has one, otherwise the run time's previous handler.
[[noreturn]] void ProcessTerminate() {
  ThreadHooks *hooks = Current();
  if (hooks && hooks->terminateHandler) {
    hooks->terminateHandler();
    std::abort();
  }
  if (g_processTerminate) g_processTerminate();
  std::abort();
}

}  // namespace

_se_translator_function __cdecl _set_se_translator(_se_translator_function f) {
  ThreadHooks *hooks = f ? CurrentOrNew() : Current();
  if (!hooks) return nullptr;
  _se_translator_function previous = hooks->translator;
  hooks->translator = f;
  ReleaseIfEmpty(hooks);
  return previous;
}

terminate_function __cdecl set_terminate(terminate_function f) noexcept {
  ThreadHooks *hooks = f ? CurrentOrNew() : Current();
  if (!hooks) return nullptr;
  terminate_function previous = hooks->terminateHandler;
  hooks->terminateHandler = f;
  ReleaseIfEmpty(hooks);
  return previous;
}

unexpected_function __cdecl set_unexpected(unexpected_function f) noexcept {
  ThreadHooks *hooks = f ? CurrentOrNew() : Current();
  if (!hooks) return nullptr;
  unexpected_function previous = hooks->unexpectedHandler;
  hooks->unexpectedHandler = f;
  ReleaseIfEmpty(hooks);
  return previous;
}

void __cdecl terminate() noexcept {
  ThreadHooks *hooks = Current();
  if (hooks && hooks->terminateHandler) hooks->terminateHandler();
  std::abort();
}

void __cdecl unexpected() {
  ThreadHooks *hooks = Current();
  if (hooks && hooks->unexpectedHandler) hooks->unexpectedHandler();
  ::terminate();
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      g_slot = TlsAlloc();
      if (g_slot == TLS_OUT_OF_INDEXES) return FALSE;
      g_vectoredHandler = AddVectoredExceptionHandler(1, &VectoredHandler);
      g_processTerminate = std::set_terminate(&ProcessTerminate);
      break;
    case DLL_THREAD_DETACH:
      if (ThreadHooks *hooks = Current()) {
        TlsSetValue(g_slot, nullptr);
        HeapFree(GetProcessHeap(), 0, hooks);
      }
      break;
    case DLL_PROCESS_DETACH:
      if (g_vectoredHandler) RemoveVectoredExceptionHandler(g_vectoredHandler);
      g_vectoredHandler = nullptr;
      std::set_terminate(g_processTerminate);
      if (ThreadHooks *hooks = Current()) HeapFree(GetProcessHeap(), 0, hooks);
      TlsFree(g_slot);
      g_slot = TLS_OUT_OF_INDEXES;
      break;
  }
  return TRUE;
}
