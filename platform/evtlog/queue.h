// The queue that the writers of one log in all processes of a user share, in
// a file beside the log (WRITERS OF SEVERAL PROCESSES, at the top of
// queue.cpp): its robust state, its groups, waiting for records to be
// written. It writes through the log file's layer (logfile.h). Private to
// the layer.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "evtwriter.h"
#include "logfile.h"

namespace evtfile {

// How long a process keeps the log's flock (shared) at most from one batch
// of its threads' records to the next: then it lets go of it as a batch
// ends, so that a writer outside the queue that waits for it (exclusive)
// finds it free as often as every kKeepFlockNs for as long as between two
// turns (this build's try for kSpinNs before they sleep). Past the moments
// its log is idle the writer's keeper lets go of it (writer.cpp).
constexpr int64_t kKeepFlockNs = 20000;
static_assert(kKeepFlockNs < kSpinNs, "writers outside the queue see the flock free while they try");

struct QueueFile;   // the mapped queue file (queue.cpp)
struct TakenSlots;  // what its writer makes of the slots it took (queue.cpp)

// This process's use of the queue beside one log (used by the thread that
// writes the log, one at a time).
struct QueueUse {
  QueueFile *file = nullptr;  // the queue beside the log, once mapped and trusted
  // The opening of the log file (LogFile::opens) for which the queue was last
  // looked for: it is looked for again once that file is closed or another
  // opened.
  unsigned triedAt = 0;
  TakenSlots *work = nullptr;  // what the writer of the queue works with (made once, kept)
  // The log's flock, shared, kept from one turn of this process's writing
  // thread to the next while its threads keep queueing records (see
  // WriteQueued), and let go of (LetGoOfFlock) as the log goes idle or, when
  // kept past that moment, by the writer's keeper.
  HeldFlock flock;
  int64_t flockSince = 0;  // when it was taken (NowNs)
};

// Writes a batch of this process's queued records of the log at `path`:
// through the shared queue where there is one that may be used, else (and
// for records too large for its slots) taking turns on the flock.
void WriteQueued(LogFile &log, QueueUse &use, const std::string &path, AppendRequest *const *batch,
                 size_t count);

// Lets go of the log's flock that WriteQueued keeps from one batch to the
// next: called by the thread writing the log as the log goes idle, or by
// the writer's keeper while it is idle (the log's lock held, nobody busy).
void LetGoOfFlock(LogFile &log, QueueUse &use);

// Writes the exact header, DIRTY no more, of a log this process left DIRTY,
// when its locks are free at once (otherwise whoever holds them writes it
// soon enough).
void CleanHeader(LogFile &log, QueueUse &use, const std::string &path);

// The counts of the queue beside the log `base` in `dir` (see QueueStatsOf).
bool ReadQueueStats(const std::string &dir, const std::string &base, QueueStats *out);

// In a child of fork(): the slots it queues from now on are its own (its own
// process id).
void NoteForkedChild();

}  // namespace evtfile
