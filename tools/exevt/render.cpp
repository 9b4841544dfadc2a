#include "render.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "text.h"

namespace exevt {

namespace {

std::string Time(uint32_t seconds, bool utc) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (utc)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

const char *TypeColour(uint16_t type) {
  switch (type) {
    case 1:   // error
    case 16:  // audit failure
      return "\033[1;31m";
    case 2:
      return "\033[1;33m";
    case 4:
      return "\033[1;36m";
    default:
      return "\033[1;32m";
  }
}

// Line breaks of a formatted message as the terminal wants them, without the
// trailing ones.
std::string Lines(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string JsonString(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string TypeKey(uint16_t type) {
  switch (type) {
    case 0:
      return "success";
    case 1:
      return "error";
    case 2:
      return "warning";
    case 4:
      return "information";
    case 8:
      return "audit-success";
    case 16:
      return "audit-failure";
    default:
      return std::to_string(type);
  }
}

std::string TypeName(uint16_t type) {
  switch (type) {
    case 0:
      return "Success";
    case 1:
      return "Error";
    case 2:
      return "Warning";
    case 4:
      return "Information";
    case 8:
      return "Success Audit";
    case 16:
      return "Failure Audit";
    default:
      return "Type " + std::to_string(type);
  }
}

std::string RenderText(const Record &r, const Description &d, bool colour) {
  const evtfile::Event &e = r.event;
  char id[48];
  std::snprintf(id, sizeof id, "%u (0x%08X)", e.eventId & 0xFFFFu, e.eventId);
  std::string type = TypeName(e.eventType);
  if (colour) type = TypeColour(e.eventType) + type + "\033[0m";
  std::string out;
  out += "Record:      " + std::to_string(e.recordNumber) + "\n";
  out += "Date:        " + Time(e.timeGenerated, false) + "\n";
  out += "Type:        " + type + "\n";
  out += "Source:      " + extools::WideToUtf8(e.source) + "\n";
  out += "Event ID:    " + std::string(id) + "\n";
  out += "Category:    " +
         (e.eventCategory == 0 ? std::string("None") : "(" + std::to_string(e.eventCategory) + ")") + "\n";
  out += "User:        N/A\n";
  out += "Computer:    " + extools::WideToUtf8(e.computer) + "\n";
  out += "Description:\n" + Lines(extools::ForDisplay(d.text)) + "\n\n";
  return out;
}

std::string RenderJson(const Record &r, const Description &d) {
  const evtfile::Event &e = r.event;
  std::string strings = "[";
  for (size_t i = 0; i < e.strings.size(); ++i)
    strings += (i ? "," : "") + JsonString(extools::WideToUtf8(e.strings[i]));
  strings += "]";
  std::string data;
  for (uint8_t b : e.data) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", b);
    data += hex;
  }
  std::string out = "{";
  out += "\"record\":" + std::to_string(e.recordNumber);
  out += ",\"time_generated\":" + JsonString(Time(e.timeGenerated, true));
  out += ",\"time_written\":" + JsonString(Time(e.timeWritten, true));
  out += ",\"type\":" + JsonString(TypeKey(e.eventType));
  out += ",\"type_code\":" + std::to_string(e.eventType);
  out += ",\"event_id\":" + std::to_string(e.eventId);
  out += ",\"event_code\":" + std::to_string(e.eventId & 0xFFFFu);
  out += ",\"category\":" + std::to_string(e.eventCategory);
  out += ",\"source\":" + JsonString(extools::WideToUtf8(e.source));
  out += ",\"computer\":" + JsonString(extools::WideToUtf8(e.computer));
  out += ",\"strings\":" + strings;
  out += ",\"description\":" + JsonString(Lines(extools::ForDisplay(d.text)));
  out += std::string(",\"description_found\":") + (d.found ? "true" : "false");
  out += ",\"data\":" + JsonString(data);
  out += ",\"file\":" + JsonString(r.file);
  return out + "}\n";
}

}  // namespace exevt
