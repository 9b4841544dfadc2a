// Real hardware faults, in the main thread and in std::threads, arrive at
// the thread's translator with a filled record and registers, and what the
// translator throws is caught by the caller with the destructors of the
// frames in between run.
#include <fcntl.h>
#include <fenv.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <climits>
#include <functional>
#include <string>
#include <thread>

#include "fault_funcs.h"
#include "seh_probe.h"
#include "testroot.h"

namespace {

const size_t kPage = 4096;

// Returns nullptr on failure. No caller passes PROT_EXEC, so jumping into the mapping faults.
void *MapPages(int prot) {
  void *p = mmap(nullptr, 2 * kPage, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Two pages of a one-byte file: the second lies wholly past the end.
char *MapPastEnd() {
  const std::string path = extest::InRoot("short.bin");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || write(fd, "x", 1) != 1) return nullptr;
  // The kernel backs the first page with the single byte plus zero fill, but the second page has
  // no file data, so touching it raises SIGBUS rather than SIGSEGV. The mapping outlives the close
  // of the descriptor.
  void *p = mmap(nullptr, 2 * kPage, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<char *>(p);
}

struct FaultCase {
  // Also selects a check: names starting with "Cxx" or "Execute" must fault below a second
  // Sentinel frame, because the test expects two destructor runs for them. Names become part of
  // the gtest names, so they must be unique and alphanumeric.
  const char *name;
  // Runs the fault and fills `address`/`data` with the faulting address it
  // expects (nullptr: not checked) and the accessed address.
  std::function<void(void **address, ULONG_PTR *data)> run;
  DWORD code;
  DWORD parameters;
  // 0 for a read, 1 for a write, 8 for an execute.
  ULONG_PTR access;      // ExceptionInformation[0] when parameters >= 1
  int feTraps;           // SSE traps enabled around the fault (FE_* bits)
  // Needed for the denormal-operand mask, 0x100, which feenableexcept does not handle.
  unsigned mxcsrUnmask;  // further MXCSR mask bits cleared around the fault
};

// Faults in C++ code itself (-fnon-call-exceptions gives the loads, stores
// and calls landing pads), with a local whose destructor must run.
__attribute__((noinline)) int LoadThrough(const volatile int *p, int *dtors) {
  Sentinel s(dtors);
  // The volatile access keeps the load from being dropped or moved past the lifetime of the
  // sentinel.
  return *p;
}
__attribute__((noinline)) void StoreThrough(volatile int *p, int *dtors) {
  Sentinel s(dtors);
  *p = 7;
}
__attribute__((noinline)) void CallThrough(void (*fn)(), int *dtors) {
  Sentinel s(dtors);
  fn();
}

// Counts the sentinels of the three functions above, whose callers in kCases have no access to the
// Outcome. RunCase resets it before a case and adds it to the total afterwards.
int g_dtors = 0;
// Addresses the optimizer cannot see through.
volatile uintptr_t g_null = 0, g_four = 4;

// Each run function stores its expectations before it faults, because control leaves it by
// exception and nothing after the faulting call executes.
const FaultCase kCases[] = {
    {"ReadNull",
     [](void **a, ULONG_PTR *d) {
       *a = ex_read_at_insn;
       *d = 0;
       ex_read_at(nullptr);
     },
     STATUS_ACCESS_VIOLATION, 2, 0, 0, 0},
    {"WriteNull",
     [](void **a, ULONG_PTR *d) {
       *a = ex_write_at_insn;
       *d = 16;
       ex_write_at(reinterpret_cast<void *>(16));
     },
     STATUS_ACCESS_VIOLATION, 2, 1, 0, 0},
    {"WriteReadOnlyPage",
     [](void **a, ULONG_PTR *d) {
       void *p = MapPages(PROT_READ);
       *a = ex_write_at_insn;
       *d = reinterpret_cast<ULONG_PTR>(p) + 8;
       // The offset of 8 shows that the record carries the exact address and not just the start of
       // the page.
       ex_write_at(static_cast<char *>(p) + 8);
     },
     STATUS_ACCESS_VIOLATION, 2, 1, 0, 0},
    {"ReadNonCanonical",
     [](void **a, ULONG_PTR *d) {
       *a = ex_read_at_insn;
       *d = ~ULONG_PTR{0};
       // A non-canonical address causes a general protection fault, for which the CPU supplies no
       // address, so the expected data is all ones instead of the pointer passed here.
       ex_read_at(reinterpret_cast<void *>(0x8000000000000000ull));
     },
     STATUS_ACCESS_VIOLATION, 2, 0, 0, 0},
    {"CxxLoadThroughNull",
     [](void **a, ULONG_PTR *d) {
       *a = nullptr;
       *d = 0;
       LoadThrough(reinterpret_cast<int *>(g_null), &g_dtors);
     },
     STATUS_ACCESS_VIOLATION, 2, 0, 0, 0},
    {"CxxStoreThroughNull",
     [](void **a, ULONG_PTR *d) {
       *a = nullptr;
       *d = 4;
       StoreThrough(reinterpret_cast<int *>(g_four), &g_dtors);
     },
     STATUS_ACCESS_VIOLATION, 2, 1, 0, 0},
    {"ExecuteNull",
     [](void **a, ULONG_PTR *d) {
       *a = nullptr;
       *d = 0;
       CallThrough(reinterpret_cast<void (*)()>(g_null), &g_dtors);
     },
     STATUS_ACCESS_VIOLATION, 2, 8, 0, 0},
    {"ExecuteDataPage",
     [](void **a, ULONG_PTR *d) {
       // The page is readable and writable but not executable, so the jump itself succeeds and the
       // fetch faults: instruction address and accessed address are both p.
       void *p = MapPages(PROT_READ | PROT_WRITE);
       *a = p;
       *d = reinterpret_cast<ULONG_PTR>(p);
       CallThrough(reinterpret_cast<void (*)()>(p), &g_dtors);
     },
     STATUS_ACCESS_VIOLATION, 2, 8, 0, 0},
    {"ReadPastEndOfMappedFile",
     [](void **a, ULONG_PTR *d) {
       char *p = MapPastEnd();
       *a = ex_read_at_insn;
       *d = reinterpret_cast<ULONG_PTR>(p + kPage);
       ex_read_at(p + kPage);
     },
     STATUS_IN_PAGE_ERROR, 3, 0, 0, 0},
    {"Misaligned",
     [](void **a, ULONG_PTR *d) {
       // The alignment makes buffer + 1 certain to be misaligned. With no parameters expected, the
       // data value set below is not compared.
       alignas(8) static char buffer[16];
       *a = ex_misaligned_read_insn;
       *d = 0;
       ex_misaligned_read(buffer + 1);
     },
     STATUS_DATATYPE_MISALIGNMENT, 0, 0, 0, 0},
    {"IntDivideByZero",
     [](void **a, ULONG_PTR *) {
       *a = ex_idiv32_insn;
       ex_idiv32(1, 0);
     },
     STATUS_INTEGER_DIVIDE_BY_ZERO, 0, 0, 0, 0},
    {"IntMinDividedByZero",
     [](void **a, ULONG_PTR *) {
       *a = ex_idiv32_insn;
       // Same dividend as the overflow case but a zero divisor, so the dividend alone cannot
       // decide the code.
       ex_idiv32(INT_MIN, 0);
     },
     STATUS_INTEGER_DIVIDE_BY_ZERO, 0, 0, 0, 0},
    {"IntOverflow",
     [](void **a, ULONG_PTR *) {
       *a = ex_idiv32_insn;
       ex_idiv32(INT_MIN, -1);
     },
     STATUS_INTEGER_OVERFLOW, 0, 0, 0, 0},
    {"UnsignedDivideByZero",
     [](void **a, ULONG_PTR *) {
       *a = ex_div32_insn;
       ex_div32(5, 0);
     },
     STATUS_INTEGER_DIVIDE_BY_ZERO, 0, 0, 0, 0},
    {"IntOverflowMemoryDivisor",
     [](void **a, ULONG_PTR *) {
       // The divisor is element 1, here -1. Element 0 is a decoy: reading the operand without its
       // displacement would find 0 and give divide-by-zero instead of overflow.
       static const long divisors[2] = {0, -1};
       *a = ex_idiv64_mem_insn;
       ex_idiv64_mem(LONG_MIN, divisors);
     },
     STATUS_INTEGER_OVERFLOW, 0, 0, 0, 0},
    {"IntDivideByZeroMemoryDivisor",
     [](void **a, ULONG_PTR *) {
       // The decoy reversed: the real divisor is 0, and element 0 would wrongly suggest overflow.
       static const long divisors[2] = {-1, 0};
       *a = ex_idiv64_mem_insn;
       ex_idiv64_mem(LONG_MIN, divisors);
     },
     STATUS_INTEGER_DIVIDE_BY_ZERO, 0, 0, 0, 0},
    {"IntOverflowExtendedRegister",
     [](void **a, ULONG_PTR *) {
       *a = ex_idiv64_r9_insn;
       ex_idiv64_r9(LONG_MIN, -1);
     },
     STATUS_INTEGER_OVERFLOW, 0, 0, 0, 0},
    {"FloatDivideByZero",
     [](void **a, ULONG_PTR *) {
       *a = ex_divsd_insn;
       ex_divsd(1.0, 0.0);
     },
     STATUS_FLOAT_DIVIDE_BY_ZERO, 0, 0, FE_DIVBYZERO, 0},
    {"FloatOverflow",
     [](void **a, ULONG_PTR *) {
       *a = ex_mulsd_insn;
       // The product 1e600 is beyond the largest double, about 1.8e308.
       ex_mulsd(1e300, 1e300);
     },
     STATUS_FLOAT_OVERFLOW, 0, 0, FE_OVERFLOW, 0},
    {"FloatUnderflow",
     [](void **a, ULONG_PTR *) {
       *a = ex_mulsd_insn;
       ex_mulsd(1e-300, 1e-300);
     },
     STATUS_FLOAT_UNDERFLOW, 0, 0, FE_UNDERFLOW, 0},
    {"FloatInvalid",
     [](void **a, ULONG_PTR *) {
       *a = ex_sqrtsd_insn;
       ex_sqrtsd(-1.0);
     },
     STATUS_FLOAT_INVALID_OPERATION, 0, 0, FE_INVALID, 0},
    {"FloatInexact",
     [](void **a, ULONG_PTR *) {
       *a = ex_divsd_insn;
       // One third has no finite binary form, so the quotient must be rounded.
       ex_divsd(1.0, 3.0);
     },
     STATUS_FLOAT_INEXACT_RESULT, 0, 0, FE_INEXACT, 0},
    {"FloatDenormalOperand",
     [](void **a, ULONG_PTR *) {
       *a = ex_addsd_insn;
       // 1e-310 is below the smallest normal double, about 2.2e-308, so it is a denormal operand.
       // The sum is inexact too, but that trap stays masked.
       ex_addsd(1e-310, 1.0);
     },
     STATUS_FLOAT_DENORMAL_OPERAND, 0, 0, 0, 0x100},
    {"FloatStackCheck",
     [](void **a, ULONG_PTR *) {
       *a = ex_x87_stack_overflow_insn;
       ex_x87_stack_overflow();
     },
     STATUS_FLOAT_STACK_CHECK, 0, 0, 0, 0},
    {"IllegalInstruction",
     [](void **a, ULONG_PTR *) {
       *a = ex_ud2_insn;
       ex_ud2();
     },
     STATUS_ILLEGAL_INSTRUCTION, 0, 0, 0, 0},
    {"PrivilegedHlt",
     [](void **a, ULONG_PTR *) {
       *a = ex_hlt_insn;
       // In user mode this is a general protection fault, which Linux delivers as SIGSEGV, yet the
       // expected code differs from that of a bad memory access.
       ex_hlt();
     },
     STATUS_PRIVILEGED_INSTRUCTION, 0, 0, 0, 0},
    {"PrivilegedCli",
     [](void **a, ULONG_PTR *) {
       *a = ex_cli_insn;
       ex_cli();
     },
     STATUS_PRIVILEGED_INSTRUCTION, 0, 0, 0, 0},
    {"Breakpoint",
     [](void **a, ULONG_PTR *) {
       *a = ex_int3_insn;
       ex_int3();
     },
     STATUS_BREAKPOINT, 1, 0, 0, 0},
    {"SingleStep",
     [](void **a, ULONG_PTR *) {
       *a = ex_single_step_insn;
       ex_single_step();
     },
     STATUS_SINGLE_STEP, 0, 0, 0, 0},
};

// Filled on the thread that faults and checked on the test's own thread once the case is over.
struct Outcome {
  bool caught = false;
  SehError error{};
  void *expectedAddress = nullptr;
  ULONG_PTR expectedData = 0;
  int dtors = 0;
  int feAfter = 0;
  unsigned mxcsrAfter = 0;
  unsigned short x87ControlBefore = 0, x87ControlAfter = 0;
};

// Writes its results through `out`, which lives in RunCase outside the try block, because this
// frame is gone by the time the exception is caught.
__attribute__((noinline)) void RunWithSentinel(const FaultCase &c, Outcome *out) {
  Sentinel s(&out->dtors);
  c.run(&out->expectedAddress, &out->expectedData);
}

Outcome RunCase(const FaultCase &c) {
  Outcome out;
  // The translator belongs to a thread, so it is installed here, on the thread that will fault,
  // and not by the test body.
  _set_se_translator(&ThrowingTranslator);
  g_dtors = 0;
  if (c.feTraps != 0) feenableexcept(c.feTraps);
  // Read after feenableexcept so that the traps it has just unmasked are kept when the further
  // bits are cleared.
  const unsigned mxcsrBefore = _mm_getcsr() & ~c.mxcsrUnmask;
  _mm_setcsr(mxcsrBefore);
  try {
    RunWithSentinel(c, &out);
  } catch (const SehError &e) {
    out.caught = true;
    out.error = e;
  }
  // Both states must be captured before the reset below overwrites them.
  out.feAfter = fegetexcept();
  out.mxcsrAfter = _mm_getcsr();
  // Leave the floating-point state as a test process starts.
  fedisableexcept(FE_ALL_EXCEPT);
  // The power-on value: every exception masked, sticky flags clear, round to nearest. Traps left
  // enabled could fire in later, unrelated arithmetic.
  _mm_setcsr(0x1F80);
  // Empties the x87 register stack, which masking the exceptions does not do.
  asm volatile("fninit");
  // For CxxLoadThroughNull this is 1 from RunWithSentinel plus 1 from LoadThrough, giving 2.
  out.dtors += g_dtors;
  _set_se_translator(nullptr);
  (void)mxcsrBefore;
  return out;
}

// The parameters are an index into kCases and whether to run the case in a new thread.
class Faults : public testing::TestWithParam<std::tuple<size_t, bool>> {};

TEST_P(Faults, ReachTheTranslatorAndAreCaughtAsWhatItThrows) {
  const FaultCase &c = kCases[std::get<0>(GetParam())];
  Outcome out;
  if (std::get<1>(GetParam())) {
    // The join makes the outcome complete before it is read.
    std::thread([&] { out = RunCase(c); }).join();
  } else {
    out = RunCase(c);
  }
  // Stops here on failure, since the record would still be all zeros.
  ASSERT_TRUE(out.caught) << c.name;
  const EXCEPTION_RECORD &r = out.error.record;
  EXPECT_EQ(r.ExceptionCode, c.code) << std::hex << r.ExceptionCode;
  EXPECT_EQ(out.error.codeArgument, c.code);
  EXPECT_EQ(r.ExceptionFlags, 0u);
  EXPECT_EQ(r.ExceptionRecord, nullptr);
  EXPECT_EQ(r.NumberParameters, c.parameters);
  if (out.expectedAddress != nullptr) {
    EXPECT_EQ(r.ExceptionAddress, out.expectedAddress);
  }
  // The context must describe the faulting instruction, not the place where the fault was handled.
  // This also covers cases with no expected address.
  EXPECT_EQ(out.error.context.Rip, reinterpret_cast<DWORD64>(r.ExceptionAddress));
  EXPECT_NE(out.error.context.Rsp, 0u);
  EXPECT_NE(out.error.context.ContextFlags & CONTEXT_INTEGER, 0u);
  if (c.parameters >= 2) {
    EXPECT_EQ(r.ExceptionInformation[0], c.access);
    EXPECT_EQ(r.ExceptionInformation[1], out.expectedData) << std::hex << r.ExceptionInformation[1];
  }
  if (c.code == STATUS_BREAKPOINT) {
    EXPECT_EQ(r.ExceptionInformation[0], 0u);
  }
  // The sentinel of the runner, and the one of the faulting C++ frame.
  EXPECT_GE(out.dtors, 1);
  // rfind with position 0 can match only at the start, so it is a prefix test.
  if (std::string(c.name).rfind("Cxx", 0) == 0 || std::string(c.name).rfind("Execute", 0) == 0) {
    EXPECT_EQ(out.dtors, 2);
  }
  // The trap mask the thread had is back after the catch (the x87 case
  // unmasked invalid-operation itself).
  EXPECT_EQ(out.feAfter, c.code == STATUS_FLOAT_STACK_CHECK ? FE_INVALID : c.feTraps);
  // MXCSR mask bits sit 7 above the matching FE_* bits: FE_DIVBYZERO, 4, becomes 0x200 and leaves
  // 0x1D80; the denormal case leaves 0x1E80. The sticky flags are excluded because the operation
  // may have set them.
  EXPECT_EQ(out.mxcsrAfter & 0x1F80u, 0x1F80u & ~(static_cast<unsigned>(c.feTraps) << 7) & ~c.mxcsrUnmask);
}

std::string CaseName(const testing::TestParamInfo<std::tuple<size_t, bool>> &p) {
  return std::string(kCases[std::get<0>(p.param)].name) + (std::get<1>(p.param) ? "_InThread" : "_InMain");
}

INSTANTIATE_TEST_SUITE_P(All, Faults,
                         testing::Combine(testing::Range<size_t>(0, sizeof kCases / sizeof kCases[0]),
                                          testing::Bool()),
                         CaseName);

// A fault raised while its signal is blocked kills the process, so later rounds succeed only if
// leaving by exception restored the signal mask.
TEST(Faults, RepeatedFaultsOfTheSameKindAreEachCaught) {
  _set_se_translator(&ThrowingTranslator);
  for (int i = 0; i < 3; ++i) {
    bool caught = false;
    try {
      ex_read_at(nullptr);
    } catch (const SehError &e) {
      caught = e.record.ExceptionCode == STATUS_ACCESS_VIOLATION;
    }
    EXPECT_TRUE(caught) << i;
  }
}

// ---- Threads without a translator die of the fault as without the run time.

void NoCore() {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

struct DeathCase {
  const char *name;
  void (*fault)();
  int signal;
};

const DeathCase kDeaths[] = {
    {"ReadNull", [] { ex_read_at(nullptr); }, SIGSEGV},
    {"IllegalInstruction", [] { ex_ud2(); }, SIGILL},
    {"Breakpoint", [] { ex_int3(); }, SIGTRAP},
    {"SingleStep", [] { ex_single_step(); }, SIGTRAP},
    {"DivideByZero", [] { ex_idiv32(1, 0); }, SIGFPE},
    {"PastEndOfFile", [] { ex_read_at(MapPastEnd() + kPage); }, SIGBUS},
    {"Misaligned",
     [] {
       alignas(8) static char buffer[16];
       ex_misaligned_read(buffer + 1);
     },
     SIGBUS},
};

class NoTranslator : public testing::TestWithParam<size_t> {};

TEST_P(NoTranslator, ThreadDiesOfTheFault) {
  const DeathCase &c = kDeaths[GetParam()];
  // Reaching _exit(0) means that the fault was survived, which fails the signal check.
  EXPECT_EXIT(
      {
        NoCore();
        c.fault();
        _exit(0);
      },
      testing::KilledBySignal(c.signal), "");
}

// The main thread's translator must not serve the child. The signal ends the whole process, so the
// join is not expected to return.
TEST_P(NoTranslator, ChildThreadDiesOfTheFaultWhileMainThreadHasOne) {
  const DeathCase &c = kDeaths[GetParam()];
  EXPECT_EXIT(
      {
        NoCore();
        _set_se_translator(&ThrowingTranslator);
        std::thread(c.fault).join();
        _exit(0);
      },
      testing::KilledBySignal(c.signal), "");
}

INSTANTIATE_TEST_SUITE_P(All, NoTranslator, testing::Range<size_t>(0, sizeof kDeaths / sizeof kDeaths[0]),
                         [](const testing::TestParamInfo<size_t> &p) { return kDeaths[p.param].name; });

void ReturningTranslator(unsigned, EXCEPTION_POINTERS *) {}

// Returning without a throw declines the fault, so the process must still die of the original
// signal instead of resuming or looping on the read.
TEST(Faults, TranslatorThatReturnsLeavesTheFaultUnhandled) {
  EXPECT_EXIT(
      {
        NoCore();
        _set_se_translator(&ReturningTranslator);
        ex_read_at(nullptr);
        _exit(0);
      },
      testing::KilledBySignal(SIGSEGV), "");
}

TEST(Faults, SignalSentByAProcessIsNotAFault) {
  EXPECT_EXIT(
      {
        NoCore();
        _set_se_translator(&ThrowingTranslator);
        try {
          // Same signal number as an access violation, but sent by software with no faulting
          // instruction behind it.
          raise(SIGSEGV);
        } catch (...) {
          // Status 3 marks the wrong outcome, in which the signal was translated into an
          // exception.
          _exit(3);
        }
        _exit(0);
      },
      testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
