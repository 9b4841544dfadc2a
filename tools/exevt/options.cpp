#include "options.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "text.h"

namespace exevt {

const char kUsage[] =
    "usage: exevt [<file.evt>] [options]\n"
    "Shows the records of an event log as an event viewer does. Without a file: the Application\n"
    "log of the current system root (%SystemRoot%\\System32\\config\\AppEvent.Evt).\n"
    "\n"
    "  --archives            also show the log's archives (Archive-Application-*.evt), oldest first\n"
    "  --source <name>       only records of this event source (repeatable)\n"
    "  --id <id>             only this event ID: the full identifier or its low 16 bits (repeatable)\n"
    "  --type <type>         error, warning, information, success, audit-success, audit-failure\n"
    "                        (repeatable or comma-separated)\n"
    "  --since <time>        only records generated at or after <time>\n"
    "  --until <time>        only records generated at or before <time>\n"
    "                        <time>: YYYY-MM-DD[ HH:MM[:SS]] local time, a trailing Z for UTC,\n"
    "                        or @<Unix seconds>\n"
    "  --last <n>            only the last n matching records\n"
    "  --follow, -f          then keep showing new records as they are written, across archiving\n"
    "  --interval <ms>       how often --follow looks at the log (default 250)\n"
    "  --json                one JSON object per line and record\n"
    "  --color[=<when>]      auto (default: only on a terminal), always or never\n"
    "\n"
    "Exit status: 0 when every record could be read, 1 for a bad command line or a file that\n"
    "cannot be opened, 2 when the file is truncated or corrupt (the records before the damage\n"
    "are shown).\n";

namespace {

bool Split(const std::string &text, std::vector<std::string> *parts) {
  size_t pos = 0;
  for (;;) {
    size_t comma = text.find(',', pos);
    std::string part = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (part.empty()) return false;
    parts->push_back(part);
    if (comma == std::string::npos) return true;
    pos = comma + 1;
  }
}

}  // namespace

bool ParseType(const std::string &text, uint16_t *type) {
  struct Name {
    const char *name;
    uint16_t type;
  };
  static const Name kNames[] = {{"error", 1},   {"warning", 2},       {"information", 4},   {"info", 4},
                                {"success", 0}, {"audit-success", 8}, {"audit-failure", 16}};
  std::string lower = text;
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const Name &n : kNames) {
    if (lower == n.name) {
      *type = n.type;
      return true;
    }
  }
  uint64_t v = 0;
  if (extools::ParseUnsigned(text, 0xFFFF, &v)) {
    *type = static_cast<uint16_t>(v);
    return true;
  }
  return false;
}

bool ParseTime(const std::string &text, int64_t *seconds) {
  if (!text.empty() && text[0] == '@') {
    uint64_t v = 0;
    if (!extools::ParseUnsigned(text.substr(1), 0xFFFFFFFFu, &v)) return false;
    *seconds = static_cast<int64_t>(v);
    return true;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
  std::string t = text;
  bool utc = !t.empty() && (t.back() == 'Z' || t.back() == 'z');
  if (utc) t.pop_back();
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3) return false;
  std::string rest = t.substr(static_cast<size_t>(used));
  if (!rest.empty()) {
    if (rest[0] != ' ' && rest[0] != 'T' && rest[0] != 't') return false;
    int more = 0;
    if (std::sscanf(rest.c_str() + 1, "%2d:%2d%n", &h, &mi, &more) != 2) return false;
    rest = rest.substr(1 + static_cast<size_t>(more));
    if (!rest.empty()) {
      if (std::sscanf(rest.c_str(), ":%2d%n", &s, &more) != 1) return false;
      rest = rest.substr(static_cast<size_t>(more));
    }
    if (!rest.empty()) return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  time_t when = utc ? timegm(&tm) : mktime(&tm);
  if (when == static_cast<time_t>(-1)) return false;
  *seconds = static_cast<int64_t>(when);
  return true;
}

bool ParseOptions(const std::vector<std::string> &args, Options *o, std::string *error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    std::string value;
    bool hasInline = false;
    std::string name = a;
    if (a.compare(0, 2, "--") == 0 && a.find('=') != std::string::npos) {
      name = a.substr(0, a.find('='));
      value = a.substr(a.find('=') + 1);
      hasInline = true;
    }
    auto next = [&](std::string *out) {
      if (hasInline) {
        *out = value;
        return true;
      }
      if (i + 1 >= args.size()) {
        *error = name + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    std::string v;
    if (name == "--help" || name == "-h") {
      o->help = true;
    } else if (name == "--archives") {
      o->archives = true;
    } else if (name == "--follow" || name == "-f") {
      o->follow = true;
    } else if (name == "--json") {
      o->json = true;
    } else if (name == "--color" || name == "--colour") {
      std::string when = hasInline ? value : "always";
      if (when == "auto")
        o->colour = Colour::kAuto;
      else if (when == "always")
        o->colour = Colour::kAlways;
      else if (when == "never")
        o->colour = Colour::kNever;
      else {
        *error = "--color takes auto, always or never";
        return false;
      }
    } else if (name == "--source") {
      if (!next(&v)) return false;
      o->sources.push_back(v);
    } else if (name == "--id") {
      if (!next(&v)) return false;
      std::vector<std::string> parts;
      if (!Split(v, &parts)) {
        *error = "--id takes event IDs separated by commas";
        return false;
      }
      for (const std::string &p : parts) {
        uint64_t id = 0;
        if (!extools::ParseUnsigned(p, 0xFFFFFFFFu, &id)) {
          *error = "'" + p + "' is not an event ID (decimal or 0x hexadecimal, 32 bits)";
          return false;
        }
        o->eventIds.push_back(static_cast<uint32_t>(id));
      }
    } else if (name == "--type") {
      if (!next(&v)) return false;
      std::vector<std::string> parts;
      if (!Split(v, &parts)) {
        *error = "--type takes event types separated by commas";
        return false;
      }
      for (const std::string &p : parts) {
        uint16_t t = 0;
        if (!ParseType(p, &t)) {
          *error = "'" + p +
                   "' is not an event type (error, warning, information, success, audit-success, "
                   "audit-failure)";
          return false;
        }
        o->types.push_back(t);
      }
    } else if (name == "--since" || name == "--until") {
      if (!next(&v)) return false;
      int64_t t = 0;
      if (!ParseTime(v, &t)) {
        *error = "'" + v + "' is not a time (YYYY-MM-DD[ HH:MM[:SS]][Z] or @<Unix seconds>)";
        return false;
      }
      (name == "--since" ? o->since : o->until) = t;
    } else if (name == "--last") {
      if (!next(&v)) return false;
      uint64_t n = 0;
      if (!extools::ParseUnsigned(v, 0xFFFFFFFFu, &n)) {
        *error = "--last takes a number of records";
        return false;
      }
      o->last = static_cast<size_t>(n);
    } else if (name == "--interval") {
      if (!next(&v)) return false;
      uint64_t ms = 0;
      if (!extools::ParseUnsigned(v, 60000, &ms) || ms == 0) {
        *error = "--interval takes milliseconds, 1 to 60000";
        return false;
      }
      o->intervalMs = static_cast<unsigned>(ms);
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      *error = "unknown option '" + a + "'";
      return false;
    } else if (o->file.empty()) {
      o->file = a;
    } else {
      *error = "only one log file can be shown at a time";
      return false;
    }
  }
  return true;
}

}  // namespace exevt
