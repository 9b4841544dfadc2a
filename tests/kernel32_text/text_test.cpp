// Hosted-only checks of the text functions: behaviour where Wine departs
// from Windows' documentation, and the link to the C library's environment.
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(Conversion, FlagRulesOfTheDocumentation) {
  WCHAR w[8];
  char out[8];
  const WCHAR text[] = {'a', 0};
  struct {
    const char *what;
    int result;
    DWORD error;
  } const cases[] = {
      // UTF-8 takes no flags but MB_ERR_INVALID_CHARS (Wine accepts others).
      {"UTF-8 with MB_PRECOMPOSED", MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", -1, w, 8),
       ERROR_INVALID_FLAGS},
      // MB_PRECOMPOSED and MB_COMPOSITE exclude each other (Wine accepts both).
      {"precomposed and composite", MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED | MB_COMPOSITE, "a", -1, w, 8),
       ERROR_INVALID_FLAGS},
      // WC_ERR_INVALID_CHARS is for UTF-8 only (Wine accepts it for the ANSI page).
      {"ANSI with WC_ERR_INVALID_CHARS",
       WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, text, -1, out, 8, nullptr, nullptr),
       ERROR_INVALID_FLAGS},
      // UTF-8 has no default character (Wine ignores one).
      {"UTF-8 with a default character", WideCharToMultiByte(CP_UTF8, 0, text, -1, out, 8, "?", nullptr),
       ERROR_INVALID_PARAMETER},
      {"unknown code page", WideCharToMultiByte(437, 0, text, -1, out, 8, nullptr, nullptr),
       ERROR_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.result, 0) << c.what;
  }
  // The statuses, each from a fresh call.
  SetLastError(0);
  MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", -1, w, 8);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
  SetLastError(0);
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out, 8, "?", nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Conversion, Utf8MalformedSequencesGiveOneReplacementPerMaximalPart) {
  // Unicode's recommended practice; Wine counts some of these differently.
  struct {
    const char *in;
    int units;  // NUL included
  } const cases[] = {
      {"\xed\xa0\x80", 4},      // an encoded surrogate: three bytes that cannot start or continue
      {"\xe0\x80\x80", 4},      // overlong
      {"\xf4\x90\x80\x80", 5},  // above U+10FFFF
      {"\xf0\x9f\x98", 2},      // a truncated four-byte sequence is one part
  };
  for (const auto &c : cases) {
    WCHAR w[8];
    int n = MultiByteToWideChar(CP_UTF8, 0, c.in, -1, w, 8);
    EXPECT_EQ(n, c.units) << c.in;
    for (int i = 0; i + 1 < n; ++i) EXPECT_EQ(w[i], 0xFFFD);
  }
}

TEST(Conversion, NoBestFitMapping) {
  // Characters without a byte in Windows-1252 become the default character;
  // Windows would map some of them to a look-alike ("best fit", U+0100 -> 'A').
  const WCHAR text[] = {0x0100, 0x0416, 0};
  char out[8];
  BOOL used = FALSE;
  ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out, 8, nullptr, &used), 3);
  EXPECT_STREQ(out, "??");
  EXPECT_TRUE(used);
}

TEST(Environment, SharedWithTheCLibrary) {
  ASSERT_EQ(setenv("K32Text_Mixed", "1", 1), 0);
  ASSERT_TRUE(SetEnvironmentVariableA("K32TEXT_MIXED", "2"));
  // The existing variable keeps its spelling.
  ASSERT_NE(std::getenv("K32Text_Mixed"), nullptr);
  EXPECT_STREQ(std::getenv("K32Text_Mixed"), "2");
  EXPECT_EQ(std::getenv("K32TEXT_MIXED"), nullptr);
  // Both spellings go on removal.
  ASSERT_EQ(setenv("K32TEXT_MIXED", "3", 1), 0);
  ASSERT_TRUE(SetEnvironmentVariableA("k32text_mixed", nullptr));
  EXPECT_EQ(std::getenv("K32Text_Mixed"), nullptr);
  EXPECT_EQ(std::getenv("K32TEXT_MIXED"), nullptr);
  // The test launcher's system root is visible through both.
  char root[4096];
  DWORD n = GetEnvironmentVariableA("systemroot", root, sizeof root);
  ASSERT_GT(n, 0u);
  EXPECT_STREQ(root, std::getenv("SystemRoot"));
}

TEST(Environment, ExpansionBufferTooSmallIsLeftAlone) {
  ASSERT_TRUE(SetEnvironmentVariableA("K32Text_Long", "0123456789"));
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  SetLastError(0);
  EXPECT_EQ(ExpandEnvironmentStringsA("%K32TEXT_LONG%", buffer, sizeof buffer), 11u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#'));
  SetLastError(0);
  EXPECT_EQ(ExpandEnvironmentStringsA(nullptr, buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Process, IdsAndNameComeFromTheHost) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string expected;
  for (const char *p = host; *p && *p != '.' && expected.size() < MAX_COMPUTERNAME_LENGTH; ++p) {
    expected.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
  }
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  EXPECT_EQ(name, expected);
  SetLastError(0);
  EXPECT_FALSE(GetComputerNameA(name, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
