// Hardware faults as structured exceptions. The process-wide handler for
// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGTRAP turns a fault in a thread that
// has a translator into an EXCEPTION_RECORD and CONTEXT and calls the
// translator on the thread's alternate signal stack; what it throws leaves
// the faulting instruction as a C++ exception (code built with
// -fnon-call-exceptions has landing pads there). A thread without a
// translator, a translator that returns, a fault while the translator runs,
// and signals sent by a process get what they would get without this module:
// the handler installed before ours, or the default action. A fault raised
// while the thread is inside the event-log calls is handed over as not
// continuable (see HostEventLogDepth).
#include <asm/prctl.h>
#include <eh.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <windows.h>
#include <winhost.h>

#include "thread_state.h"

// libgcc's lookup of the unwind information of an address.
extern "C" const void *_Unwind_Find_FDE(void *pc, void *bases);

namespace crt {
namespace {

const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
struct sigaction g_previous[NSIG];

// The translator builds strings, formats messages and writes an event-log
// record, all on this stack when the thread's own stack has overflowed.
const size_t kAltStackSize = 1024 * 1024;
const size_t kPage = 4096;
// Reach of the main thread's stack guard gap that the kernel keeps below the
// stack, plus room for a large frame that jumped over it.
const uintptr_t kGuardReach = 1024 * 1024 + 64 * 1024;

const DWORD kStatusEndOfFile = 0xC0000011;
const DWORD kStatusDeviceDataError = 0xC000009C;

const uint32_t kEflagsTrap = 0x100;
const uint32_t kEflagsAlignmentCheck = 0x40000;

uint64_t Reg(const mcontext_t &mc, int x86Number) {
  static const int kMap[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                               REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  return static_cast<uint64_t>(mc.gregs[kMap[x86Number & 15]]);
}

// Instruction prefixes in front of an opcode.
struct Prefixes {
  bool operand16 = false;
  bool address32 = false;
  int segment = 0;  // 0 none, 1 fs, 2 gs
  uint8_t rex = 0;
};

const uint8_t *SkipPrefixes(const uint8_t *p, Prefixes *out) {
  for (int i = 0; i < 14; ++i, ++p) {
    const uint8_t b = *p;
    if (b == 0x66) {
      out->operand16 = true;
    } else if (b == 0x67) {
      out->address32 = true;
    } else if (b == 0x64) {
      out->segment = 1;
    } else if (b == 0x65) {
      out->segment = 2;
    } else if (b != 0xF0 && b != 0xF2 && b != 0xF3 && b != 0x2E && b != 0x36 && b != 0x3E && b != 0x26) {
      break;
    }
  }
  if ((*p & 0xF0) == 0x40) out->rex = *p++;
  return p;
}

uint64_t SegmentBase(int segment) {
  unsigned long base = 0;
  if (segment != 0) syscall(SYS_arch_prctl, segment == 1 ? ARCH_GET_FS : ARCH_GET_GS, &base);
  return base;
}

// A divide error is a zero divisor or a quotient that does not fit; only the
// divisor tells them apart. Decodes the div/idiv at pc and reads its divisor
// (register or memory; the CPU has just read that memory). False when the
// instruction is not a div/idiv this decoder knows.
bool DivisorIsZero(const mcontext_t &mc, bool *zero) {
  Prefixes pre;
  const uint8_t *p = SkipPrefixes(reinterpret_cast<const uint8_t *>(mc.gregs[REG_RIP]), &pre);
  const uint8_t opcode = *p++;
  if (opcode != 0xF6 && opcode != 0xF7) return false;
  const uint8_t modrm = *p++;
  const int mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
  if (reg != 6 && reg != 7) return false;
  const int width = opcode == 0xF6 ? 1 : (pre.rex & 8) ? 8 : pre.operand16 ? 2 : 4;
  uint64_t value = 0;
  if (mod == 3) {
    if (width == 1 && pre.rex == 0 && rm >= 4) {
      value = Reg(mc, rm - 4) >> 8;  // ah, ch, dh, bh
    } else {
      value = Reg(mc, rm | ((pre.rex & 1) << 3));
    }
  } else {
    uint64_t address = 0;
    int32_t disp = 0;
    if (rm == 4) {
      const uint8_t sib = *p++;
      const int index = ((sib >> 3) & 7) | ((pre.rex & 2) << 2);
      const int base = (sib & 7) | ((pre.rex & 1) << 3);
      if (index != 4) address += Reg(mc, index) << (sib >> 6);
      if ((sib & 7) == 5 && mod == 0) {
        memcpy(&disp, p, 4);
        p += 4;
        address += static_cast<int64_t>(disp);
      } else {
        address += Reg(mc, base);
      }
    } else if (rm == 5 && mod == 0) {
      memcpy(&disp, p, 4);
      p += 4;
      // RIP-relative: div/idiv have no immediate, so p is the next instruction.
      address = reinterpret_cast<uint64_t>(p) + static_cast<int64_t>(disp);
    } else {
      address = Reg(mc, rm | ((pre.rex & 1) << 3));
    }
    if (mod == 1) {
      address += static_cast<int64_t>(static_cast<int8_t>(*p++));
    } else if (mod == 2) {
      memcpy(&disp, p, 4);
      p += 4;
      address += static_cast<int64_t>(disp);
    }
    if (pre.address32) address &= 0xFFFFFFFFu;
    address += SegmentBase(pre.segment);
    memcpy(&value, reinterpret_cast<const void *>(address), static_cast<size_t>(width));
  }
  if (width < 8) value &= (uint64_t{1} << (8 * width)) - 1;
  *zero = value == 0;
  return true;
}

// A general-protection fault at pc: a privileged instruction, or (anything
// else) an access through a non-canonical address.
bool IsPrivilegedInstruction(const mcontext_t &mc) {
  Prefixes pre;
  const uint8_t *p = SkipPrefixes(reinterpret_cast<const uint8_t *>(mc.gregs[REG_RIP]), &pre);
  const uint8_t b = p[0];
  if (b == 0xF4 || b == 0xFA || b == 0xFB) return true;                   // hlt, cli, sti
  if ((b >= 0xE4 && b <= 0xE7) || (b >= 0xEC && b <= 0xEF)) return true;  // in, out
  if (b >= 0x6C && b <= 0x6F) return true;                                // ins, outs
  if (b == 0x0F) {
    const uint8_t c = p[1];
    return c == 0x00 || c == 0x01 || c == 0x06 || c == 0x07 || c == 0x08 || c == 0x09 || c == 0x30 ||
           c == 0x32 || c == 0x35 || (c >= 0x20 && c <= 0x23);
  }
  return false;
}

// Access kind of a page fault: 0 read, 1 write, 8 instruction fetch.
ULONG_PTR AccessKind(const mcontext_t &mc, uintptr_t address) {
  if (mc.gregs[REG_TRAPNO] == 14) {
    const greg_t err = mc.gregs[REG_ERR];
    if (err & 0x10) return 8;
    return (err & 0x2) ? 1 : 0;
  }
  return static_cast<uintptr_t>(mc.gregs[REG_RIP]) == address ? 8 : 0;
}

bool IsStackOverflow(const ThreadState &ts, const mcontext_t &mc, uintptr_t address) {
  if (ts.stackLow == 0) return false;
  const uintptr_t guard = ts.stackGuard > kGuardReach ? ts.stackGuard : kGuardReach;
  const uintptr_t low = ts.stackLow > guard ? ts.stackLow - guard : 0;
  if (address >= low && address < ts.stackLow + kPage) return true;
  // A push or call right at the limit.
  const uintptr_t sp = static_cast<uintptr_t>(mc.gregs[REG_RSP]);
  return sp < ts.stackLow + kPage && address + kPage >= sp - kPage && address < sp + kPage;
}

// Floating-point trap: the unmasked exception flags of the SSE or x87 unit
// name the exception (the kernel folds denormal into underflow and does not
// report the x87 stack fault).
DWORD FloatCode(const ucontext_t *uc, int siCode) {
  const _libc_fpstate *fp = uc->uc_mcontext.fpregs;
  if (fp != nullptr) {
    unsigned pending = 0;
    bool stackFault = false;
    if (uc->uc_mcontext.gregs[REG_TRAPNO] == 19) {
      pending = fp->mxcsr & ~(fp->mxcsr >> 7) & 0x3F;
    } else if (uc->uc_mcontext.gregs[REG_TRAPNO] == 16) {
      pending = fp->swd & ~fp->cwd & 0x3F;
      stackFault = (fp->swd & 0x40) != 0;
    }
    if (pending & 0x01) return stackFault ? STATUS_FLOAT_STACK_CHECK : STATUS_FLOAT_INVALID_OPERATION;
    if (pending & 0x02) return STATUS_FLOAT_DENORMAL_OPERAND;
    if (pending & 0x04) return STATUS_FLOAT_DIVIDE_BY_ZERO;
    if (pending & 0x08) return STATUS_FLOAT_OVERFLOW;
    if (pending & 0x10) return STATUS_FLOAT_UNDERFLOW;
    if (pending & 0x20) return STATUS_FLOAT_INEXACT_RESULT;
  }
  switch (siCode) {
    case FPE_FLTDIV:
      return STATUS_FLOAT_DIVIDE_BY_ZERO;
    case FPE_FLTOVF:
      return STATUS_FLOAT_OVERFLOW;
    case FPE_FLTUND:
      return STATUS_FLOAT_UNDERFLOW;
    case FPE_FLTRES:
      return STATUS_FLOAT_INEXACT_RESULT;
    case FPE_FLTSUB:
      return STATUS_ARRAY_BOUNDS_EXCEEDED;
    default:
      return STATUS_FLOAT_INVALID_OPERATION;
  }
}

// Fills `rec` for the fault; false when the signal is not a fault we map.
bool Classify(const ThreadState &ts, int sig, const siginfo_t *si, const ucontext_t *uc,
              EXCEPTION_RECORD *rec) {
  const mcontext_t &mc = uc->uc_mcontext;
  const uintptr_t pc = static_cast<uintptr_t>(mc.gregs[REG_RIP]);
  const uintptr_t address = reinterpret_cast<uintptr_t>(si->si_addr);
  rec->ExceptionAddress = reinterpret_cast<PVOID>(pc);
  switch (sig) {
    case SIGSEGV:
      if (mc.gregs[REG_TRAPNO] == 5) {  // BOUND range (32-bit code only)
        rec->ExceptionCode = STATUS_ARRAY_BOUNDS_EXCEEDED;
        return true;
      }
      if (si->si_code == SI_KERNEL) {  // general protection
        if (IsPrivilegedInstruction(mc)) {
          rec->ExceptionCode = STATUS_PRIVILEGED_INSTRUCTION;
          return true;
        }
        rec->ExceptionCode = STATUS_ACCESS_VIOLATION;
        rec->NumberParameters = 2;
        rec->ExceptionInformation[0] = 0;
        rec->ExceptionInformation[1] = ~ULONG_PTR{0};  // address not known
        return true;
      }
      rec->NumberParameters = 2;
      rec->ExceptionInformation[0] = AccessKind(mc, address);
      rec->ExceptionInformation[1] = address;
      if (IsStackOverflow(ts, mc, address)) {
        rec->ExceptionCode = STATUS_STACK_OVERFLOW;
        rec->ExceptionFlags = EXCEPTION_NONCONTINUABLE;
      } else {
        rec->ExceptionCode = STATUS_ACCESS_VIOLATION;
        if (rec->ExceptionInformation[0] == 8) rec->ExceptionAddress = si->si_addr;
      }
      return true;
    case SIGBUS:
      if (si->si_code == BUS_ADRALN) {
        rec->ExceptionCode = STATUS_DATATYPE_MISALIGNMENT;
        return true;
      }
      rec->ExceptionCode = STATUS_IN_PAGE_ERROR;
      rec->NumberParameters = 3;
      rec->ExceptionInformation[0] = AccessKind(mc, address);
      rec->ExceptionInformation[1] = address;
      rec->ExceptionInformation[2] = si->si_code == BUS_ADRERR ? kStatusEndOfFile : kStatusDeviceDataError;
      return true;
    case SIGILL:
      rec->ExceptionCode = (si->si_code == ILL_PRVOPC || si->si_code == ILL_PRVREG)
                               ? STATUS_PRIVILEGED_INSTRUCTION
                               : STATUS_ILLEGAL_INSTRUCTION;
      return true;
    case SIGFPE:
      if (si->si_code == FPE_INTDIV || si->si_code == FPE_INTOVF) {
        bool zero = true;
        if (!DivisorIsZero(mc, &zero)) zero = si->si_code == FPE_INTDIV;
        rec->ExceptionCode = zero ? STATUS_INTEGER_DIVIDE_BY_ZERO : STATUS_INTEGER_OVERFLOW;
        return true;
      }
      rec->ExceptionCode = FloatCode(uc, si->si_code);
      return true;
    case SIGTRAP:
      if (si->si_code == SI_KERNEL || si->si_code == TRAP_BRKPT) {
        // pc is behind the breakpoint instruction: report the instruction.
        const uint8_t *p = reinterpret_cast<const uint8_t *>(pc);
        uintptr_t at = pc;
        if (p[-1] == 0xCC) {
          at = pc - 1;
        } else if (p[-2] == 0xCD && p[-1] == 0x03) {
          at = pc - 2;
        }
        rec->ExceptionCode = STATUS_BREAKPOINT;
        rec->ExceptionAddress = reinterpret_cast<PVOID>(at);
        rec->NumberParameters = 1;
        rec->ExceptionInformation[0] = 0;
        return true;
      }
      rec->ExceptionCode = STATUS_SINGLE_STEP;  // trace flag or hardware breakpoint
      return true;
    default:
      return false;
  }
}

void FillContext(const ucontext_t *uc, const EXCEPTION_RECORD &rec, CONTEXT *ctx) {
  const mcontext_t &mc = uc->uc_mcontext;
  ctx->ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS | CONTEXT_FLOATING_POINT;
  ctx->MxCsr = mc.fpregs != nullptr ? mc.fpregs->mxcsr : 0;
  const uint64_t csgsfs = static_cast<uint64_t>(mc.gregs[REG_CSGSFS]);
  ctx->SegCs = static_cast<WORD>(csgsfs);
  ctx->SegGs = static_cast<WORD>(csgsfs >> 16);
  ctx->SegFs = static_cast<WORD>(csgsfs >> 32);
  ctx->SegSs = static_cast<WORD>(csgsfs >> 48);
  WORD ds = 0, es = 0;
  asm("movw %%ds, %0; movw %%es, %1" : "=r"(ds), "=r"(es));
  ctx->SegDs = ds;
  ctx->SegEs = es;
  ctx->EFlags = static_cast<DWORD>(mc.gregs[REG_EFL]);
  ctx->Rax = mc.gregs[REG_RAX];
  ctx->Rcx = mc.gregs[REG_RCX];
  ctx->Rdx = mc.gregs[REG_RDX];
  ctx->Rbx = mc.gregs[REG_RBX];
  ctx->Rsp = mc.gregs[REG_RSP];
  ctx->Rbp = mc.gregs[REG_RBP];
  ctx->Rsi = mc.gregs[REG_RSI];
  ctx->Rdi = mc.gregs[REG_RDI];
  ctx->R8 = mc.gregs[REG_R8];
  ctx->R9 = mc.gregs[REG_R9];
  ctx->R10 = mc.gregs[REG_R10];
  ctx->R11 = mc.gregs[REG_R11];
  ctx->R12 = mc.gregs[REG_R12];
  ctx->R13 = mc.gregs[REG_R13];
  ctx->R14 = mc.gregs[REG_R14];
  ctx->R15 = mc.gregs[REG_R15];
  ctx->Rip = reinterpret_cast<DWORD64>(rec.ExceptionAddress);
}

// What would have happened without us: the handler installed before ours,
// else the default action (core dump) with the fault's own state.
void PassOn(int sig, siginfo_t *si, void *context) {
  const struct sigaction &prev = g_previous[sig];
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, si, context);
    return;
  }
  if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // A fault re-executes and is delivered again, now with the default action.
  // A breakpoint or single step does not repeat, nor does a sent signal.
  if (sig == SIGTRAP || si->si_code <= 0) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
  }
}

