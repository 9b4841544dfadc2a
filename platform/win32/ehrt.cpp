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
// The hooks themselves (setters, terminate, unexpected) are the core in
// platform/eh, one source with the hosted msvcrt.so; this file keeps each
// thread's hooks in a TLS slot and delivers structured exceptions.
#include <eh.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "hooks.h"

namespace {

// libgcc's lookup of the unwind information (FDE) that covers an address.
struct DwarfEhBases {
  void *tbase;
  void *dbase;
  void *func;
};
extern "C" const void *_Unwind_Find_FDE(void *pc, DwarfEhBases *bases);

// What one thread has installed, and the fault being translated.
struct ThreadState : eh::Hooks {
  DWORD raiseReturn;  // the return address of a redirected RaiseException
  EXCEPTION_RECORD record;
  CONTEXT context;
  void *overflowStack;  // where the translator runs after a stack overflow
};

// The translator builds strings, formats messages and writes an event-log
// record: after a stack overflow it does so on a stack of its own, reserved
// when a translator is installed (committed by the system as it is used).
const SIZE_T kOverflowStackSize = 1024 * 1024;

// Not while the translator runs: the thread may be on it (a translator that
// ends the thread or the process from there).
void ReleaseOverflowStack(ThreadState *hooks) {
  if (hooks->overflowStack && !hooks->translating) VirtualFree(hooks->overflowStack, 0, MEM_RELEASE);
  hooks->overflowStack = nullptr;
}

DWORD g_slot = TLS_OUT_OF_INDEXES;
PVOID g_vectoredHandler = nullptr;

ThreadState *Current() {
  if (g_slot == TLS_OUT_OF_INDEXES) return nullptr;
  DWORD saved = GetLastError();  // TlsGetValue clears it
  ThreadState *hooks = static_cast<ThreadState *>(TlsGetValue(g_slot));
  SetLastError(saved);
  return hooks;
}

ThreadState *CurrentOrNew() {
  ThreadState *hooks = Current();
  if (hooks || g_slot == TLS_OUT_OF_INDEXES) return hooks;
  hooks = static_cast<ThreadState *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ThreadState)));
  if (hooks) TlsSetValue(g_slot, hooks);
  return hooks;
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
  ThreadState *hooks = Current();
  // Marked as translating since the vectored handler redirected the thread.
  struct Done {
    ThreadState *hooks;
    ~Done() { hooks->translating = false; }
  } done{hooks};
  // On the overflow stack, the thread's stack bounds (NT_TIB) name it while
  // the translator runs, so that what the system does meanwhile (raising and
  // dispatching exceptions, ending the process) finds the stack it runs on.
  struct StackBounds {
    DWORD base, limit;
    bool moved;
    explicit StackBounds(const ThreadState *h) : base(0), limit(0), moved(false) {
      if (h->record.ExceptionCode != EXCEPTION_STACK_OVERFLOW || !h->overflowStack) return;
      __asm__ volatile("movl %%fs:4, %0; movl %%fs:8, %1" : "=r"(base), "=r"(limit));
      const DWORD low = reinterpret_cast<DWORD>(h->overflowStack);
      __asm__ volatile("movl %0, %%fs:4; movl %1, %%fs:8"
                       :
                       : "r"(low + kOverflowStackSize), "r"(low)
                       : "memory");
      moved = true;
    }
    ~StackBounds() {
      if (moved) __asm__ volatile("movl %0, %%fs:4; movl %1, %%fs:8" : : "r"(base), "r"(limit) : "memory");
    }
  } bounds(hooks);
  EXCEPTION_POINTERS pointers = {&hooks->record, &hooks->context};
  hooks->translator(hooks->record.ExceptionCode, &pointers);
  // The translator did not throw: raise the exception again for the next
  // handlers (still marked as translating, so this handler passes it on).
  // The faulting instruction cannot be resumed from here.
  RaiseException(hooks->record.ExceptionCode, EXCEPTION_NONCONTINUABLE, hooks->record.NumberParameters,
                 hooks->record.ExceptionInformation);
  std::abort();
}

// Where a redirected RaiseException returns to. The trampoline must appear
// to be called by the call instruction of RaiseException's caller, with the
// stack as it was there: RaiseException has popped its return address and
// its four arguments (stdcall), so the stub steps back over those 20 bytes
// and puts the original return address back into its slot. The caller's
// unwind information describes its frame at that instruction, whether it
// addresses the frame from the stack pointer or the frame pointer.
extern "C" DWORD ehrt_raise_return() { return Current()->raiseReturn; }
__asm__(
    ".text\n"
    ".globl _ehrt_raise_stub\n"
    "_ehrt_raise_stub:\n"
    "  call _ehrt_raise_return\n"
    "  sub $20, %esp\n"
    "  mov %eax, (%esp)\n"
    "  jmp _ehrt_translate\n");
