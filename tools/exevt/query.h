// The questions the web view asks of a log: which records (filters), in what
// order, which page of them, and how many per interval of time. Parsed from
// the query parameters of a request, checked strictly (a parameter that is
// unknown, repeated where it may not be, or malformed is refused with a
// message), then answered from an index (logindex.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "filter.h"
#include "logindex.h"

namespace exevt {

using QueryParams = std::multimap<std::string, std::string>;

enum class SortKey { kRecord, kTimeGenerated, kTimeWritten, kType, kSource, kEventId };

struct RecordQuery {
  std::string log;      // empty: the live log; otherwise an archive's file name
  RecordFilter filter;  // source, id, type, since, until
  std::string text;     // case-insensitive search; empty: none
  SortKey sort = SortKey::kTimeGenerated;
  bool descending = true;
  size_t offset = 0;
  size_t limit = 50;
  unsigned buckets = 60;  // histogram: at most this many intervals
  uint32_t record = 0;    // one record's number (the detail request)
};

// What a request may carry.
enum class QueryKind {
  kRecords,    // filters, sort, order, offset, limit
  kHistogram,  // filters, buckets
  kRecord,     // log, record
  kState,      // log
};

constexpr size_t kMaxLimit = 1000;
constexpr unsigned kMaxBuckets = 1000;

// Parses the parameters of a request; false with a message saying which
// parameter is wrong and why.
bool ParseQuery(const QueryParams &params, QueryKind kind, RecordQuery *out, std::string *error);

// Name of a sort key as the parameter gives it: record, time_generated,
// time_written, type, source, event_id (the --json field names).
const char *SortKeyName(SortKey key);

// Says whether entry i of the index matches the text search (the server
// decodes and describes the record for it). Called only for entries that
// passed every other filter.
using TextMatch = std::function<bool(size_t i)>;

// The entries (indexes into index.entries()) that match, in the query's
// order; only [offset, offset + limit) of the ordered list are returned, and
// *total gets the count of all that match.
std::vector<size_t> SelectPage(const IndexData &index, const RecordQuery &q, const TextMatch &text,
                               size_t *total);

// Matching entries counted per interval and type.
struct Histogram {
  int64_t start = 0;                          // Unix seconds, start of the first interval
  int64_t interval = 0;                       // seconds per interval (0: no records)
  std::vector<uint16_t> types;                // the types that occur, ascending
  std::vector<std::vector<uint64_t>> counts;  // [interval][position in types]
  uint64_t total = 0;
};
Histogram CountByTime(const IndexData &index, const RecordQuery &q, const TextMatch &text);

// Case-insensitive (ASCII) search of UTF-8 text; `needle` already upper case.
bool ContainsText(const std::string &haystack, const std::string &needle);

}  // namespace exevt
