// How the viewer prints a record: as an event viewer's event properties, as
// one line of a table, as one JSON object, one CSV row or one Windows event
// XML element on one line. All are UTF-8.
#pragma once

#include <string>
#include <vector>

#include "describe.h"
#include "records.h"

namespace exevt {

// The event types: the name --type, --json and the page use, and the event
// viewer's name. Every view names types from this one table.
struct EventTypeName {
  uint16_t type;
  const char *key;   // "error", "warning", "information", "success", "audit-success", "audit-failure"
  const char *name;  // "Error", "Warning", "Information", "Success", "Success Audit", "Failure Audit"
};
extern const std::vector<EventTypeName> kEventTypes;

// The event viewer's name of an event type ("Error", "Warning", ...,
// "Success Audit", "Failure Audit"; "Type <n>" for others).
std::string TypeName(uint16_t type);
// The name --type and --json use: error, warning, information, success,
// audit-success, audit-failure; other types as their number.
std::string TypeKey(uint16_t type);

// Record text made safe for a terminal: every control character (C0 but the
// line feed and, with `keepTabs`, the tab; DEL; C1) as a visible escape
// ("\x1B", "\u009B"), so that no string of a record can send an escape
// sequence. With `keepLineFeeds` false, line feeds are escaped too.
std::string TerminalSafe(const std::string &utf8, bool keepLineFeeds, bool keepTabs = true);

// The record as text, ending in a blank line. With `colour`, the type is
// shown in the colour of its kind (ANSI escapes).
std::string RenderText(const Record &record, const Description &description, bool colour);

// The record as one line of a table: time, type, source, event code and the
// first line of the description (of the first string when there is none).
std::string RenderTable(const Record &record, const Description &description, bool colour);

// The record as one CSV row (RFC 4180: every field quoted where it needs
// to be, the description with its line breaks inside the quotes).
std::string RenderCsv(const Record &record, const Description &description);

// The record as one <Event> element of Windows' event schema, on one line:
// System (Provider, EventID with its Qualifiers, Level, Task, Keywords,
// TimeCreated, EventRecordID, Channel, Computer), EventData (the strings as
// Data, the data as Binary) and RenderingInfo (Message, Level).
std::string RenderXml(const Record &record, const Description &description);

// What comes before the first record in `format`: the column names of
// "table" and "csv", nothing for the others.
std::string RenderHeader(const std::string &format);
// The record in `format` (one of kFormats).
std::string Render(const std::string &format, const Record &record, const Description &description,
                   bool colour);

// The record as one JSON object and a line feed. Field names, stable:
//   record, time_generated, time_written (ISO 8601, UTC), type (TypeKey),
//   type_code, event_id (all 32 bits), event_code (low 16 bits),
//   category, source, computer, strings (array), description,
//   description_found (false: description holds the sentence saying why
//   there is none), data (hex digits), file, user (the SID as text, ""
//   for none), user_name (the local user of an S-1-22-1-<uid> SID, or "").
std::string RenderJson(const Record &record, const Description &description);

}  // namespace exevt
