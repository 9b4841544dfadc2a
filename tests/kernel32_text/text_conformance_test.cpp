// Code-page conversion, the environment, last error and process queries as
// Windows behaves (this file is also built for the Windows target and run
// under Wine).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Widens the units to unsigned so that vectors compare and print as numbers; n must not be
// negative.
std::vector<unsigned> Units(const WCHAR *w, int n) { return std::vector<unsigned>(w, w + n); }

// Every input is passed with length -1, so a conversion that succeeds yields at least the NUL;
// that leaves the empty expected free to mean failure. error is read only in that case.
struct ToWideCase {
  UINT codePage;
  DWORD flags;
  const char *input;
  std::vector<unsigned> expected;  // NUL included; empty: the call fails
  DWORD error;
};

TEST(MultiByteToWideChar, AnsiAndUtf8) {
  // The pair D83D DE00 is U+1F600: less 0x10000 it is 0xF600, whose upper ten bits are 0x3D and
  // lower ten 0x200. Of the malformed rows, E2 82 begins a valid sequence and gives one U+FFFD for
  // both bytes, with the A kept, while C0 can start none, so C0 and 80 give one each. "\xe2\x82"
  // and "A" are separate literals, or A would count as a hex digit.
  const ToWideCase cases[] = {
      // Windows-1252, the five undefined bytes included; no byte is invalid.
      {CP_ACP,
       0,
       "\x80\x81\x8d\x8f\x90\x9d\x9f\xff",
       {0x20AC, 0x0081, 0x008D, 0x008F, 0x0090, 0x009D, 0x0178, 0x00FF, 0},
       0},
      {CP_ACP,
       MB_ERR_INVALID_CHARS,
       "\x80\x81\x8d\x8f\x90\x9d\x9f\xff",
       {0x20AC, 0x0081, 0x008D, 0x008F, 0x0090, 0x009D, 0x0178, 0x00FF, 0},
       0},
      // Runs of ASCII with the code page's own characters between them.
      {CP_ACP,
       0,
       "abcdefgh\x80jklmnop\x9fqrstuvwx",
       {'a', 'b', 'c', 'd',    'e', 'f', 'g', 'h', 0x20AC, 'j', 'k', 'l', 'm',
        'n', 'o', 'p', 0x0178, 'q', 'r', 's', 't', 'u',    'v', 'w', 'x', 0},
       0},
      {CP_ACP,
       0,
       "ABCDEFGHIJKLMNOP\x80QRSTUVWXYZabcdef\x9fghijklmnopqrstuv",
       {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 0x20AC,
        'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f', 0x0178,
        'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 0},
       0},
      // Longer than sixteen bytes, ending in ASCII or in one of the code
      // page's own.
      {CP_ACP,
       0,
       "ABCDEFGHIJKLMNOPQRSTU",
       {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K',
        'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 0},
       0},
      {CP_ACP,
       0,
       "ABCDEFGHIJKLMNOPQRS\x80T",
       {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I',    'J', 'K',
        'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 0x20AC, 'T', 0},
       0},
      {CP_ACP,
       0,
       "\x82\x8a\x91\x92\x99\xa0\xe9",
       {0x201A, 0x0160, 0x2018, 0x2019, 0x2122, 0x00A0, 0x00E9, 0},
       0},
      {1252, MB_PRECOMPOSED, "ab", {'a', 'b', 0}, 0},
      {CP_UTF8, 0, "caf\xc3\xa9", {'c', 'a', 'f', 0x00E9, 0}, 0},
      {CP_UTF8, 0, "\xe2\x82\xac", {0x20AC, 0}, 0},
      {CP_UTF8, 0, "\xf0\x9f\x98\x80", {0xD83D, 0xDE00, 0}, 0},
      {CP_UTF8, MB_ERR_INVALID_CHARS, "\xf0\x9f\x98\x80", {0xD83D, 0xDE00, 0}, 0},
      // Malformed UTF-8 becomes U+FFFD, or fails when asked to.
      {CP_UTF8, 0, "\x80", {0xFFFD, 0}, 0},
      {CP_UTF8, 0, "a\xff", {'a', 0xFFFD, 0}, 0},
      {CP_UTF8,
       0,
       "\xe2\x82"
       "A",
       {0xFFFD, 'A', 0},
       0},
      {CP_UTF8, 0, "\xc0\x80", {0xFFFD, 0xFFFD, 0}, 0},
      {CP_UTF8, MB_ERR_INVALID_CHARS, "\x80", {}, ERROR_NO_UNICODE_TRANSLATION},
      {CP_UTF8, MB_ERR_INVALID_CHARS, "ab\xe2\x82", {}, ERROR_NO_UNICODE_TRANSLATION},
      {CP_UTF8, MB_ERR_INVALID_CHARS, "\xc0\x80", {}, ERROR_NO_UNICODE_TRANSLATION},
      // Bad arguments.
      {12345, 0, "ab", {}, ERROR_INVALID_PARAMETER},
      {CP_ACP, 0x100, "ab", {}, ERROR_INVALID_FLAGS},
  };
  for (const ToWideCase &c : cases) {
    SCOPED_TRACE(std::string("code page ") + std::to_string(c.codePage) + " input " + c.input);
    WCHAR out[64];
    // A marker value, so an error code left from an earlier call cannot pass for one set by this
    // call.
    SetLastError(0xDEADBEEF);
    int n = MultiByteToWideChar(c.codePage, c.flags, c.input, -1, out, 64);
    if (c.expected.empty()) {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(GetLastError(), c.error);
      continue;
    }
    ASSERT_GT(n, 0) << GetLastError();
    EXPECT_EQ(Units(out, n), c.expected);
    // The size query gives the same count.
    EXPECT_EQ(MultiByteToWideChar(c.codePage, c.flags, c.input, -1, nullptr, 0), n);
  }
}

TEST(MultiByteToWideChar, SizeSemantics) {
  WCHAR out[8] = {};
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcd", -1, nullptr, 0), 5);  // the NUL counts
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcd", 4, nullptr, 0), 4);  // an explicit length does not add one
  // The length 4 is needed to reach the d; -1 would stop at the inner NUL.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "ab\0d", 4, out, 8), 4);     // NULs inside are data
  EXPECT_EQ(Units(out, 4), (std::vector<unsigned>{'a', 'b', 0, 'd'}));
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcd", -1, out, 5), 5);
  SetLastError(0xDEADBEEF);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcd", -1, out, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  SetLastError(0xDEADBEEF);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xf0\x9f\x98\x80", -1, out, 2),
            0);  // the pair fits, the NUL not
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  // Each row breaks one rule and is otherwise valid, so the error can be put down to it.
  struct {
    const char *src;
    int srcLen;
    WCHAR *dst;
    int dstLen;
  } const bad[] = {
      {"ab", 0, out, 8},       // nothing to convert
      {nullptr, 3, out, 8},    // no input
      {"ab", -1, out, -1},     // negative output size
      {"ab", -1, nullptr, 5},  // output size without output
  };
  for (const auto &b : bad) {
    SetLastError(0xDEADBEEF);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, b.src, b.srcLen, b.dst, b.dstLen), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(WideCharToMultiByte, AnsiAndUtf8) {
  // Six units and the NUL make the 7 bytes expected. The pair D83D DE00 counts as two units and
  // the lone D800 as a third, hence three default characters; the euro sign and the accented e
  // have bytes of their own, 80 and E9.
  const WCHAR text[] = {0x20AC, 0x00E9, 0xD83D, 0xDE00, 0xD800, 'x', 0};
  char out[32];
  // 7 is neither TRUE nor FALSE, so the later check shows that the call wrote the flag.
  BOOL used = 7;
  int n = WideCharToMultiByte(CP_ACP, 0, text, -1, out, sizeof out, nullptr, &used);
  // Each UTF-16 unit without a byte in the code page gives the default character.
  ASSERT_EQ(n, 7);
  EXPECT_EQ(std::string(out, n), std::string("\x80\xe9???x", 7));
  EXPECT_EQ(used, TRUE);
  n = WideCharToMultiByte(CP_ACP, 0, text, -1, out, sizeof out, "*", &used);
  EXPECT_EQ(std::string(out, n), std::string("\x80\xe9***x", 7));
  // U+0160 lies outside Latin-1 but has byte 8A in the code page, so no default character is used
  // and the flag must turn FALSE.
  const WCHAR plain[] = {'a', 0x0160, 0};
  used = 7;
  n = WideCharToMultiByte(CP_ACP, 0, plain, -1, out, sizeof out, nullptr, &used);
  EXPECT_EQ(std::string(out, n), std::string("a\x8a", 3));
  EXPECT_EQ(used, FALSE);

  // In UTF-8 these take 3, 2, 2, 4 (the pair), 3 (U+FFFD for the lone D800) and 1 bytes, with the
  // NUL 16. The default character arguments must be null for this code page.
  const WCHAR utf[] = {0x20AC, 0x0100, 0x00E9, 0xD83D, 0xDE00, 0xD800, 'x', 0};
  n = WideCharToMultiByte(CP_UTF8, 0, utf, -1, out, sizeof out, nullptr, nullptr);
  ASSERT_EQ(n, 16);
  EXPECT_EQ(std::string(out, n), std::string("\xe2\x82\xac\xc4\x80\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx",
                                             16));  // lone surrogate: U+FFFD
  SetLastError(0xDEADBEEF);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf, -1, out, sizeof out, nullptr, nullptr),
            0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));

  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, utf, -1, nullptr, 0, nullptr, nullptr), 16);
  SetLastError(0xDEADBEEF);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  SetLastError(0xDEADBEEF);
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, 0, out, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(WideCharToMultiByte, EveryAnsiByteRoundTrips) {
  // Starts at 1 because byte 0 would be the terminator itself and both counts would be 1 rather
  // than 2.
  for (int b = 1; b < 256; ++b) {
    char in[2] = {static_cast<char>(b), 0}, back[4] = {};
    WCHAR w[4] = {};
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, in, -1, w, 4), 2) << b;
    BOOL used = TRUE;
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, w, -1, back, 4, nullptr, &used), 2) << b;
    // char may be signed: without the cast byte 0x80 would compare as -128.
    EXPECT_EQ(static_cast<unsigned char>(back[0]), b);
    EXPECT_EQ(used, FALSE) << b;
  }
}

