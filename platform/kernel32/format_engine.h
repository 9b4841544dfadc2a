// The message-format language of FormatMessage, independent of where the
// message text comes from.
#pragma once

#include <windows.h>

#include <string>

namespace k32 {

struct FormatRequest {
  const char *text = nullptr;  // the message format (single-byte, CP_ACP)
  size_t length = 0;           // its length in bytes; a NUL inside ends it
  DWORD maxWidth = 0;          // FORMAT_MESSAGE_MAX_WIDTH_MASK bits of the flags
  bool ignoreInserts = false;  // FORMAT_MESSAGE_IGNORE_INSERTS
  bool argumentArray = false;  // arguments is a DWORD_PTR array, not a va_list*
  va_list *arguments = nullptr;
  size_t limit = 0;  // results longer than this many characters fail
};

// Formats a message. Returns ERROR_SUCCESS with the text in *out, or
// ERROR_INVALID_PARAMETER (a '%' at the end of the text, an unterminated
// "!format!", an insert without arguments) or ERROR_INSUFFICIENT_BUFFER (the
// text would exceed request.limit; nothing beyond the limit is ever built,
// however wide a field is asked for).
[[nodiscard]] DWORD FormatMessageText(const FormatRequest &request, std::string *out);

}  // namespace k32
