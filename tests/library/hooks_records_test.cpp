// Records written by the translator, and the processes that end by abort:
// non-continuable exceptions, the terminate and the unexpected handler.
#include <Exceptions.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "records.h"
#include "support.h"

namespace {

using libtest::Hex;
using libtest::ProgramPath;

using libtest::ReadApplicationLog;
using libtest::Record;

std::string TranslatorHeader(int line) {
  return "An 'EXSystem_c' exception, indicating a serious eror, was detected at line " +
         std::to_string(line) + " of file 'src/Exbase.cpp' ";
}

void *const kAddress = reinterpret_cast<void *>(0x00401A2B);

void Translate(DWORD code, DWORD flags) {
  EXCEPTION_RECORD record;
  std::memset(&record, 0, sizeof record);
  CONTEXT context;
  std::memset(&context, 0, sizeof context);
  record.ExceptionCode = code;
  record.ExceptionFlags = flags;
  record.ExceptionAddress = kAddress;
  EXCEPTION_POINTERS pointers = {&record, &context};
  EXBase_c::WinException(code, &pointers);
}

TEST(TranslatorRecords, ThrownAccessViolation) {
  EXPECT_THROW(Translate(0xC0000005, 0), EXSystem_c);
  const std::vector<Record> log = ReadApplicationLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].source, "Exceptions");
  EXPECT_EQ(log[0].eventId, 0x81010005u);
  EXPECT_EQ(log[0].eventType, 1);
  ASSERT_EQ(log[0].strings.size(), 1u);
  EXPECT_EQ(log[0].strings[0], TranslatorHeader(520) + "The error occurred at address 0x" + Hex(kAddress) +
                                   " of file " + ProgramPath());
}

TEST(TranslatorRecords, UnknownCodeWritesTheLine600RecordFirst) {
  EXBase_c::DeInitialize();
  EXPECT_THROW(Translate(0x80000003, 0), EXSystem_c);
  const std::vector<Record> log = ReadApplicationLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].eventId, 0x81010019u);
  EXPECT_EQ(log[0].source, "Exceptions");
  EXPECT_EQ(log[0].strings.at(0), TranslatorHeader(600));
  EXPECT_EQ(log[1].eventId, 0u);
  EXPECT_EQ(log[1].strings.at(0), TranslatorHeader(599) +
                                      " The message is :  The error occurred at address 0x" + Hex(kAddress) +
                                      " of file " + ProgramPath());
}

TEST(TranslatorRecords, RealFaultInTheMainThread) {
  int *volatile nowhere = nullptr;
  try {
    *nowhere = 3;
    FAIL() << "no fault";
  } catch (const EXSystem_c &e) {
    EXPECT_EQ(e.Error(), 0x81010004u);
  }
  const std::vector<Record> log = ReadApplicationLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].source, "Exceptions");
  EXPECT_EQ(log[0].eventId, 0x81010004u);
  EXPECT_EQ(log[0].strings.at(0).rfind(TranslatorHeader(520) + "The error occurred at address 0x", 0), 0u);
}

bool AbortedBySignal(int status) { return ::testing::KilledBySignal(SIGABRT)(status); }

class EndOfProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EndOfProcess, NonContinuableWritesItsRecordThenAborts) {
  EXPECT_EXIT(
      {
        EXBase_c::Initialize();
        Translate(0xC0000094, EXCEPTION_NONCONTINUABLE);
      },
      AbortedBySignal, "");
  const std::vector<Record> log = ReadApplicationLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].eventId, 0x8101000Eu);
  const std::string expected = TranslatorHeader(559) + "The error occurred at address 0x" + Hex(kAddress) +
                               " of file " + ProgramPath() + " this process will be terminated";
  EXPECT_EQ(log[0].strings.at(0), expected);
}

TEST_F(EndOfProcess, NonContinuableUnknownCode) {
  EXPECT_EXIT(
      {
        EXBase_c::DeInitialize();
        EXBase_c::Initialize();
        Translate(0x80000004, EXCEPTION_NONCONTINUABLE);
      },
      AbortedBySignal, "");
  const std::vector<Record> log = ReadApplicationLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].strings.at(0), TranslatorHeader(600));
  const std::string &text = log[1].strings.at(0);
  const std::string tail = " this process will be terminated";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(EndOfProcess, TerminateHandlerAbortsWithoutRecord) {
  EXPECT_EXIT(
      {
        EXBase_c::Initialize();
        ::terminate();
      },
      AbortedBySignal, "");
  EXPECT_TRUE(ReadApplicationLog().empty());
}

TEST_F(EndOfProcess, UnexpectedHandlerAbortsWithoutRecord) {
  EXPECT_EXIT(libtest::UnexpectedHandler()(), AbortedBySignal, "");
  EXPECT_EXIT(libtest::BailHandler()(), AbortedBySignal, "");
  EXPECT_TRUE(ReadApplicationLog().empty());
}

}  // namespace
