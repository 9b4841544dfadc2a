// Which records a view shows: the one rule of the viewer (--source, --id,
// --type, --since, --until), of the web view's API and, written again in its
// script, of the page's report (tested against each other).
//
// Event IDs are given as Event Viewer's filter takes them: numbers and
// ranges separated by commas, an exclusion with a minus sign first
// ("1,3,5-99,-76"). A number or range up to 0xFFFF names event codes (the
// low 16 bits, as the list shows them); a larger one whole identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace exevt {

struct IdRange {
  uint32_t low = 0, high = 0;  // inclusive
  // The identifier is in the range: as a whole, or by its code when the
  // range lies within 16 bits.
  bool Holds(uint32_t eventId) const {
    return (eventId >= low && eventId <= high) ||
           (high <= 0xFFFF && (eventId & 0xFFFF) >= low && (eventId & 0xFFFF) <= high);
  }
};

struct RecordFilter {
  std::vector<std::string> sources;     // upper case (ASCII); empty: all
  std::vector<IdRange> ids;             // empty: all
  std::vector<IdRange> excludedIds;     // none of these
  std::vector<uint16_t> types;          // empty: all
  std::optional<int64_t> since, until;  // Unix seconds, inclusive, on the time generated

  bool Everything() const {
    return sources.empty() && ids.empty() && excludedIds.empty() && types.empty() && !since && !until;
  }
  // Every condition but the source.
  bool MatchesFields(uint32_t eventId, uint16_t type, uint32_t timeGenerated) const;
  // `source` already upper case.
  bool MatchesSource(const std::string &source) const;
  bool Matches(const std::string &source, uint32_t eventId, uint16_t type, uint32_t timeGenerated) const {
    return MatchesSource(source) && MatchesFields(eventId, type, timeGenerated);
  }
};

// Adds the IDs and ranges of `text` ("1,3,5-99,-76"; spaces around each
// part allowed) to the filter; false with a message when a part is not one.
bool ParseIdList(const std::string &text, RecordFilter *filter, std::string *error);

}  // namespace exevt
