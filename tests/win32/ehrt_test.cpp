// The fault delivery of ehrt.dll under Wine: real faults in g++ code become
// what the thread's translator throws; faults that cannot be unwound are
// passed on unchanged. (The hooks' behaviour common to both targets is in
// tests/hooks.)
#include <eh.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// What the test translator throws: the code and the values it was given.
struct Translated {
  unsigned int argument;
  DWORD code;
  DWORD flags;
  ULONG_PTR info0;
  DWORD params;
  PVOID address;
  DWORD contextEip;
};

void __cdecl Throwing(unsigned int code, EXCEPTION_POINTERS *info) {
  throw Translated{
      code,
      info->ExceptionRecord->ExceptionCode,
      info->ExceptionRecord->ExceptionFlags,
      info->ExceptionRecord->NumberParameters ? info->ExceptionRecord->ExceptionInformation[0] : 0,
      info->ExceptionRecord->NumberParameters,
      info->ExceptionRecord->ExceptionAddress,
      info->ContextRecord->Eip};
}

void __cdecl Returning(unsigned int, EXCEPTION_POINTERS *) {}

// Counts destructions, to show that the faulting frame is unwound.
int g_destroyed = 0;
struct Guard {
  ~Guard() { ++g_destroyed; }
};

volatile int *volatile g_null = nullptr;
volatile int g_zero = 0;

__attribute__((noinline)) int ReadFault() {
  Guard guard;
  return *g_null;
}
__attribute__((noinline)) int WriteFault() {
  Guard guard;
  *g_null = 1;
  return 0;
}
__attribute__((noinline)) int DivideFault() {
  Guard guard;
  return 10 / g_zero;
}
__attribute__((noinline)) int DebugBreakCall() {
  Guard guard;
  DebugBreak();
  return 0;
}
__attribute__((noinline)) int RaiseCall() {
  Guard guard;
  ULONG_PTR args[2] = {0x1234, 0x5678};
  RaiseException(0xE0000042, 0, 2, args);
  return 0;
}

struct FaultCase {
  const char *name;
  int (*fault)();
  DWORD code;
  bool checkInfo0;
  ULONG_PTR info0;
};

const FaultCase kFaults[] = {
    {"Read", ReadFault, EXCEPTION_ACCESS_VIOLATION, true, 0},
    {"Write", WriteFault, EXCEPTION_ACCESS_VIOLATION, true, 1},
    {"DivideByZero", DivideFault, EXCEPTION_INT_DIVIDE_BY_ZERO, false, 0},
    {"DebugBreak", DebugBreakCall, EXCEPTION_BREAKPOINT, false, 0},
    {"RaiseException", RaiseCall, 0xE0000042, true, 0x1234},
};

// Runs one fault with the throwing translator installed; returns what was
// caught ("" when it was caught as expected, else a description).
std::string CatchOne(const FaultCase &c) {
  g_destroyed = 0;
  try {
    c.fault();
    return "no exception";
  } catch (const Translated &t) {
    if (t.code != c.code) return "code " + std::to_string(t.code);
    if (t.argument != c.code) return "argument " + std::to_string(t.argument);
    if (c.checkInfo0 && t.info0 != c.info0) return "info0 " + std::to_string(t.info0);
    if (g_destroyed != 1) return "faulting frame not unwound";
    return "";
  }
}

class Translator : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override { _set_se_translator(Throwing); }
  void TearDown() override { _set_se_translator(nullptr); }
};

TEST_P(Translator, MainThreadFaultBecomesTheTranslatorsException) {
  EXPECT_EQ(CatchOne(GetParam()), "");
  // Repeatedly: the translation leaves the thread ready for the next fault.
  EXPECT_EQ(CatchOne(GetParam()), "");
}

DWORD WINAPI CreateThreadBody(LPVOID param) {
  const FaultCase *c = static_cast<const FaultCase *>(param);
  _set_se_translator(Throwing);
  std::string *result = new std::string(CatchOne(*c));
  _set_se_translator(nullptr);
  ExitThread(reinterpret_cast<DWORD>(result));
}

TEST_P(Translator, FaultInCreateThreadThread) {
  HANDLE thread =
      CreateThread(nullptr, 0, CreateThreadBody, const_cast<FaultCase *>(&GetParam()), 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeThread(thread, &exitCode);
  CloseHandle(thread);
  std::string *result = reinterpret_cast<std::string *>(exitCode);
  EXPECT_EQ(*result, "");
  delete result;
}

TEST_P(Translator, FaultInStdThread) {
  std::string result = "not run";
  std::thread thread([&] {
    _set_se_translator(Throwing);
    result = CatchOne(GetParam());
    _set_se_translator(nullptr);
  });
  thread.join();
  EXPECT_EQ(result, "");
}

INSTANTIATE_TEST_SUITE_P(Faults, Translator, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase> &p) { return p.param.name; });

TEST(TranslatorRecord, CarriesTheFaultsRecordAndContext) {
  _set_se_translator(Throwing);
  try {
    ReadFault();
    ADD_FAILURE() << "no exception";
  } catch (const Translated &t) {
    EXPECT_EQ(t.flags, 0u);
    EXPECT_EQ(t.params, 2u);
    // The context is the one of the fault, not of the redirection.
    EXPECT_EQ(reinterpret_cast<DWORD>(t.address), t.contextEip);
  }
  _set_se_translator(nullptr);
}

