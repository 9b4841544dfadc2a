// Command line of the event-log viewer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace exevt {

enum class Colour { kAuto, kAlways, kNever };

struct Options {
  std::string file;                     // empty: the Application log of the current system root
  bool archives = false;                // also the log's archives, oldest first
  std::vector<std::string> sources;     // case-insensitive; empty: all
  std::vector<uint32_t> eventIds;       // full identifiers, or codes (low 16 bits) when <= 0xFFFF
  std::vector<uint16_t> types;          // event types; empty: all
  std::optional<int64_t> since, until;  // Unix seconds, inclusive
  std::optional<size_t> last;           // the last N matching records
  bool follow = false;
  unsigned intervalMs = 250;
  bool json = false;
  Colour colour = Colour::kAuto;
  bool help = false;
};

// Parses argv; false with a message for a bad command line.
bool ParseOptions(const std::vector<std::string> &args, Options *options, std::string *error);

// Parses a time: "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" or with 'T' between,
// in local time, or the same followed by 'Z' for UTC, or "@<Unix seconds>".
bool ParseTime(const std::string &text, int64_t *seconds);

// Event type from a name (error, warning, information, success, audit-success,
// audit-failure; the numbers 0, 1, 2, 4, 8, 16 too).
bool ParseType(const std::string &text, uint16_t *type);

extern const char kUsage[];

}  // namespace exevt
