// FormatMessageA of the hosted kernel32: its own system catalog, table
// encodings windmc -A does not produce, damaged tables, line wrapping and
// the bounds on what a format may make it build.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const DWORD kSystem = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;

// 0 and the text on success, else the status; the buffer must be untouched
// on failure.
DWORD Format(DWORD flags, const void *source, DWORD id, DWORD lang, std::string *text,
             va_list *args = nullptr, DWORD size = 1024) {
  std::vector<char> buffer(size + 16, '#');
  SetLastError(0xDEADBEEF);
  DWORD n = FormatMessageA(flags, source, id, lang, buffer.data(), size, args);
  if (n == 0) {
    DWORD status = GetLastError();
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(buffer.size(), '#')) << "buffer changed";
    text->clear();
    return status;
  }
  EXPECT_EQ(buffer[n], '\0');
  text->assign(buffer.data(), n);
  return ERROR_SUCCESS;
}

TEST(SystemCatalog, OwnTextsEndInCrLf) {
  struct {
    DWORD id;
    const char *text;
  } const cases[] = {
      {0, "The operation succeeded.\r\n"},
      {5, "Access to the object was denied.\r\n"},
      {0x80070005, "Access to the object was denied.\r\n"},
      {2, "The file was not found.\r\n"},
      {87, "A parameter is not valid.\r\n"},
      {122, "The buffer passed to the call is too small.\r\n"},
      {0x8007007A, "The buffer passed to the call is too small.\r\n"},
      {193, "%1 is not a program that this system can run.\r\n"},
      {317, "No message text exists for message number 0x%1 in the message file of %2.\r\n"},
      {258, "The wait timed out.\r\n"},
      {10054, "The remote host reset the connection.\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    std::string text;
    ASSERT_EQ(Format(kSystem, nullptr, c.id, LANG_USER_DEFAULT, &text), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(text, c.text);
  }
}

// Every code of facility 0 and its HRESULT_FROM_WIN32 form agree: both
// absent or both present with the same text.
TEST(SystemCatalog, HresultFormsMirrorTheWin32Codes) {
  for (DWORD code = 1; code <= 0xFFFF; ++code) {
    std::string plain, hr;
    DWORD a = Format(kSystem, nullptr, code, LANG_USER_DEFAULT, &plain);
    DWORD b = Format(kSystem, nullptr, 0x80070000 | code, LANG_USER_DEFAULT, &hr);
    ASSERT_EQ(a, b) << "code " << code;
    ASSERT_EQ(plain, hr) << "code " << code;
    if (a != ERROR_SUCCESS) {
      ASSERT_EQ(a, static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND)) << "code " << code;
    }
  }
  std::string text;
  EXPECT_EQ(Format(kSystem, nullptr, 0x80070000, LANG_USER_DEFAULT, &text),
            static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
}

TEST(SystemCatalog, LanguagesAndSeverityBits) {
  std::string text;
  // Only English is installed. (Wine has German system texts: 0x407 works there.)
  EXPECT_EQ(Format(kSystem, nullptr, 5, MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT), &text),
            static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));
  EXPECT_EQ(Format(kSystem, nullptr, 5, LANG_SYSTEM_DEFAULT, &text), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(Format(kSystem, nullptr, 5, 0, &text), static_cast<DWORD>(ERROR_SUCCESS));
  // Other severities of a code are other identifiers. (Wine also answers 0xC0070005.)
  EXPECT_EQ(Format(kSystem, nullptr, 0xC0070005, LANG_USER_DEFAULT, &text),
            static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
}

TEST(FormatSources, StringWinsOverOtherSourcesAndNullModuleIsTheExecutable) {
  std::string text;
  // As Wine does, a string source given with a system source is the string.
  EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   "abc", 5, 0, &text),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 0, 0, &text),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The test program has no message table; with the system as well, the
  // system answers.
  EXPECT_NE(Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5, 0, &text),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, 5, 0, &text),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(text, "Access to the object was denied.\r\n");
  // A handle that is no module.
  int notAModule = 0;
  EXPECT_NE(Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, &notAModule, 1, 0, &text),
            static_cast<DWORD>(ERROR_SUCCESS));
}

