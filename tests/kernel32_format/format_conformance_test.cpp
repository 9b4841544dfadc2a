// FormatMessageA as Windows behaves: the expected bytes hold for the hosted
// kernel32 and for Windows itself (this file is also built for the Windows
// target and run under Wine).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdarg>
#include <cstring>
#include <string>

namespace {

const DWORD kString = FORMAT_MESSAGE_FROM_STRING;
const DWORD kIgnore = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS;
const DWORD kArray = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY;
const DWORD kUntouched = 0xFFFFFFFF;  // failure: no status to compare, only the buffer

enum Args { kNone, kStrings, kNumbers, kEmptyAndDetail, kLetter, kMinusOne };

DWORD_PTR *ArgsFor(Args which) {
  static DWORD_PTR strings[] = {(DWORD_PTR) "A", (DWORD_PTR) "B", (DWORD_PTR) "C"};
  static DWORD_PTR numbers[] = {5, 3, 1, 4, 2};
  static DWORD_PTR emptyAndDetail[] = {(DWORD_PTR) "", (DWORD_PTR) "d"};
  static DWORD_PTR letter[] = {0x41};
  static DWORD_PTR minusOne[] = {0xFFFFFFFF};
  switch (which) {
    case kStrings:
      return strings;
    case kNumbers:
      return numbers;
    case kEmptyAndDetail:
      return emptyAndDetail;
    case kLetter:
      return letter;
    case kMinusOne:
      return minusOne;
    default:
      return nullptr;
  }
}

struct Case {
  DWORD flags;
  const char *format;
  Args args;
  const char *expected;  // nullptr: the call fails
  DWORD error;           // the status of a failure (kUntouched: not compared)
  DWORD size = 64;
};

std::string Printable(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Runs one call into a buffer filled with '#' and checks the result bytes, or
// the status and an untouched buffer.
void Check(DWORD flags, const void *source, DWORD id, DWORD lang, DWORD size, va_list *args,
           const char *expected, DWORD error) {
  char buffer[512];
  std::memset(buffer, '#', sizeof buffer);
  SetLastError(0xDEADBEEF);
  DWORD ret = FormatMessageA(flags, source, id, lang, buffer, size, args);
  DWORD status = GetLastError();
  if (expected) {
    ASSERT_EQ(ret, std::strlen(expected));
    EXPECT_EQ(Printable(std::string(buffer, ret)), Printable(expected));
    EXPECT_EQ(buffer[ret], '\0');
    EXPECT_EQ(buffer[ret + 1], '#') << "wrote past the terminating NUL";
  } else {
    EXPECT_EQ(ret, 0u);
    if (error != kUntouched) {
      EXPECT_EQ(status, error);
    }
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#')) << "buffer was changed";
  }
}

void RunTable(const Case *cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE("format \"" + Printable(c.format) + "\" flags " + std::to_string(c.flags));
    Check(c.flags, c.format, 0, 0, c.size, reinterpret_cast<va_list *>(ArgsFor(c.args)), c.expected, c.error);
  }
}

TEST(FormatFromString, IgnoreInsertsProcessesOnlyLineEscapes) {
  const Case cases[] = {
      {kIgnore, "%%", kNone, "%%", 0},
      {kIgnore, "%.", kNone, "%.", 0},
      {kIgnore, "%!", kNone, "%!", 0},
      {kIgnore, "% x", kNone, "% x", 0},
      {kIgnore, "%1", kNone, "%1", 0},
      {kIgnore, "%2!d!", kNone, "%2!d!", 0},
      {kIgnore, "a%1!d", kNone, "a%1!d", 0},
      {kIgnore, "%100", kNone, "%100", 0},
      {kIgnore, "%1 %n X\r\n", kNone, "%1 \r\n X\r\n", 0},
      {kIgnore, "x%n", kNone, "x\r\n", 0},
      {kIgnore, "%r%t", kNone, "\r\t", 0},
      {kIgnore, "a%0b", kNone, "a", 0},
      {kIgnore, "x\ny", kNone, "x\r\ny", 0},
      {kIgnore, "x\ry", kNone, "x\r\ny", 0},
      {kIgnore, "x\r\ny", kNone, "x\r\ny", 0},
      {kIgnore, "x\n\ny", kNone, "x\r\n\r\ny", 0},
      {kIgnore, "x\n\ry", kNone, "x\r\n\r\ny", 0},
      {kIgnore, "  \n  ", kNone, "  \r\n  ", 0},
      {kIgnore, "a%", kNone, nullptr, ERROR_INVALID_PARAMETER},
      // An empty result is no message: 0, and the buffer stays as it was.
      {kIgnore, "%0text", kNone, nullptr, kUntouched},
      {kIgnore, "", kNone, nullptr, kUntouched},
  };
  RunTable(cases, sizeof cases / sizeof cases[0]);
}

TEST(FormatFromString, EscapesAndInsertsWithAnArgumentArray) {
  const Case cases[] = {
      {kArray, "%%", kNone, "%", 0},
      {kArray, "%.", kNone, ".", 0},
      {kArray, "%!", kNone, "!", 0},
      {kArray, "% x", kNone, " x", 0},
      {kArray, "%?", kNone, "?", 0},
      {kArray, "a%0b", kNone, "a", 0},
      {kArray, "x\ny%n", kNone, "x\r\ny\r\n", 0},
      {kArray, "%2%1%3", kStrings, "BAC", 0},
      {kArray, "%1%n%2", kStrings, "A\r\nB", 0},
      {kArray, "%1!s!", kStrings, "A", 0},
      {kArray, "%1!-10s!|", kStrings, "A         |", 0},
      {kArray, "%1!10.2s!|", kStrings, "         A|", 0},
      {kArray, "%1 %n X\r\n", kEmptyAndDetail, " \r\n X\r\n", 0},
      {kArray, "%1!d!", kNumbers, "5", 0},
      {kArray, "%1!d!", kMinusOne, "-1", 0},
      {kArray, "%1!u!", kMinusOne, "4294967295", 0},
      {kArray, "%1!5.2d!", kNumbers, "   05", 0},
      {kArray, "%1!-5d!|", kNumbers, "5    |", 0},
      {kArray, "%1!05.3d!", kNumbers, "00005", 0},
      {kArray, "%1!+d!", kNumbers, "+5", 0},
      {kArray, "%1! d!", kNumbers, " 5", 0},
      {kArray, "%1!x!", kLetter, "41", 0},
      {kArray, "%1!#x!", kNumbers, "0x5", 0},
      {kArray, "%1!08X!", kLetter, "00000041", 0},
      {kArray, "%1!o!", kLetter, "101", 0},
      {kArray, "%1!c!", kLetter, "A", 0},
      {kArray, "%1!lu!", kNumbers, "5", 0},
      {kArray, "%2!d!%1!d!", kNumbers, "35", 0},
      {kArray, "%1!3d!%3!3d!", kNumbers, "  5  1", 0},
      // '*' takes insert n for the first value, then the argument after the
      // highest one used so far.
      {kArray, "%1!*d!", kNumbers, "    3", 0},
      {kArray, "%1!-*d!|", kNumbers, "3    |", 0},
      {kArray, "%1!*.*d!", kNumbers, "  001", 0},
      {kArray, "%1!*.*d!,%1!*.*d!", kNumbers, "  001, 0002", 0},
      {kArray, "%1!*d!%1!*d!", kNumbers, "    3    1", 0},
      // An unsupported conversion stands for itself and takes no width,
      // even in a small buffer.
      {kArray, "%1!20k!", kNumbers, "k", 0, 4},
      {kArray, "%1!-5k!|", kNumbers, "k|", 0, 4},
      {kArray, "a%", kNone, nullptr, ERROR_INVALID_PARAMETER},
      {kArray, "a%1!d", kNumbers, nullptr, ERROR_INVALID_PARAMETER},
      {kArray, "a%1!", kNumbers, nullptr, ERROR_INVALID_PARAMETER},
      {kArray, "%0text", kNone, nullptr, kUntouched},
      // A field wider than the buffer (the width is the address of "A").
      {kArray, "%1!*s!", kStrings, nullptr, ERROR_INSUFFICIENT_BUFFER},
  };
  RunTable(cases, sizeof cases / sizeof cases[0]);
}

TEST(FormatFromString, FailuresLeaveTheBufferUntouched) {
  const Case cases[] = {
      // An insert without arguments.
      {kString, "%1", kNone, nullptr, ERROR_INVALID_PARAMETER},
      // No message source at all.
      {FORMAT_MESSAGE_IGNORE_INSERTS, "abc", kNone, nullptr, ERROR_INVALID_PARAMETER},
      {0, "abc", kNone, nullptr, ERROR_INVALID_PARAMETER},
      // The result and its NUL must fit.
      {kIgnore, "abcd", kNone, nullptr, ERROR_INSUFFICIENT_BUFFER, 4},
      {kIgnore, "abcd", kNone, nullptr, ERROR_INSUFFICIENT_BUFFER, 0},
      {kIgnore, "abcd", kNone, "abcd", 0, 5},
      {kArray, "%1%2", kStrings, nullptr, ERROR_INSUFFICIENT_BUFFER, 2},
      {kArray, "%1%2", kStrings, "AB", 0, 3},
  };
  RunTable(cases, sizeof cases / sizeof cases[0]);
}

TEST(FormatFromString, MaximumWidthMaskTurnsLineBreaksIntoBlanks) {
  const Case cases[] = {
      {kIgnore | FORMAT_MESSAGE_MAX_WIDTH_MASK, "a\r\nb\nc\rd%ne  \r\n", kNone, "a b c d\r\ne   ", 0},
      {kIgnore | FORMAT_MESSAGE_MAX_WIDTH_MASK, "a b c d e f g h\r\n", kNone, "a b c d e f g h ", 0},
  };
  RunTable(cases, sizeof cases / sizeof cases[0]);
}

DWORD FormatV(DWORD flags, const char *format, char *buffer, DWORD size, ...) {
  va_list ap;
  va_start(ap, size);
  DWORD ret = FormatMessageA(flags, format, 0, 0, buffer, size, &ap);
  va_end(ap);
  return ret;
}

TEST(FormatFromString, VaListArguments) {
  char buffer[64];
  ASSERT_EQ(FormatV(kString, "%1!d! %2", buffer, sizeof buffer, 42, "x"), 4u);
  EXPECT_STREQ(buffer, "42 x");
  ASSERT_EQ(FormatV(kString, "%2 %1!d!", buffer, sizeof buffer, 42, "x"), 4u);
  EXPECT_STREQ(buffer, "x 42");
  ASSERT_EQ(FormatV(kString, "%1!*.*d!,%1!*.*d!", buffer, sizeof buffer, 5, 3, 1, 4, 2), 11u);
  EXPECT_STREQ(buffer, "  001, 0002");
  ASSERT_EQ(FormatV(kString, "[%1!-4s!]", buffer, sizeof buffer, "ab"), 6u);
  EXPECT_STREQ(buffer, "[ab  ]");
}

// ---- Message tables of a module

class FormatFromModule : public ::testing::Test {
 protected:
  void SetUp() override {
    m_module = LoadLibraryExA(K32FMT_MODULE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(m_module, nullptr) << K32FMT_MODULE << " status " << GetLastError();
  }
  void TearDown() override {
    if (m_module) FreeLibrary(m_module);
  }
  HMODULE m_module = nullptr;
};

struct ModuleCase {
  DWORD flags;
  DWORD id;
  DWORD lang;
  Args args;
  const char *expected;
  DWORD error;
  DWORD size = 64;
};

TEST_F(FormatFromModule, CatalogTexts) {
  const DWORD kModule = FORMAT_MESSAGE_FROM_HMODULE;
  const DWORD kIgnoreM = kModule | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD kArrayM = kModule | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  static DWORD_PTR countAndName[] = {7, (DWORD_PTR) "ten"};
  const ModuleCase cases[] = {
      {kIgnoreM, 1, LANG_USER_DEFAULT, kNone, "%1 \r\n X\r\n", 0},
      {kArrayM, 1, LANG_USER_DEFAULT, kEmptyAndDetail, " \r\n X\r\n", 0},
      {kArrayM, 1, LANG_USER_DEFAULT, kStrings, "A \r\n X\r\n", 0},
      {kIgnoreM, 1, 0, kNone, "%1 \r\n X\r\n", 0},
      {kIgnoreM, 1, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), kNone, "%1 \r\n X\r\n", 0},
      {kIgnoreM, 2, LANG_USER_DEFAULT, kNone, "Plain text\r\n", 0},
      {kIgnoreM, 3, LANG_USER_DEFAULT, kNone, "Line one\r\nLine two\r\n", 0},
      {kIgnoreM | FORMAT_MESSAGE_MAX_WIDTH_MASK, 3, LANG_USER_DEFAULT, kNone, "Line one Line two ", 0},
      {kIgnoreM, 4, LANG_USER_DEFAULT, kNone, "%1!d! of %2 at 100%%", 0},
      {kIgnoreM, 0xC1230005, LANG_USER_DEFAULT, kNone, "High facility %1\r\n", 0},
      // An insert without arguments.
      {kModule, 1, LANG_USER_DEFAULT, kNone, nullptr, ERROR_INVALID_PARAMETER},
      {kIgnoreM, 6, LANG_USER_DEFAULT, kNone, nullptr, ERROR_MR_MID_NOT_FOUND},
      {kIgnoreM, 0x80000001, LANG_USER_DEFAULT, kNone, nullptr, ERROR_MR_MID_NOT_FOUND},
      {kIgnoreM, 0xC1230004, LANG_USER_DEFAULT, kNone, nullptr, ERROR_MR_MID_NOT_FOUND},
      {kIgnoreM, 1, MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT), kNone, nullptr, ERROR_RESOURCE_LANG_NOT_FOUND},
      {kIgnoreM, 2, LANG_USER_DEFAULT, kNone, nullptr, ERROR_INSUFFICIENT_BUFFER, 12},
      {kIgnoreM, 2, LANG_USER_DEFAULT, kNone, "Plain text\r\n", 0, 13},
  };
  for (const ModuleCase &c : cases) {
    SCOPED_TRACE("message " + std::to_string(c.id) + " flags " + std::to_string(c.flags));
    Check(c.flags, m_module, c.id, c.lang, c.size, reinterpret_cast<va_list *>(ArgsFor(c.args)), c.expected,
          c.error);
  }
  SCOPED_TRACE("message 4 with a count and a name");
  Check(kArrayM, m_module, 4, LANG_USER_DEFAULT, 64, reinterpret_cast<va_list *>(countAndName),
        "7 of ten at 100%", 0);
}

