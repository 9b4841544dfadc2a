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
// A stack overflow is translated on a stack of the thread's own (reserved,
// committed as used), also when it faults in a function without unwind
// information that code with it called (___chkstk_ms probing a large frame):
// it is then taken as a fault of that call. Once its exception has been
// caught and destroyed, the thread's guard page is put back
// (_resetstkoflw), so that the thread's next overflow is translated too.
// Everything else is passed on unchanged to the next handler, as are the
// MSVC C++ exception, debugger notifications, faults raised while the
// thread's translator runs, and raises with a foreign exception-registration
// frame (a system function's own __try) between the raise and its caller.
//
// The hooks themselves (setters, terminate, unexpected) are the core in
// platform/eh, one source with the hosted msvcrt.so; this file keeps each
// thread's hooks in a TLS slot and delivers structured exceptions.
#include <eh.h>
#include <malloc.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <exception>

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
  void *overflowStack;   // where the translator runs after a stack overflow
  DWORD overflowLimit;   // the lowest committed address of that stack
  DWORD overflowCaught;  // a translated overflow's exception is on its way to a catch
};

// The translator builds strings, formats messages and writes an event-log
// record: after a stack overflow it does so on a stack of its own, reserved
// when a translator is installed. Its top is committed with a guard page
// below it; the rest is committed by the system as it is used, as for a
// thread's own stack (the thread's stack bounds name it while the translator
// runs on it).
const SIZE_T kOverflowStackSize = 1024 * 1024;
const SIZE_T kOverflowCommitted = 64 * 1024;
const SIZE_T kPage = 4096;

void *NewOverflowStack(DWORD *limit) {
  BYTE *base = static_cast<BYTE *>(VirtualAlloc(nullptr, kOverflowStackSize, MEM_RESERVE, PAGE_READWRITE));
  if (!base) return nullptr;
  BYTE *committed = base + kOverflowStackSize - kOverflowCommitted;
  if (!VirtualAlloc(committed, kOverflowCommitted, MEM_COMMIT, PAGE_READWRITE) ||
      !VirtualAlloc(committed - kPage, kPage, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD)) {
    VirtualFree(base, 0, MEM_RELEASE);
    return nullptr;
  }
  *limit = reinterpret_cast<DWORD>(committed);
  return base;
}

// Not while the translator runs: the thread may be on it (a translator that
// ends the thread or the process from there).
void ReleaseOverflowStack(ThreadState *hooks) {
  if (hooks->overflowStack && !hooks->translating) VirtualFree(hooks->overflowStack, 0, MEM_RELEASE);
  hooks->overflowStack = nullptr;
}

// The thread's own stack: its lowest reserved address (NT_TIB's neighbour
// in the TEB, DeallocationStack) and its stack pointer.
DWORD StackReserveBase() {
  DWORD base;
  __asm__ volatile("movl %%fs:0xE0C, %0" : "=r"(base));
  return base;
}

// After a caught stack overflow the thread's stack has no guard page left:
// the next overflow would end the process. The platform's _resetstkoflw
// puts it back, once the thread's stack pointer is well above the end of
// its stack (that is, once the overflow's exception has been caught).
const DWORD kResetMargin = 64 * 1024;

void ResetStackGuard() {
  const DWORD here = reinterpret_cast<DWORD>(__builtin_frame_address(0));
  if (here - StackReserveBase() > kResetMargin) _resetstkoflw();
}

// The exceptions a translator threw for an overflow, until they are
// destroyed: each one's destructor is made this one, which destroys it and
// then puts the guard page of the thread that overflowed back. The C++ run
// time of this target calls an exception's destructor as a member function
// (thiscall: the object in ecx).
typedef void(__attribute__((thiscall)) * Destructor)(void *);
struct Rearm {
  void *volatile object;
  Destructor destructor;
  DWORD thread;
};
Rearm g_rearm[64];

// The start of an exception's header (C++ ABI): its type and destructor.
struct CxaExceptionHead {
  void *type;
  Destructor destructor;
};
struct CxaGlobals {
  CxaExceptionHead *caught;
  unsigned uncaught;
};

void __attribute__((thiscall)) RearmingDestructor(void *object) {
  Destructor destructor = nullptr;
  DWORD thread = 0;
  for (Rearm &r : g_rearm) {
    if (r.object != object) continue;
    destructor = r.destructor;
    thread = r.thread;
    InterlockedExchangePointer(const_cast<void **>(&r.object), nullptr);
    break;
  }
  if (destructor) destructor(object);
  if (thread == GetCurrentThreadId()) ResetStackGuard();
}

}  // namespace

extern "C" CxaGlobals *__cxa_get_globals();

