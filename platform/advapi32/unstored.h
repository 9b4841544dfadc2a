// What a process says when the state it writes cannot be written: one line on
// standard error the first time a place (the event log, the registry) cannot
// be written, naming what, where and why; then each event-log record that
// could not be stored, one line each, so that nothing is lost silently. Quiet
// again once a write to that place succeeds. Lines are written whole, with
// one write(2) each.
#pragma once

#include <string>

#include "evtfile.h"

namespace adv {

// `what` ("the event log", "the registry") at `unixPath` cannot be written,
// for the reason errno `err` names; `instead` says what happens instead
// ("records go to standard error"). Said once until Written for the same
// place. An ENOENT of a missing directory is told as the reason the
// directory could not be made (a read-only or unwritable parent).
void CannotWrite(const char *what, const std::string &unixPath, int err, const char *instead);
// The same with the reason as text (for statuses that have no errno).
void CannotWrite(const char *what, const std::string &unixPath, const std::string &why, const char *instead);

// A write to `what` at `unixPath` succeeded: a later failure is said again.
void Written(const char *what, const std::string &unixPath);

// One event-log record that could not be stored, on standard error as one
// line: source, type, event ID, then the strings (separated by " | "; line
// breaks, tabs and backslashes written as \r \n \t \\).
void UnstoredRecord(const evtfile::Event &e);

}  // namespace adv
