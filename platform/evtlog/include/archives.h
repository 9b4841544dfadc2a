// The archives of a log kept within a total size: the oldest removed first.
//
// The writer calls ArchiveMade once for every archive it makes (whoever the
// writer is); a process that bounds the archives (the event-log service)
// asks ArchivesMade which logs gained one since it last asked, and trims
// them with TrimArchives. Nothing here takes a lock of a log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace evtfile {

// The registry value beside MaxSize (REG_DWORD, bytes) that bounds the total
// size of a log's archives, and its default when the value is missing.
constexpr const char *kArchiveBudgetValue = "MaxArchiveSize";
constexpr uint64_t kDefaultArchiveBudget = 200ull * 1024 * 1024;

// Notes that the log of archive prefix `prefix` in directory `dir` was just
// archived. Cheap: one atomic increment and a short lock when the pair is new.
void ArchiveMade(const std::string &dir, const std::string &prefix);

// The (directory, prefix) pairs noted since the last call, each once; empty
// without a system call when nothing was noted.
std::vector<std::pair<std::string, std::string>> ArchivesMade();

struct ArchiveRemoved {
  std::string path;
  uint64_t bytes = 0;
};

// Removes the oldest archives "<prefix>*.evt" of `dir` (oldest by the UTC time
// in their names) until the rest take at most `budget` bytes. Only regular
// files of this process's user are counted and removed; what was removed is
// returned, oldest first.
std::vector<ArchiveRemoved> TrimArchives(const std::string &dir, const std::string &prefix, uint64_t budget);

}  // namespace evtfile