namespace {

// Called inside a catch of the translator's exception (the most recently
// caught one of the thread): its destructor becomes RearmingDestructor.
void RearmWhenDestroyed() {
  CxaExceptionHead *head = __cxa_get_globals()->caught;
  const std::exception_ptr current = std::current_exception();
  void *object = nullptr;
  static_assert(sizeof current == sizeof object, "exception_ptr holds the thrown object's address");
  std::memcpy(&object, &current, sizeof object);
  if (!head || !object || head->destructor == &RearmingDestructor) return;
  for (Rearm &r : g_rearm) {
    if (InterlockedCompareExchangePointer(const_cast<void **>(&r.object), object, nullptr) != nullptr)
      continue;
    r.destructor = head->destructor;
    r.thread = GetCurrentThreadId();
    head->destructor = &RearmingDestructor;
    return;
  }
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

// True when the bytes before `ra` (an address in code that has unwind
// information, so the bytes before it are code too) are a call instruction
// (direct, or through a register or memory).
bool FollowsCall(DWORD ra) {
  const BYTE *p = reinterpret_cast<const BYTE *>(ra);
  if (p[-5] == 0xE8) return true;                                               // call rel32
  if (p[-2] == 0xFF && (p[-1] & 0xF8) == 0xD0) return true;                     // call reg
  if (p[-6] == 0xFF && (p[-5] == 0x15 || (p[-5] & 0xF8) == 0x90)) return true;  // call [abs], [reg+disp32]
  if (p[-3] == 0xFF && (p[-2] & 0xF8) == 0x50) return true;                     // call [reg+disp8]
  if (p[-7] == 0xFF && p[-6] == 0x94) return true;                              // call [sib+disp32]
  if (p[-4] == 0xFF && p[-3] == 0x54) return true;                              // call [sib+disp8]
  return false;
}

// For a fault at the first stack accesses of a function without unwind
// information: the return address (of a call from code that has it) among
// the first slots of the stack (above the stack pointer: committed, as the
// overflow faulted below it). Returns it and the stack pointer after the
// return, or 0. Light: it runs on what is left of the overflowed stack.
DWORD CallerOfLeaf(DWORD esp, DWORD *sp) {
  for (DWORD slot = esp; slot < esp + 64; slot += 4) {
    const DWORD ra = Peek(slot);
    if (HasUnwindInfo(ra) && FollowsCall(ra)) {
      *sp = slot + 4;
      return ra;
    }
  }
  return 0;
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
  // Its reserve (DeallocationStack) too, so that the system commits its
  // pages as the translator uses them.
  struct StackBounds {
    ThreadState *h;
    DWORD base, limit, reserve;
    bool moved;
    explicit StackBounds(ThreadState *hooks_) : h(hooks_), base(0), limit(0), reserve(0), moved(false) {
      if (h->record.ExceptionCode != EXCEPTION_STACK_OVERFLOW || !h->overflowStack) return;
      __asm__ volatile("movl %%fs:4, %0; movl %%fs:8, %1; movl %%fs:0xE0C, %2"
                       : "=r"(base), "=r"(limit), "=r"(reserve));
      const DWORD low = reinterpret_cast<DWORD>(h->overflowStack);
      __asm__ volatile("movl %0, %%fs:4; movl %1, %%fs:8; movl %2, %%fs:0xE0C"
                       :
                       : "r"(low + kOverflowStackSize), "r"(h->overflowLimit), "r"(low)
                       : "memory");
      moved = true;
    }
    ~StackBounds() {
      if (!moved) return;
      DWORD now;
      __asm__ volatile("movl %%fs:8, %0" : "=r"(now));
      h->overflowLimit = now;
      __asm__ volatile("movl %0, %%fs:4; movl %1, %%fs:8; movl %2, %%fs:0xE0C"
                       :
                       : "r"(base), "r"(limit), "r"(reserve)
                       : "memory");
    }
  } bounds(hooks);
  EXCEPTION_POINTERS pointers = {&hooks->record, &hooks->context};
  if (hooks->record.ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
    try {
      hooks->translator(hooks->record.ExceptionCode, &pointers);
    } catch (...) {
      RearmWhenDestroyed();
      throw;
    }
  } else {
    hooks->translator(hooks->record.ExceptionCode, &pointers);
  }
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
    // A fault in code without unwind information (___chkstk_ms probing a
    // large frame, a leaf function of the system) is taken as one of the
    // call that entered it: the overflow faults at its first touch of the
    // stack, before it changed what its caller keeps.
    DWORD at = eip + 1, sp = esp;
    if (!HasUnwindInfo(eip)) at = CallerOfLeaf(esp, &sp);
    if (hooks->overflowStack && at != 0) {
      DWORD *top =
          reinterpret_cast<DWORD *>(static_cast<BYTE *>(hooks->overflowStack) + kOverflowStackSize - 16);
      top[0] = sp;
      top[1] = at;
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
    state->overflowStack = NewOverflowStack(&state->overflowLimit);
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
