// The answers of the web view's API, and the command line of `exevt serve`.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "html.h"
#include "records.h"
#include "render.h"
#include "serve.h"
#include "text.h"

namespace exevt {

using nlohmann::json;

bool ParseListen(const std::string &text, std::string *host, int *port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string h = text.substr(0, colon), p = text.substr(colon + 1);
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  uint64_t n = 0;
  if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos ||
      !extools::ParseUnsigned(p, 65535, &n))
    return false;
  *host = h;
  *port = static_cast<int>(n);
  return true;
}

bool IsLoopback(const std::string &host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool CheckServeOptions(const ServeOptions &o, std::string *error) {
  std::string host;
  int port = 0;
  if (!ParseListen(o.listen, &host, &port)) {
    *error = "--listen: '" + o.listen + "' is not HOST:PORT (e.g. 127.0.0.1:8080, [::1]:8080)";
    return false;
  }
  if (!o.file.empty() && !o.root.empty()) {
    *error = "serve: give either a log file or --root, not both";
    return false;
  }
  return true;
}

namespace {

std::string Iso(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

std::string Dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

ApiResponse Error(int status, const std::string &message) {
  ApiResponse r;
  r.status = status;
  r.body = Dump(json{{"error", message}});
  return r;
}

ApiResponse Ok(const json &j) {
  ApiResponse r;
  r.body = Dump(j);
  return r;
}

std::string BaseName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The outcome of a text search for every record of a log, kept while the
// search and the records stay the same; records appended later are searched
// when next asked.
struct SearchCache {
  uint64_t epoch = ~uint64_t(0);
  std::string text;
  std::vector<char> hits;  // per entry of the index
};

// The name of the view of every record: the archives, oldest first, then
// the live log ("Archive-..." names cannot be it).
const char kAllLogs[] = "all";

// One view the page can choose: one file (the live log or an archive), or
// every archive and the live log together.
struct Log {
  std::string name;                  // "" for the live log, kAllLogs, or the file name of an archive
  std::unique_ptr<LogIndex> file;    // one file
  std::unique_ptr<MergedIndex> all;  // every file, with the archives' own indexes:
  std::map<std::string, std::unique_ptr<LogIndex>> archives;
  SearchCache search;
  int status = 0;  // of the last refresh

  // The live log is the file the user named (a link to it is followed); an
  // archive is a name found in its directory (a link there is not).
  Log(std::string n, const std::string &path) : name(std::move(n)) {
    if (name == kAllLogs)
      all = std::make_unique<MergedIndex>();
    else
      file = std::make_unique<LogIndex>(path, name.empty());
  }
  IndexData Data() const { return file ? file->Data() : all->Data(); }
  const std::vector<IndexEntry> &Entries() const { return file ? file->entries() : all->entries(); }
  bool Read(size_t i, Record *r) const { return file ? file->Read(i, r) : all->Read(i, r); }
  uint64_t Generation() const { return file ? file->generation() : all->generation(); }
  uint64_t Epoch() const { return file ? file->epoch() : all->epoch(); }
};

struct WebView::Impl {
  explicit Impl(std::string logPath) : m_LogPath(std::move(logPath)) {
    m_Logs.push_back(std::make_unique<Log>("", m_LogPath));
  }
  ApiResponse Handle(const std::string &path, const QueryParams &params);
  Log *Find(const std::string &name, ApiResponse *error);
  ApiResponse Records(const RecordQuery &q, Log &log);
  ApiResponse Histogram(const RecordQuery &q, Log &log);
  ApiResponse OneRecord(const RecordQuery &q, Log &log);
  ApiResponse State(Log &log);
  ApiResponse Logs();
  ApiResponse Sources(Log &log);

  std::mutex m_Lock;
  std::string m_LogPath;
  std::vector<std::unique_ptr<Log>> m_Logs;  // the live log first, then archives as asked for
  Describer m_Describer;
  // One per thread of a text search (a Describer serves one thread).
  std::vector<std::unique_ptr<Describer>> m_SearchDescribers;
  uint64_t m_SourceGeneration = 0;

  const std::vector<char> &Search(Log &log, const std::string &needle);
  TextMatch TextMatcher(Log &log, const RecordQuery &q) {
    if (q.text.empty()) return nullptr;
    const std::vector<char> &hits = Search(log, q.text);
    return [&hits](size_t i) { return i < hits.size() && hits[i]; };
  }
};

WebView::WebView(std::string logPath) : m_Impl(std::make_unique<Impl>(std::move(logPath))) {}
WebView::~WebView() = default;
ApiResponse WebView::Handle(const std::string &path, const QueryParams &params) {
  return m_Impl->Handle(path, params);
}

Log *WebView::Impl::Find(const std::string &name, ApiResponse *error) {
  Log *log = nullptr;
  Log &live = *m_Logs.front();
  if (name.empty() || name == kAllLogs) {
    log = &live;
    log->status = log->file->Refresh();
    if (log->status != 0 && log->status != ENOENT) {
      *error = Error(500, "cannot read " + BaseName(m_LogPath) + ": " + std::strerror(log->status));
      return nullptr;
    }
    if (name.empty()) return log;
    // Every archive as listed now (each indexed once, then brought up to
    // date), then the live log.
    log = nullptr;
    for (auto &l : m_Logs)
      if (l->name == kAllLogs) log = l.get();
    if (!log) {
      m_Logs.push_back(std::make_unique<Log>(kAllLogs, ""));
      log = m_Logs.back().get();
    }
    std::map<std::string, std::unique_ptr<LogIndex>> kept;
    std::vector<const LogIndex *> parts;
    for (const std::string &path : ListArchives(m_LogPath)) {
      auto it = log->archives.find(path);
      std::unique_ptr<LogIndex> ix =
          it != log->archives.end() ? std::move(it->second) : std::make_unique<LogIndex>(path, false);
      if (ix->Refresh() != 0) continue;  // gone since it was listed
      parts.push_back(ix.get());
      kept[path] = std::move(ix);
    }
    log->archives = std::move(kept);
    parts.push_back(live.file.get());
    log->all->Update(parts);
    log->status = live.status;
    return log;
  } else {
    // An archive is named by its file name as /api/logs lists it; only names
    // found in the log's own directory listing are ever opened.
    bool listed = false;
    for (const std::string &path : ListArchives(m_LogPath))
      if (BaseName(path) == name) {
        listed = true;
        for (auto &l : m_Logs)
          if (l->name == name) log = l.get();
        if (!log) {
          m_Logs.push_back(std::make_unique<Log>(name, path));
          log = m_Logs.back().get();
        }
      }
    if (!listed) {
      *error = Error(404, "no archive of this log is named '" + name + "'");
      return nullptr;
    }
  }
  log->status = log->file->Refresh();
  if (log->status != 0) {
    *error = Error(log->status == ENOENT  ? 404
                   : log->status == ELOOP ? 403
                                          : 500,
                   "cannot read " + BaseName(log->file->path()) + ": " + std::strerror(log->status));
    return nullptr;
  }
  return log;
}

ApiResponse WebView::Impl::Handle(const std::string &path, const QueryParams &params) {
  try {
    std::lock_guard<std::mutex> hold(m_Lock);
    QueryKind kind;
    if (path == "/api/records")
      kind = QueryKind::kRecords;
    else if (path == "/api/histogram")
      kind = QueryKind::kHistogram;
    else if (path == "/api/record")
      kind = QueryKind::kRecord;
    else if (path == "/api/state" || path == "/api/sources")
      kind = QueryKind::kState;
    else if (path == "/api/logs") {
      if (!params.empty()) return Error(400, "/api/logs takes no parameters");
      return Logs();
    } else
      return Error(404, "no such page");
    RecordQuery q;
    std::string error;
    if (!ParseQuery(params, kind, &q, &error)) return Error(400, error);
    ApiResponse failed;
    Log *log = Find(q.log, &failed);
    if (!log) return failed;
    // Sources registered since the last change are seen from now on.
    if (m_Logs.front()->Generation() != m_SourceGeneration) {
      m_SourceGeneration = m_Logs.front()->Generation();
      m_Describer.ForgetSources();
      for (auto &d : m_SearchDescribers) d->ForgetSources();
    }
    if (path == "/api/records") return Records(q, *log);
    if (path == "/api/histogram") return Histogram(q, *log);
    if (path == "/api/record") return OneRecord(q, *log);
    if (path == "/api/sources") return Sources(*log);
    return State(*log);
  } catch (const std::exception &e) {
    return Error(500, std::string("internal error: ") + e.what());
  }
}

namespace {

// The text search looks at what the list and the detail show: source,
// computer, strings, description and the event ID.
bool TextMatches(const Record &r, const Description &d, const std::string &needle) {
  if (ContainsText(extools::WideToUtf8(r.event.source), needle) ||
      ContainsText(extools::WideToUtf8(r.event.computer), needle) ||
      ContainsText(extools::ForDisplay(d.text), needle) ||
      ContainsText(std::to_string(r.event.eventId & 0xFFFF), needle))
    return true;
  for (const std::u16string &s : r.event.strings)
    if (ContainsText(extools::WideToUtf8(s), needle)) return true;
  return false;
}

}  // namespace

const std::vector<char> &WebView::Impl::Search(Log &log, const std::string &needle) {
  SearchCache &c = log.search;
  if (c.epoch != log.Epoch() || c.text != needle) {
    c = SearchCache();
    c.epoch = log.Epoch();
    c.text = needle;
  }
  size_t from = c.hits.size(), to = log.Entries().size();
  if (from >= to) return c.hits;
  c.hits.resize(to, 0);
  // Reading and describing every record is the cost: spread over threads,
  // each with a Describer of its own, each on a slice of the records.
  size_t threads = std::max<size_t>(
      1, std::min<size_t>({8, std::thread::hardware_concurrency(), (to - from + 4095) / 4096}));
  while (m_SearchDescribers.size() < threads) m_SearchDescribers.push_back(std::make_unique<Describer>());
  auto work = [&](size_t t) {
    size_t begin = from + (to - from) * t / threads, end = from + (to - from) * (t + 1) / threads;
    for (size_t i = begin; i < end; ++i) {
      Record r;
      c.hits[i] = log.Read(i, &r) && TextMatches(r, DescribeRecord(r, *m_SearchDescribers[t]), needle);
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
  work(0);
  for (std::thread &t : pool) t.join();
  return c.hits;
}

ApiResponse WebView::Impl::Records(const RecordQuery &q, Log &log) {
  TextMatch text = TextMatcher(log, q);
  size_t total = 0;
  std::vector<size_t> page = SelectPage(log.Data(), q, text, &total);
  json rows = json::array();
  for (size_t i : page) {
    Record r;
    if (!log.Read(i, &r)) continue;
    rows.push_back(json::parse(RecordJson(r, m_Describer)));
  }
  return Ok(json{{"total", total},
                 {"offset", q.offset},
                 {"limit", q.limit},
                 {"sort", SortKeyName(q.sort)},
                 {"order", q.descending ? "desc" : "asc"},
                 {"generation", log.Generation()},
                 {"records", rows}});
}

ApiResponse WebView::Impl::Histogram(const RecordQuery &q, Log &log) {
  TextMatch text = TextMatcher(log, q);
  exevt::Histogram h = CountByTime(log.Data(), q, text);
  json types = json::array();
  for (uint16_t t : h.types) types.push_back(TypeKey(t));
  json buckets = json::array();
  for (size_t b = 0; b < h.counts.size(); ++b)
    buckets.push_back(json{{"start", Iso(h.start + int64_t(b) * h.interval)}, {"counts", h.counts[b]}});
  return Ok(json{{"total", h.total}, {"interval", h.interval}, {"types", types}, {"buckets", buckets}});
}

ApiResponse WebView::Impl::OneRecord(const RecordQuery &q, Log &log) {
  const std::vector<IndexEntry> &entries = log.Entries();
  // Record numbers are consecutive within a file; across files (a log begun
  // anew numbers from 1 again) the newest record of that number is meant.
  size_t found = entries.size();
  if (log.file) {
    if (!entries.empty() && q.record >= entries.front().number && q.record <= entries.back().number)
      found = q.record - entries.front().number;
  } else {
    for (size_t i = entries.size(); i-- > 0;)
      if (entries[i].number == q.record) {
        found = i;
        break;
      }
  }
  Record r;
  if (found < entries.size() && entries[found].number == q.record && log.Read(found, &r)) {
    ApiResponse out;
    out.body = RecordJson(r, m_Describer);
    return out;
  }
  return Error(404, "no record " + std::to_string(q.record) + " in this log");
}

ApiResponse WebView::Impl::State(Log &log) {
  const std::vector<IndexEntry> &entries = log.Entries();
  // Damage is told of the live log, and of an archive shown alone.
  const LogIndex &ix = log.file ? *log.file : *m_Logs.front()->file;
  json j{{"generation", log.Generation()},
         {"count", entries.size()},
         {"first", entries.empty() ? 0 : entries.front().number},
         {"last", entries.empty() ? 0 : entries.back().number},
         {"live", log.name.empty() || log.name == kAllLogs},
         {"logs", ListArchives(m_LogPath).size() + 2},
         {"damaged", ix.damaged()}};
  if (ix.damaged()) {
    j["damage_offset"] = ix.damageOffset();
    j["problem"] = ix.problem();
  }
  if (log.status == ENOENT) j["problem"] = "the log does not exist yet";
  return Ok(j);
}

ApiResponse WebView::Impl::Logs() {
  json logs = json::array();
  logs.push_back(json{{"name", ""}, {"label", BaseName(m_LogPath) + " (live)"}, {"live", true}});
  std::vector<std::string> archives = ListArchives(m_LogPath);
  logs.push_back(
      json{{"name", kAllLogs},
           {"label", "All records: " + std::to_string(archives.size()) + " archive(s) and the log (live)"},
           {"live", true}});
  // Newest archive first, under the live log.
  for (auto it = archives.rbegin(); it != archives.rend(); ++it)
    logs.push_back(json{{"name", BaseName(*it)}, {"label", BaseName(*it)}, {"live", false}});
  return Ok(
      json{{"title", "Event Viewer \u2014 " + BaseName(m_LogPath)}, {"path", m_LogPath}, {"logs", logs}});
}

ApiResponse WebView::Impl::Sources(Log &log) {
  std::vector<std::string> names = log.Data().sources;
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    return extools::AsciiUpper(a) < extools::AsciiUpper(b);
  });
  return Ok(json{{"sources", names}});
}

}  // namespace exevt
