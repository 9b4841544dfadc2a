// Records rescued from a thread that cannot append them itself: a report made
// by a fault handler while the same thread was inside the event-log calls
// (its locks held, its append never to resume). Such a record is spooled as
// a file beside the log, with async-signal-safe calls and no lock, and the
// next append of the same user to that log appends it first.
//
// Spool: "<log directory>/.rescued-<log file>-<uid>/", the user's own
// directory (0700); one file per record, "<pid>-<tid>-<n>.rec", written
// under a temporary name and renamed, so that only whole records are ever
// seen. A record is claimed by renaming it to its name plus ".<pid>" before
// it is appended, and removed once the append returned 0: two writers never
// append one record. A claim whose process is gone is taken again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "evtwriter.h"

namespace evtfile {

// Spools the encoded record (`size` bytes, a whole record) for the log file
// at `logPath`. Async-signal-safe: no lock, no allocation. Returns 0 or an
// errno value.
int SpoolRecord(const char *logPath, const uint8_t *record, size_t size);

// Appends the records spooled for the log file `path` by this user, in the
// order they were spooled. Called by the writer before it queues a record:
// looks at the spool at the first append of each log in a process and then
// at most once a second (one lstat when there is none), and does nothing
// when the calling thread is appending spooled records already.
void AppendRescued(const std::string &path, const AppendOptions &opt);
// The same, given std::hash<std::string>() of `path` and CoarseNs() (which
// the caller has at hand).
void AppendRescued(const std::string &path, size_t pathHash, const AppendOptions &opt, int64_t coarseNs);

// The number of records spooled for `path` by this user and not appended.
size_t RescuedWaiting(const std::string &path);

}  // namespace evtfile
