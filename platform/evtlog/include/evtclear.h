// Saving and clearing a log file, for every path that clears one (advapi32's
// ClearEventLogA and BackupEventLogA, the service for a shared root).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "evtfile.h"

namespace evtfile {

// A clean log of the whole records of the file image `bytes` (a torn tail
// left out), numbered as they were, with its header and EOF record.
std::vector<uint8_t> CleanLog(std::vector<uint8_t> bytes);

// Reads the whole file open at `fd`; 0 or an errno.
int ReadWhole(int fd, std::vector<uint8_t> *out);

// Writes `bytes` to a new file at `path` (never over an existing one or
// through a link; EEXIST then), readable by its owner only; 0 or an errno.
int WriteNewFile(const std::string &path, const std::vector<uint8_t> &bytes);

// Clears the log at `path` as the writers' protocol allows: under its
// exclusive flock, with `backup` not empty its records are first saved
// there (a new file, as WriteNewFile), then an empty log numbering from 1,
// with the old file's owner and mode, is renamed over it. Every writer
// finds the new file before its next append, so a record is in the backup
// or in the new log. No log there: nothing to clear (the backup is an
// empty log). 0 or an errno.
int ClearLog(const std::string &path, const std::string &backup);

// The record that says a log was cleared, as Windows' event-log service
// writes it in the System log: source EventLog, event 104, information; its
// strings the user who cleared it, the computer, the log and the backup file
// (empty: none); the user's SID S-1-22-1-<uid>; the time now.
Event ClearedRecord(const std::u16string &user, const std::u16string &computer, const std::u16string &log,
                    const std::u16string &backup, uint32_t uid);

}  // namespace evtfile