// ---- Environment

TEST(Environment, VariablesIgnoreTheCaseOfTheirNames) {
  ASSERT_TRUE(SetEnvironmentVariableA("K32Text_Var", "bar"));
  char buffer[16];
  EXPECT_EQ(GetEnvironmentVariableA("K32TEXT_VAR", buffer, sizeof buffer), 3u);
  EXPECT_STREQ(buffer, "bar");
  // Too small: the size needed with the NUL, the buffer untouched.
  std::memset(buffer, '#', sizeof buffer);
  // The two results count differently: 4 is the size needed for "bar" with its NUL, 3 on success
  // is the length without it. A result not below the size passed therefore means that the buffer
  // was too small.
  EXPECT_EQ(GetEnvironmentVariableA("k32text_var", buffer, 3), 4u);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(GetEnvironmentVariableA("k32text_var", nullptr, 0), 4u);
  EXPECT_EQ(GetEnvironmentVariableA("k32text_var", buffer, 4), 3u);

  // Setting another spelling replaces the value.
  ASSERT_TRUE(SetEnvironmentVariableA("K32TEXT_VAR", "baz"));
  EXPECT_EQ(GetEnvironmentVariableA("K32Text_Var", buffer, sizeof buffer), 3u);
  EXPECT_STREQ(buffer, "baz");

  // Removing.
  ASSERT_TRUE(SetEnvironmentVariableA("k32text_VAR", nullptr));
  SetLastError(0xDEADBEEF);
  EXPECT_EQ(GetEnvironmentVariableA("K32Text_Var", buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  EXPECT_TRUE(SetEnvironmentVariableA("K32Text_Never_Set", nullptr));
}

TEST(Environment, EmptyValuesAndBadNames) {
  ASSERT_TRUE(SetEnvironmentVariableA("K32Text_Empty", ""));
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  // 0 is also the result for a missing variable. Here the NUL written over the '#' shows that the
  // empty value was found.
  EXPECT_EQ(GetEnvironmentVariableA("K32TEXT_EMPTY", buffer, sizeof buffer), 0u);
  EXPECT_EQ(buffer[0], '\0');
  SetLastError(0xDEADBEEF);
  EXPECT_EQ(GetEnvironmentVariableA("", buffer, sizeof buffer), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
  for (const char *name : {"", "a=b"}) {
    SetLastError(0xDEADBEEF);
    EXPECT_FALSE(SetEnvironmentVariableA(name, "x")) << name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << name;
  }
}

TEST(EnvironmentExpansion, ReferencesAndSizes) {
  ASSERT_TRUE(SetEnvironmentVariableA("K32Text_Dir", "C:\\data"));
  ASSERT_TRUE(SetEnvironmentVariableA("K32Text_Nil", ""));
  // A reference runs from one % to the next, and one that names no variable stays as written with
  // its closing % used up. In "50% of %K32TEXT_DIR%" the first pair encloses " of ", so the
  // K32TEXT_DIR after it has no opening % left and is not expanded; "100%" has no second % at all.
  struct {
    const char *in;
    const char *out;
  } const cases[] = {
      {"%K32TEXT_DIR%\\app.log", "C:\\data\\app.log"},
      {"%k32text_dir%%K32Text_Dir%", "C:\\dataC:\\data"},
      {"[%K32TEXT_NIL%]", "[]"},
      {"%K32TEXT_UNSET%", "%K32TEXT_UNSET%"},
      {"%K32TEXT_UNSET%K32TEXT_DIR%", "%K32TEXT_UNSET%K32TEXT_DIR%"},
      {"100%", "100%"},
      {"a%", "a%"},
      {"%%", "%%"},
      {"50% of %K32TEXT_DIR%", "50% of %K32TEXT_DIR%"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    // For the first case C:\data\app.log has 15 characters, so 16 are needed. Unlike
    // GetEnvironmentVariableA, success also returns the count with the NUL.
    const DWORD needed = static_cast<DWORD>(std::strlen(c.out) + 1);
    EXPECT_EQ(ExpandEnvironmentStringsA(c.in, nullptr, 0), needed);
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(ExpandEnvironmentStringsA(c.in, buffer, needed), needed);
    EXPECT_STREQ(buffer, c.out);
    // An empty result needs 1, and one less would be a size of 0, a plain size query.
    if (needed > 1) {
      // Too small: the size needed again (the contents are not relied on).
      EXPECT_EQ(ExpandEnvironmentStringsA(c.in, buffer, needed - 1), needed);
    }
  }
}

// ---- Last error and process queries

TEST(LastError, IsPerThread) {
  // Thread start and join may themselves set the last error, so both values
  // are compared while the other thread is parked on a flag.
  std::atomic<int> step{0};
  // step runs 0, 1, 2: the other thread sets its error and moves to 1, this one sets a different
  // error and moves to 2, and only then does the other read its own back. inThread and threadId
  // are plain variables because they are read here only after join.
  DWORD inThread = 0, threadId = 0;
  std::thread other([&] {
    SetLastError(ERROR_FILE_NOT_FOUND);
    threadId = GetCurrentThreadId();
    step = 1;
    while (step != 2) std::this_thread::yield();
    inThread = GetLastError();
  });
  while (step != 1) std::this_thread::yield();
  SetLastError(ERROR_ACCESS_DENIED);
  step = 2;
  other.join();
  EXPECT_EQ(inThread, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_NE(threadId, 0u);
  EXPECT_NE(threadId, GetCurrentThreadId());
  EXPECT_NE(GetCurrentProcessId(), 0u);
}

TEST(ComputerName, SizeRules) {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  // In and out differ: the call takes the buffer size with room for the NUL and on success gives
  // back the length without it.
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameA(name, &size));
  EXPECT_EQ(size, std::strlen(name));
  EXPECT_GT(size, 0u);
  EXPECT_LE(size, static_cast<DWORD>(MAX_COMPUTERNAME_LENGTH));
  const DWORD length = size;
  // A name of 5 characters needs 6: passing 5 fails and size comes back as 6.
  size = length;  // no room for the NUL
  SetLastError(0xDEADBEEF);
  EXPECT_FALSE(GetComputerNameA(name, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
  EXPECT_EQ(size, length + 1);
}

}  // namespace
