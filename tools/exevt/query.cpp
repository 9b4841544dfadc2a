#include "query.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "options.h"
#include "text.h"

namespace exevt {

namespace {

struct Allowed {
  const char *name;
  bool repeatable;  // may appear several times (and hold comma-separated lists)
  unsigned kinds;   // bit per QueryKind
};

constexpr unsigned Bit(QueryKind k) { return 1u << static_cast<unsigned>(k); }
constexpr unsigned kFilters = Bit(QueryKind::kRecords) | Bit(QueryKind::kHistogram);
constexpr unsigned kAll = kFilters | Bit(QueryKind::kRecord) | Bit(QueryKind::kState);

const Allowed kParams[] = {
    {"log", false, kAll},
    {"source", true, kFilters},
    {"type", true, kFilters},
    {"id", true, kFilters},
    {"since", false, kFilters},
    {"until", false, kFilters},
    {"q", false, kFilters},
    {"sort", false, Bit(QueryKind::kRecords)},
    {"order", false, Bit(QueryKind::kRecords)},
    {"offset", false, Bit(QueryKind::kRecords)},
    {"limit", false, Bit(QueryKind::kRecords)},
    {"buckets", false, Bit(QueryKind::kHistogram)},
    {"record", false, Bit(QueryKind::kRecord)},
};

// The parts of a comma-separated list, each trimmed of spaces; empty parts dropped.
std::vector<std::string> Parts(const std::string &value) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t comma = value.find(',', pos);
    std::string part = value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t b = part.find_first_not_of(' '), e = part.find_last_not_of(' ');
    if (b != std::string::npos) out.push_back(part.substr(b, e - b + 1));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// What a parameter's value may hold at most, in bytes: enough for any real
// filter, small enough that no request makes the server do much with it.
const size_t kMaxValue = 1024;

bool Number(const std::string &name, const std::string &value, uint64_t max, uint64_t *out,
            std::string *error) {
  if (!extools::ParseUnsigned(value, max, out)) {
    *error = "parameter '" + name + "': '" + value + "' is not a number from 0 to " + std::to_string(max);
    return false;
  }
  return true;
}

uint64_t SortValue(const IndexData &index, const IndexEntry &e, SortKey key) {
  switch (key) {
    case SortKey::kRecord:
      return e.number;
    case SortKey::kTimeGenerated:
      return e.timeGenerated;
    case SortKey::kTimeWritten:
      return e.timeWritten;
    case SortKey::kType:
      return e.type;
    case SortKey::kEventId:
      return e.eventId & 0xFFFF;  // the event ID as the list shows it (its code)
    case SortKey::kSource:
      return e.source;
  }
  return 0;
}

// Everything but the text search: the record filter, with the sources
// looked up once among the index's names.
class Filter {
 public:
  Filter(const IndexData &index, const RecordQuery &q) : m_F(q.filter) {
    for (const std::string &s : m_F.sources) {
      auto it = index.sourceKeys.find(s);
      if (it != index.sourceKeys.end()) m_Sources.insert(it->second);
    }
  }
  bool operator()(const IndexEntry &e) const {
    if (!m_F.sources.empty() && m_Sources.count(e.source) == 0) return false;
    return m_F.MatchesFields(e.eventId, e.type, e.timeGenerated);
  }

