// Subcommands of the viewer ("exevt <name> ..."). Each one lives in a file of
// its own and is listed in commands.cpp; the log view itself is what runs
// when no subcommand is named.
#pragma once

#include <functional>
#include <vector>

#include "options.h"

namespace exevt {

// What a subcommand does once the command line is parsed: its exit status.
using Runner = std::function<int()>;

struct Command {
  const char *name;
  const char *summary;  // one line of --help
  // Defines the subcommand's own options on `sub` (already named, a
  // subcommand of the viewer's parser). `view` holds the log view's options
  // (file, filters, format) once the command line is parsed. Returns what
  // runs the subcommand when it was chosen.
  Runner (*define)(CLI::App &sub, const Options &view);
};

// The subcommands, in the order --help lists them.
extern const std::vector<Command> kCommands;

}  // namespace exevt
