// RaiseException reaches the translator; non-continuable exceptions and
// stack overflows end the process through the translator. (The hooks'
// behaviour common to both targets is in tests/hooks.)
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "seh_probe.h"

namespace {

void NoCore() {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// ---- RaiseException

struct RaiseOutcome {
  bool caught = false;
  SehError error{};
  int dtors = 0;
};

__attribute__((noinline)) void RaiseWithSentinel(DWORD code, DWORD flags, DWORD n, const ULONG_PTR *args,
                                                 int *dtors) {
  Sentinel s(dtors);
  RaiseException(code, flags, n, args);
}

RaiseOutcome RaiseOnce(DWORD code, DWORD flags, DWORD n, const ULONG_PTR *args) {
  RaiseOutcome out;
  _set_se_translator(&ThrowingTranslator);
  try {
    RaiseWithSentinel(code, flags, n, args, &out.dtors);
  } catch (const SehError &e) {
    out.caught = true;
    out.error = e;
  }
  _set_se_translator(nullptr);
  return out;
}

struct RaiseCase {
  const char *name;
  DWORD code, flags, count;
  bool withArgs;
  DWORD expectedCode, expectedFlags, expectedCount;
};

const RaiseCase kRaise[] = {
    {"Plain", 0xE0000001, 0, 0, false, 0xE0000001, 0, 0},
    {"WithArguments", 0xE0000002, 0, 3, true, 0xE0000002, 0, 3},
    {"ReservedCodeBitCleared", 0xF0000003, 0, 0, false, 0xE0000003, 0, 0},
    {"NonContinuable", 0xE0000004, EXCEPTION_NONCONTINUABLE, 0, false, 0xE0000004, EXCEPTION_NONCONTINUABLE,
     0},
    {"OtherFlagBitsDropped", 0xE0000005, 0x6, 0, false, 0xE0000005, 0, 0},
    {"ArgumentsCappedAtMaximum", 0xE0000006, 0, 20, true, 0xE0000006, 0, EXCEPTION_MAXIMUM_PARAMETERS},
    {"NullArgumentsIgnored", 0xE0000007, 0, 4, false, 0xE0000007, 0, 0},
    {"SystemCode", STATUS_ACCESS_VIOLATION, 0, 2, true, STATUS_ACCESS_VIOLATION, 0, 2},
};

class RaiseTest : public testing::TestWithParam<std::tuple<size_t, bool>> {};

TEST_P(RaiseTest, ReachesTheTranslatorAndItsExceptionLeavesRaiseException) {
  const RaiseCase &c = kRaise[std::get<0>(GetParam())];
  ULONG_PTR args[20];
  for (ULONG_PTR i = 0; i < 20; ++i) args[i] = 0x1000 + i;
  RaiseOutcome out;
  auto run = [&] { out = RaiseOnce(c.code, c.flags, c.count, c.withArgs ? args : nullptr); };
  if (std::get<1>(GetParam())) {
    std::thread(run).join();
  } else {
    run();
  }
  ASSERT_TRUE(out.caught);
  const EXCEPTION_RECORD &r = out.error.record;
  EXPECT_EQ(r.ExceptionCode, c.expectedCode);
  EXPECT_EQ(out.error.codeArgument, c.expectedCode);
  EXPECT_EQ(r.ExceptionFlags, c.expectedFlags);
  EXPECT_EQ(r.NumberParameters, c.expectedCount);
  for (DWORD i = 0; i < r.NumberParameters; ++i) EXPECT_EQ(r.ExceptionInformation[i], 0x1000u + i);
  // The address is the caller's, just behind its call.
  const auto caller = reinterpret_cast<uintptr_t>(&RaiseWithSentinel);
  const auto at = reinterpret_cast<uintptr_t>(r.ExceptionAddress);
  EXPECT_GT(at, caller);
  EXPECT_LT(at, caller + 256);
  EXPECT_EQ(out.error.context.Rip, at);
  EXPECT_EQ(out.dtors, 1);
}

INSTANTIATE_TEST_SUITE_P(All, RaiseTest,
                         testing::Combine(testing::Range<size_t>(0, sizeof kRaise / sizeof kRaise[0]),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<size_t, bool>> &p) {
                           return std::string(kRaise[std::get<0>(p.param)].name) +
                                  (std::get<1>(p.param) ? "_InThread" : "_InMain");
                         });

TEST(RaiseUnhandled, WithoutTranslatorTheProcessAborts) {
  EXPECT_EXIT(
      {
        NoCore();
        RaiseException(0xE0000042, 0, 0, nullptr);
        _exit(0);
      },
      testing::KilledBySignal(SIGABRT), "Unhandled exception 0xE0000042");
}

// ---- Non-continuable exceptions: the translator writes its report and
// ends the process through terminate(), as the library's translator does.

[[noreturn]] void AbortingTerminate() { abort(); }

// Work of the size the library's translator does: strings, a message
// looked up and formatted, a report written.
__attribute__((noinline)) void HeavyReport(const EXCEPTION_RECORD &r, int depth) {
  volatile char scratch[16 * 1024];
  scratch[0] = static_cast<char>(depth);
  if (depth > 0) {
    HeavyReport(r, depth - 1);
    return;
  }
  char message[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED, 0,
                 message, sizeof message, nullptr);
  std::string report = "code " + std::to_string(r.ExceptionCode) + " flags " +
                       std::to_string(r.ExceptionFlags) + " at " +
                       std::to_string(reinterpret_cast<uintptr_t>(r.ExceptionAddress)) + " " + message;
  fprintf(stderr, "report: %s\n", report.c_str());
  (void)scratch[0];
}

void ReportingTranslator(unsigned, EXCEPTION_POINTERS *p) {
  const EXCEPTION_RECORD &r = *p->ExceptionRecord;
  HeavyReport(r, 12);  // about 200 KiB of stack
  if (r.ExceptionFlags == EXCEPTION_NONCONTINUABLE) {
    fprintf(stderr, "non-continuable 0x%08X ends the process\n", static_cast<unsigned>(r.ExceptionCode));
    fflush(stderr);
    terminate();
  }
  ThrowingTranslator(r.ExceptionCode, p);
}

__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth > (1 << 30)) return 0;
  return Recurse(depth + 1) + frame[0];
}

