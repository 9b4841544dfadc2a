// RaiseException: a software structured exception. The record and the
// caller's registers go to the exception dispatcher that the C++ run time
// (msvcrt.so) registers, which calls the thread's translator; what the
// translator throws propagates out of RaiseException. Unhandled (no
// dispatcher, or it returned), the exception ends the process like an
// unhandled fault: a message on stderr, then abort().
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <windows.h>
#include <winhost.h>

#include <atomic>

namespace {
std::atomic<HOST_EXCEPTION_DISPATCHER> g_dispatcher{nullptr};

// Bit 28 of an exception code is reserved for the system and cleared.
const DWORD kReservedCodeBit = 0x10000000;

static_assert(offsetof(CONTEXT, MxCsr) == 4 && offsetof(CONTEXT, SegCs) == 8 &&
                  offsetof(CONTEXT, EFlags) == 20 && offsetof(CONTEXT, Rax) == 24 &&
                  offsetof(CONTEXT, R15) == 144 && offsetof(CONTEXT, Rip) == 152 && sizeof(CONTEXT) == 160,
              "the register capture below stores at these offsets");
}  // namespace

// RaiseException itself (below, in assembly) captures the caller's
// registers into a CONTEXT on its stack, as they are at the return address,
// and passes it here.
extern "C" __attribute__((visibility("hidden"), used)) void k32RaiseWithContext(DWORD code, DWORD flags,
                                                                                DWORD count,
                                                                                const ULONG_PTR *args,
                                                                                CONTEXT *ctx) {
  EXCEPTION_RECORD record;
  memset(&record, 0, sizeof record);
  record.ExceptionCode = code & ~kReservedCodeBit;
  record.ExceptionFlags = flags & EXCEPTION_NONCONTINUABLE;
  record.ExceptionRecord = nullptr;
  record.ExceptionAddress = reinterpret_cast<PVOID>(ctx->Rip);
  if (args == nullptr) count = 0;
  if (count > EXCEPTION_MAXIMUM_PARAMETERS) count = EXCEPTION_MAXIMUM_PARAMETERS;
  record.NumberParameters = count;
  for (DWORD i = 0; i < count; ++i) record.ExceptionInformation[i] = args[i];
  ctx->ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS | CONTEXT_FLOATING_POINT;

  EXCEPTION_POINTERS pointers = {&record, ctx};
  if (HOST_EXCEPTION_DISPATCHER dispatcher = g_dispatcher.load()) dispatcher(&pointers);

  char message[128];
  const int n = snprintf(message, sizeof message, "Unhandled exception 0x%08X at address %p\n",
                         static_cast<unsigned>(record.ExceptionCode), record.ExceptionAddress);
  if (n > 0) {
    ssize_t ignored =
        write(STDERR_FILENO, message, static_cast<size_t>(n) < sizeof message ? n : sizeof message - 1);
    (void)ignored;
  }
  abort();
}

// void RaiseException(DWORD code, DWORD flags, DWORD count, const ULONG_PTR *args)
// Frame: 160 bytes of CONTEXT + 8 of padding, so that the call below is made
// with the stack 16-byte aligned.
asm(R"(
  .text
  .globl RaiseException
  .type RaiseException, @function
  .p2align 4
RaiseException:
  .cfi_startproc
  subq $168, %rsp
  .cfi_adjust_cfa_offset 168
  movq %rax, 24(%rsp)
  movq %rcx, 32(%rsp)
  movq %rdx, 40(%rsp)
  movq %rbx, 48(%rsp)
  leaq 176(%rsp), %rax
  movq %rax, 56(%rsp)
  movq %rbp, 64(%rsp)
  movq %rsi, 72(%rsp)
  movq %rdi, 80(%rsp)
  movq %r8, 88(%rsp)
  movq %r9, 96(%rsp)
  movq %r10, 104(%rsp)
  movq %r11, 112(%rsp)
  movq %r12, 120(%rsp)
  movq %r13, 128(%rsp)
  movq %r14, 136(%rsp)
  movq %r15, 144(%rsp)
  movq 168(%rsp), %rax
  movq %rax, 152(%rsp)
  movl $0, 0(%rsp)
  stmxcsr 4(%rsp)
  movw %cs, 8(%rsp)
  movw %ds, 10(%rsp)
  movw %es, 12(%rsp)
  movw %fs, 14(%rsp)
  movw %gs, 16(%rsp)
  movw %ss, 18(%rsp)
  pushfq
  .cfi_adjust_cfa_offset 8
  popq %rax
  .cfi_adjust_cfa_offset -8
  movl %eax, 20(%rsp)
  movq 24(%rsp), %rax
  movq %rsp, %r8
  call k32RaiseWithContext
  ud2
  .cfi_endproc
  .size RaiseException, .-RaiseException
)");

HOST_EXCEPTION_DISPATCHER WINAPI HostSetExceptionDispatcher(HOST_EXCEPTION_DISPATCHER dispatcher) {
  return g_dispatcher.exchange(dispatcher);
}
