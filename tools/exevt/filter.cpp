#include "filter.h"

#include <algorithm>

#include "text.h"

namespace exevt {

bool RecordFilter::MatchesFields(uint32_t eventId, uint16_t type, uint32_t timeGenerated) const {
  if (!ids.empty() &&
      std::none_of(ids.begin(), ids.end(), [&](const IdRange &r) { return r.Holds(eventId); }))
    return false;
  for (const IdRange &r : excludedIds)
    if (r.Holds(eventId)) return false;
  if (!types.empty() && std::find(types.begin(), types.end(), type) == types.end()) return false;
  if (since && int64_t(timeGenerated) < *since) return false;
  if (until && int64_t(timeGenerated) > *until) return false;
  return true;
}

bool RecordFilter::MatchesSource(const std::string &source) const {
  return sources.empty() || std::find(sources.begin(), sources.end(), source) != sources.end();
}

bool ParseIdList(const std::string &text, RecordFilter *filter, std::string *error) {
  size_t pos = 0;
  for (;;) {
    size_t comma = text.find(',', pos);
    std::string part = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t b = part.find_first_not_of(' '), e = part.find_last_not_of(' ');
    part = b == std::string::npos ? "" : part.substr(b, e - b + 1);
    bool exclude = !part.empty() && part[0] == '-';
    std::string range = exclude ? part.substr(1) : part;
    // A dash between two numbers; "0x" numbers hold no dash.
    size_t dash = range.find('-', 1);
    uint64_t low = 0, high = 0;
    bool ok = !range.empty();
    if (ok && dash == std::string::npos) {
      ok = extools::ParseUnsigned(range, 0xFFFFFFFFu, &low);
      high = low;
    } else if (ok) {
      ok = extools::ParseUnsigned(range.substr(0, dash), 0xFFFFFFFFu, &low) &&
           extools::ParseUnsigned(range.substr(dash + 1), 0xFFFFFFFFu, &high) && low <= high;
    }
    if (!ok) {
      *error = "'" + part +
               "' is not an event ID or range (decimal or 0x hexadecimal, 32 bits: 1000, 5-99, -76 to leave "
               "one out)";
      return false;
    }
    (exclude ? filter->excludedIds : filter->ids).push_back(IdRange{uint32_t(low), uint32_t(high)});
    if (comma == std::string::npos) return true;
    pos = comma + 1;
  }
}

}  // namespace exevt