TEST(Hooks, OwnTryOfASystemFunctionIsLeftAlone) {
  // IsBadReadPtr catches its own fault; the translator must not see it.
  _set_se_translator(Throwing);
  EXPECT_TRUE(IsBadReadPtr(nullptr, 4));
  EXPECT_TRUE(IsBadWritePtr(nullptr, 4));
  _set_se_translator(nullptr);
}

// ---- Stack overflow. The translator runs on a stack of its own and
// receives EXCEPTION_STACK_OVERFLOW; what it throws unwinds from the
// faulting frame. Known difference: the hosted run time marks the exception
// non-continuable, Windows does not. A catch reaches it only through frames
// that g++ thinks may throw: a frame whose only faulting instructions are
// accesses to its own stack is taken for one that cannot (here a call
// through a pointer makes each frame one that may).

void Nothing() {}
void (*volatile g_call)() = &Nothing;

__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[1024];
  g_call();
  frame[0] = static_cast<char>(depth);
  if (depth > (1 << 30)) return 0;
  return Recurse(depth + 1) + frame[0];
}

// Recursion in a thread of its own (its stack freed when it ends); the
// Translated it caught, or code 0 with a description of what went wrong.
DWORD WINAPI OverflowOnce(LPVOID out) {
  Translated &caught = *static_cast<Translated *>(out);
  _set_se_translator(Throwing);
  try {
    Recurse(0);
  } catch (const Translated &t) {
    caught = t;
  }
  _set_se_translator(nullptr);
  return 0;
}

TEST(StackOverflow, TheTranslatorReceivesItAndItsExceptionIsCaught) {
  for (int round = 0; round < 2; ++round) {  // a new thread gets a new stack
    Translated caught = {};
    HANDLE thread =
        CreateThread(nullptr, 256 * 1024, OverflowOnce, &caught, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_EQ(caught.code, EXCEPTION_STACK_OVERFLOW) << "round " << round;
    EXPECT_EQ(caught.argument, EXCEPTION_STACK_OVERFLOW);
    EXPECT_EQ(caught.flags, 0u);
    EXPECT_EQ(caught.params, 2u);
    EXPECT_EQ(caught.info0, 1u);  // a write: the call or the store that overflowed
  }
}

// ---- Outcomes that end the process.

LONG WINAPI ExitWithCode(EXCEPTION_POINTERS *info) {
  // The unhandled fault arrives unchanged: report its code as the exit code.
  std::fprintf(stderr, "unhandled 0x%08lx\n", info->ExceptionRecord->ExceptionCode);
  std::fflush(stderr);
  _exit(42);
}

class Ends : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Ends, ThreadWithoutTranslatorIsNotTranslated) {
  EXPECT_EXIT(
      {
        SetUnhandledExceptionFilter(ExitWithCode);
        _set_se_translator(Throwing);  // in this thread only
        std::thread([] {
          try {
            ReadFault();
          } catch (const Translated &) {
            _exit(1);
          }
        }).join();
      },
      ::testing::ExitedWithCode(42), "unhandled 0xc0000005");
}

TEST_F(Ends, TranslatorThatReturnsPassesTheExceptionOn) {
  EXPECT_EXIT(
      {
        SetUnhandledExceptionFilter(ExitWithCode);
        _set_se_translator(Returning);
        ReadFault();
      },
      ::testing::ExitedWithCode(42), "unhandled 0xc0000005");
}

__attribute__((noinline)) size_t FaultInSystemCode() {
  // The fault is inside msvcrt, which has no unwind information (called
  // through a pointer so that the compiler does not expand it inline).
  size_t (*volatile length)(const char *) = &std::strlen;
  return length(const_cast<const char *>(reinterpret_cast<volatile const char *>(g_null)));
}

__attribute__((noinline)) int RecurseWithoutCatch(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth > (1 << 30)) return 0;
  return RecurseWithoutCatch(depth + 1) + frame[0];
}

TEST_F(Ends, StackOverflowThatNoCatchReachesEndsInTheThreadsTerminateHandler) {
  EXPECT_EXIT(
      {
        _set_se_translator(Throwing);
        set_terminate([] {
          std::fputs("terminate handler after the overflow\n", stderr);
          std::fflush(stderr);
          _exit(7);
        });
        try {
          RecurseWithoutCatch(0);
        } catch (const Translated &) {
          _exit(1);
        }
      },
      ::testing::ExitedWithCode(7), "terminate handler after the overflow");
}

TEST_F(Ends, FaultInCodeWithoutUnwindInformationIsPassedOn) {
  EXPECT_EXIT(
      {
        SetUnhandledExceptionFilter(ExitWithCode);
        _set_se_translator(Throwing);
        try {
          FaultInSystemCode();
        } catch (...) {
          _exit(1);
        }
      },
      ::testing::ExitedWithCode(42), "unhandled 0xc0000005");
}

}  // namespace
