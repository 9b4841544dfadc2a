// Who wrote a record: its user SID as text, and the local user it names.
// The event-log service records a Unix caller as S-1-22-1-<uid> (the form
// other Unix implementations of Windows protocols use for Unix users).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace exevt {

// The SID in its string form ("S-1-22-1-1000"); empty when `sid` is empty
// or not a well-formed SID.
std::string SidText(const std::vector<uint8_t> &sid);

// The local user named by a SID of the form S-1-22-1-<uid> ("alice");
// empty for other SIDs and for uids that no local user has.
std::string SidUserName(const std::vector<uint8_t> &sid);

// What the User line of a record shows: "alice (S-1-22-1-1000)", the SID
// alone when no local user has it, "N/A" without a SID.
std::string UserLine(const std::vector<uint8_t> &sid);

}  // namespace exevt
