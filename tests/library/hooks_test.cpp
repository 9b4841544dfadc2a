// The run-time hooks and the structured-exception translator: direct calls
// with made-up exception records, and real faults.
#include <Exceptions.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <thread>

#include "support.h"

namespace {

using libtest::Hex;
using libtest::ProgramPath;

const char kLibraryFile[] = "src/Exbase.cpp";

std::string ExpectedDetail(const void *address) {
  return "The error occurred at address 0x" + Hex(address) + " of file " + ProgramPath();
}

struct Fault {
  EXCEPTION_RECORD record;
  CONTEXT context;
  EXCEPTION_POINTERS pointers;
  Fault(DWORD code, DWORD flags, ULONG_PTR info0 = 0, void *address = reinterpret_cast<void *>(0x1234ABCD)) {
    std::memset(&record, 0, sizeof record);
    std::memset(&context, 0, sizeof context);
    record.ExceptionCode = code;
    record.ExceptionFlags = flags;
    record.ExceptionAddress = address;
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = info0;
    record.ExceptionInformation[1] = 0x10;
    pointers.ExceptionRecord = &record;
    pointers.ContextRecord = &context;
  }
};

std::string CatalogTextWithDetail(DWORD id) {
  const EXSystem_c e(1, "f", static_cast<long>(static_cast<LONG>(id)), "x", EXBase_c::eSerious);
  return e.Message();
}

TEST(Translator, EveryRowOfTheTable) {
  const struct {
    DWORD code;
    ULONG_PTR info0;
    int line;
    DWORD id;
  } rows[] = {
      {0xC0000005, 0, 520, 0x81010005}, {0xC0000005, 1, 520, 0x81010004}, {0xC0000005, 8, 520, 0x81010004},
      {0x80000002, 0, 527, 0x81010006}, {0xC000008C, 0, 531, 0x81010007}, {0xC000008D, 0, 535, 0x81010008},
      {0xC000008E, 0, 539, 0x81010009}, {0xC0000090, 0, 543, 0x8101000A}, {0xC0000091, 0, 547, 0x8101000B},
      {0xC0000092, 0, 551, 0x8101000D}, {0xC0000093, 0, 555, 0x8101000C}, {0xC0000094, 0, 559, 0x8101000E},
      {0xC0000095, 0, 563, 0x8101000F}, {0xC0000096, 0, 567, 0x81010011}, {0xC0000006, 0, 571, 0x81010012},
      {0xC000001D, 0, 575, 0x81010013}, {0xC0000025, 0, 579, 0x81010014}, {0xC00000FD, 0, 583, 0x81010015},
      {0xC0000026, 0, 587, 0x81010016}, {0x80000001, 0, 591, 0x81010017}, {0xC0000008, 0, 595, 0x81010018},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.code);
    for (DWORD flags : {0u, 3u, 0x11u}) {  // 0, and non-continuable combined with other bits: thrown
      Fault fault(row.code, flags, row.info0);
      try {
        EXBase_c::WinException(0x1111, &fault.pointers);  // the argument does not decide
        ADD_FAILURE() << "nothing thrown";
      } catch (const EXSystem_c &e) {
        EXPECT_EQ(e.Error(), row.id);
        EXPECT_EQ(e.Severity(), EXBase_c::eSerious);
        EXPECT_EQ(libtest::Line(e), row.line);
        EXPECT_EQ(libtest::File(e), kLibraryFile);
        EXPECT_EQ(libtest::Detail(e), ExpectedDetail(fault.record.ExceptionAddress));
        EXPECT_EQ(e.Message(), CatalogTextWithDetail(row.id));
        EXPECT_EQ(e.Source(), "Exceptions");
      }
    }
  }
}

struct Chain {
  static unsigned int code;
  static const EXCEPTION_POINTERS *pointers;
  static int calls;
  static void Returns(unsigned int c, EXCEPTION_POINTERS *p) {
    code = c;
    pointers = p;
    ++calls;
  }
  static void Throws(unsigned int c, EXCEPTION_POINTERS *p) {
    Returns(c, p);
    throw 42;
  }
};
unsigned int Chain::code = 0;
const EXCEPTION_POINTERS *Chain::pointers = nullptr;
int Chain::calls = 0;

void ExpectUnknownCodeException(DWORD code) {
  Fault fault(code, 0);
  try {
    EXBase_c::WinException(0xBEEF, &fault.pointers);
    ADD_FAILURE() << "nothing thrown";
  } catch (const EXSystem_c &e) {
    EXPECT_EQ(e.Error(), 0u);
    EXPECT_EQ(libtest::Line(e), 599);
    EXPECT_EQ(libtest::File(e), kLibraryFile);
    EXPECT_EQ(e.Message(), "");
    EXPECT_EQ(libtest::Detail(e), ExpectedDetail(fault.record.ExceptionAddress));
  }
}

TEST(Translator, CodesOutsideTheTableWithoutPreviousTranslator) {
  EXBase_c::DeInitialize();  // whatever was installed before the library: nothing here
  ASSERT_EQ(libtest::OldSEHandler(), nullptr);
  for (DWORD code : {0xC000008Fu, 0x80000003u, 0x80000004u, 0x12345678u, 0u}) {
    SCOPED_TRACE(code);
    ExpectUnknownCodeException(code);
  }
}

