// Command line of the event-log viewer: the options of the log view on the
// top level, and subcommands (commands.h) beside them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filter.h"

namespace CLI {
class App;
}

namespace exevt {

enum class Colour { kAuto, kAlways, kNever };

struct Options {
  std::string file;            // empty: the Application log of the current system root
  bool archives = false;       // also the log's archives, oldest first
  RecordFilter filter;         // --source, --id, --type, --since, --until
  std::optional<size_t> last;  // the last N matching records
  bool reverse = false;        // newest first
  bool follow = false;
  unsigned intervalMs = 250;
  std::string format = "text";  // one of kFormats
  Colour colour = Colour::kAuto;
};

// The names --format takes, the default first.
extern const std::vector<std::string> kFormats;

class CommandLine {
 public:
  // `now` is the time relative times (--since 1h, yesterday) count from.
  explicit CommandLine(int64_t now);
  ~CommandLine();
  CommandLine(const CommandLine &) = delete;
  CommandLine &operator=(const CommandLine &) = delete;

  // The parser, for subcommands to add themselves to.
  CLI::App &App() { return *m_App; }
  // The log view's options, filled by Parse().
  const Options &View() const { return m_Options; }

  enum class Outcome { kRun, kHelp, kVersion, kError };
  // Parses the arguments after the program name. kError comes with a
  // one-line message in *message; kHelp and kVersion with the text to show.
  Outcome Parse(const std::vector<std::string> &args, std::string *message);
  // Where the options of what was asked for are listed: "exevt --help", or
  // "exevt <subcommand> --help" once a subcommand was named.
  std::string HelpCommand() const;

 private:
  struct Raw;
  bool Convert(std::string *error);

  int64_t m_Now;
  std::unique_ptr<CLI::App> m_App;
  std::unique_ptr<Raw> m_Raw;
  Options m_Options;
};

// Parses a time: "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" or with 'T' between,
// in local time, or the same followed by 'Z' for UTC, or "@<Unix seconds>";
// or relative to `now`: "<n>s", "<n>m", "<n>h", "<n>d", "<n>w" ago, "now",
// "today" and "yesterday" (local midnight).
bool ParseTime(const std::string &text, int64_t now, int64_t *seconds);

// Event type from a name (error, warning, information, success, audit-success,
// audit-failure; the numbers 0, 1, 2, 4, 8, 16 too).
bool ParseType(const std::string &text, uint16_t *type);

}  // namespace exevt
