#include "options.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "evttypes.h"
#include "render.h"
#include "text.h"

namespace exevt {

const std::vector<std::string> kFormats = {"text", "table", "json", "csv", "xml", "html"};

namespace {

const char kDescription[] =
    "Shows the records of an event log as an event viewer does. Without a file:\n"
    "the Application log of the current system root\n"
    "(%SystemRoot%\\System32\\config\\AppEvent.Evt).";

const char kFooter[] =
    "<time>: YYYY-MM-DD[ HH:MM[:SS]] in local time, a trailing Z for UTC,\n"
    "        @<Unix seconds>, <n>s, <n>m, <n>h, <n>d or <n>w ago, now, today,\n"
    "        yesterday.\n"
    "Formats: text (event properties), table (one line per record), json (one\n"
    "object per line), csv, xml (Windows event XML, one <Event> per line).\n"
    "Exit status: 0 when every record could be read, 1 for a bad command line or\n"
    "a file that cannot be opened, 2 when the file is truncated or corrupt (the\n"
    "records before the damage are shown).";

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

// CLI11's help, with the optional value of --color shown as such.
class Formatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option *option, bool positional) const override {
    if (option->check_lname("color")) return "--color";
    return CLI::Formatter::make_option_name(option, positional);
  }
};

// "--last: 1 required <n> missing" and the like: the option's name.
std::string OptionOf(const std::string &message) {
  size_t colon = message.find(':');
  return colon == std::string::npos ? message : message.substr(0, colon);
}

bool RelativeTime(const std::string &text, int64_t now, int64_t *seconds) {
  std::string t = text;
  const std::string ago = " ago";
  if (t.size() > ago.size() && t.compare(t.size() - ago.size(), ago.size(), ago) == 0)
    t.erase(t.size() - ago.size());
  else if (!t.empty() && t[0] == '-')
    t.erase(0, 1);
  size_t digits = 0;
  while (digits < t.size() && std::isdigit(static_cast<unsigned char>(t[digits]))) ++digits;
  if (digits == 0 || digits > 9) return false;
  std::string unit = t.substr(digits);
  int64_t scale = 0;
  if (unit == "s")
    scale = 1;
  else if (unit == "m" || unit == "min")
    scale = 60;
  else if (unit == "h")
    scale = 3600;
  else if (unit == "d")
    scale = 86400;
  else if (unit == "w")
    scale = 7 * 86400;
  else
    return false;
  *seconds = now - std::stoll(t.substr(0, digits)) * scale;
  return true;
}

// Local midnight `daysBack` days before the day of `now`.
bool Midnight(int64_t now, int daysBack, int64_t *seconds) {
  time_t t = static_cast<time_t>(now);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return false;
  tm.tm_mday -= daysBack;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  time_t when = mktime(&tm);
  if (when == static_cast<time_t>(-1)) return false;
  *seconds = static_cast<int64_t>(when);
  return true;
}

}  // namespace

bool ParseType(const std::string &text, uint16_t *type) {
  if (evtfile::EventTypeFromKey(text, type)) return true;
  uint64_t v = 0;
  if (extools::ParseUnsigned(text, 0xFFFF, &v)) {
    *type = static_cast<uint16_t>(v);
    return true;
  }
  return false;
}

