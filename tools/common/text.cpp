#include "text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace extools {

namespace {

// WCHAR is a UTF-16 code unit on every target (char16_t hosted, wchar_t on Windows).
static_assert(sizeof(WCHAR) == sizeof(char16_t), "WCHAR is UTF-16");

bool ToWide(UINT codePage, DWORD flags, const std::string &in, std::u16string *wide) {
  wide->clear();
  if (in.empty()) return true;
  int n = MultiByteToWideChar(codePage, flags, in.data(), static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) return false;
  std::vector<WCHAR> buffer(static_cast<size_t>(n));
  n = MultiByteToWideChar(codePage, flags, in.data(), static_cast<int>(in.size()), buffer.data(), n);
  if (n <= 0) return false;
  wide->assign(reinterpret_cast<const char16_t *>(buffer.data()), static_cast<size_t>(n));
  return true;
}

bool FromWide(UINT codePage, const std::u16string &wide, std::string *out, BOOL *usedDefault) {
  out->clear();
  if (wide.empty()) return true;
  const WCHAR *units = reinterpret_cast<const WCHAR *>(wide.data());
  int count = static_cast<int>(wide.size());
  int n = WideCharToMultiByte(codePage, 0, units, count, nullptr, 0, nullptr, usedDefault);
  if (n <= 0) return false;
  std::vector<char> buffer(static_cast<size_t>(n));
  n = WideCharToMultiByte(codePage, 0, units, count, buffer.data(), n, nullptr, usedDefault);
  if (n <= 0) return false;
  out->assign(buffer.data(), static_cast<size_t>(n));
  return true;
}

}  // namespace

bool NarrowToWide(const std::string &narrow, std::u16string *wide) { return ToWide(CP_ACP, 0, narrow, wide); }

bool WideToNarrow(const std::u16string &wide, std::string *narrow) {
  BOOL usedDefault = FALSE;
  if (FromWide(CP_ACP, wide, narrow, &usedDefault)) return !usedDefault;
  // An ANSI code page of UTF-8 (possible on Windows) takes no default
  // character: every character has a form there.
  return GetLastError() == ERROR_INVALID_PARAMETER && FromWide(CP_ACP, wide, narrow, nullptr);
}

bool Utf8ToWide(const std::string &utf8, std::u16string *wide) {
  return ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, wide);
}

std::string WideToUtf8(const std::u16string &wide) {
  std::string out;
  FromWide(CP_UTF8, wide, &out, nullptr);
  return out;
}

std::string ForDisplay(const std::string &ansi) {
#ifdef _WIN32
  return ansi;
#else
  std::u16string wide;
  return NarrowToWide(ansi, &wide) ? WideToUtf8(wide) : ansi;
#endif
}

bool FromCommandLine(const std::string &arg, std::string *ansi) {
#ifdef _WIN32
  *ansi = arg;
  return true;
#else
  std::u16string wide;
  return Utf8ToWide(arg, &wide) && WideToNarrow(wide, ansi);
#endif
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