TEST_F(FormatFromModule, FallsBackToTheSystemCatalog) {
  char fromSystem[256] = {}, fromBoth[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           ERROR_ACCESS_DENIED, LANG_USER_DEFAULT, fromSystem, sizeof fromSystem, nullptr);
  ASSERT_GT(n, 0u);
  DWORD m =
      FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     m_module, ERROR_ACCESS_DENIED, LANG_USER_DEFAULT, fromBoth, sizeof fromBoth, nullptr);
  EXPECT_EQ(m, n);
  EXPECT_STREQ(fromBoth, fromSystem);
  // The module's own message wins.
  m = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     m_module, 2, LANG_USER_DEFAULT, fromBoth, sizeof fromBoth, nullptr);
  EXPECT_STREQ(fromBoth, "Plain text\r\n");
}

// ---- The system catalog

std::string SystemText(DWORD id, DWORD *status) {
  char buffer[1024];
  std::memset(buffer, '#', sizeof buffer);
  SetLastError(0xDEADBEEF);
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, id,
                           LANG_USER_DEFAULT, buffer, sizeof buffer, nullptr);
  *status = n ? ERROR_SUCCESS : GetLastError();
  if (!n) {
    EXPECT_EQ(buffer[0], '#') << "buffer changed on failure";
  }
  return n ? std::string(buffer, n) : std::string();
}