bool ParseTime(const std::string &text, int64_t now, int64_t *seconds) {
  if (!text.empty() && text[0] == '@') {
    uint64_t v = 0;
    if (!extools::ParseUnsigned(text.substr(1), 0xFFFFFFFFu, &v)) return false;
    *seconds = static_cast<int64_t>(v);
    return true;
  }
  if (text == "now") {
    *seconds = now;
    return true;
  }
  if (text == "today") return Midnight(now, 0, seconds);
  if (text == "yesterday") return Midnight(now, 1, seconds);
  if (RelativeTime(text, now, seconds)) return true;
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

// The options as the parser collects them; Convert() checks and turns them
// into Options.
struct CommandLine::Raw {
  std::vector<std::string> sources, ids, types;
  std::string since, until, last, interval, format, colour = "auto";
  bool json = false;
};

CommandLine::CommandLine(int64_t now)
    : m_Now(now), m_App(new CLI::App(kDescription, "exevt")), m_Raw(new Raw) {
  CLI::App &app = *m_App;
  Options &o = m_Options;
  Raw &raw = *m_Raw;
  app.footer(kFooter);
  app.formatter(std::make_shared<Formatter>());
  app.get_formatter()->column_width(24);
  app.set_help_flag("-h,--help", "this help");
  app.set_version_flag("--version", std::string("exevt ") + EX_TOOLS_VERSION, "the version of exevt");
  // Unknown arguments are collected and refused with a message of their own.
  app.allow_extras();
  auto repeatable = [](CLI::Option *option) {
    option->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  app.add_option("file", o.file, "an .evt file instead of the Application log")->type_name("");
  app.add_flag("--archives", o.archives, "also the log's archives, oldest first");
  repeatable(
      app.add_option("--source", raw.sources, "only this event source (repeatable)")->type_name("<name>"));
  repeatable(app.add_option("--id", raw.ids,
                            "only these event IDs (or their low 16\nbits): 1000, 5-99, -76 leaves one "
                            "out;\nseparated by commas")
                 ->type_name("<ids>"));
  repeatable(app.add_option("--type", raw.types,
                            "error, warning, information, success,\n"
                            "audit-success, audit-failure (repeatable,\n"
                            "or separated by commas)")
                 ->type_name("<type>"));
  app.add_option("--since", raw.since, "only records generated at or after <time>")->type_name("<time>");
  app.add_option("--until", raw.until, "only records generated at or before <time>")->type_name("<time>");
  app.add_option("--last", raw.last, "only the last n matching records")->type_name("<n>");
  app.add_flag("--reverse", o.reverse, "newest first");
  app.add_flag("-f,--follow", o.follow, "then show new records as they are written");
  app.add_option("--interval", raw.interval, "how often --follow looks (default 250)")->type_name("<ms>");
  app.add_option("--format", raw.format,
                 "text (default), table, json, csv, xml,\nhtml (one page to open in a browser)")
      ->type_name("<format>");
  app.add_flag("--json", raw.json, "the same as --format json");
  app.add_flag("--color{always},--colour{always}", raw.colour,
               "auto (default: on a terminal), always,\nnever")
      ->type_name("[=<when>]");
}

CommandLine::~CommandLine() = default;

std::string CommandLine::HelpCommand() const {
  std::vector<CLI::App *> chosen = m_App->get_subcommands();
  return chosen.empty() ? "exevt --help" : "exevt " + chosen.front()->get_name() + " --help";
}

CommandLine::Outcome CommandLine::Parse(const std::vector<std::string> &args, std::string *message) {
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    m_App->parse(reversed);
  } catch (const CLI::CallForHelp &) {
    *message = m_App->help();
    return Outcome::kHelp;
  } catch (const CLI::CallForAllHelp &) {
    *message = m_App->help("", CLI::AppFormatMode::All);
    return Outcome::kHelp;
  } catch (const CLI::CallForVersion &e) {
    *message = std::string(e.what()) + "\n";
    return Outcome::kVersion;
  } catch (const CLI::ArgumentMismatch &e) {
    *message = OptionOf(e.what()) + " needs a value";
    return Outcome::kError;
  } catch (const CLI::ParseError &e) {
    *message = e.what();
    return Outcome::kError;
  }
  for (CLI::App *sub : m_App->get_subcommands()) {
    if (sub->remaining_size() > 0) {
      *message = sub->get_name() + ": unexpected argument '" + sub->remaining().front() + "'";
      return Outcome::kError;
    }
  }
  for (const std::string &extra : m_App->remaining()) {
    if (extra.size() > 1 && extra[0] == '-')
      *message = "unknown option '" + extra + "'";
    else
      *message = "only one log file can be shown at a time";
    return Outcome::kError;
  }
  return Convert(message) ? Outcome::kRun : Outcome::kError;
}

bool CommandLine::Convert(std::string *error) {
  Options &o = m_Options;
  const Raw &raw = *m_Raw;
  if (raw.colour == "auto")
    o.colour = Colour::kAuto;
  else if (raw.colour == "always")
    o.colour = Colour::kAlways;
  else if (raw.colour == "never")
    o.colour = Colour::kNever;
  else {
    *error = "--color takes auto, always or never";
    return false;
  }
  if (raw.json) o.format = "json";
  if (raw.json && !raw.format.empty() && raw.format != "json") {
    *error = "--json and --format " + raw.format + " ask for different formats";
    return false;
  }
  if (!raw.format.empty()) {
    bool known = false;
    for (const std::string &f : kFormats) known = known || f == raw.format;
    if (!known) {
      std::string names;
      for (size_t i = 0; i < kFormats.size(); ++i)
        names += (i == 0 ? "" : i + 1 == kFormats.size() ? " or " : ", ") + kFormats[i];
      *error = "--format takes " + names;
      return false;
    }
    o.format = raw.format;
  }
  for (const std::string &v : raw.sources) o.filter.sources.push_back(extools::AsciiUpper(v));
  for (const std::string &v : raw.ids)
    if (!ParseIdList(v, &o.filter, error)) return false;
  for (const std::string &v : raw.types) {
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
      o.filter.types.push_back(t);
    }
  }
  for (auto [text, target] :
       {std::make_pair(&raw.since, &o.filter.since), std::make_pair(&raw.until, &o.filter.until)}) {
    if (text->empty()) continue;
    int64_t t = 0;
    if (!ParseTime(*text, m_Now, &t)) {
      *error = "'" + *text + "' is not a time (YYYY-MM-DD[ HH:MM[:SS]][Z], @<Unix seconds>, 1h, yesterday)";
      return false;
    }
    *target = t;
  }
  if (!raw.last.empty()) {
    uint64_t n = 0;
    if (!extools::ParseUnsigned(raw.last, 0xFFFFFFFFu, &n)) {
      *error = "--last takes a number of records";
      return false;
    }
    o.last = static_cast<size_t>(n);
  }
  if (!raw.interval.empty()) {
    uint64_t ms = 0;
    if (!extools::ParseUnsigned(raw.interval, 60000, &ms) || ms == 0) {
      *error = "--interval takes milliseconds, 1 to 60000";
      return false;
    }
    o.intervalMs = static_cast<unsigned>(ms);
  }
  if (o.reverse && o.follow) {
    *error = "--reverse cannot be combined with --follow (new records come last)";
    return false;
  }
  return true;
}

}  // namespace exevt
