#include "text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace extools {

bool NarrowToWide(const std::string &narrow, std::u16string *wide) {
  wide->clear();
  if (narrow.empty()) return true;
  int n = MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
  if (n <= 0) return false;
  std::vector<WCHAR> buffer(static_cast<size_t>(n));
  n = MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), buffer.data(), n);
  if (n <= 0) return false;
  wide->assign(reinterpret_cast<const char16_t *>(buffer.data()), static_cast<size_t>(n));
  return true;
}

bool WideToNarrow(const std::u16string &wide, std::string *narrow) {
  narrow->clear();
  if (wide.empty()) return true;
  // WCHAR is a UTF-16 code unit on every target (char16_t hosted, wchar_t on Windows).
  static_assert(sizeof(WCHAR) == sizeof(char16_t), "WCHAR is UTF-16");
  const WCHAR *units = reinterpret_cast<const WCHAR *>(wide.data());
  int n = WideCharToMultiByte(CP_ACP, 0, units, static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  std::vector<char> buffer(static_cast<size_t>(n));
  n = WideCharToMultiByte(CP_ACP, 0, units, static_cast<int>(wide.size()), buffer.data(), n, nullptr,
                          nullptr);
  if (n <= 0) return false;
  narrow->assign(buffer.data(), static_cast<size_t>(n));
  return true;
}

std::string AsciiUpper(std::string text) {
  for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool ParseUnsigned(const std::string &text, uint64_t max, uint64_t *value) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
    return false;
  int base = 10;
  const char *digits = text.c_str();
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits += 2;
    if (*digits == '-' || *digits == '+' || std::isspace(static_cast<unsigned char>(*digits))) return false;
  }
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(digits, &end, base);
  if (errno != 0 || end == digits || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

}  // namespace extools
