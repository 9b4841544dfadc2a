#include "regfile.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "text.h"

namespace exreg {

namespace {

const char kHeader5[] = "Windows Registry Editor Version 5.00";
const char kHeader4[] = "REGEDIT4";
const size_t kLineWidth = 80;

// A quoted name or text as ReadQuoted reads it back: backslash and quote
// escaped, a line feed written as \n (a line break would end the entry).
std::string Quote(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Whether REG_SZ data can be written in the "text" form and read back as the
// same bytes: exactly one NUL, at the end, and no line break.
bool FitsStringForm(const std::vector<BYTE> &data) {
  if (data.empty() || data.back() != 0) return false;
  for (size_t i = 0; i + 1 < data.size(); ++i)
    if (data[i] == 0 || data[i] == '\r' || data[i] == '\n') return false;
  return true;
}

// Bytes as the file carries them: text types in UTF-16LE (Version 5.00).
std::vector<BYTE> FileBytes(const Value &value) {
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ && value.type != REG_MULTI_SZ) return value.data;
  std::u16string wide;
  std::string narrow(value.data.begin(), value.data.end());
  if (!extools::NarrowToWide(narrow, &wide)) return value.data;
  std::vector<BYTE> bytes;
  for (char16_t c : wide) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  return bytes;
}

std::string HexList(std::string line, const std::vector<BYTE> &bytes) {
  // regedit's layout: bytes separated by commas, a line ending in ",\" when
  // the next byte would pass the 80th column, continuation lines indented
  // by two blanks.
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    bool last = i + 1 == bytes.size();
    if (line.size() + 2 + (last ? 0 : 1) > kLineWidth - 1) {
      out += line + "\\\r\n";
      line = "  ";
    }
    line += hex;
    if (!last) line += ',';
  }
  return out + line;
}

std::string Trim(const std::string &text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(" \t\r");
  return text.substr(b, e - b + 1);
}

std::string LineError(int line, const std::string &what) {
  return "line " + std::to_string(line) + ": " + what;
}

// Reads a quoted name or text at `pos` (which points at the opening quote);
// leaves `pos` behind the closing quote.
bool ReadQuoted(const std::string &text, size_t *pos, std::string *out) {
  out->clear();
  for (size_t i = *pos + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\\' && i + 1 < text.size()) {
      char n = text[++i];
      if (n == 'n')
        *out += '\n';
      else if (n == '\\' || n == '"')
        *out += n;
      else {
        *out += '\\';
        *out += n;
      }
      continue;
    }
    *out += c;
  }
  return false;
}

bool ParseHexBytes(const std::string &text, std::vector<BYTE> *bytes) {
  bytes->clear();
  std::string digits;
  for (size_t i = 0; i <= text.size(); ++i) {
    char c = i < text.size() ? text[i] : ',';
    if (c == ' ' || c == '\t') continue;
    if (c == ',') {
      if (digits.empty()) {
        if (i == text.size()) break;  // a trailing comma
        return false;
      }
      if (digits.size() > 2) return false;
      uint64_t v = 0;
      if (!extools::ParseUnsigned("0x" + digits, 0xFF, &v)) return false;
      bytes->push_back(static_cast<BYTE>(v));
      digits.clear();
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  return true;
}

// ANSI form of a whole file's text; the error names the first line that has
// a character without one.
bool WideFileToNarrow(const std::u16string &wide, std::string *text, std::string *error) {
  if (extools::WideToNarrow(wide, text)) return true;
  int line = 1;
  size_t start = 0;
  for (;;) {
    size_t end = wide.find(u'\n', start);
    std::string ignored;
    if (!extools::WideToNarrow(wide.substr(start, end == std::u16string::npos ? end : end - start), &ignored))
      break;
    if (end == std::u16string::npos) break;
    start = end + 1;
    ++line;
  }
  *error = LineError(line, "a character that the ANSI code page cannot hold");
  return false;
}

bool DecodeFile(const std::string &bytes, std::string *text, std::string *error) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    if (bytes.size() % 2 != 0) {
      *error = "the file is UTF-16 but has an odd number of bytes";
      return false;
    }
    std::u16string wide;
    for (size_t i = 2; i < bytes.size(); i += 2)
      wide += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                    (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return WideFileToNarrow(wide, text, error);
  }
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    std::u16string wide;
    if (!extools::Utf8ToWide(bytes.substr(3), &wide)) {
      *error = "the file starts as UTF-8 but holds bytes that are not UTF-8";
      return false;
    }
    return WideFileToNarrow(wide, text, error);
  }
  *text = bytes;  // no byte-order mark: ANSI, as REGEDIT4 files are
  return true;
}

}  // namespace

