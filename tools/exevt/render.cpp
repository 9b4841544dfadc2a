#include "render.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "evttypes.h"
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

std::string FirstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

// Pads UTF-8 text to `width` characters.
std::string Pad(const std::string &text, size_t width) {
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  return chars >= width ? text : text + std::string(width - chars, ' ');
}

std::string CsvField(const std::string &text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Text for an XML attribute or element, with line breaks as references so
// that an element stays on one line, and the control characters that XML
// cannot carry as U+FFFD.
std::string XmlText(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\t':
        out += "&#9;";
        break;
      default:
        if (c < 0x20)
          out += "\xEF\xBF\xBD";
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

std::string HexData(const std::vector<uint8_t> &bytes, const char *format) {
  std::string out;
  for (uint8_t b : bytes) {
    char hex[4];
    std::snprintf(hex, sizeof hex, format, b);
    out += hex;
  }
  return out;
}

}  // namespace

std::string TypeKey(uint16_t type) {
  const char *text = evtfile::EventTypeKey(type);
  return text != nullptr ? text : std::to_string(type);
}

std::string TypeName(uint16_t type) {
  const char *text = evtfile::EventTypeName(type);
  return text != nullptr ? text : "Type " + std::to_string(type);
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
  if (d.found) {
    out += "Description:\n" + Lines(extools::ForDisplay(d.text)) + "\n\n";
    return out;
  }
  // No description: why in one line, then what the record carries.
  out += "Description: none (" + extools::ForDisplay(d.note) + ")" +
         (r.event.strings.empty() ? std::string("; no strings") : std::string("; the strings:")) + "\n";
  for (const std::u16string &s : r.event.strings) out += Lines(extools::WideToUtf8(s)) + "\n";
  return out + "\n";
}

std::string RenderTable(const Record &r, const Description &d, bool colour) {
  const evtfile::Event &e = r.event;
  std::string type = Pad(TypeName(e.eventType), 13);
  if (colour) type = TypeColour(e.eventType) + type + "\033[0m";
  char id[16];
  std::snprintf(id, sizeof id, "%5u", e.eventId & 0xFFFFu);
  // Without a description, the first string is what says most.
  std::string text = d.found || e.strings.empty() ? Lines(extools::ForDisplay(d.text))
                                                  : Lines(extools::WideToUtf8(e.strings[0]));
  return Time(e.timeGenerated, false) + "  " + type + " " + Pad(extools::WideToUtf8(e.source), 16) + " " +
         id + "  " + FirstLine(text) + "\n";
}

std::string RenderCsv(const Record &r, const Description &d) {
  const evtfile::Event &e = r.event;
  std::string fields[] = {std::to_string(e.recordNumber),
                          TypeName(e.eventType),
                          Time(e.timeGenerated, false),
                          extools::WideToUtf8(e.source),
                          std::to_string(e.eventId & 0xFFFFu),
                          e.eventCategory == 0 ? std::string("None") : std::to_string(e.eventCategory),
                          extools::WideToUtf8(e.computer),
                          Lines(extools::ForDisplay(d.text))};
  std::string out;
  for (const std::string &f : fields) out += (out.empty() ? "" : ",") + CsvField(f);
  return out + "\r\n";
}

std::string RenderXml(const Record &r, const Description &d) {
  const evtfile::Event &e = r.event;
  // Classic event types as Windows shows them in event XML: a level, and for
  // the audits a keyword instead.
  int level = 4;
  const char *keywords = "0x80000000000000";
  switch (e.eventType) {
    case 1:
      level = 2;
      break;
    case 2:
      level = 3;
      break;
    case 8:
      level = 0;
      keywords = "0x8020000000000000";
      break;
    case 16:
      level = 0;
      keywords = "0x8010000000000000";
      break;
    default:
      break;
  }
  std::string time = Time(e.timeGenerated, true);
  time.insert(time.size() - 1, ".0000000");
  std::string out = "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\"><System>";
  out += "<Provider Name=\"" + XmlText(extools::WideToUtf8(e.source)) + "\"/>";
  out += "<EventID Qualifiers=\"" + std::to_string(e.eventId >> 16) + "\">" +
         std::to_string(e.eventId & 0xFFFFu) + "</EventID>";
  out += "<Level>" + std::to_string(level) + "</Level>";
  out += "<Task>" + std::to_string(e.eventCategory) + "</Task>";
  out += std::string("<Keywords>") + keywords + "</Keywords>";
  out += "<TimeCreated SystemTime=\"" + time + "\"/>";
  out += "<EventRecordID>" + std::to_string(e.recordNumber) + "</EventRecordID>";
  out += "<Channel>Application</Channel>";
  out += "<Computer>" + XmlText(extools::WideToUtf8(e.computer)) + "</Computer>";
  out += "<Security/></System><EventData>";
  for (const std::u16string &s : e.strings) out += "<Data>" + XmlText(extools::WideToUtf8(s)) + "</Data>";
  if (!e.data.empty()) out += "<Binary>" + HexData(e.data, "%02X") + "</Binary>";
  out += "</EventData><RenderingInfo Culture=\"en-US\">";
  out += "<Message>" + XmlText(Lines(extools::ForDisplay(d.text))) + "</Message>";
  out += "<Level>" + XmlText(TypeName(e.eventType)) + "</Level>";
  out += "</RenderingInfo></Event>\n";
  return out;
}

std::string RenderHeader(const std::string &format) {
  if (format == "table")
    return Pad("Time", 19) + "  " + Pad("Type", 13) + " " + Pad("Source", 16) + " " + "   ID" +
           "  Description\n";
  if (format == "csv")
    return "Record,Level,Date and Time,Source,Event ID,Task Category,Computer,Description\r\n";
  return "";
}

std::string Render(const std::string &format, const Record &r, const Description &d, bool colour) {
  if (format == "json") return RenderJson(r, d);
  if (format == "table") return RenderTable(r, d, colour);
  if (format == "csv") return RenderCsv(r, d);
  if (format == "xml") return RenderXml(r, d);
  return RenderText(r, d, colour);
}

std::string RenderJson(const Record &r, const Description &d) {
  const evtfile::Event &e = r.event;
  nlohmann::ordered_json strings = nlohmann::ordered_json::array();
  for (const std::u16string &s : e.strings) strings.push_back(extools::WideToUtf8(s));
  nlohmann::ordered_json j;
  j["record"] = e.recordNumber;
  j["time_generated"] = Time(e.timeGenerated, true);
  j["time_written"] = Time(e.timeWritten, true);
  j["type"] = TypeKey(e.eventType);
  j["type_code"] = e.eventType;
  j["event_id"] = e.eventId;
  j["event_code"] = e.eventId & 0xFFFFu;
  j["category"] = e.eventCategory;
  j["source"] = extools::WideToUtf8(e.source);
  j["computer"] = extools::WideToUtf8(e.computer);
  j["strings"] = std::move(strings);
  j["description"] = Lines(extools::ForDisplay(d.text));
  j["description_found"] = d.found;
  j["data"] = HexData(e.data, "%02x");
  j["file"] = r.file;
  // Text that is not UTF-8 (a file name) comes out with U+FFFD in its place.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace exevt
