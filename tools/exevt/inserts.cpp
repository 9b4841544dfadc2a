#include "inserts.h"

namespace exevt {

std::string FillInserts(const std::string &written, const std::vector<std::string> &strings) {
  std::string out;
  out.reserve(written.size());
  const size_t n = written.size();
  size_t i = 0;
  while (i < n) {
    const char c = written[i];
    if (c != '%' || i + 1 >= n) {
      out += c;
      ++i;
      continue;
    }
    const char d = written[i + 1];
    if (d < '1' || d > '9') {
      out += d;  // %% %. %! and any other character after '%' stand for that character
      i += 2;
      continue;
    }
    size_t end = i + 2;
    size_t number = static_cast<size_t>(d - '0');
    if (end < n && written[end] >= '0' && written[end] <= '9')
      number = number * 10 + static_cast<size_t>(written[end++] - '0');
    if (end < n && written[end] == '!') {
      const size_t close = written.find('!', end + 1);
      if (close != std::string::npos) end = close + 1;
    }
    if (number <= strings.size()) {
      out += strings[number - 1];
    } else {
      out += '%';
      out += std::to_string(number);
    }
    i = end;
  }
  return out;
}

}  // namespace exevt