void OnFault(int sig, siginfo_t *si, void *context) {
  // A misalignment fault leaves the alignment check on: off before anything.
  asm volatile("pushfq; andq %0, (%%rsp); popfq"
               :
               : "i"(~static_cast<int64_t>(kEflagsAlignmentCheck))
               : "cc", "memory");
  const int savedErrno = errno;
  ucontext_t *uc = static_cast<ucontext_t *>(context);
  if (si->si_code <= 0) {  // sent by a process, not raised by the CPU
    PassOn(sig, si, context);
    errno = savedErrno;
    return;
  }
  EnsureThreadAttached();
  ThreadState &ts = Thread();
  EXCEPTION_RECORD record;
  memset(&record, 0, sizeof record);
  if (!eh::Translatable(&ts) || !Classify(ts, sig, si, uc, &record)) {
    PassOn(sig, si, context);
    errno = savedErrno;
    return;
  }
  // A fault inside the event-log calls leaves their locks held: the thread
  // cannot go on there, so the translator gets it as not continuable.
  if (HostEventLogDepth() != 0) record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  CONTEXT ctx;
  memset(&ctx, 0, sizeof ctx);
  FillContext(uc, record, &ctx);
  EXCEPTION_POINTERS pointers = {&record, &ctx};

  // The thread goes on with this handler's floating-point state once the
  // translator's exception has left it (no sigreturn restores it): take the
  // thread's control state back, without the exception flags just raised.
  if (const _libc_fpstate *fp = uc->uc_mcontext.fpregs) {
    const unsigned mxcsr = fp->mxcsr & ~0x3Fu;
    const unsigned short cwd = fp->cwd;
    asm volatile("ldmxcsr %0; fldcw %1" : : "m"(mxcsr), "m"(cwd));
  }

  // Where the unwinder starts: the breakpoint instruction itself, and for a
  // call into memory without code the call site (the return address less
  // one, with the return address popped).
  greg_t &rip = uc->uc_mcontext.gregs[REG_RIP];
  greg_t &rsp = uc->uc_mcontext.gregs[REG_RSP];
  const greg_t savedRip = rip, savedRsp = rsp;
  if (record.ExceptionCode == STATUS_BREAKPOINT) {
    rip = reinterpret_cast<greg_t>(record.ExceptionAddress);
  } else if (record.NumberParameters >= 2 && record.ExceptionInformation[0] == 8 &&
             static_cast<uintptr_t>(rip) == record.ExceptionInformation[1]) {
    void *bases[3];
    if (_Unwind_Find_FDE(reinterpret_cast<void *>(rip), bases) == nullptr) {
      uintptr_t ret = 0;
      memcpy(&ret, reinterpret_cast<const void *>(rsp), sizeof ret);
      rip = static_cast<greg_t>(ret - 1);
      rsp += 8;
    }
  }

  {
    eh::Translating translating(&ts);
    ts.translator(record.ExceptionCode, &pointers);
  }

  // The translator returned: the exception is not handled.
  rip = savedRip;
  rsp = savedRsp;
  PassOn(sig, si, context);
  errno = savedErrno;
}

}  // namespace

