// libFuzzer entry for the FormatMessage format parser. Build it from
// platform/kernel32/format_engine.cpp, text.cpp and errors.cpp with the
// include directories platform/include and platform/kernel32.
//
// Input: one byte of options (bit 0 IGNORE_INSERTS, bit 1 a maximum width
// taken from the next byte, bit 2 a small result limit, bit 3 the library's
// resolution with a detail, which never asks for a width), then the format.
// Every insert argument points to text that reads as a short narrow string
// and as a short UTF-16 string, so any conversion of any insert is valid.
// The library's resolution has only two inserts: the message is taken as
// written, made into a format naming %1 and %2 alone (src/msgformat.cpp) and
// formatted with an array of exactly two narrow strings on the heap, which
// the sanitizer checks every read of.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "format_engine.h"
#include "msgformat.h"
#include "require.h"

namespace {

alignas(8) const unsigned char kText[16] = {'a', 'b', 'c', 0, 0, 0, 0, 0};

DWORD_PTR *Arguments() {
  static DWORD_PTR args[99];
  for (DWORD_PTR &a : args) a = reinterpret_cast<DWORD_PTR>(kText);
  return args;
}

// The library's two-insert resolution of `format`.
void LibraryResolution(const std::string &format, size_t limit) {
  k32::FormatRequest request;
  request.text = format.data();
  request.length = format.size();
  request.ignoreInserts = true;
  request.limit = 16383;
  std::string written;
  if (k32::FormatMessageText(request, &written) != ERROR_SUCCESS) return;
  std::string twoInserts;
  if (!exmsg::WithTwoInserts(written.c_str(), &twoInserts)) return;

  std::string *detail = new std::string("the detail");
  DWORD_PTR *inserts = new DWORD_PTR[2];
  inserts[0] = reinterpret_cast<DWORD_PTR>("");
  inserts[1] = reinterpret_cast<DWORD_PTR>(detail->c_str());
  k32::FormatRequest second;
  second.text = twoInserts.data();
  second.length = twoInserts.size();
  second.argumentArray = true;
  second.arguments = reinterpret_cast<va_list *>(inserts);
  second.limit = limit;
  std::string out;
  const DWORD status = k32::FormatMessageText(second, &out);
  // The format is well formed and names nothing the array lacks.
  Require(status == ERROR_SUCCESS || status == ERROR_INSUFFICIENT_BUFFER);
  delete[] inserts;
  delete detail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0];
  size_t offset = 1;
  DWORD width = 0;
  if (options & 2) {
    width = data[offset++];
    if (offset >= size) return 0;
  }
  std::string format(reinterpret_cast<const char *>(data + offset), size - offset);
  if (options & 8) {
    LibraryResolution(format, (options & 4) ? 64 : 1 << 20);
    return 0;
  }

  k32::FormatRequest request;
  request.text = format.data();
  request.length = format.size();
  request.maxWidth = width;
  request.ignoreInserts = (options & 1) != 0;
  request.argumentArray = true;
  request.arguments = reinterpret_cast<va_list *>(Arguments());
  request.limit = (options & 4) ? 64 : 1 << 20;

  std::string out;
  DWORD status = k32::FormatMessageText(request, &out);
  Require(status == ERROR_SUCCESS || status == ERROR_INVALID_PARAMETER ||
          status == ERROR_INSUFFICIENT_BUFFER);
  if (status != ERROR_SUCCESS) return 0;
  Require(out.size() <= request.limit);

  // The result is exactly as long as it may be: the same limit works, one
  // character less does not.
  std::string again;
  request.limit = out.size();
  Require(k32::FormatMessageText(request, &again) == ERROR_SUCCESS && again == out);
  if (!out.empty()) {
    request.limit = out.size() - 1;
    Require(k32::FormatMessageText(request, &again) == ERROR_INSUFFICIENT_BUFFER);
  }
  return 0;
}