 private:
  const RecordFilter &m_F;
  std::set<uint32_t> m_Sources;
};

// No filter at all: every entry matches.
bool Everything(const RecordQuery &q) { return q.filter.Everything() && q.text.empty(); }

std::vector<size_t> Matching(const IndexData &index, const RecordQuery &q, const TextMatch &text) {
  Filter filter(index, q);
  const std::vector<IndexEntry> &entries = index.entries;
  std::vector<size_t> out;
  if (Everything(q)) {
    out.resize(entries.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = i;
    return out;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!filter(entries[i])) continue;
    if (!q.text.empty() && !(text && text(i))) continue;
    out.push_back(i);
  }
  return out;
}

}  // namespace

const char *SortKeyName(SortKey key) {
  switch (key) {
    case SortKey::kRecord:
      return "record";
    case SortKey::kTimeGenerated:
      return "time_generated";
    case SortKey::kTimeWritten:
      return "time_written";
    case SortKey::kType:
      return "type";
    case SortKey::kSource:
      return "source";
    case SortKey::kEventId:
      return "event_id";
  }
  return "";
}

bool ParseQuery(const QueryParams &params, QueryKind kind, RecordQuery *out, std::string *error) {
  RecordQuery q;
  std::set<std::string> seen;
  bool haveRecord = false;
  for (const auto &p : params) {
    const std::string &name = p.first, &value = p.second;
    const Allowed *allowed = nullptr;
    for (const Allowed &a : kParams)
      if (name == a.name && (a.kinds & Bit(kind))) allowed = &a;
    if (!allowed) {
      *error = "unknown parameter '" + name + "'";
      return false;
    }
    if (!seen.insert(name).second && !allowed->repeatable) {
      *error = "parameter '" + name + "' given more than once";
      return false;
    }
    if (value.size() > kMaxValue) {
      *error = "parameter '" + name + "' is longer than " + std::to_string(kMaxValue) + " bytes";
      return false;
    }
    if (value.find('\0') != std::string::npos) {
      *error = "parameter '" + name + "' holds a NUL character";
      return false;
    }
    uint64_t n = 0;
    if (name == "log") {
      q.log = value;
    } else if (name == "source") {
      for (const std::string &s : Parts(value)) q.filter.sources.push_back(extools::AsciiUpper(s));
    } else if (name == "type") {
      for (const std::string &s : Parts(value)) {
        uint16_t t = 0;
        if (!ParseType(s, &t)) {
          *error = "parameter 'type': '" + s +
                   "' is not an event type (error, warning, information, success, audit-success, "
                   "audit-failure)";
          return false;
        }
        q.filter.types.push_back(t);
      }
    } else if (name == "id") {
      std::string list;
      for (const std::string &s : Parts(value)) list += (list.empty() ? "" : ",") + s;
      if (!list.empty() && !ParseIdList(list, &q.filter, error)) {
        *error = "parameter 'id': " + *error;
        return false;
      }
    } else if (name == "since" || name == "until") {
      if (value.empty()) continue;  // an empty field of the page's form: no bound
      int64_t t = 0;
      if (!ParseTime(value, static_cast<int64_t>(std::time(nullptr)), &t)) {
        *error = "parameter '" + name + "': '" + value +
                 "' is not a time (YYYY-MM-DD[ HH:MM[:SS]][Z], @<Unix seconds>, or 1h, 2d, today...)";
        return false;
      }
      (name == "since" ? q.filter.since : q.filter.until) = t;
    } else if (name == "q") {
      q.text = extools::AsciiUpper(value);
    } else if (name == "sort") {
      bool known = false;
      for (SortKey k : {SortKey::kRecord, SortKey::kTimeGenerated, SortKey::kTimeWritten, SortKey::kType,
                        SortKey::kSource, SortKey::kEventId})
        if (value == SortKeyName(k)) {
          q.sort = k;
          known = true;
        }
      if (!known) {
        *error = "parameter 'sort': '" + value +
                 "' is not one of record, time_generated, time_written, type, source, event_id";
        return false;
      }
    } else if (name == "order") {
      if (value != "asc" && value != "desc") {
        *error = "parameter 'order': '" + value + "' is neither asc nor desc";
        return false;
      }
      q.descending = value == "desc";
    } else if (name == "offset") {
      if (!Number(name, value, 0xFFFFFFFFu, &n, error)) return false;
      q.offset = static_cast<size_t>(n);
    } else if (name == "limit") {
      if (!Number(name, value, kMaxLimit, &n, error)) return false;
      if (n == 0) {
        *error = "parameter 'limit' must be at least 1";
        return false;
      }
      q.limit = static_cast<size_t>(n);
    } else if (name == "buckets") {
      if (!Number(name, value, kMaxBuckets, &n, error)) return false;
      if (n == 0) {
        *error = "parameter 'buckets' must be at least 1";
        return false;
      }
      q.buckets = static_cast<unsigned>(n);
    } else if (name == "record") {
      if (!Number(name, value, 0xFFFFFFFFu, &n, error)) return false;
      q.record = static_cast<uint32_t>(n);
      haveRecord = true;
    }
  }
  if (kind == QueryKind::kRecord && !haveRecord) {
    *error = "parameter 'record' is missing";
    return false;
  }
  if (q.filter.since && q.filter.until && *q.filter.since > *q.filter.until) {
    *error = "the time range ends before it starts ('until' is before 'since')";
    return false;
  }
  *out = std::move(q);
  return true;
}

bool ContainsText(const std::string &haystack, const std::string &needle) {
  if (needle.empty()) return true;
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return (a >= 'a' && a <= 'z' ? char(a - 'a' + 'A') : a) == b; });
  return it != haystack.end();
}

