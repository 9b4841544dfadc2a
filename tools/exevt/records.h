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
  std::vector<Record> records;  // every whole record before any damage, in file order
  bool damaged = false;
  uint64_t damageOffset = 0;  // when damaged: the first byte that is not a record
  std::string problem;        // when damaged: what was found there
};

// Reads `path`. Returns 0, or the errno of opening or reading it.
int ReadLog(const std::string &path, LogContents *out);

// The Unix path of the Application log of the current system root; false
// with a message when the platform cannot name it.
bool DefaultLogPath(std::string *path, std::string *error);

// The archives of the log at `logPath` ("Archive-Application-*.evt" beside
// it), oldest first.
std::vector<std::string> ListArchives(const std::string &logPath);

}  // namespace exevt
