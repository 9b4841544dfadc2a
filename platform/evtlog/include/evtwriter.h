// Appending to NT event-log files: the one writer that every writer of a log
// uses (advapi32's ReportEventA and any service that writes logs under a
// system root), so that all of them follow the same locking and archiving
// protocol (described at the top of logfile.cpp, and at the top of
// queue.cpp for the queue that the writers of several processes share).
//
// Guarantees, for every writer of every process that goes through this code:
// - A record whose append returned 0 is in the log or in exactly one of its
//   archives, once, whatever instant any writer was killed at; record numbers
//   go on across archives, unique and consecutive.
// - A killed writer's torn tail is cut by the next writer; a file whose header
//   or tail was damaged some other way is set aside (renamed
//   "Corrupt-<prefix rest><UTC time>.evt") and a new log begins with the
//   records that could be read from it.
// - Links are never followed: a symbolic or hard link planted at a log or
//   archive path is not written through.
// - fork() is safe at any time: a child never shares the parent's open logs
//   or locks.
// - Processes of one user share the work: the records of several processes
//   are written together by one of them, through a queue in a file beside
//   the log (".writers-<log file>", used only when it is this user's own and
//   nobody else may write it). A process killed while it writes other
//   processes' records loses and doubles none of them: the next one finds
//   out which are in the file and writes the others.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "evtfile.h"
#include "evtlimits.h"

namespace evtfile {

struct AppendOptions {
  uint32_t maxSize = evtlimits::kDefaultMaxSize;  // file size at which the log is archived
  std::string archivePrefix;                      // e.g. "Archive-Application-" (same directory)
  unsigned fileMode = 0666;                       // permissions of a file this call creates
};

// The file name of the log called `log` in its directory: AppEvent.Evt,
// SysEvent.Evt, SecEvent.Evt for Application, System and Security (any
// case), else the first 8 characters of the name (with '/', '.' and NUL made
// '_') and ".evt".
std::string LogFileName(const std::string &log);

// The prefix of the archives of the log called `log`: "Archive-<log>-".
std::string ArchivePrefix(const std::string &log);

// Appends `e` to the log file `path` (created when missing). The record
// number is assigned here (e.recordNumber is ignored) and returned in
// *number. When the record does not fit below opt.maxSize, the log is first
// archived: renamed "<archivePrefix><UTC time>.evt" in the same directory and
// begun anew (a record larger than maxSize on its own still goes into an
// empty log); the archive's path goes to *archived when given (left empty
// when none). The process keeps the file open for the next append (on a
// file system of this machine's own, with an inotify instance watching it:
// one per open log); threads and processes append one after the other. Returns 0, or an errno value
// (ELOOP or EPERM: a link or a file of another kind sits at the path).
[[nodiscard]] int AppendRecord(const std::string &path, const Event &e, const AppendOptions &opt,
                               uint32_t *number, std::string *archived = nullptr);

// The same for a record already encoded with EncodeRecord (any record number:
// it is set here, in `record`).
[[nodiscard]] int AppendEncoded(const std::string &path, std::vector<uint8_t> *record,
                                const AppendOptions &opt, uint32_t *number, std::string *archived = nullptr);

// The same for several records of one log at once (a service's records of
// many callers): written in order, under as few locks of the file as fit.
// (*results)[i] is record i's result, (*numbers)[i] its number when 0.
// Returns 0.
int AppendEncodedBatch(const std::string &path, std::vector<std::vector<uint8_t>> *records,
                       const AppendOptions &opt, std::vector<uint32_t> *numbers, std::vector<int> *results);

// What the writers of the log at `path` have done together through the
// queue beside it (".writers-<log file>") since it was made: groups written,
// records written by another process than their own, deaths of a writer
// repaired, of the records that a dead writer had taken those found in the
// file and those queued again; and now: the process writing the queue (0:
// none), the records queued and taken. False when there is no queue there
// that this process would use.
struct QueueStats {
  uint64_t groups = 0, foreign = 0, recoveries = 0, found = 0, rewritten = 0;
  int writer = 0;
  unsigned queued = 0, taken = 0;
};
bool QueueStatsOf(const std::string &path, QueueStats *out);

// Closes the log files this process keeps open (they are reopened on the
// next append).
void CloseLogs();

}  // namespace evtfile
