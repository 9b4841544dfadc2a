// The FormatMessage format language:
//   %1 ... %99        insert n, formatted as "!s!" unless a "!printf-format!"
//                     follows; '*' for width or precision takes insert n as
//                     the first value and the argument after the highest one
//                     used so far for each further value
//   %0                ends the message here (no line break is added)
//   %n                a hard line break (CR LF)
//   %r %t             a bare carriage return, a tab
//   %% %. %! "% " %x  the character after the '%'
//   a trailing '%'    ERROR_INVALID_PARAMETER
// Line breaks of the text itself (LF, CR or CR LF) become CR LF; with a
// maximum width they become blanks and the text is wrapped at that width
// (255: never). With IGNORE_INSERTS only %0 %n %r %t are processed; every
// other '%' sequence is copied as written.
#include "format_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace k32 {
namespace {

constexpr int kMaxInsert = 99;

// Accumulates the result and refuses to grow past the limit.
class Sink {
 public:
  Sink(std::string *out, size_t limit) : m_out(out), m_limit(limit) {}
  void Append(const char *p, size_t n) {
    if (!Room(n)) return;
    m_out->append(p, n);
  }
  void Append(const std::string &s) { Append(s.data(), s.size()); }
  void Put(char c) { Append(&c, 1); }
  void Fill(char c, size_t n) {
    if (!Room(n)) return;
    m_out->append(n, c);
  }
  // False (and the sink is full for good) when n more characters do not fit.
  bool Room(size_t n) {
    if (m_overflow) return false;
    if (n > m_limit - m_out->size()) m_overflow = true;
    return !m_overflow;
  }
  size_t Remaining() const { return m_overflow ? 0 : m_limit - m_out->size(); }
  bool Overflowed() const { return m_overflow; }

 private:
  std::string *m_out;
  size_t m_limit;
  bool m_overflow = false;
};

// The insert values, from a DWORD_PTR array or read from a va_list in order
// as far as the highest insert asked for.
class Arguments {
 public:
  Arguments(bool array, va_list *args) : m_array(array), m_args(args) {}
  bool Present() const { return m_args != nullptr; }

  bool Get(int nr, ULONG_PTR *value) {
    if (nr < 1 || nr > kMaxInsert || !m_args) return false;
    if (m_array) {
      *value = reinterpret_cast<const DWORD_PTR *>(m_args)[nr - 1];
    } else {
      while (m_fetched < nr) m_cache[m_fetched++] = va_arg(*m_args, ULONG_PTR);
      *value = m_cache[nr - 1];
    }
    if (nr > m_last) m_last = nr;
    return true;
  }
  bool Next(ULONG_PTR *value) { return Get(m_last + 1, value); }

