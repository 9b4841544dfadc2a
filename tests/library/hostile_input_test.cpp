// Input that the library does not control: messages that name more inserts
// than the library supplies, in any printf form; reports longer than one
// event-log string; severities outside the enumeration.
#include <Exceptions.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <climits>
#include <string>

#include "support.h"

namespace {

const char kLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
const int kInsertsFacility = 0x12D;

long InsertsId(DWORD code) { return static_cast<long>(static_cast<LONG>(0xC12D0000UL | code)); }

class HostileMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kLogKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    RegDeleteKeyA(key, "ex_test_inserts");
    RegCloseKey(key);
    ASSERT_TRUE(EXBase_c::Register(libtest::TestModulePath("ex_test_inserts"), kInsertsFacility));
  }
  void TearDown() override { EXBase_c::UnRegister(kInsertsFacility); }
};

// Inserts from %3 up are shown as written, printf form and all; %1 and %2
// are shown as the strings they are, in any form; everything else formats as
// before. Without a detail nothing is filled.
TEST_F(HostileMessages, InsertsBeyondTheTwoSuppliedAreShownAsWritten) {
  const struct {
    DWORD code;
    const char *detail;
    const char *expected;
  } rows[] = {
      {1, "detail", " \r\n three %3 four %4 eight %8 ten %10 ninety-nine %99 detail detail\r\n"},
      {2, "detail", "%3!d! %4!S! %5!s! %6!x! %7!p! %8!*d! %9!.*s! %10!lu! detail\r\n"},
      {3, "detail", "[detail] [detail] [detail      ] [det] []\r\n"},
      {4, "detail", "100% %3 .! detail%3detail %100\r\n"},
      {5, "detail", "Only the two: (detail)\r\n"},
      {6, "detail", "detail4 and 0\r\n"},
      {2, "", "%3!d! %4!S! %5!s! %6!x! %7!p! %8!*d! %9!.*s! %10!lu! %2\r\n"},
      {4, "", "100%% %%3 %.%! %2%3%2 %100\r\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::to_string(row.code) + " '" + row.detail + "'");
    const EXApplication_c e(1, "f", InsertsId(row.code), row.detail, EXBase_c::eError);
    EXPECT_EQ(e.Source(), "ex_test_inserts");
    EXPECT_EQ(e.Message(), row.expected);
  }
}

// A system message that names a third insert (ERROR_WRONG_DISK names %1, %2
// and %3 on both targets' catalogs that have inserts in it).
TEST(HostileSystemMessages, ThirdInsertOfASystemMessageIsShownAsWritten) {
  char written[2048] = {};
  ASSERT_NE(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           ERROR_WRONG_DISK, LANG_USER_DEFAULT, written, sizeof written, nullptr),
            0u);
  std::string expected;
  for (const char *p = written; *p; ++p) {
    if (p[0] == '%' && (p[1] == '1' || p[1] == '2')) {
      if (p[1] == '2') expected += "the detail";
      ++p;
    } else {
      expected += *p;
    }
  }
  const EXSystem_c e(1, "f", ERROR_WRONG_DISK, "the detail", EXBase_c::eError);
  EXPECT_EQ(e.Message(), expected);
}

// Every 32-bit value passes through as the severity; the four names have
// their phrase, every other value the phrase for unknown consequences.
TEST(Severities, AnyValuePassesThroughUnchanged) {
  const struct {
    int value;
    const char *phrase;
  } rows[] = {
      {EXBase_c::eTrace, "a program trace"},       {EXBase_c::eSerious, "a serious eror"},
      {0, "an eror of unknown consequence"},       {5, "an eror of unknown consequence"},
      {-1, "an eror of unknown consequence"},      {INT_MIN, "an eror of unknown consequence"},
      {INT_MAX, "an eror of unknown consequence"}, {0x10000, "an eror of unknown consequence"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.value);
    orders::EXOrder_c e(1, "f", "t", static_cast<EXBase_c::Severity_e>(row.value));
    EXPECT_EQ(static_cast<int>(e.Severity()), row.value);
    const orders::EXOrder_c copy(e);
    EXPECT_EQ(static_cast<int>(copy.Severity()), row.value);
    EXPECT_NE(e.BuildHeader("class X").find(row.phrase), std::string::npos);
  }
}

// A report longer than one event-log string is cut to fit, and still logged.
TEST(LongReports, ReportLongerThanOneStringIsStillLogged) {
  for (const size_t length : {size_t(31000), size_t(31839), size_t(31840), size_t(100000), size_t(1000000)}) {
    SCOPED_TRACE(length);
    orders::EXOrder_c e(1, "f", std::string(length, 'x'), EXBase_c::eError);
    EXPECT_TRUE(e.LogError("header"));
  }
}

}  // namespace