TEST(FormatFromSystem, CommonWin32CodesAndTheirHresultForms) {
  const DWORD codes[] = {
      ERROR_SUCCESS,
      ERROR_INVALID_FUNCTION,
      ERROR_FILE_NOT_FOUND,
      ERROR_PATH_NOT_FOUND,
      ERROR_TOO_MANY_OPEN_FILES,
      ERROR_ACCESS_DENIED,
      ERROR_INVALID_HANDLE,
      ERROR_NOT_ENOUGH_MEMORY,
      ERROR_INVALID_DATA,
      ERROR_OUTOFMEMORY,
      ERROR_INVALID_DRIVE,
      ERROR_NO_MORE_FILES,
      ERROR_WRITE_PROTECT,
      ERROR_NOT_READY,
      ERROR_SHARING_VIOLATION,
      ERROR_LOCK_VIOLATION,
      ERROR_HANDLE_EOF,
      ERROR_HANDLE_DISK_FULL,
      ERROR_NOT_SUPPORTED,
      ERROR_BAD_NETPATH,
      ERROR_FILE_EXISTS,
      ERROR_INVALID_PARAMETER,
      ERROR_BROKEN_PIPE,
      ERROR_DISK_FULL,
      ERROR_CALL_NOT_IMPLEMENTED,
      ERROR_SEM_TIMEOUT,
      ERROR_INSUFFICIENT_BUFFER,
      ERROR_INVALID_NAME,
      ERROR_MOD_NOT_FOUND,
      ERROR_PROC_NOT_FOUND,
      ERROR_DIR_NOT_EMPTY,
      ERROR_BAD_PATHNAME,
      ERROR_BUSY,
      ERROR_ALREADY_EXISTS,
      ERROR_ENVVAR_NOT_FOUND,
      ERROR_FILENAME_EXCED_RANGE,
      ERROR_PIPE_BUSY,
      ERROR_NO_DATA,
      ERROR_PIPE_NOT_CONNECTED,
      ERROR_MORE_DATA,
      ERROR_NO_MORE_ITEMS,
      ERROR_DIRECTORY,
      ERROR_MR_MID_NOT_FOUND,
      ERROR_INVALID_ADDRESS,
      ERROR_OPERATION_ABORTED,
      ERROR_IO_PENDING,
      ERROR_NOACCESS,
      ERROR_STACK_OVERFLOW,
      ERROR_INVALID_FLAGS,
      ERROR_BADDB,
      ERROR_BADKEY,
      ERROR_CANTOPEN,
      ERROR_CANTREAD,
      ERROR_CANTWRITE,
      ERROR_REGISTRY_CORRUPT,
      ERROR_KEY_DELETED,
      ERROR_CHILD_MUST_BE_VOLATILE,
      ERROR_NO_UNICODE_TRANSLATION,
      ERROR_DLL_INIT_FAILED,
      ERROR_TIMEOUT,
      ERROR_RESOURCE_DATA_NOT_FOUND,
      ERROR_RESOURCE_TYPE_NOT_FOUND,
      ERROR_RESOURCE_NAME_NOT_FOUND,
      ERROR_RESOURCE_LANG_NOT_FOUND,
  };
  // (WAIT_TIMEOUT, 258, is left out: Wine has no text for it.)
  for (DWORD code : codes) {
    SCOPED_TRACE("code " + std::to_string(code));
    DWORD status;
    std::string text = SystemText(code, &status);
    EXPECT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
    if (status != ERROR_SUCCESS) continue;
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    if (code == ERROR_SUCCESS) continue;  // HRESULT_FROM_WIN32(0) is 0 itself
    DWORD hrStatus;
    EXPECT_EQ(SystemText(static_cast<DWORD>(HRESULT_FROM_WIN32(code)), &hrStatus), text);
    EXPECT_EQ(hrStatus, static_cast<DWORD>(ERROR_SUCCESS));
  }
}

