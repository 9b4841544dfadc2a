// The <eh.h> hooks as a program sees them, on both targets: what the setters
// return in each thread, what a thread's start and end leave, and how
// terminate(), unexpected() and the translator end the process when their
// handlers return, throw or enter them again. Only the way a process ends
// differs between the targets (Ending below), as the C run times differ.
#include <eh.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#else
#include <io.h>
#endif

namespace {

// ---- How a process ends on each target.

#ifdef _WIN32
// Known difference: abort() ends a Windows process with exit code 3; an
// exception nobody handles reaches the unhandled-exception filter, set here
// to report it and exit with 42.
LONG WINAPI ReportUnhandled(EXCEPTION_POINTERS *info) {
  std::fprintf(stderr, "Unhandled exception 0x%08lX\n", info->ExceptionRecord->ExceptionCode);
  std::fflush(stderr);
  _exit(42);
}
void PrepareToEnd() { SetUnhandledExceptionFilter(&ReportUnhandled); }
::testing::ExitedWithCode Aborted() { return ::testing::ExitedWithCode(3); }
::testing::ExitedWithCode Unhandled() { return ::testing::ExitedWithCode(42); }
#else
// An exception nobody handles ends the process with a message and abort().
void PrepareToEnd() {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}
::testing::KilledBySignal Aborted() { return ::testing::KilledBySignal(SIGABRT); }
::testing::KilledBySignal Unhandled() { return ::testing::KilledBySignal(SIGABRT); }
#endif

// ---- The setters, per thread.

void __cdecl TranslatorA(unsigned, EXCEPTION_POINTERS *) {}
void __cdecl TranslatorB(unsigned, EXCEPTION_POINTERS *) {}
void __cdecl HandlerA() {}
void __cdecl HandlerB() {}

// Each hook as a setter and two values, type-erased to void*.
struct Hook {
  const char *name;
  void *(*set)(void *);
  void *a;
  void *b;
};

const Hook kHooks[] = {
    {"Translator",
     [](void *f) {
       return reinterpret_cast<void *>(_set_se_translator(reinterpret_cast<_se_translator_function>(f)));
     },
     reinterpret_cast<void *>(&TranslatorA), reinterpret_cast<void *>(&TranslatorB)},
    {"Terminate",
     [](void *f) { return reinterpret_cast<void *>(set_terminate(reinterpret_cast<terminate_function>(f))); },
     reinterpret_cast<void *>(&HandlerA), reinterpret_cast<void *>(&HandlerB)},
    {"Unexpected",
     [](void *f) {
       return reinterpret_cast<void *>(set_unexpected(reinterpret_cast<unexpected_function>(f)));
     },
     reinterpret_cast<void *>(&HandlerA), reinterpret_cast<void *>(&HandlerB)},
};

class Setter : public ::testing::TestWithParam<Hook> {};

TEST_P(Setter, ReturnsThePreviousAndEachThreadHasItsOwn) {
  const Hook &h = GetParam();
  EXPECT_EQ(h.set(h.a), nullptr);
  EXPECT_EQ(h.set(h.a), h.a);
  void *inThread[3] = {};
  std::thread([&] {
    inThread[0] = h.set(h.b);  // a new thread starts without one
    inThread[1] = h.set(h.b);
    inThread[2] = h.set(nullptr);
  }).join();
  EXPECT_EQ(inThread[0], nullptr);
  EXPECT_EQ(inThread[1], h.b);
  EXPECT_EQ(inThread[2], h.b);
  EXPECT_EQ(h.set(nullptr), h.a);  // untouched by the other thread
  EXPECT_EQ(h.set(nullptr), nullptr);
}

TEST_P(Setter, AThreadThatEndsWithItInstalledLeavesNothingBehind) {
  const Hook &h = GetParam();
  h.set(h.a);
  for (int i = 0; i < 3; ++i) {
    void *atStart = h.b;
    std::thread([&] {
      atStart = h.set(h.b);  // and ends with it installed
    }).join();
    EXPECT_EQ(atStart, nullptr) << "thread " << i;
  }
  EXPECT_EQ(h.set(nullptr), h.a);
}

INSTANTIATE_TEST_SUITE_P(Hooks, Setter, ::testing::ValuesIn(kHooks),
                         [](const ::testing::TestParamInfo<Hook> &p) { return p.param.name; });

// ---- The translator.

struct Translated {
  unsigned code;
};

void __cdecl Throwing(unsigned code, EXCEPTION_POINTERS *) { throw Translated{code}; }

__attribute__((noinline)) void Raise(DWORD code) { RaiseException(code, 0, 0, nullptr); }

unsigned CaughtCode(DWORD code) {
  try {
    Raise(code);
  } catch (const Translated &t) {
    return t.code;
  }
  return 0;
}

TEST(Translator, ServesTheThreadThatInstalledIt) {
  _set_se_translator(&Throwing);
  EXPECT_EQ(CaughtCode(0xE0000010), 0xE0000010u);
  unsigned inThread = 0;
  std::thread([&] {
    _set_se_translator(&Throwing);  // the thread's first act
    inThread = CaughtCode(0xE0000011);
    _set_se_translator(nullptr);
  }).join();
  EXPECT_EQ(inThread, 0xE0000011u);
  // Again in this thread: the other thread's translation left it as it was.
  EXPECT_EQ(CaughtCode(0xE0000012), 0xE0000012u);
  _set_se_translator(nullptr);
}

// ---- Endings.

[[noreturn]] void __cdecl Exit11() { _exit(11); }
[[noreturn]] void __cdecl Exit12() { _exit(12); }
void __cdecl Say(const char *text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}

__attribute__((noinline)) void Throw() { throw std::runtime_error("escapes"); }
// The C++ run time calls std::terminate when the exception reaches the
// noexcept boundary.
__attribute__((noinline)) void ThrowThroughNoexcept() noexcept { Throw(); }

int g_entries = 0;

// Entered a second time, the process would end with 99 instead of aborting.
void __cdecl EnteringTerminateAgain() {
  if (++g_entries > 1) _exit(99);
  Say("terminate handler entered\n");
  terminate();
}
void __cdecl EnteringStdTerminateAgain() {
  if (++g_entries > 1) _exit(99);
  Say("terminate handler entered\n");
  std::terminate();
}

// For 0xE0000A01 it raises 0xE0000A02, which must not come back to it.
void __cdecl RaisingTranslator(unsigned code, EXCEPTION_POINTERS *) {
  if (code != 0xE0000A01) _exit(99);
  Raise(0xE0000A02);
}

enum class End { kExit11, kExit12, kAborted, kUnhandled };

struct EndCase {
  const char *name;
  void (*body)();
  End end;
  const char *stderrPattern;
};

const EndCase kEnds[] = {
    {"TerminateCallsTheThreadsHandler",
     [] {
       set_terminate(&Exit11);
       terminate();
     },
     End::kExit11, ""},
    {"NoexceptEscapeReachesTheThreadsHandler",
     [] {
       set_terminate(&Exit11);
       ThrowThroughNoexcept();
     },
     End::kExit11, ""},
    {"UncaughtExceptionInAThreadReachesItsHandler",
     [] {
       set_terminate(&Exit11);
       std::thread([] {
         set_terminate(&Exit12);
         Throw();
       }).join();
     },
     End::kExit12, ""},
    {"NoexceptEscapeInAThreadReachesItsHandler",
     [] {
       set_terminate(&Exit11);
       std::thread([] {
         set_terminate(&Exit12);
         ThrowThroughNoexcept();
       }).join();
     },
     End::kExit12, ""},
    {"ThreadWithoutHandlerGetsTheRunTimesOwnEnd",
     [] {
       set_terminate(&Exit11);
       std::thread([] { ThrowThroughNoexcept(); }).join();
     },
     End::kAborted, "terminate called"},
    {"TerminateWithoutHandlerAborts", [] { terminate(); }, End::kAborted, ""},
    {"HandlerThatReturnsAborts",
     [] {
       set_terminate([]() { Say("handler returns\n"); });
       terminate();
     },
     End::kAborted, "handler returns"},
    {"HandlerThatThrowsAborts",
     [] {
       set_terminate([]() {
         Say("handler throws\n");
         throw 1;
       });
       terminate();
     },
     End::kAborted, "handler throws"},
    {"HandlerThatEntersTerminateAgainAborts",
     [] {
       set_terminate(&EnteringTerminateAgain);
       terminate();
     },
     End::kAborted, "terminate handler entered"},
    {"HandlerThatEntersStdTerminateAgainAborts",
     [] {
       set_terminate(&EnteringStdTerminateAgain);
       ThrowThroughNoexcept();
     },
     End::kAborted, "terminate handler entered"},
    {"UnexpectedCallsItsHandlerThenTerminate",
     [] {
       set_terminate(&Exit11);
       set_unexpected([]() { Say("unexpected handler ran\n"); });
       unexpected();
     },
     End::kExit11, "unexpected handler ran"},
    {"UnexpectedWithoutHandlerTerminates",
     [] {
       set_terminate(&Exit12);
       unexpected();
     },
     End::kExit12, ""},
    {"TranslatorThatReturnsLeavesTheExceptionUnhandled",
     [] {
       _set_se_translator([](unsigned, EXCEPTION_POINTERS *) {});
       Raise(0xE0000A03);
     },
     End::kUnhandled, "Unhandled exception 0xE0000A03"},
    {"ExceptionRaisedInTheTranslatorIsNotTranslatedAgain",
     [] {
       _set_se_translator(&RaisingTranslator);
       Raise(0xE0000A01);
     },
     End::kUnhandled, "Unhandled exception 0xE0000A02"},
    {"ThreadWithoutTranslatorLeavesTheExceptionUnhandled",
     [] {
       _set_se_translator(&Throwing);
       std::thread([] {
         try {
           Raise(0xE0000A04);
         } catch (const Translated &) {
           _exit(99);
         }
       }).join();
     },
     End::kUnhandled, "Unhandled exception 0xE0000A04"},
};

class Ends : public ::testing::TestWithParam<EndCase> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

#define EX_EXPECT_END(predicate, c) \
  EXPECT_EXIT(                      \
      {                             \
        PrepareToEnd();             \
        (c).body();                 \
        _exit(0);                   \
      },                            \
      predicate, (c).stderrPattern)

TEST_P(Ends, AsTheThreadsHandlersSay) {
  const EndCase &c = GetParam();
  switch (c.end) {
    case End::kExit11:
      EX_EXPECT_END(::testing::ExitedWithCode(11), c);
      break;
    case End::kExit12:
      EX_EXPECT_END(::testing::ExitedWithCode(12), c);
      break;
    case End::kAborted:
      EX_EXPECT_END(Aborted(), c);
      break;
    case End::kUnhandled:
      EX_EXPECT_END(Unhandled(), c);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Hooks, Ends, ::testing::ValuesIn(kEnds),
                         [](const ::testing::TestParamInfo<EndCase> &p) { return p.param.name; });

}  // namespace