 private:
  bool m_array;
  va_list *m_args;
  ULONG_PTR m_cache[kMaxInsert];  // [0, m_fetched) read from the va_list
  int m_fetched = 0;
  int m_last = 0;
};

// One "!printf-format!" conversion.
struct Spec {
  std::string flags;
  bool widthStar = false, precisionStar = false, hasPrecision = false;
  long long width = 0, precision = 0;
  std::string size;  // h, l, ll, I, I32, I64, w, L, ...
  char conversion = 0;
  std::string rest;  // text behind the conversion, copied as written
};

long long ParseNumber(const char *s, size_t n, size_t *p) {
  long long v = 0;
  while (*p < n && s[*p] >= '0' && s[*p] <= '9') {
    if (v < 1000000000LL) v = v * 10 + (s[*p] - '0');
    ++*p;
  }
  return v;
}

Spec ParseSpec(const char *s, size_t n) {
  Spec spec;
  size_t p = 0;
  while (p < n && std::strchr("-+ #0", s[p]) && s[p]) spec.flags.push_back(s[p++]);
  if (p < n && s[p] == '*') {
    spec.widthStar = true;
    ++p;
  } else {
    spec.width = ParseNumber(s, n, &p);
  }
  if (p < n && s[p] == '.') {
    ++p;
    spec.hasPrecision = true;
    if (p < n && s[p] == '*') {
      spec.precisionStar = true;
      ++p;
    } else {
      spec.precision = ParseNumber(s, n, &p);
    }
  }
  static const char *const kSizes[] = {"I64", "I32", "ll", "hh", "I", "l", "h", "w", "L", "q", "z", "j", "t"};
  for (const char *size : kSizes) {
    size_t len = std::strlen(size);
    if (p + len <= n && std::memcmp(s + p, size, len) == 0) {
      spec.size = size;
      p += len;
      break;
    }
  }
  if (p < n) spec.conversion = s[p++];
  spec.rest.assign(s + p, n - p);
  return spec;
}

bool IsWideSize(const std::string &size) { return size == "l" || size == "w"; }

int IntegerBits(const std::string &size) {
  if (size == "h") return 16;
  if (size == "hh") return 8;
  if (size == "ll" || size == "I64" || size == "q" || size == "j") return 64;
  if (size == "I" || size == "z" || size == "t") return static_cast<int>(8 * sizeof(DWORD_PTR));
  return 32;
}

// Pads `body` to the field width.
void EmitField(Sink &sink, const std::string &body, long long width, const std::string &flags) {
  size_t len = body.size();
  size_t pad = width > static_cast<long long>(len) ? static_cast<size_t>(width) - len : 0;
  bool left = flags.find('-') != std::string::npos;
  char fill = (!left && flags.find('0') != std::string::npos) ? '0' : ' ';
  if (!sink.Room(len + pad)) return;
  if (!left) sink.Fill(fill, pad);
  sink.Append(body);
  if (left) sink.Fill(' ', pad);
}

std::string NarrowFromWide(const WCHAR *w, size_t n) {
  std::string s(n, '\0');
  if (n == 0) return s;
  int got =
      WideCharToMultiByte(CP_ACP, 0, w, static_cast<int>(n), &s[0], static_cast<int>(n), nullptr, nullptr);
  s.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return s;
}

// Formats insert `nr` with its conversion. Returns false when an argument
// is missing.
bool FormatInsert(Sink &sink, Arguments &args, int nr, const Spec &specIn) {
  Spec spec = specIn;
  bool first = true;
  auto take = [&](ULONG_PTR *v) {
    bool ok = first ? args.Get(nr, v) : args.Next(v);
    first = false;
    return ok;
  };
  ULONG_PTR v = 0;
  if (spec.widthStar) {
    if (!take(&v)) return false;
    int w = static_cast<int>(v);
    if (w < 0) {
      spec.flags.push_back('-');
      spec.width = -static_cast<long long>(w);
    } else {
      spec.width = w;
    }
  }
  if (spec.precisionStar) {
    if (!take(&v)) return false;
    int p = static_cast<int>(v);
    if (p < 0) {
      spec.hasPrecision = false;
    } else {
      spec.precision = p;
    }
  }
  // No field wider than what is left of the result is ever built.
  char c = spec.conversion;
  const bool padded = c && std::strchr("diuoxXcCsSp", c);
  const bool zeroPadded = c && std::strchr("diuoxX", c);
  if ((padded && spec.width > static_cast<long long>(sink.Remaining())) ||
      (zeroPadded && spec.hasPrecision && spec.precision > static_cast<long long>(sink.Remaining()))) {
    sink.Room(static_cast<size_t>(-1));  // marks the overflow
    return true;
  }

  switch (c) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
      if (!take(&v)) return false;
      int bits = IntegerBits(spec.size);
      bool isSigned = c == 'd' || c == 'i';
      long long value;
      if (bits == 64) {
        value = static_cast<long long>(v);
      } else if (isSigned) {
        value = bits == 32   ? static_cast<int32_t>(v)
                : bits == 16 ? static_cast<int16_t>(v)
                             : static_cast<int8_t>(v);
      } else {
        value = static_cast<long long>(bits == 32   ? static_cast<uint32_t>(v)
                                       : bits == 16 ? static_cast<uint16_t>(v)
                                                    : static_cast<uint8_t>(v));
      }
      // A '0' flag pads with zeros to the width even when a precision is
      // given (Windows' printf; C's would pad with blanks).
      if (spec.hasPrecision && spec.precision <= spec.width && spec.flags.find('0') != std::string::npos &&
          spec.flags.find('-') == std::string::npos) {
        spec.hasPrecision = false;
      }
      std::string fmt = "%" + spec.flags + "*";
      if (spec.hasPrecision) fmt += ".*";
      fmt += "ll";
      fmt.push_back(c);
      int width = static_cast<int>(spec.width), precision = static_cast<int>(spec.precision);
      char buf[64];
      int n = spec.hasPrecision ? std::snprintf(nullptr, 0, fmt.c_str(), width, precision, value)
                                : std::snprintf(nullptr, 0, fmt.c_str(), width, value);
      if (n < 0) return true;
      std::string body(static_cast<size_t>(n), '\0');
      if (static_cast<size_t>(n) < sizeof buf) {
        if (spec.hasPrecision) {
          std::snprintf(buf, sizeof buf, fmt.c_str(), width, precision, value);
        } else {
          std::snprintf(buf, sizeof buf, fmt.c_str(), width, value);
        }
        body.assign(buf, static_cast<size_t>(n));
      } else {
        if (!sink.Room(static_cast<size_t>(n))) return true;
        if (spec.hasPrecision) {
          std::snprintf(&body[0], body.size() + 1, fmt.c_str(), width, precision, value);
        } else {
          std::snprintf(&body[0], body.size() + 1, fmt.c_str(), width, value);
        }
      }
      sink.Append(body);
      break;
    }
    case 'c':
    case 'C': {
      if (!take(&v)) return false;
      bool wide = c == 'C' ? spec.size != "h" : IsWideSize(spec.size);
      std::string body;
      if (wide) {
        WCHAR w = static_cast<WCHAR>(v);
        body = NarrowFromWide(&w, 1);
      } else {
        body.assign(1, static_cast<char>(v));
      }
      EmitField(sink, body, spec.width, spec.flags);
      break;
    }
    case 's':
    case 'S': {
      if (!take(&v)) return false;
      bool wide = c == 'S' ? spec.size != "h" : IsWideSize(spec.size);
      size_t max = spec.hasPrecision ? static_cast<size_t>(spec.precision) : static_cast<size_t>(-1);
      std::string body;
      if (v == 0) {
        body = "(null)";
        if (body.size() > max) body.resize(max);
      } else if (wide) {
        const WCHAR *w = reinterpret_cast<const WCHAR *>(v);
        size_t n = 0;
        while (n < max && w[n]) {
          if (n > sink.Remaining()) break;  // cannot fit anyway
          ++n;
        }
        body = NarrowFromWide(w, n);
      } else {
        const char *s = reinterpret_cast<const char *>(v);
        size_t n = 0;
        while (n < max && s[n]) {
          if (n > sink.Remaining()) break;
          ++n;
        }
        body.assign(s, n);
      }
      EmitField(sink, body, spec.width, spec.flags);
      break;
    }
    case 'p': {
      if (!take(&v)) return false;
      char buf[32];
      std::snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(2 * sizeof(void *)),
                    static_cast<unsigned long long>(v));
      EmitField(sink, buf, spec.width, spec.flags);
      break;
    }
    case '%':
      sink.Put('%');
      break;
    case 0:
      break;  // an empty format writes nothing
    default:
      // Floating-point and unknown conversions are not supported: the
      // conversion character stands for itself.
      sink.Put(c);
      break;
  }
  sink.Append(spec.rest);
  return true;
}