TEST(Translator, CodesOutsideTheTableChainToAReturningTranslator) {
  _set_se_translator(&Chain::Returns);
  EXBase_c::Initialize();
  ASSERT_EQ(libtest::OldSEHandler(), &Chain::Returns);
  ExpectUnknownCodeException(0x80000003);
  EXPECT_EQ(Chain::calls, 1);
  EXPECT_EQ(Chain::code, 0xBEEFu);
  // Rows of the table do not chain.
  Fault known(0xC0000094, 0);
  EXPECT_THROW(EXBase_c::WinException(0xC0000094, &known.pointers), EXSystem_c);
  EXPECT_EQ(Chain::calls, 1);
}

TEST(Translator, CodesOutsideTheTableChainToAThrowingTranslator) {
  _set_se_translator(&Chain::Throws);
  EXBase_c::Initialize();
  Fault fault(0xC000008F, 0);
  try {
    EXBase_c::WinException(0xC000008F, &fault.pointers);
    ADD_FAILURE() << "nothing thrown";
  } catch (int value) {
    EXPECT_EQ(value, 42);
    EXPECT_EQ(Chain::pointers, &fault.pointers);
  }
}

void Other() {}
void OtherTranslator(unsigned int, EXCEPTION_POINTERS *) {}

TEST(Hooks, InitializeTwiceRemembersWhatWasInstalledBeforeTheFirst) {
  _set_se_translator(&OtherTranslator);
  set_terminate(&Other);
  set_unexpected(&Other);
  EXBase_c::Initialize();
  EXBase_c::Initialize();
  EXPECT_EQ(libtest::OldSEHandler(), &OtherTranslator);
  EXPECT_EQ(libtest::OldTerminationHandler(), &Other);
  EXPECT_EQ(libtest::OldUnexpectedHandler(), &Other);
  // The library's own handlers are installed.
  EXPECT_EQ(_set_se_translator(nullptr), &EXBase_c::WinException);
  EXPECT_EQ(set_terminate(nullptr), libtest::BailHandler());
  EXPECT_EQ(set_unexpected(nullptr), libtest::UnexpectedHandler());
}

TEST(Hooks, DeInitializeInstallsTheRememberedHandlers) {
  EXBase_c::DeInitialize();
  EXPECT_EQ(_set_se_translator(nullptr), libtest::OldSEHandler());
  EXPECT_EQ(set_terminate(nullptr), libtest::OldTerminationHandler());
  EXPECT_EQ(set_unexpected(nullptr), libtest::OldUnexpectedHandler());
  _set_se_translator(&OtherTranslator);
  set_terminate(&Other);
  EXBase_c::Initialize();
  EXBase_c::DeInitialize();
  EXPECT_EQ(_set_se_translator(nullptr), &OtherTranslator);
  EXPECT_EQ(set_terminate(nullptr), &Other);
}

// ---- Real faults, with nothing called by the test: the library installed
// its hooks when it was loaded, and in every thread that started since.

volatile int *volatile g_nowhere = nullptr;
volatile int g_zero = 0;
volatile int g_sink = 0;

struct RealFault {
  const char *name;
  void (*raise)();
  DWORD id;
};

void ReadNull() { g_sink = *g_nowhere; }
void WriteNull() { *g_nowhere = 1; }
void DivideByZero() { g_sink = 10 / g_zero; }

const RealFault kRealFaults[] = {
    {"read", &ReadNull, 0x81010005},
    {"write", &WriteNull, 0x81010004},
    {"integer divide", &DivideByZero, 0x8101000E},
};

std::string CaughtFault(void (*raise)(), DWORD *id, std::string *source, std::string *detail) {
  try {
    raise();
  } catch (const EXSystem_c &e) {
    *id = e.Error();
    *source = e.Source();
    *detail = libtest::Detail(e);
    return e.Message();
  }
  return "not caught";
}

TEST(RealFaults, MainThread) {
  for (const RealFault &fault : kRealFaults) {
    SCOPED_TRACE(fault.name);
    DWORD id = 0;
    std::string source, detail;
    EXPECT_EQ(CaughtFault(fault.raise, &id, &source, &detail), CatalogTextWithDetail(fault.id));
    EXPECT_EQ(id, fault.id);
    EXPECT_EQ(source, "Exceptions");
    EXPECT_EQ(detail.rfind("The error occurred at address 0x", 0), 0u);
  }
}

TEST(RealFaults, ThreadStartedAfterLoad) {
  for (const RealFault &fault : kRealFaults) {
    SCOPED_TRACE(fault.name);
    DWORD id = 0;
    std::string source, detail, message;
    std::thread worker([&] { message = CaughtFault(fault.raise, &id, &source, &detail); });
    worker.join();
    EXPECT_EQ(message, CatalogTextWithDetail(fault.id));
    EXPECT_EQ(id, fault.id);
    EXPECT_EQ(source, "Exceptions");
  }
}

}  // namespace
