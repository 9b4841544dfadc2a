// A message resolved with a detail is what one FormatMessageA call with the
// two inserts ("" and the detail) gives, for every escape of the format and
// with a caller's maximum width. Each row is checked against that one call
// (the system's own formatter on Windows) and against the library's
// resolution, with the same expected text. Left out: a '%' right before a
// line break, and %t with a maximum width, which formatters of the two
// targets format differently (each resolution still agrees with its own).
#include <Exceptions.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "support.h"

namespace {

const char kDetail[] = "DETAIL";

struct Row {
  const char *format;
  DWORD width;  // the caller's FORMAT_MESSAGE_MAX_WIDTH_MASK bits
  const char *expected;
};

const Row kRows[] = {
    {"%1%2", 0, "DETAIL"},
    {"A%rB %2", 0, "A\rB DETAIL"},
    {"A%nB %2", 0, "A\r\nB DETAIL"},
    {"A%tB %2", 0, "A\tB DETAIL"},
    {"A%0B %2", 0, "A"},
    {"A%.B%!C%%D% E %2", 0, "A.B!C%D E DETAIL"},
    {"%r%2%r", 0, "\rDETAIL\r"},
    {"%r%n%r%2", 0, "\r\r\n\rDETAIL"},
    {"line one\r\nline two %2", 0, "line one\r\nline two DETAIL"},
    {"lone LF\nnext %2", 0, "lone LF\r\nnext DETAIL"},
    {"lone CR\rnext %2", 0, "lone CR\r\nnext DETAIL"},
    {"%%r and %%n %2", 0, "%r and %n DETAIL"},
    {"100%% %2%r", 0, "100% DETAIL\r"},
    {"%1!s!%2!s!", 0, "DETAIL"},
    {"[%2!8s!]", 0, "[  DETAIL]"},
    {"one\r\ntwo%nthree %2", FORMAT_MESSAGE_MAX_WIDTH_MASK, "one two\r\nthree DETAIL"},
    {"a%rb\r\nc %2%r", FORMAT_MESSAGE_MAX_WIDTH_MASK, "a\rb c DETAIL\r"},
    {"one two three four five %2 six seven", 12, "one two\r\nthree four\r\nfive DETAIL\r\nsix seven"},
    {"one%ntwo three four %2 five", 12, "one\r\ntwo three\r\nfour DETAIL\r\nfive"},
};

// One FormatMessageA call with both inserts.
std::string OneCall(const Row &row) {
  char buffer[512] = {};
  const char *detail = kDetail;
  DWORD_PTR inserts[2] = {reinterpret_cast<DWORD_PTR>(""), reinterpret_cast<DWORD_PTR>(detail)};
  const DWORD n =
      FormatMessageA(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | row.width, row.format, 0, 0,
                     buffer, sizeof buffer, reinterpret_cast<va_list *>(inserts));
  return std::string(buffer, n);
}

// The library's resolution of the same text with the detail.
std::string Resolved(const Row &row) {
  orders::EXOrder_c e(__LINE__, __FILE__, "a report", EXBase_c::eTrace);
  libtest::SetMessageAndDetail(&e, row.format, kDetail);
  if (!e.GetErrorMessage(static_cast<int>(FORMAT_MESSAGE_FROM_STRING | row.width), nullptr))
    return "(failed)";
  return e.Message();
}

std::string Visible(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

TEST(ResolutionWithDetail, IsOneCallWithBothInserts) {
  for (const Row &row : kRows) {
    SCOPED_TRACE(Visible(row.format) + " (width " + std::to_string(row.width) + ")");
    EXPECT_EQ(Visible(OneCall(row)), Visible(row.expected)) << "the system's formatter";
    EXPECT_EQ(Visible(Resolved(row)), Visible(row.expected)) << "the library's resolution";
  }
}

}  // namespace
