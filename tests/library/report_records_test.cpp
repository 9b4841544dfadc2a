// The event-log record of each construction, read back from the log of the
// test's fresh system root and compared byte for byte.
#include <Exceptions.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "records.h"
#include "support.h"

// Classes of the family's users, at every kind of scope: the record names
// each as the compiler's type information spells it, namespaces and
// template arguments kept.
class GlobalOrder_c : public EXApplication_c {
 public:
  GlobalOrder_c(int line, const std::string &file, const std::string &text, Severity_e severity)
      : EXApplication_c(line, file, text, severity, typeid(GlobalOrder_c)) {}
};

class Outer_c {
 public:
  class Inner_c : public EXApplication_c {
   public:
    Inner_c(int line, const std::string &file, const std::string &text, Severity_e severity)
        : EXApplication_c(line, file, text, severity, typeid(Inner_c)) {}
  };
};

template <int N>
class Batch_c : public EXApplication_c {
 public:
  Batch_c(int line, const std::string &file, const std::string &text, Severity_e severity)
      : EXApplication_c(line, file, text, severity, typeid(Batch_c)) {}
};

namespace {

class LocalOrder_c : public EXApplication_c {
 public:
  LocalOrder_c(int line, const std::string &file, const std::string &text, Severity_e severity)
      : EXApplication_c(line, file, text, severity, typeid(LocalOrder_c)) {}
};

using libtest::ReadApplicationLog;
using libtest::Record;

std::string Header(const std::string &cls, const std::string &phrase, const std::string &line,
                   const std::string &file) {
  return "An '" + cls + "' exception, indicating " + phrase + ", was detected at line " + line +
         " of file '" + file + "' ";
}

void ExpectPlainRecord(const Record &r, const std::string &source, DWORD id, WORD type,
                       const std::string &text) {
  EXPECT_EQ(r.source, source);
  EXPECT_EQ(r.eventId, id);
  EXPECT_EQ(r.eventType, type);
  EXPECT_EQ(r.category, 0);
  EXPECT_EQ(r.userSidLength, 0u);
  EXPECT_EQ(r.dataLength, 0u);
  ASSERT_EQ(r.strings.size(), 1u);
  EXPECT_EQ(r.strings[0], text);
}

TEST(ReportRecord, OneRecordPerClassAndSeverity) {
  struct Row {
    const char *cls;
    std::function<void()> make;
    const char *phrase;
    WORD type;
    const char *line;
    const char *file;
  };
  typedef EXBase_c B;
  const Row rows[] = {
      {"EXSystem_c", [] { EXSystem_c(42, "app.cpp", "m", B::eSerious); }, "a serious eror", 1, "42",
       "app.cpp"},
      {"EXSanity_c", [] { EXSanity_c(1, "a", "m", B::eTrace); }, "a program trace", 4, "1", "a"},
      {"EXTrace_c", [] { EXTrace_c(2, "b", "m", B::eWarning); }, "a warning", 2, "2", "b"},
      {"EXRegistry_c", [] { EXRegistry_c(3, "c", "m", B::eError); }, "an eror", 1, "3", "c"},
      {"EXNetwork_c", [] { EXNetwork_c(-1, "d", "m", static_cast<B::Severity_e>(0)); },
       "an eror of unknown consequence", 0, "-1", "d"},
      {"EXSocket_c", [] { EXSocket_c(0, "", "m", static_cast<B::Severity_e>(5)); },
       "an eror of unknown consequence", 0, "0", ""},
      {"EXApplication_c", [] { EXApplication_c(-99, "e.cpp", "m", static_cast<B::Severity_e>(7)); },
       "an eror of unknown consequence", 0, "-99", "e.cpp"},
      {"orders::EXOrder_c", [] { orders::EXOrder_c(5, "o.cpp", "m", B::eError); }, "an eror", 1, "5",
       "o.cpp"},
      {"EXTrace_c", [] { orders::EXOrderTrace_c(6, "t.cpp", "m", B::eTrace); }, "a program trace", 4, "6",
       "t.cpp"},
      {"GlobalOrder_c", [] { GlobalOrder_c(7, "g.cpp", "m", B::eError); }, "an eror", 1, "7", "g.cpp"},
      {"Outer_c::Inner_c", [] { Outer_c::Inner_c(8, "i.cpp", "m", B::eError); }, "an eror", 1, "8", "i.cpp"},
      {"Batch_c<12>", [] { Batch_c<12>(9, "b.cpp", "m", B::eError); }, "an eror", 1, "9", "b.cpp"},
      {"(anonymous namespace)::LocalOrder_c", [] { LocalOrder_c(10, "l.cpp", "m", B::eError); }, "an eror", 1,
       "10", "l.cpp"},
  };
  size_t count = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.cls);
    row.make();
    const std::vector<Record> log = ReadApplicationLog();
    ASSERT_EQ(log.size(), ++count);
    ExpectPlainRecord(log.back(), "Exceptions", 0, row.type,
                      Header(row.cls, row.phrase, row.line, row.file) + " The message is : m ");
  }
}