class WideTable : public ::testing::Test {
 protected:
  void SetUp() override {
    m_module = LoadLibraryExA(K32FMT_WIDE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(m_module, nullptr) << GetLastError();
  }
  void TearDown() override {
    if (m_module) FreeLibrary(m_module);
  }
  HMODULE m_module = nullptr;
};

TEST_F(WideTable, EncodingsConvertToTheAnsiCodePage) {
  const DWORD flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
  std::string text;
  ASSERT_EQ(Format(flags, m_module, 1, LANG_USER_DEFAULT, &text), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(text, "Wide %1 \x80\r\n");
  ASSERT_EQ(Format(flags, m_module, 2, LANG_USER_DEFAULT, &text), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(text, "Utf8 \x80 caf\xE9\r\n");
  ASSERT_EQ(Format(flags, m_module, 3, LANG_USER_DEFAULT, &text), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(text, "Narrow \x80\r\n");
  DWORD_PTR args[] = {(DWORD_PTR) "in"};
  ASSERT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, m_module, 1,
                   LANG_USER_DEFAULT, &text, reinterpret_cast<va_list *>(args)),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(text, "Wide in \x80\r\n");
}

TEST_F(WideTable, DamagedEntriesAreNotFound) {
  const DWORD flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
  for (DWORD id : {10u, 11u, 20u, 4u}) {
    SCOPED_TRACE(id);
    std::string text;
    EXPECT_EQ(Format(flags, m_module, id, LANG_USER_DEFAULT, &text),
              static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  }
}

// A string stands as it is only without a sequence: a "%%" at every place of
// strings of every length up to 70 is formatted (to one '%').
TEST(FormatSources, SequenceAtEveryPlaceOfAStringIsFormatted) {
  const DWORD flags = FORMAT_MESSAGE_FROM_STRING;
  for (size_t length = 2; length <= 70; ++length) {
    for (size_t place = 0; place + 2 <= length; ++place) {
      SCOPED_TRACE(std::to_string(length) + " " + std::to_string(place));
      std::string text(length, 'x');
      text.replace(place, 2, "%%");
      std::string expected = text;
      expected.erase(place, 1);
      std::string out;
      ASSERT_EQ(Format(flags, text.c_str(), 0, 0, &out), static_cast<DWORD>(ERROR_SUCCESS));
      EXPECT_EQ(out, expected);
      ASSERT_EQ(Format(flags, std::string(length, 'x').c_str(), 0, 0, &out),
                static_cast<DWORD>(ERROR_SUCCESS));
      EXPECT_EQ(out, std::string(length, 'x'));
    }
  }
}

TEST(FormatWidth, WrapsAtTheGivenWidth) {
  // Results measured with Wine's FormatMessageA.
  struct {
    DWORD width;
    const char *format;
    const char *expected;
  } const cases[] = {
      {8, "abc defghijk lmnop\r\nqrs tu", "abc\r\ndefghijk\r\n lmnop\r\nqrs tu"},
      {8, "abcdefghijklmnopqr", "abcdefgh\r\nijklmnop\r\nqr"},
      {4, "ab  cd  ef%ngh", "ab\r\ncd\r\nef\r\ngh"},
      {20, "short\r\n", "short "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    std::string text;
    ASSERT_EQ(
        Format(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS | c.width, c.format, 0, 0, &text),
        static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(text, c.expected);
  }
}

TEST(FormatInserts, HostedArgumentWidthsAndNullStrings) {
  const DWORD flags = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  const WCHAR wide[] = {'W', 0x20AC, 0x0100, 0};
  DWORD_PTR args[] = {0x0123456789ABCDEFull, 0, reinterpret_cast<DWORD_PTR>(wide), 0xFFFFFFFFFFFFFFFFull};
  struct {
    const char *format;
    const char *expected;
  } const cases[] = {
      {"%1!p!", "0123456789ABCDEF"},    // pointers are 64 bits here
      {"%1!I64x!", "123456789abcdef"},  // a whole DWORD_PTR slot
      {"%1!x!", "89abcdef"},            // 32 bits by default
      {"%1!hx!", "cdef"},               // 16 bits
      {"%4!Id!", "-1"},                 // pointer-sized
      {"%4!d!", "-1"},
      {"%2!s!|%2!S!|%2", "(null)|(null)|(null)"},  // null strings, with and without a format
      {"%2!.3s!", "(nu"},
      {"%3!S!|%3!ls!|%3!.1ws!", "W\x80?|W\x80?|W"},
      {"%1!k!%1!e!", "ke"},  // unsupported conversions stand for themselves
      {"%1!!", ""},
      {"%1!%!", "%"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    std::string text;
    DWORD status = Format(flags, c.format, 0, 0, &text, reinterpret_cast<va_list *>(args));
    if (*c.expected) {
      ASSERT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
    }
    EXPECT_EQ(text, c.expected);
  }
}

TEST(FormatInserts, HugeFieldsFailWithoutBuildingThem) {
  const DWORD flags = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  DWORD_PTR args[] = {0x7FFFFFFF, 1, 0x7FFFFFFF};
  const char *formats[] = {"%1!*d!", "%1!.*d!", "%1!999999999d!", "%1!*s!", "%2!.999999999d!"};
  for (const char *f : formats) {
    SCOPED_TRACE(f);
    std::string text;
    EXPECT_EQ(Format(flags, f, 0, 0, &text, reinterpret_cast<va_list *>(args), 4096),
              static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  }
  // A wide field that fits is built.
  std::string text;
  DWORD_PTR fits[] = {100, 7};
  ASSERT_EQ(Format(flags, "%1!*d!", 0, 0, &text, reinterpret_cast<va_list *>(fits), 4096),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(text, std::string(99, ' ') + "7");
}

TEST(FormatInserts, ErrorsTakePrecedenceOverBufferSize) {
  // The whole format is checked before the size: a trailing '%' behind a
  // long text is a bad format, not a small buffer.
  std::string text;
  EXPECT_EQ(
      Format(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, "abcdef%", 0, 0, &text, nullptr, 2),
      static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(FormatInserts, LargeResultsUpToTheBuffer) {
  std::string big(5000, 'x');
  std::string text;
  ASSERT_EQ(Format(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, big.c_str(), 0, 0, &text,
                   nullptr, 5001),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(text, big);
  EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, big.c_str(), 0, 0, &text,
                   nullptr, 5000),
            static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
