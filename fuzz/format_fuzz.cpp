// libFuzzer entry for the FormatMessage format parser. Build it from
// platform/kernel32/format_engine.cpp, text.cpp and errors.cpp with the
// include directories platform/include and platform/kernel32.
//
// Input: one byte of options (bit 0 IGNORE_INSERTS, bit 1 a maximum width
// taken from the next byte, bit 2 a small result limit), then the format.
// Every insert argument points to text that reads as a short narrow string
// and as a short UTF-16 string, so any conversion of any insert is valid.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "format_engine.h"

namespace {

alignas(8) const unsigned char kText[16] = {'a', 'b', 'c', 0, 0, 0, 0, 0};

DWORD_PTR *Arguments() {
  static DWORD_PTR args[99];
  for (DWORD_PTR &a : args) a = reinterpret_cast<DWORD_PTR>(kText);
  return args;
}

void Require(bool condition) {
  if (!condition) std::abort();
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