TEST(ReportRecord, CopiesAssignmentThrowCatchAndDestructionWriteNothing) {
  {
    EXRegistry_c original(1, "f", "text", EXBase_c::eError);
    ASSERT_EQ(ReadApplicationLog().size(), 1u);
    EXRegistry_c copy(original);
    EXRegistry_c other(2, "g", "other", EXBase_c::eWarning);
    ASSERT_EQ(ReadApplicationLog().size(), 2u);
    other = original;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcatch-value"
    try {
      throw copy;
    } catch (EXSystem_c byValue) {  // a copy made by the handler
      EXSystem_c again(byValue);
    }
#pragma GCC diagnostic pop
    try {
      throw EXSocket_c(3, "h", 7, EXBase_c::eError);
    } catch (const EXBase_c &) {
    }
  }
  EXPECT_EQ(ReadApplicationLog().size(), 3u);
}

TEST(ReportRecord, MessagePartAndDetail) {
  const std::string sys =
      "System error '3758096385' has been detected.  The operating system has no message for this error";
  EXSystem_c(10, "x.cpp", 0xE0000001, EXBase_c::eError);
  EXSystem_c(11, "x.cpp", 0xE0000001, "detail text", EXBase_c::eWarning);
  EXApplication_c(12, "x.cpp", "own %n text", EXBase_c::eTrace);
  EXSystem_c(13, "x.cpp", ERROR_FILE_NOT_FOUND, "D", EXBase_c::eError);
  const std::vector<Record> log = ReadApplicationLog();
  ASSERT_EQ(log.size(), 4u);
  ExpectPlainRecord(log[0], "Exceptions", 0xE0000001, 1,
                    Header("EXSystem_c", "an eror", "10", "x.cpp") + " The message is : " + sys + " ");
  ExpectPlainRecord(log[1], "Exceptions", 0xE0000001, 2,
                    Header("EXSystem_c", "a warning", "11", "x.cpp") + " The message is :  detail text");
  ExpectPlainRecord(
      log[2], "Exceptions", 0, 4,
      Header("EXApplication_c", "a program trace", "12", "x.cpp") + " The message is : own \r\n text ");
  char system[2048] = {};
  const char *inserts[2] = {"", "D"};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, ERROR_FILE_NOT_FOUND,
                 LANG_USER_DEFAULT, system, sizeof system, reinterpret_cast<va_list *>(inserts));
  ASSERT_NE(system[0], '\0');
  ExpectPlainRecord(log[3], "Exceptions", ERROR_FILE_NOT_FOUND, 1,
                    Header("EXSystem_c", "an eror", "13", "x.cpp") + " The message is : " + system + " D");
}

TEST(ReportRecord, UnservedApplicationFacility) {
  EXApplication_c(1, "f", static_cast<long>(static_cast<LONG>(0xC7FF0001UL)), EXBase_c::eSerious);
  const std::vector<Record> log = ReadApplicationLog();
  ASSERT_EQ(log.size(), 1u);
  ExpectPlainRecord(log[0], "Exceptions", 0xC7FF0001, 1,
                    Header("EXApplication_c", "a serious eror", "1", "f") +
                        " The message is : An unknown error has occurred - this is probably a bug in the "
                        "component that threw ");
}

// One event-log string holds at most 31,839 characters: a longer report is
// cut to that length and ends in "...", and the record is written.
TEST(ReportRecord, ReportLongerThanOneStringIsCutToFit) {
  const size_t kLimit = 31839;
  const std::string head = Header("EXApplication_c", "an eror", "1", "f") + " The message is : ";
  // Text lengths that make the report one short of the limit, the limit, one
  // past it, and far past it; and 1,023 to 1,025 characters long (the report
  // is built on the stack up to 1,023).
  const size_t fixed = head.size() + 1;
  const size_t lengths[] = {kLimit - fixed - 1, kLimit - fixed, kLimit - fixed + 1, size_t(100000),
                            size_t(1000000),    1023 - fixed,   1024 - fixed,       1025 - fixed};
  for (const size_t length : lengths) {
    SCOPED_TRACE(length);
    const std::string text(length, 'x');
    { EXApplication_c(1, "f", text, EXBase_c::eError); }
    const std::string report = head + text + " ";
    const std::string expected = report.size() <= kLimit ? report : report.substr(0, kLimit - 3) + "...";
    const std::vector<Record> log = ReadApplicationLog();
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log.back().strings.size(), 1u);
    EXPECT_EQ(log.back().strings[0].size(), std::min(report.size(), kLimit));
    EXPECT_TRUE(log.back().strings[0] == expected);
  }
  EXPECT_EQ(ReadApplicationLog().size(), sizeof lengths / sizeof lengths[0]);
}

TEST(ReportRecord, ConcurrentConstructionWhileAnotherThreadRegisters) {
  const std::string module = libtest::TestModulePath("ex_test_orders");
  const int kThreads = 4, kEach = 50;
  std::atomic<bool> stop(false);
  std::thread registrar([&] {
    while (!stop) {
      EXBase_c::Register(module, 300);
      EXBase_c::UnRegister(300);
    }
  });
  std::vector<std::thread> throwers;
  for (int t = 0; t < kThreads; ++t) {
    throwers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        try {
          throw EXApplication_c(i, "threads.cpp", static_cast<long>(static_cast<LONG>(0xC12C0001UL)), "d",
                                EXBase_c::eError);
        } catch (const EXBase_c &e) {
          EXPECT_TRUE(e.Source().empty() || e.Source() == "ex_test_orders") << e.Source();
        }
      }
    });
  }
  for (std::thread &t : throwers) t.join();
  stop = true;
  registrar.join();
  EXPECT_EQ(ReadApplicationLog().size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_TRUE(libtest::RegisteredApps().empty() || libtest::RegisteredApps().back().first != 300);
}

}  // namespace
