// Reading event-log files for the viewer: the records of one file, with the
// place where a truncated or corrupt file stops being readable, and the
// archives that belong to a log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "evtfile.h"

namespace exevt {

struct Record {
  evtfile::Event event;
  std::string file;  // the file it was read from (Unix path)
};

struct LogContents {
  std::vector<Record> records;   // the whole records before any damage, in file order
  uint32_t first = 0, last = 0;  // numbers of the file's first and last whole record (0: none)
  bool damaged = false;
  uint64_t damageOffset = 0;  // when damaged: the first byte that is not a record
  std::string problem;        // when damaged: what was found there
};

// Reads `path`; only records numbered above `after` are decoded and kept.
// Returns 0, or the errno of opening or reading it.
int ReadLog(const std::string &path, LogContents *out, uint32_t after = 0);

// What identifies one state of a file: a follower reads the log again only
// when this changes.
struct FileState {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modifiedNs = 0;
  bool operator==(const FileState &o) const {
    return device == o.device && inode == o.inode && size == o.size && modifiedNs == o.modifiedNs;
  }
};
// False when the file cannot be looked at (missing).
bool StateOf(const std::string &path, FileState *state);

// The Unix path of the Application log of the current system root; false
// with a message when the platform cannot name it.
bool DefaultLogPath(std::string *path, std::string *error);

// The archives of the log at `logPath` ("Archive-Application-*.evt" beside
// it), oldest first.
std::vector<std::string> ListArchives(const std::string &logPath);

// `paths` (archives, then the log) with each file once, however many of the
// names are its (hard links): the log is kept under its name, and of the
// other names of one file the first. Names that cannot be looked at are
// kept (reading them says why).
std::vector<std::string> OncePerFile(const std::vector<std::string> &paths);

}  // namespace exevt
