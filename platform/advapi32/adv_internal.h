// advapi32-private helpers shared by the registry and the event log.
#pragma once

#include <windows.h>

#include <string>

#include "evtstatus.h"

namespace adv {

// The system root in Unix form (no trailing slash); empty when unknown.
std::string SystemRootUnix();

// %SystemRoot%/System32/config in Unix form. With create, the directories are
// made when missing: System32 0755, config 01777 (every local user may create
// files there, as everybody may append to the event logs, and nobody may
// remove another user's file). Empty when the root is unknown. The text is
// the calling thread's and stays valid until its next call.
const std::string &ConfigDir(bool create);

// The Windows status that stands for an errno value (the event-log layer's
// mapping, the same the service answers with).
[[nodiscard]] inline DWORD StatusFromErrno(int err) { return evtfile::StatusFromErrno(err); }

}  // namespace adv
