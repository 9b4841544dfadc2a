// Where advapi32 finds things in the system root: the root and its
// System32/config in Unix form, the files of the logs (by name, or of a
// handle), and the status an errno of their calls stands for.
#pragma once

#include <windows.h>

#include <string>

#include "evtstatus.h"
#include "evtwriter.h"

namespace adv {

// The system root in Unix form (no trailing slash); empty when unknown.
std::string SystemRootUnix();

// %SystemRoot%/System32/config in Unix form. With create, the directories are
// made when missing: System32 0755, config 01777 (every local user may create
// files there, as everybody may append to the event logs, and nobody may
// remove another user's file). Empty when the root is unknown. The text is
// the calling thread's and stays valid until its next call.
const std::string &ConfigDir(bool create);
// ConfigDir(false), and the calling thread's count of its resolutions of the
// root: while the count stays the same, so do the root and the text (a new
// count may give the same text).
const std::string &ConfigDirCounted(uint64_t *resolution);

// The Windows status that stands for an errno value (the event-log layer's
// mapping, the same the service answers with).
[[nodiscard]] inline DWORD StatusFromErrno(int err) { return evtfile::StatusFromErrno(err); }

// The log a handle of OpenEventLogA reads: its name and the Unix path of its
// file. False for any other handle.
bool EventLogOfHandle(HANDLE hEventLog, std::string *log, std::string *path);

// Where records of the log called `name` go, and how they are appended
// there (its MaxSize, its archives' prefix); false when the root is unknown.
bool LogFileOf(const std::string &name, std::string *path, evtfile::AppendOptions *options);

}  // namespace adv
