// The names of the event types of a record (EVENTLOGRECORD.EventType), said
// once for everything that shows, writes or reads them: the key that the
// tools, the web view and the forwarded messages use, and the name an event
// viewer shows.
#pragma once

#include <cstdint>
#include <string>

namespace evtfile {

// The key of a type, in lower case: "success" (0), "error" (1), "warning"
// (2), "information" (4), "audit-success" (8), "audit-failure" (16); nullptr
// for any other value (which callers show as its decimal number).
const char *EventTypeKey(uint16_t type);

// The event viewer's name of a type: "Success", "Error", "Warning",
// "Information", "Success Audit", "Failure Audit"; nullptr for any other
// value.
const char *EventTypeName(uint16_t type);

// The type whose key is `key` (in any case), or "info" for "information".
// False, *type untouched, for any other text.
bool EventTypeFromKey(const std::string &key, uint16_t *type);

}  // namespace evtfile