void InstallFaultHandlers() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = &OnFault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaction(sig, &action, &g_previous[sig]);
}

void PrepareThreadForFaults() {
  ThreadState &ts = Thread();
  if (ts.stackLow == 0) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void *low = nullptr;
      size_t size = 0, guard = 0;
      if (pthread_attr_getstack(&attr, &low, &size) == 0) {
        ts.stackLow = reinterpret_cast<uintptr_t>(low);
        HostSetThreadStackLimit(ts.stackLow, ts.stackLow + size);
      }
      if (pthread_attr_getguardsize(&attr, &guard) == 0) ts.stackGuard = guard;
      pthread_attr_destroy(&attr);
    }
  }
  if (ts.altStack != nullptr) return;
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;  // the thread's own
  void *mem = mmap(nullptr, kAltStackSize + kPage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return;
  mprotect(mem, kPage, PROT_NONE);  // guard below the alternate stack
  stack_t st;
  st.ss_sp = static_cast<char *>(mem) + kPage;
  st.ss_size = kAltStackSize;
  st.ss_flags = 0;
  if (sigaltstack(&st, nullptr) != 0) {
    munmap(mem, kAltStackSize + kPage);
    return;
  }
  ts.altStack = mem;
  ts.altStackSize = kAltStackSize + kPage;
  ArmThreadTeardown();
}

void ReleaseAltStack() {
  ThreadState &ts = Thread();
  if (ts.altStack == nullptr) return;
  stack_t st;
  memset(&st, 0, sizeof st);
  st.ss_flags = SS_DISABLE;
  if (sigaltstack(&st, nullptr) != 0) return;  // still running on it
  munmap(ts.altStack, ts.altStackSize);
  ts.altStack = nullptr;
}

}  // namespace crt