// Breaks one hard line into lines of at most `width` characters: at the last
// blank (dropping the blanks there) or, in a word longer than the width, in
// the word. A blank that arrives at a full line starts the next one.
void WrapLine(const std::string &in, size_t width, std::string *out) {
  std::string line;
  for (char c : in) {
    if (line.size() < width) {
      line.push_back(c);
      continue;
    }
    if (c == ' ') {
      out->append(line).append("\r\n");
      line.assign(1, ' ');
      continue;
    }
    size_t blank = line.rfind(' ');
    if (blank == std::string::npos) {
      out->append(line).append("\r\n");
      line.assign(1, c);
      continue;
    }
    size_t end = blank;
    while (end > 0 && line[end - 1] == ' ') --end;
    out->append(line, 0, end).append("\r\n");
    line = line.substr(blank + 1);
    line.push_back(c);
  }
  out->append(line);
}

std::string Wrap(const std::string &in, size_t width) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t brk = in.find("\r\n", start);
    WrapLine(in.substr(start, brk == std::string::npos ? std::string::npos : brk - start), width, &out);
    if (brk == std::string::npos) break;
    out.append("\r\n");
    start = brk + 2;
  }
  return out;
}

// The message with its sequences expanded into raw (emptied first; its
// space kept), lines as they are written.
DWORD Expand(const FormatRequest &request, DWORD width, bool wrap, std::string &raw) {
  raw.clear();
  // Wrapping changes the length; build with some headroom and check after.
  const size_t slack = 65536;
  Sink sink(&raw, wrap ? request.limit + slack : request.limit);
  Arguments args(request.argumentArray, request.arguments);

  const char *s = request.text;
  size_t n = request.text ? strnlen(request.text, request.length) : 0;
  raw.reserve(std::min(n + 64, wrap ? request.limit + slack : request.limit));
  size_t i = 0;
  auto lineBreak = [&]() {
    if (width == 0) {
      sink.Append("\r\n", 2);
    } else {
      sink.Put(' ');
    }
  };
  while (i < n) {
    char c = s[i];
    if (c == '\r' || c == '\n') {
      i += (c == '\r' && i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
      lineBreak();
      continue;
    }
    if (c != '%') {
      // Plain characters up to the next sequence or line break, at once.
      size_t end = i + 1;
      while (end < n && s[end] != '%' && s[end] != '\r' && s[end] != '\n') ++end;
      sink.Append(s + i, end - i);
      i = end;
      continue;
    }
    if (i + 1 >= n) return ERROR_INVALID_PARAMETER;  // a trailing '%'
    char d = s[i + 1];
    if (d == '0') break;
    if (d == 'n') {
      sink.Append("\r\n", 2);
      i += 2;
      continue;
    }
    if (d == 'r' || d == 't') {
      sink.Put(d == 'r' ? '\r' : '\t');
      i += 2;
      continue;
    }
    if (d >= '1' && d <= '9' && !request.ignoreInserts) {
      size_t p = i + 2;
      int nr = d - '0';
      if (p < n && s[p] >= '0' && s[p] <= '9') nr = nr * 10 + (s[p++] - '0');
      if (!args.Present()) return ERROR_INVALID_PARAMETER;
      if (p >= n || s[p] != '!') {
        // "!s!" with no flags, width or precision: the argument's text as
        // it stands (what FormatInsert makes of that conversion).
        ULONG_PTR v = 0;
        if (!args.Get(nr, &v)) return ERROR_INVALID_PARAMETER;
        const char *text = v != 0 ? reinterpret_cast<const char *>(v) : "(null)";
        sink.Append(text, strnlen(text, sink.Remaining() + 1));
        i = p;
        continue;
      }
      const void *close = std::memchr(s + p + 1, '!', n - p - 1);
      if (!close) return ERROR_INVALID_PARAMETER;
      size_t end = static_cast<size_t>(static_cast<const char *>(close) - s);
      const Spec spec = ParseSpec(s + p + 1, end - p - 1);
      p = end + 1;
      if (!FormatInsert(sink, args, nr, spec)) return ERROR_INVALID_PARAMETER;
      i = p;
      continue;
    }
    // Any other character after '%' stands for itself; with IGNORE_INSERTS
    // the sequence stays as written. A line break after the '%' is still a
    // line break.
    if (request.ignoreInserts) sink.Put('%');
    if (d == '\r' || d == '\n') {
      ++i;
      continue;
    }
    sink.Put(d);
    i += 2;
  }
  if (sink.Overflowed()) return ERROR_INSUFFICIENT_BUFFER;
  return ERROR_SUCCESS;
}

}  // namespace

DWORD FormatMessageText(const FormatRequest &request, std::string *out) {
  const DWORD width = request.maxWidth & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  const bool wrap = width != 0 && width != FORMAT_MESSAGE_MAX_WIDTH_MASK;
  // Unwrapped, the text is made in *out itself (its space kept).
  std::string wrapped;
  std::string &raw = wrap ? wrapped : *out;
  const DWORD status = Expand(request, width, wrap, raw);
  if (status != ERROR_SUCCESS) {
    out->clear();
    return status;
  }
  if (wrap) {
    *out = Wrap(raw, width);
    if (out->size() > request.limit) {
      out->clear();
      return ERROR_INSUFFICIENT_BUFFER;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace k32
