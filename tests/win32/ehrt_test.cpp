// The fault delivery of ehrt.dll under Wine: real faults in g++ code become
// what the thread's translator throws; faults that cannot be unwound are
// passed on unchanged. (The hooks' behaviour common to both targets is in
// tests/hooks.)
#include <eh.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

// Three overflows in one thread, each caught: the run time puts the thread's
// guard page back once the exception is caught. Frames of 1 KiB, and frames
// larger than a page, probed through ___chkstk_ms (which has no unwind
// information: the overflow is taken as one of the call that entered it).
__attribute__((noinline)) int RecurseLarge(int depth) {
  volatile char frame[3 * 4096];
  g_call();
  frame[0] = static_cast<char>(depth);
  if (depth > (1 << 30)) return 0;
  return RecurseLarge(depth + 1) + frame[0];
}

struct Rounds {
  int (*recurse)(int);
  int caught;
};

DWORD WINAPI OverflowThreeTimes(LPVOID arg) {
  Rounds &r = *static_cast<Rounds *>(arg);
  _set_se_translator(Throwing);
  for (int round = 0; round < 3; ++round) {
    try {
      r.recurse(0);
    } catch (const Translated &t) {
      if (t.code == EXCEPTION_STACK_OVERFLOW) ++r.caught;
    }
  }
  _set_se_translator(nullptr);
  return 0;
}

TEST(StackOverflow, ThreeInOneThreadEachCaught) {
  for (int (*recurse)(int) : {&Recurse, &RecurseLarge}) {
    Rounds r = {recurse, 0};
    HANDLE thread =
        CreateThread(nullptr, 256 * 1024, OverflowThreeTimes, &r, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(r.caught, 3) << (recurse == &Recurse ? "frames of 1 KiB" : "frames of 12 KiB");
  }
}

// The overflow stack is committed as the translator uses it: one that takes
// most of it (the first 64 KiB are committed in advance) still works.
__attribute__((noinline)) void UseStack(size_t bytes) {
  volatile char *p = static_cast<volatile char *>(__builtin_alloca(bytes));
  for (size_t at = bytes; at >= 4096; at -= 4096) p[at - 4096] = 1;  // downwards, page by page
}

void __cdecl DeepThrowing(unsigned int code, EXCEPTION_POINTERS *info) {
  UseStack(768 * 1024);
  Throwing(code, info);
}

DWORD WINAPI OverflowWithDeepTranslator(LPVOID out) {
  int &caught = *static_cast<int *>(out);
  _set_se_translator(DeepThrowing);
  for (int round = 0; round < 2; ++round) {
    try {
      Recurse(0);
    } catch (const Translated &t) {
      if (t.code == EXCEPTION_STACK_OVERFLOW) ++caught;
    }
  }
  _set_se_translator(nullptr);
  return 0;
}

TEST(StackOverflow, TheTranslatorsStackGrowsAsUsed) {
  int caught = 0;
  HANDLE thread = CreateThread(nullptr, 256 * 1024, OverflowWithDeepTranslator, &caught,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  EXPECT_EQ(caught, 2);
}

// The overflow stacks are reserved, with 64 KiB of each committed (the
// figure is printed).
SIZE_T CommittedPrivateBytes() {
  SIZE_T total = 0;
  MEMORY_BASIC_INFORMATION m;
  for (const char *p = nullptr; VirtualQuery(p, &m, sizeof m) == sizeof m;) {
    if (m.State == MEM_COMMIT && m.Type == MEM_PRIVATE) total += m.RegionSize;
    const char *next = static_cast<const char *>(m.BaseAddress) + m.RegionSize;
    if (next <= p) break;
    p = next;
  }
  return total;
}

// 100 threads, alive: what they commit when each installs a translator.
struct Idle {
  HANDLE install, release;
  LONG installed;
};

DWORD WINAPI IdleThread(LPVOID arg) {
  Idle &idle = *static_cast<Idle *>(arg);
  WaitForSingleObject(idle.install, INFINITE);
  _set_se_translator(Throwing);
  InterlockedIncrement(&idle.installed);
  WaitForSingleObject(idle.release, INFINITE);
  _set_se_translator(nullptr);
  return 0;
}

TEST(StackOverflow, HundredThreadsCommitLittleForTheirOverflowStacks) {
  Idle idle = {CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr), 0};
  std::vector<HANDLE> threads;
  for (int i = 0; i < 100; ++i) threads.push_back(CreateThread(nullptr, 0, IdleThread, &idle, 0, nullptr));
  Sleep(100);
  const SIZE_T before = CommittedPrivateBytes();
  SetEvent(idle.install);
  while (InterlockedCompareExchange(&idle.installed, 0, 0) < 100) Sleep(1);
  const SIZE_T after = CommittedPrivateBytes();
  SetEvent(idle.release);
  for (HANDLE t : threads) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  CloseHandle(idle.install);
  CloseHandle(idle.release);
  const SIZE_T extra = after > before ? after - before : 0;
  std::printf("100 threads commit %lu KiB more once each has a translator\n",
              static_cast<unsigned long>(extra / 1024));
  EXPECT_LT(extra, 100u * 128 * 1024);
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

// Built without optimization, g++ keeps every frame one that may throw:
// then the catch is reached.
#ifdef __OPTIMIZE__
const int kNoCatchExit = 7;
const char kNoCatchMessage[] = "terminate handler after the overflow";
#else
const int kNoCatchExit = 1;
const char kNoCatchMessage[] = "";
#endif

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
      ::testing::ExitedWithCode(kNoCatchExit), kNoCatchMessage);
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