std::string FormatValue(const Value &value) {
  std::string line = value.name.empty() ? "@=" : Quote(value.name) + "=";
  switch (value.type) {
    case REG_SZ:
      if (FitsStringForm(value.data))
        return line + Quote(std::string(value.data.begin(), value.data.end() - 1));
      return HexList(line + "hex(1):", FileBytes(value));
    case REG_DWORD:
      if (value.data.size() == 4) {
        char hex[16];
        unsigned v = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                     (static_cast<unsigned>(value.data[3]) << 24);
        std::snprintf(hex, sizeof hex, "dword:%08x", v);
        return line + hex;
      }
      return HexList(line + "hex(4):", value.data);
    case REG_BINARY:
      return HexList(line + "hex:", value.data);
    default: {
      char prefix[24];
      std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(value.type));
      return HexList(line + prefix, FileBytes(value));
    }
  }
}

std::string EncodeExport(const std::string &body) {
  std::string narrow = std::string(kHeader5) + "\r\n" + body;
  std::u16string wide;
  if (!extools::NarrowToWide(narrow, &wide)) {
    // Never expected for text that came out of the store: keep the bytes
    // rather than lose them.
    wide.clear();
    for (char c : narrow) wide += static_cast<char16_t>(static_cast<unsigned char>(c));
  }
  std::string out = "\xFF\xFE";
  for (char16_t c : wide) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

bool ParseRegFile(const std::string &bytes, std::vector<Operation> *operations, std::string *error) {
  operations->clear();
  std::string text;
  if (!DecodeFile(bytes, &text, error)) return false;

  // Split into logical lines: a line ending in a backslash after a hex list
  // continues on the next one.
  struct Line {
    std::string text;
    int number;
  };
  std::vector<Line> lines;
  int number = 0;
  size_t pos = 0;
  bool continuing = false;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string raw = text.substr(pos, end - pos);
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    ++number;
    pos = end + 1;
    std::string trimmed = Trim(raw);
    if (continuing) {
      lines.back().text += trimmed;
    } else {
      lines.push_back({trimmed, number});
    }
    continuing = !lines.back().text.empty() && lines.back().text.back() == '\\' &&
                 lines.back().text.find("=hex") != std::string::npos;
    if (continuing) lines.back().text.pop_back();
    if (end == text.size()) break;
  }

  size_t first = 0;
  while (first < lines.size() && lines[first].text.empty()) ++first;
  if (first == lines.size() || (lines[first].text != kHeader5 && lines[first].text != kHeader4)) {
    *error = "the file does not start with \"" + std::string(kHeader5) + "\" or \"" + kHeader4 + "\"";
    return false;
  }
  bool wideText = lines[first].text == kHeader5;

  std::string currentKey;
  bool keyDeleted = false;
  for (size_t i = first + 1; i < lines.size(); ++i) {
    const std::string &l = lines[i].text;
    int at = lines[i].number;
    if (l.empty() || l[0] == ';' || l[0] == '#') continue;
    if (l[0] == '[') {
      if (l.back() != ']') {
        *error = LineError(at, "a key line must end in ']'");
        return false;
      }
      std::string key = l.substr(1, l.size() - 2);
      Operation op;
      op.line = at;
      if (!key.empty() && key[0] == '-') {
        op.kind = Operation::kDeleteKey;
        key.erase(0, 1);
      } else {
        op.kind = Operation::kCreateKey;
      }
      if (key.find('\0') != std::string::npos) {
        // The registry calls take NUL-terminated names: it would name another key.
        *error = LineError(at, "the key name holds a NUL character");
        return false;
      }
      KeyPath parsed;
      std::string why;
      if (!ParseKeyPath(key, &parsed, &why)) {
        *error = LineError(at, why);
        return false;
      }
      op.key = key;
      keyDeleted = op.kind == Operation::kDeleteKey;
      currentKey = key;
      operations->push_back(op);
      continue;
    }
    if (currentKey.empty()) {
      *error = LineError(at, "a value comes before any [key] line");
      return false;
    }
    if (keyDeleted) {
      *error = LineError(at, "a value follows a key that the file deletes");
      return false;
    }
    Operation op;
    op.line = at;
    op.key = currentKey;
    size_t p = 0;
    if (l[0] == '@') {
      p = 1;
    } else if (l[0] == '"') {
      if (!ReadQuoted(l, &p, &op.value.name)) {
        *error = LineError(at, "the value name has no closing quote");
        return false;
      }
      if (op.value.name.find('\0') != std::string::npos) {
        *error = LineError(at, "the value name holds a NUL character");
        return false;
      }
    } else {
      *error = LineError(at, "expected a [key], a \"name\"= or @= line");
      return false;
    }
    while (p < l.size() && (l[p] == ' ' || l[p] == '\t')) ++p;
    if (p >= l.size() || l[p] != '=') {
      *error = LineError(at, "expected '=' after the value name");
      return false;
    }
    std::string data = Trim(l.substr(p + 1));
    if (data == "-") {
      op.kind = Operation::kDeleteValue;
      operations->push_back(op);
      continue;
    }
    op.kind = Operation::kSetValue;
    if (!data.empty() && data[0] == '"') {
      size_t q = 0;
      std::string s;
      if (!ReadQuoted(data, &q, &s) || Trim(data.substr(q)) != "") {
        *error = LineError(at, "the text value is not one quoted string");
        return false;
      }
      op.value.type = REG_SZ;
      op.value.data.assign(s.begin(), s.end());
      op.value.data.push_back(0);
    } else if (data.compare(0, 6, "dword:") == 0) {
      std::string digits = Trim(data.substr(6));
      uint64_t v = 0;
      if (digits.empty() || digits.size() > 8 || !extools::ParseUnsigned("0x" + digits, 0xFFFFFFFFu, &v)) {
        *error = LineError(at, "dword: takes up to eight hexadecimal digits");
        return false;
      }
      op.value.type = REG_DWORD;
      for (int b = 0; b < 4; ++b) op.value.data.push_back(static_cast<BYTE>(v >> (8 * b)));
    } else if (data.compare(0, 3, "hex") == 0) {
      size_t colon = data.find(':');
      if (colon == std::string::npos) {
        *error = LineError(at, "a hex value needs ':' before its bytes");
        return false;
      }
      std::string kind = data.substr(3, colon - 3);
      DWORD type = REG_BINARY;
      if (!kind.empty()) {
        uint64_t t = 0;
        if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')' ||
            !extools::ParseUnsigned("0x" + kind.substr(1, kind.size() - 2), 0xFFFFFFFFu, &t)) {
          *error = LineError(at, "hex(<type>) takes the type in hexadecimal, e.g. hex(2)");
          return false;
        }
        type = static_cast<DWORD>(t);
      }
      std::vector<BYTE> raw;
      if (!ParseHexBytes(data.substr(colon + 1), &raw)) {
        *error =
            LineError(at, "the bytes of a hex value are two-digit hexadecimal numbers separated by commas");
        return false;
      }
      op.value.type = type;
      bool textType = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
      if (textType && wideText) {
        if (raw.size() % 2 != 0) {
          *error = LineError(at, "UTF-16 text of a hex(" + kind.substr(1, kind.size() - 2) +
                                     ") value needs an even number of bytes");
          return false;
        }
        std::u16string wide;
        for (size_t b = 0; b < raw.size(); b += 2) wide += static_cast<char16_t>(raw[b] | (raw[b + 1] << 8));
        std::string narrow;
        if (!extools::WideToNarrow(wide, &narrow)) {
          *error = LineError(at, "the text cannot be converted to the ANSI code page");
          return false;
        }
        op.value.data.assign(narrow.begin(), narrow.end());
      } else {
        op.value.data = raw;
      }
    } else {
      *error = LineError(at, "unknown value data '" + data + "'");
      return false;
    }
    operations->push_back(op);
  }
  return true;
}

}  // namespace exreg
