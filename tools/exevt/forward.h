// `exevt forward`: ships the logs of a per-user system root to their syslog
// collectors (the service ships those of a shared root), or with --status
// shows what every (log, collector) has shipped, has pending and skipped.
#pragma once

#include "commands.h"

namespace exevt {

// The "forward" subcommand of the viewer (commands.h): its options on `sub`.
Runner DefineForward(CLI::App &sub, const Options &view);

}  // namespace exevt