extern "C" void ehrt_raise_stub();

// The trampoline after a stack overflow: entered on the thread's overflow
// stack, where the vectored handler left the faulting frame's stack pointer
// and a return address inside the faulting instruction (the overflowed stack
// has no room for them). Its unwind information says so, so the unwinder
// continues from the faulting frame on the thread's own stack:
//   CFA = [esp]   (DW_CFA_def_cfa_expression: DW_OP_breg4 0, DW_OP_deref)
//   eip at esp+4  (DW_CFA_expression for register 8: DW_OP_breg4 4)
__asm__(
    ".text\n"
    ".globl _ehrt_translate_overflow\n"
    "_ehrt_translate_overflow:\n"
    "  .cfi_startproc\n"
    "  .cfi_escape 0x0f, 0x03, 0x74, 0x00, 0x06\n"
    "  .cfi_escape 0x10, 0x08, 0x02, 0x74, 0x04\n"
    "  call _ehrt_translate\n"
    "  ud2\n"
    "  .cfi_endproc\n");
extern "C" void ehrt_translate_overflow();

namespace {

LONG CALLBACK VectoredHandler(EXCEPTION_POINTERS *info) {
  EXCEPTION_RECORD *record = info->ExceptionRecord;
  CONTEXT *context = info->ContextRecord;
  if (NeverTranslated(record->ExceptionCode)) return EXCEPTION_CONTINUE_SEARCH;
  ThreadState *hooks = Current();
  if (!eh::Translatable(hooks)) return EXCEPTION_CONTINUE_SEARCH;
  DWORD saved = GetLastError();

  const DWORD eip = context->Eip;
  const DWORD esp = context->Esp;
  const DWORD trampoline = reinterpret_cast<DWORD>(&ehrt_translate);
  CONTEXT redirected = *context;
  bool translate = false;

  if (record->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
    // The handler itself runs on what is left of the stack: nothing heavy
    // here. The trampoline runs on the overflow stack, with the faulting
    // frame's stack pointer and a return address inside the faulting
    // instruction at its top.
    if (hooks->overflowStack && HasUnwindInfo(eip)) {
      DWORD *top =
          reinterpret_cast<DWORD *>(static_cast<BYTE *>(hooks->overflowStack) + kOverflowStackSize - 16);
      top[0] = esp;
      top[1] = eip + 1;
      redirected.Esp = reinterpret_cast<DWORD>(top);
      redirected.Eip = reinterpret_cast<DWORD>(&ehrt_translate_overflow);
      translate = true;
    }
  } else if (HasUnwindInfo(eip) && Readable(reinterpret_cast<void *>(esp - 4), 4)) {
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

}  // namespace

namespace eh {

Hooks *ThreadHooks(bool create) { return create ? CurrentOrNew() : Current(); }

// Gives a thread with a translator its overflow stack; drops the thread's
// state once nothing is installed in it any more.
void HooksChanged(Hooks *hooks) {
  ::ThreadState *state = static_cast<::ThreadState *>(hooks);
  if (hooks->translator && !state->overflowStack)
    state->overflowStack =
        VirtualAlloc(nullptr, kOverflowStackSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (hooks->translator || hooks->terminateHandler || hooks->unexpectedHandler || hooks->translating ||
      hooks->terminating)
    return;
  TlsSetValue(g_slot, nullptr);
  ReleaseOverflowStack(state);
  HeapFree(GetProcessHeap(), 0, state);
}

}  // namespace eh

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      g_slot = TlsAlloc();
      if (g_slot == TLS_OUT_OF_INDEXES) return FALSE;
      g_vectoredHandler = AddVectoredExceptionHandler(1, &VectoredHandler);
      eh::InstallProcessTerminate();
      break;
    case DLL_THREAD_DETACH:
      if (ThreadState *hooks = Current()) {
        TlsSetValue(g_slot, nullptr);
        ReleaseOverflowStack(hooks);
        HeapFree(GetProcessHeap(), 0, hooks);
      }
      break;
    case DLL_PROCESS_DETACH:
      if (g_vectoredHandler) RemoveVectoredExceptionHandler(g_vectoredHandler);
      g_vectoredHandler = nullptr;
      eh::RestoreProcessTerminate();
      if (ThreadState *hooks = Current()) {
        ReleaseOverflowStack(hooks);
        HeapFree(GetProcessHeap(), 0, hooks);
      }
      TlsFree(g_slot);
      g_slot = TLS_OUT_OF_INDEXES;
      break;
  }
  return TRUE;
}