void InstallReporting() {
  _set_se_translator(&ReportingTranslator);
  set_terminate(&AbortingTerminate);
}

struct EndCase {
  const char *name;
  void (*body)();
  const char *pattern;
};

const EndCase kEnds[] = {
    {"NonContinuableRaise",
     [] {
       InstallReporting();
       RaiseException(0xE0000050, EXCEPTION_NONCONTINUABLE, 0, nullptr);
     },
     "non-continuable 0xE0000050 ends the process"},
    {"NonContinuableRaiseInThread",
     [] {
       std::thread([] {
         InstallReporting();
         RaiseException(0xE0000051, EXCEPTION_NONCONTINUABLE, 0, nullptr);
       }).join();
     },
     "non-continuable 0xE0000051 ends the process"},
    {"StackOverflow",
     [] {
       InstallReporting();
       Recurse(0);
     },
     "non-continuable 0xC00000FD ends the process"},
    {"StackOverflowInThread",
     [] {
       std::thread([] {
         InstallReporting();
         Recurse(0);
       }).join();
     },
     "non-continuable 0xC00000FD ends the process"},
};

class EndsProcess : public testing::TestWithParam<size_t> {};

TEST_P(EndsProcess, TranslatorReportsThenTheProcessAborts) {
  const EndCase &c = kEnds[GetParam()];
  EXPECT_EXIT(
      {
        NoCore();
        c.body();
        _exit(0);
      },
      testing::KilledBySignal(SIGABRT), c.pattern);
}

INSTANTIATE_TEST_SUITE_P(All, EndsProcess, testing::Range<size_t>(0, sizeof kEnds / sizeof kEnds[0]),
                         [](const testing::TestParamInfo<size_t> &p) { return kEnds[p.param].name; });

TEST(StackOverflow, WithoutTranslatorTheProcessDiesOfSegv) {
  EXPECT_EXIT(
      {
        NoCore();
        Recurse(0);
        _exit(0);
      },
      testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