TEST(FormatFromSystem, UnknownCodesFailWithMessageNotFound) {
  const DWORD unknown[] = {0xE0000001, 0x8007FFFF, 0x20000001, 0x81010004};
  for (DWORD code : unknown) {
    SCOPED_TRACE("code " + std::to_string(code));
    DWORD status;
    EXPECT_EQ(SystemText(code, &status), "");
    EXPECT_EQ(status, static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  }
}

TEST(FormatFromSystem, InsertsAndBufferSize) {
  // A system text with an insert: kept with IGNORE_INSERTS, filled from an
  // array, and without arguments the call fails.
  DWORD status;
  std::string ignored = SystemText(ERROR_BAD_EXE_FORMAT, &status);
  ASSERT_NE(ignored.find("%1"), std::string::npos);
  DWORD_PTR args[] = {(DWORD_PTR) "prog.exe"};
  char buffer[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr,
                           ERROR_BAD_EXE_FORMAT, LANG_USER_DEFAULT, buffer, sizeof buffer,
                           reinterpret_cast<va_list *>(args));
  ASSERT_GT(n, 0u);
  EXPECT_NE(std::string(buffer, n).find("prog.exe"), std::string::npos);
  Check(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_BAD_EXE_FORMAT, LANG_USER_DEFAULT, sizeof buffer, nullptr,
        nullptr, ERROR_INVALID_PARAMETER);

  std::string text = SystemText(ERROR_ACCESS_DENIED, &status);
  ASSERT_FALSE(text.empty());
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  Check(flags, nullptr, ERROR_ACCESS_DENIED, LANG_USER_DEFAULT, static_cast<DWORD>(text.size()), nullptr,
        nullptr, ERROR_INSUFFICIENT_BUFFER);
  Check(flags, nullptr, ERROR_ACCESS_DENIED, LANG_USER_DEFAULT, static_cast<DWORD>(text.size() + 1), nullptr,
        text.c_str(), 0);
}

TEST(FormatFromSystem, AllocateBuffer) {
  LPSTR text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
      ERROR_FILE_NOT_FOUND, LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  ASSERT_GT(n, 0u);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::strlen(text), n);
  DWORD status;
  EXPECT_EQ(std::string(text), SystemText(ERROR_FILE_NOT_FOUND, &status));
  EXPECT_EQ(LocalFree(text), nullptr);
}

}  // namespace