std::vector<size_t> SelectPage(const IndexData &index, const RecordQuery &q, const TextMatch &text,
                               size_t *total) {
  // File order is record order (and time order, for most logs): the page is
  // then a slice of the matching entries, counted from the far end when
  // descending, found in one pass that keeps only the page.
  if (q.sort == SortKey::kRecord || (q.sort == SortKey::kTimeGenerated && index.timeOrdered)) {
    const std::vector<IndexEntry> &entries = index.entries;
    const size_t n = entries.size();
    std::vector<size_t> page;
    if (Everything(q)) {
      *total = n;
      for (size_t k = q.offset; k < n && k < q.offset + q.limit; ++k)
        page.push_back(q.descending ? n - 1 - k : k);
      return page;
    }
    Filter filter(index, q);
    size_t rank = 0;
    auto consider = [&](size_t i) {
      if (!filter(entries[i]) || (!q.text.empty() && !(text && text(i)))) return;
      if (rank >= q.offset && rank - q.offset < q.limit) page.push_back(i);
      ++rank;
    };
    if (q.descending)
      for (size_t i = n; i-- > 0;) consider(i);
    else
      for (size_t i = 0; i < n; ++i) consider(i);
    *total = rank;
    return page;
  }
  std::vector<size_t> match = Matching(index, q, text);
  *total = match.size();
  if (q.offset >= match.size()) return {};
  size_t end = std::min(match.size(), q.offset + q.limit);
  const std::vector<IndexEntry> &entries = index.entries;
  // Ties in the sort key keep record order (reversed along with the key).
  std::vector<std::string> sourceKeys;
  if (q.sort == SortKey::kSource)
    for (const std::string &s : index.sources) sourceKeys.push_back(extools::AsciiUpper(s));
  auto less = [&](size_t a, size_t b) {
    const IndexEntry &x = entries[a], &y = entries[b];
    if (q.sort == SortKey::kSource) {
      int c = sourceKeys[x.source].compare(sourceKeys[y.source]);
      if (c != 0) return q.descending ? c > 0 : c < 0;
    } else {
      uint64_t vx = SortValue(index, x, q.sort), vy = SortValue(index, y, q.sort);
      if (vx != vy) return q.descending ? vx > vy : vx < vy;
    }
    return q.descending ? a > b : a < b;
  };
  if (q.offset > 0) std::nth_element(match.begin(), match.begin() + q.offset, match.end(), less);
  std::partial_sort(match.begin() + q.offset, match.begin() + end, match.end(), less);
  return std::vector<size_t>(match.begin() + q.offset, match.begin() + end);
}

Histogram CountByTime(const IndexData &index, const RecordQuery &q, const TextMatch &text) {
  Histogram h;
  const std::vector<IndexEntry> &entries = index.entries;
  // Two passes over the index (the range and the types, then the counts),
  // with no list of the matching entries made.
  const bool everything = Everything(q);
  Filter filter(index, q);
  auto matches = [&](size_t i) {
    return everything || (filter(entries[i]) && (q.text.empty() || (text && text(i))));
  };
  uint64_t n = 0;
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  std::vector<bool> seen(65536, false);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!matches(i)) continue;
    const IndexEntry &e = entries[i];
    ++n;
    int64_t t = e.timeGenerated;
    if (t < lo) lo = t;
    if (t > hi) hi = t;
    seen[e.type] = true;
  }
  h.total = n;
  if (n == 0 && !(q.filter.since && q.filter.until)) return h;
  for (size_t t = 0; t < seen.size(); ++t)
    if (seen[t]) h.types.push_back(static_cast<uint16_t>(t));
  if (q.filter.since) lo = *q.filter.since;
  if (q.filter.until) hi = *q.filter.until;
  // The shortest interval of a clock's usual steps that covers the range in
  // at most q.buckets intervals.
  static const int64_t kSteps[] = {1,      2,      5,       10,      15,      30,       60,      120,   300,
                                   600,    900,    1800,    3600,    7200,    10800,    21600,   43200, 86400,
                                   172800, 604800, 1209600, 2592000, 7776000, 15552000, 31536000};
  // Intervals start on multiples of their length (days at 00:00 UTC).
  auto floorTo = [](int64_t t, int64_t s) { return t >= 0 ? t - t % s : t - ((t % s) + s) % s; };
  auto count = [&](int64_t s) { return (floorTo(hi, s) - floorTo(lo, s)) / s + 1; };
  h.interval = kSteps[sizeof kSteps / sizeof kSteps[0] - 1];
  for (int64_t s : kSteps)
    if (count(s) <= int64_t(q.buckets)) {
      h.interval = s;
      break;
    }
  h.start = floorTo(lo, h.interval);
  int64_t buckets = std::min(count(h.interval), int64_t(q.buckets));
  h.counts.assign(static_cast<size_t>(buckets), std::vector<uint64_t>(h.types.size(), 0));
  std::vector<uint8_t> column(65536, 0);
  for (size_t t = 0; t < h.types.size(); ++t) column[h.types[t]] = static_cast<uint8_t>(t);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!matches(i)) continue;
    const IndexEntry &e = entries[i];
    int64_t b = (int64_t(e.timeGenerated) - h.start) / h.interval;
    if (b < 0 || b >= buckets) continue;
    ++h.counts[size_t(b)][column[e.type]];
  }
  return h;
}

}  // namespace exevt
