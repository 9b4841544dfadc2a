#include "html.h"

#include <nlohmann/json.hpp>

#include "render.h"
#include "serve.h"

namespace exevt {

// The page's files (page/page.html, page.css, page.js), embedded when the
// viewer is built.
extern const char kPageHtml[];
extern const char kPageCss[];
extern const char kPageJs[];

namespace {

const char kStyleMarker[] = "/*EXEVT_STYLE*/";
const char kScriptMarker[] = "/*EXEVT_SCRIPT*/";
const char kTypesMarker[] = "var TYPES = null;";

const char kEmbedMarker[] = "var EMBEDDED = null;";
const char kTitleMarker[] = "EXEVT_TITLE";

std::string Replace(std::string text, const std::string &marker, const std::string &with) {
  size_t at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), with);
  return text;
}

std::string HtmlText(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The page: its files put together, with the event types the viewer knows
// (their keys and names) for the script.
std::string Page() {
  nlohmann::json types = nlohmann::json::array();
  for (const EventTypeName &t : kEventTypes)
    types.push_back({{"type", t.type}, {"key", t.key}, {"name", t.name}});
  std::string page = Replace(kPageHtml, kStyleMarker, kPageCss);
  std::string script = Replace(kPageJs, kTypesMarker, "var TYPES = " + ScriptSafeJson(types.dump()) + ";");
  return Replace(page, kScriptMarker, script);
}

}  // namespace

std::string ServedPage() { return Replace(Page(), kTitleMarker, "Event Viewer"); }

std::string ScriptSafeJson(const std::string &json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(json[i]);
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == 0xE2 && i + 2 < json.size() && static_cast<unsigned char>(json[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(json[i + 2]) == 0xA8 ||
              static_cast<unsigned char>(json[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(json[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += json[i];
    }
  }
  return out;
}

Description DescribeRecord(const Record &r, Describer &describer) {
  std::vector<std::string> strings;
  for (const std::u16string &s : r.event.strings) strings.push_back(Narrow(s));
  return describer.Describe(Narrow(r.event.source), r.event.eventId, strings);
}

std::string RecordJson(const Record &r, Describer &describer) {
  std::string line = RenderJson(r, DescribeRecord(r, describer));
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

void RenderHtmlReport(const std::vector<Record> &records, Describer &describer, const std::string &title,
                      std::ostream &out) {
  std::string data =
      "{\"title\":" + nlohmann::json(title).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
      ",\"records\":[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) data += ",\n";
    data += RecordJson(records[i], describer);
  }
  data += "]}";
  std::string page = Replace(Page(), kTitleMarker, HtmlText(title));
  page = Replace(page, kEmbedMarker, "var EMBEDDED = " + ScriptSafeJson(data) + ";");
  out << page;
}

}  // namespace exevt
