#include "msgformat.h"

#include <cstring>

namespace exmsg {

bool WithTwoInserts(const char *text, std::string *format) {
  std::string &out = *format;
  out.clear();
  const size_t length = std::strlen(text);
  out.reserve(length + 8);
  size_t i = 0;
  while (i < length) {
    const char c = text[i];
    if (c == '\r') {
      // The breaks the first pass made, said as the sequences that make
      // them again whatever the second pass's width: a bare CR stays bare.
      const bool pair = i + 1 < length && text[i + 1] == '\n';
      out += pair ? "%n" : "%r";
      i += pair ? 2 : 1;
      continue;
    }
    if (c != '%' || i + 1 >= length) {
      // Up to the next '%' or CR at once.
      size_t end = i + 1;
      while (end < length && text[end] != '%' && text[end] != '\r') ++end;
      out.append(text + i, end - i);
      i = end;
      continue;
    }
    const char d = text[i + 1];
    if (d == '\r' || d == '\n') {
      ++i;  // a '%' before a line break stands for nothing: the break stays
      continue;
    }
    if (d < '1' || d > '9') {
      out.append(text + i, 2);  // %%, %. and the like stay one pair
      i += 2;
      continue;
    }
    size_t end = i + 2;
    int number = d - '0';
    if (end < length && text[end] >= '0' && text[end] <= '9') number = number * 10 + (text[end++] - '0');
    if (number >= 3) {
      out += "%%";
      out.append(text + i + 1, end - i - 1);
      i = end;
      continue;
    }
    out.append(text + i, end - i);
    i = end;
    if (i < length && text[i] == '!') {
      const char *close = std::strchr(text + i + 1, '!');
      if (close == nullptr) return false;  // an unterminated form: the formatter refuses it too
      const std::string form(text + i + 1, close);
      const bool stringForm =
          !form.empty() && form.back() == 's' && form.find_first_not_of("-+ #0123456789.") == form.size() - 1;
      // A dropped form still ends the insert's number ("%2!d!4" is not %24).
      if (stringForm) {
        out.append(text + i, close + 1 - (text + i));
      } else {
        out += "!s!";
      }
      i = static_cast<size_t>(close + 1 - text);
    }
  }
  return true;
}

}  // namespace exmsg
