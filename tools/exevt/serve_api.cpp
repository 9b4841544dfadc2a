// The answers of the web view's API, and the command line of `exevt serve`.
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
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

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string BaseName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Many readers at once, or one writer alone. A writer that waits keeps new
// readers out (bringing an index up to date is never starved by a stream of
// readers, and waits only for the readers already in).
class IndexLock {
 public:
  IndexLock() {
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&m_Lock, &a);
    pthread_rwlockattr_destroy(&a);
  }
  ~IndexLock() { pthread_rwlock_destroy(&m_Lock); }
  IndexLock(const IndexLock &) = delete;
  IndexLock &operator=(const IndexLock &) = delete;
  void lock() { pthread_rwlock_wrlock(&m_Lock); }
  void unlock() { pthread_rwlock_unlock(&m_Lock); }
  void lock_shared() { pthread_rwlock_rdlock(&m_Lock); }
  void unlock_shared() { pthread_rwlock_unlock(&m_Lock); }

 private:
  pthread_rwlock_t m_Lock;
};

// Turns for the answers worked out at the same time: at most one per
// processor this process may run on.
class Turns {
 public:
  Turns() {
    cpu_set_t set;
    CPU_ZERO(&set);
    m_Free = sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 4;
  }
  void Take() {
    std::unique_lock<std::mutex> hold(m_Lock);
    m_Freed.wait(hold, [&] { return m_Free > 0; });
    --m_Free;
  }
  void Give() {
    {
      std::lock_guard<std::mutex> hold(m_Lock);
      ++m_Free;
    }
    m_Freed.notify_one();
  }

 private:
  std::mutex m_Lock;
  std::condition_variable m_Freed;
  int m_Free;
};
class Turn {
 public:
  explicit Turn(Turns &t) : m_T(t) { m_T.Take(); }
  ~Turn() {
    if (m_Held) m_T.Give();
  }
  Turn(const Turn &) = delete;
  Turn &operator=(const Turn &) = delete;
  // Given back while its answer waits for another's work, taken again after.
  void Release() {
    m_T.Give();
    m_Held = false;
  }
  void Retake() {
    m_T.Take();
    m_Held = true;
  }

 private:
  Turns &m_T;
  bool m_Held = true;
};

// Describers for the threads that answer at the same time (a Describer
// serves one thread). One is taken for an answer and given back after it;
// sources registered since are looked up again by each.
class DescriberPool {
 public:
  class Lease {
   public:
    Lease(DescriberPool &pool, std::unique_ptr<Describer> d) : m_Pool(pool), m_D(std::move(d)) {}
    ~Lease() { m_Pool.Give(std::move(m_D)); }
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    Describer &operator*() { return *m_D; }

   private:
    DescriberPool &m_Pool;
    std::unique_ptr<Describer> m_D;
  };
  Lease Take() {
    std::unique_ptr<Describer> d;
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> hold(m_Lock);
      if (!m_Free.empty()) {
        d = std::move(m_Free.back().first);
        seen = m_Free.back().second;
        m_Free.pop_back();
      }
    }
    if (!d) {
      d = std::make_unique<Describer>();
    } else if (seen != m_Generation.load()) {
      d->ForgetSources();
    }
    return Lease(*this, std::move(d));
  }
  // Sources may have been registered: each Describer looks them up again.
  void Forget() { ++m_Generation; }

 private:
  void Give(std::unique_ptr<Describer> d) {
    std::lock_guard<std::mutex> hold(m_Lock);
    // As many kept as answered at once, up to a bound.
    if (m_Free.size() < 64) m_Free.emplace_back(std::move(d), m_Generation.load());
  }
  std::mutex m_Lock;
  std::vector<std::pair<std::unique_ptr<Describer>, uint64_t>> m_Free;
  std::atomic<uint64_t> m_Generation{0};
};

// The outcome of a text search, per file indexed (an archive is searched
// once for each text, the live log again only for what was appended, and
// only the part begun anew when it is), kept for a few texts. While one
// request searches, others with the same text wait for it instead of
// searching too.
struct PartHits {
  uint64_t epoch = ~uint64_t(0);
  std::shared_ptr<const std::vector<char>> hits = std::make_shared<std::vector<char>>();  // per entry
};
struct SearchEntry {
  std::map<uint64_t, PartHits> parts;  // by LogIndex::id()
  bool running = false;
  uint64_t used = 0;  // for dropping the least recently used
};
// What one answer matches against: the hits of each part of its view.
using SearchHits = std::vector<std::shared_ptr<const std::vector<char>>>;

// The name of the view of every record: the archives, oldest first, then
// the live log ("Archive-..." names cannot be it).
const char kAllLogs[] = "all";

// A file's times move in the kernel's coarse ticks (milliseconds): two
// changes within one tick leave the same time. What changed this recently
// is looked at again however it looks.
bool Settled(const FileState &f) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - f.modifiedNs > 50 * 1000000;
}

// What the files of a view looked like when its index was last brought up
// to date: it is brought up to date again only when one of them changed.
struct Stamps {
  bool live = false, dir = false, file = false;  // whether each could be looked at
  FileState liveState, dirState, fileState;
  bool operator==(const Stamps &o) const {
    return live == o.live && dir == o.dir && file == o.file && (!live || liveState == o.liveState) &&
           (!dir || dirState == o.dirState) && (!file || fileState == o.fileState);
  }
  // Nothing of them changed so recently that another change could hide in
  // the same times.
  bool Settled() const {
    return (!live || exevt::Settled(liveState)) && (!dir || exevt::Settled(dirState)) &&
           (!file || exevt::Settled(fileState));
  }
};

// One view the page can choose: one file (the live log or an archive), or
// every archive and the live log together.
struct Log {
  std::string name;                  // "" for the live log, kAllLogs, or the file name of an archive
  std::unique_ptr<LogIndex> file;    // one file
  std::unique_ptr<MergedIndex> all;  // every file, with the archives' own indexes:
  std::map<std::string, std::unique_ptr<LogIndex>> archives;
  // Archives of the view of every record that could not be read: name, why.
  std::vector<std::pair<std::string, std::string>> unreadable;
  int status = 0;  // of the last refresh
  bool refreshed = false;
  Stamps stamps;
  int64_t refreshedAtMs = 0;  // steady clock
  // The view of every record: its own index of the live log (the live
  // view's is brought up to date on its own), and its parts as last listed.
  std::unique_ptr<LogIndex> live;
  std::vector<const LogIndex *> parts;

  // The live log is the file the user named (a link to it is followed); an
  // archive is a name found in its directory (a link there is not), open
  // only while it is read.
  Log(std::string n, const std::string &path) : name(std::move(n)) {
    if (name == kAllLogs) {
      all = std::make_unique<MergedIndex>();
      live = std::make_unique<LogIndex>(path, true, true);
    } else
      file = std::make_unique<LogIndex>(path, name.empty(), name.empty());
  }
  IndexData Data() const { return file ? file->Data() : all->Data(); }
  const std::vector<IndexEntry> &Entries() const { return file ? file->entries() : all->entries(); }
  bool Read(size_t i, Record *r, int *error) const {
    return file ? file->Read(i, r, error) : all->Read(i, r, error);
  }
  std::vector<SpanGroup> Spans(size_t from, size_t to) const {
    return file ? file->Spans(from, to) : all->Spans(from, to);
  }
  uint64_t Generation() const { return file ? file->generation() : all->generation(); }
  uint64_t Epoch() const { return file ? file->epoch() : all->epoch(); }
};

// Answers kept while the log stays as it was (same generation and epoch):
// the page's questions are asked again and again by every viewer of it.
class AnswerCache {
 public:
  bool Find(const std::string &key, ApiResponse *out) {
    std::lock_guard<std::mutex> hold(m_Lock);
    auto it = m_Map.find(key);
    if (it == m_Map.end()) return false;
    m_Order.splice(m_Order.begin(), m_Order, it->second.second);
    *out = it->second.first;
    return true;
  }
  void Keep(const std::string &key, const ApiResponse &a) {
    if (a.body.size() > kMaxBytes / 16) return;
    std::lock_guard<std::mutex> hold(m_Lock);
    if (m_Map.count(key)) return;
    m_Order.push_front(key);
    m_Map.emplace(key, std::make_pair(a, m_Order.begin()));
    m_Bytes += a.body.size() + key.size();
    while (m_Bytes > kMaxBytes || m_Map.size() > kMaxAnswers) {
      auto victim = m_Map.find(m_Order.back());
      m_Bytes -= victim->second.first.body.size() + victim->first.size();
      m_Map.erase(victim);
      m_Order.pop_back();
    }
  }

 private:
  static constexpr size_t kMaxBytes = 32u << 20;
  static constexpr size_t kMaxAnswers = 512;
  std::mutex m_Lock;
  std::list<std::string> m_Order;  // most recently used first
  std::map<std::string, std::pair<ApiResponse, std::list<std::string>::iterator>> m_Map;
  size_t m_Bytes = 0;
};

struct WebView::Impl {
  Impl(std::string logPath, unsigned freshnessMs)
      : m_LogPath(std::move(logPath)), m_FreshnessMs(freshnessMs) {
    size_t slash = m_LogPath.rfind('/');
    m_Dir = slash == std::string::npos ? "." : slash == 0 ? "/" : m_LogPath.substr(0, slash);
    m_Logs.push_back(std::make_unique<Log>("", m_LogPath));
  }
  ApiResponse Handle(const std::string &path, const QueryParams &params);
  Stamps Look(const std::string &name) const;
  Log *Existing(const std::string &name) const;
  Log *Find(const std::string &name, const Stamps &now, ApiResponse *error);
  bool Failed(const Log &log, ApiResponse *error) const;
  ApiResponse Answer(const std::string &path, const RecordQuery &q, Log &log,
                     std::shared_lock<IndexLock> &lock, Turn *turn);
  ApiResponse Records(const RecordQuery &q, Log &log, std::shared_lock<IndexLock> &lock, Turn *turn);
  ApiResponse Histogram(const RecordQuery &q, Log &log, std::shared_lock<IndexLock> &lock, Turn *turn);
  ApiResponse OneRecord(const RecordQuery &q, Log &log);
  ApiResponse State(Log &log);
  ApiResponse Logs();
  // The archives as ListArchives finds them, looked for again only when the
  // directory changed.
  std::vector<std::string> Archives() {
    FileState dir;
    bool there = StateOf(m_Dir, &dir);
    std::lock_guard<std::mutex> hold(m_ArchivesLock);
    if (!there || !m_ArchivesKnown || !(dir == m_ArchivesDir) || !Settled(m_ArchivesDir)) {
      m_ArchivesList = ListArchives(m_LogPath);
      m_ArchivesKnown = there;
      m_ArchivesDir = dir;
    }
    return m_ArchivesList;
  }
  std::mutex m_ArchivesLock;
  bool m_ArchivesKnown = false;
  FileState m_ArchivesDir;
  std::vector<std::string> m_ArchivesList;
  ApiResponse Sources(Log &log);
  json Unreadable(const Log &log) const;

  // The hits per part of the view (in the order of its parts), for every
  // entry there was when the answer began.
  SearchHits Search(Log &log, const std::string &needle, std::shared_lock<IndexLock> &lock, Turn *turn);
  TextMatch TextMatcher(Log &log, const RecordQuery &q, std::shared_lock<IndexLock> &lock, Turn *turn,
                        SearchHits *keep) {
    if (q.text.empty()) return nullptr;
    *keep = Search(log, q.text, lock, turn);
    const SearchHits *hits = keep;
    if (log.file) {
      const std::vector<char> *h = (*hits)[0].get();
      return [h](size_t i) { return i < h->size() && (*h)[i]; };
    }
    const MergedIndex *all = log.all.get();
    return [hits, all](size_t i) {
      const std::vector<char> &h = *(*hits)[all->PartOf(i)];
      size_t k = all->InPart(i);
      return k < h.size() && h[k];
    };
  }

  IndexLock m_Lock;  // the indexes: read under a shared hold, brought up to date under a whole one
  std::string m_LogPath, m_Dir;
  const int64_t m_FreshnessMs;
  std::vector<std::unique_ptr<Log>> m_Logs;  // the live log first, then archives as asked for
  DescriberPool m_Describers;
  std::atomic<uint64_t> m_SourceGeneration{0};
  AnswerCache m_Answers;
  Turns m_Turns;

  std::mutex m_SearchLock;  // m_Searches and every SearchEntry
  std::condition_variable m_SearchDone;
  std::map<std::string, std::shared_ptr<SearchEntry>> m_Searches;
  uint64_t m_SearchClock = 0;
};

WebView::WebView(std::string logPath, unsigned freshnessMs)
    : m_Impl(std::make_unique<Impl>(std::move(logPath), freshnessMs)) {}
WebView::~WebView() = default;
ApiResponse WebView::Handle(const std::string &path, const QueryParams &params) {
  return m_Impl->Handle(path, params);
}

Stamps WebView::Impl::Look(const std::string &name) const {
  Stamps s;
  s.live = StateOf(m_LogPath, &s.liveState);
  if (name == kAllLogs) {
    // An archive made, removed or linked changes the directory.
    s.dir = StateOf(m_Dir, &s.dirState);
  } else if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..") {
    s.file = StateOf(m_Dir + "/" + name, &s.fileState);
    s.live = false;
  }
  return s;
}

Log *WebView::Impl::Existing(const std::string &name) const {
  for (const auto &l : m_Logs)
    if (l->name == name) return l.get();
  return nullptr;
}

bool WebView::Impl::Failed(const Log &log, ApiResponse *error) const {
  if (log.name.empty() || log.name == kAllLogs) {
    if (log.status != 0 && log.status != ENOENT) {
      *error = Error(500, "cannot read " + BaseName(m_LogPath) + ": " + std::strerror(log.status));
      return true;
    }
    return false;
  }
  if (log.status != 0) {
    *error = Error(log.status == ENOENT  ? 404
                   : log.status == ELOOP ? 403
                                         : 500,
                   "cannot read " + log.name + ": " + std::strerror(log.status));
    return true;
  }
  return false;
}

Log *WebView::Impl::Find(const std::string &name, const Stamps &now, ApiResponse *error) {
  Log *log = nullptr;
  if (name.empty()) {
    Log &live = *m_Logs.front();
    live.status = live.file->Refresh();
    live.refreshed = true;
    live.stamps = now;
    live.refreshedAtMs = NowMs();
    if (Failed(live, error)) return nullptr;
    return &live;
  }
  if (name == kAllLogs) {
    log = Existing(kAllLogs);
    if (!log) {
      m_Logs.push_back(std::make_unique<Log>(kAllLogs, m_LogPath));
      log = m_Logs.back().get();
    }
    LogIndex &live = *log->live;
    log->status = live.Refresh();
    if (Failed(*log, error)) return nullptr;
    if (log->refreshed && now.dir && log->stamps.dir && now.dirState == log->stamps.dirState &&
        Settled(log->stamps.dirState) && live.inode() == log->stamps.liveState.inode) {
      // No archive made, removed or linked since: the archives are as they
      // were, only the live log may have grown.
      log->all->Update(log->parts);
      log->stamps = now;
      log->refreshedAtMs = NowMs();
      return log;
    }
    // Every archive as listed now (each indexed once, then looked at again
    // only when it changed, open only while it is read), then the live log.
    // A file is read once whatever its names: an archive that is the live
    // log under another name (a hard link), or another archive's, is left
    // out. An archive that cannot be read is said, never silently missing.
    std::map<std::string, std::unique_ptr<LogIndex>> kept;
    std::vector<const LogIndex *> parts;
    std::set<std::pair<uint64_t, uint64_t>> files;
    if (log->status == 0) files.emplace(live.device(), live.inode());
    log->unreadable.clear();
    for (const std::string &path : Archives()) {
      auto it = log->archives.find(path);
      std::unique_ptr<LogIndex> ix =
          it != log->archives.end() ? std::move(it->second) : std::make_unique<LogIndex>(path, false, false);
      int rc = ix->Refresh();
      if (rc == ENOENT) continue;  // gone since it was listed
      if (rc != 0) {
        log->unreadable.emplace_back(BaseName(path), std::strerror(rc));
        continue;
      }
      if (!files.emplace(ix->device(), ix->inode()).second) continue;
      parts.push_back(ix.get());
      kept[path] = std::move(ix);
    }
    // The live log last, also where the newest archive is the same file.
    log->archives = std::move(kept);
    parts.push_back(&live);
    log->all->Update(parts);
    log->parts = std::move(parts);
    log->refreshed = true;
    log->stamps = now;
    log->refreshedAtMs = NowMs();
    return log;
  }
  // An archive is named by its file name as /api/logs lists it; only names
  // found in the log's own directory listing are ever opened.
  bool listed = false;
  for (const std::string &path : Archives())
    if (BaseName(path) == name) {
      listed = true;
      log = Existing(name);
      if (!log) {
        m_Logs.push_back(std::make_unique<Log>(name, path));
        log = m_Logs.back().get();
      }
    }
  if (!listed) {
    *error = Error(404, "no archive of this log is named '" + name + "'");
    return nullptr;
  }
  log->status = log->file->Refresh();
  log->refreshed = true;
  log->stamps = now;
  log->refreshedAtMs = NowMs();
  if (Failed(*log, error)) return nullptr;
  return log;
}

ApiResponse WebView::Impl::Handle(const std::string &path, const QueryParams &params) {
  try {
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
    // The index is brought up to date first when its files changed since
    // it last was, but at most every m_FreshnessMs: every record written
    // that long before the request came is in the answer. (With 0, every
    // record written before it.)
    const Stamps now = Look(q.log);
    std::shared_lock<IndexLock> reading(m_Lock);
    Log *log = Existing(q.log);
    if (!log || !log->refreshed ||
        ((!(log->stamps == now) || !log->stamps.Settled()) &&
         (m_FreshnessMs == 0 || NowMs() - log->refreshedAtMs >= m_FreshnessMs))) {
      reading.unlock();
      {
        std::unique_lock<IndexLock> writing(m_Lock);
        ApiResponse failed;
        if (!Find(q.log, now, &failed)) return failed;
      }
      reading.lock();
      log = Existing(q.log);
    }
    ApiResponse failed;
    if (!log) return Error(500, "internal error: the log went away");
    if (Failed(*log, &failed)) return failed;
    // Sources registered since the last change are seen from now on.
    uint64_t generation = m_Logs.front()->Generation();
    if (m_SourceGeneration.exchange(generation) != generation) m_Describers.Forget();
    // The same question of the same records: the same answer.
    auto keyOf = [&](const Log &l) {
      std::string k = path + '\n' + std::to_string(l.Epoch()) + '\n' + std::to_string(l.Generation()) + '\n' +
                      std::to_string(m_Logs.front()->Generation());
      for (const auto &p : params) k += '\n' + p.first + '=' + p.second;
      // Relative times ("1h") name another instant every second.
      k += "\nsince=" + (q.filter.since ? std::to_string(*q.filter.since) : "") +
           "\nuntil=" + (q.filter.until ? std::to_string(*q.filter.until) : "");
      return k;
    };
    if (path == "/api/state") return Answer(path, q, *log, reading, nullptr);
    std::string key = keyOf(*log);
    ApiResponse kept;
    if (m_Answers.Find(key, &kept)) return kept;
    // An answer to work out waits for its turn without holding the index: as
    // many are worked out at once as there are processors, each then done
    // sooner, and the index is brought up to date between them.
    reading.unlock();
    Turn turn(m_Turns);
    reading.lock();
    if (Failed(*log, &failed)) return failed;
    key = keyOf(*log);
    if (m_Answers.Find(key, &kept)) return kept;
    ApiResponse a = Answer(path, q, *log, reading, &turn);
    if (a.status == 200) m_Answers.Keep(key, a);
    return a;
  } catch (const std::exception &e) {
    return Error(500, std::string("internal error: ") + e.what());
  }
}

ApiResponse WebView::Impl::Answer(const std::string &path, const RecordQuery &q, Log &log,
                                  std::shared_lock<IndexLock> &lock, Turn *turn) {
  if (path == "/api/records") return Records(q, log, lock, turn);
  if (path == "/api/histogram") return Histogram(q, log, lock, turn);
  if (path == "/api/record") return OneRecord(q, log);
  if (path == "/api/sources") return Sources(log);
  return State(log);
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

// Searched records at most in one piece of work of a search thread.
const size_t kSearchPiece = 8192;

}  // namespace

SearchHits WebView::Impl::Search(Log &log, const std::string &needle, std::shared_lock<IndexLock> &lock,
                                 Turn *turn) {
  const std::string key = log.name + '\0' + needle;
  // A few rounds at most: records appended (or a log begun anew) while
  // searching are searched in the next round.
  for (int round = 0;; ++round) {
    std::vector<const LogIndex *> parts;
    if (log.file)
      parts.push_back(log.file.get());
    else
      for (size_t p = 0; p < log.all->PartCount(); ++p) parts.push_back(&log.all->Part(p));
    struct Todo {
      const LogIndex *part;
      uint64_t epoch;
      size_t from, to;
    };
    std::vector<Todo> todo;
    std::shared_ptr<SearchEntry> entry;
    {
      std::unique_lock<std::mutex> s(m_SearchLock);
      std::shared_ptr<SearchEntry> &slot = m_Searches[key];
      if (!slot) slot = std::make_shared<SearchEntry>();
      entry = slot;
      entry->used = ++m_SearchClock;
      if (entry->running && round < 3) {
        // Another request searches for the same text: its outcome serves.
        // Waiting holds neither the index nor a turn.
        lock.unlock();
        if (turn) turn->Release();
        m_SearchDone.wait(s, [&] { return !entry->running; });
        s.unlock();
        if (turn) turn->Retake();
        lock.lock();
        continue;
      }
      SearchHits out;
      std::map<uint64_t, PartHits> now;
      for (const LogIndex *p : parts) {
        PartHits &h = entry->parts[p->id()];
        if (h.epoch != p->epoch()) h = PartHits{p->epoch(), std::make_shared<std::vector<char>>()};
        if (h.hits->size() < p->entries().size())
          todo.push_back(Todo{p, p->epoch(), h.hits->size(), p->entries().size()});
        now[p->id()] = h;
        out.push_back(h.hits);
      }
      entry->parts = std::move(now);  // parts gone from the view are forgotten
      if (todo.empty() || entry->running || round >= 3)
        return out;  // what is not searched yet does not match
      entry->running = true;
      // A bounded number of searches is kept.
      while (m_Searches.size() > 16) {
        auto oldest = m_Searches.end();
        for (auto it = m_Searches.begin(); it != m_Searches.end(); ++it)
          if (!it->second->running && (oldest == m_Searches.end() || it->second->used < oldest->second->used))
            oldest = it;
        if (oldest == m_Searches.end()) break;
        m_Searches.erase(oldest);
      }
    }
    // Where the records lie is copied; they are read and described without
    // holding the index, which goes on answering and being brought up to date.
    struct Piece {
      size_t todo;
      SpanGroup group;
    };
    std::vector<Piece> pieces;
    std::vector<std::vector<char>> found(todo.size());
    for (size_t t = 0; t < todo.size(); ++t) {
      found[t].assign(todo[t].to - todo[t].from, 0);
      for (SpanGroup &g : todo[t].part->Spans(todo[t].from, todo[t].to)) {
        for (size_t k = 0; k < g.spans.size(); k += kSearchPiece) {
          Piece piece{t, SpanGroup()};
          piece.group.path = g.path;
          piece.group.followLink = g.followLink;
          piece.group.device = g.device;
          piece.group.inode = g.inode;
          piece.group.first = g.first + k;
          piece.group.spans.assign(g.spans.begin() + long(k),
                                   g.spans.begin() + long(std::min(g.spans.size(), k + kSearchPiece)));
          pieces.push_back(std::move(piece));
        }
      }
    }
    lock.unlock();
    std::atomic<size_t> next{0};
    auto work = [&] {
      DescriberPool::Lease d = m_Describers.Take();
      for (size_t n; (n = next++) < pieces.size();) {
        const Piece &piece = pieces[n];
        std::vector<char> &hits = found[piece.todo];
        const size_t from = todo[piece.todo].from;
        ReadSpans(piece.group, [&](size_t i, Record &r) {
          hits[i - from] = TextMatches(r, DescribeRecord(r, *d), needle);
        });
      }
    };
    size_t threads =
        std::max<size_t>(1, std::min<size_t>({4, std::thread::hardware_concurrency(), pieces.size()}));
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread &t : pool) t.join();
    lock.lock();
    {
      std::lock_guard<std::mutex> s(m_SearchLock);
      for (size_t t = 0; t < todo.size(); ++t) {
        auto it = entry->parts.find(todo[t].part->id());
        if (it == entry->parts.end() || it->second.epoch != todo[t].epoch ||
            it->second.hits->size() != todo[t].from)
          continue;
        auto hits = std::make_shared<std::vector<char>>();
        hits->reserve(todo[t].to);
        hits->assign(it->second.hits->begin(), it->second.hits->end());
        hits->insert(hits->end(), found[t].begin(), found[t].end());
        it->second.hits = std::move(hits);
      }
      entry->running = false;
    }
    m_SearchDone.notify_all();
  }
}

json WebView::Impl::Unreadable(const Log &log) const {
  json out = json::array();
  for (const auto &[name, why] : log.unreadable) out.push_back(json{{"log", name}, {"error", why}});
  return out;
}

ApiResponse WebView::Impl::Records(const RecordQuery &q, Log &log, std::shared_lock<IndexLock> &lock,
                                   Turn *turn) {
  SearchHits hits;
  TextMatch text = TextMatcher(log, q, lock, turn, &hits);
  size_t total = 0;
  std::vector<size_t> page = SelectPage(log.Data(), q, text, &total);
  std::string rows;
  json missing = json::array();
  {
    DescriberPool::Lease d = m_Describers.Take();
    for (size_t i : page) {
      Record r;
      int error = 0;
      if (!log.Read(i, &r, &error)) {
        missing.push_back(json{{"record", log.Entries()[i].number}, {"error", std::strerror(error)}});
        continue;
      }
      rows += (rows.empty() ? "" : ",") + RecordJson(r, *d);
    }
  }
  json head{{"total", total},
            {"offset", q.offset},
            {"limit", q.limit},
            {"sort", SortKeyName(q.sort)},
            {"order", q.descending ? "desc" : "asc"},
            {"generation", log.Generation()},
            {"complete", log.unreadable.empty() && missing.empty()},
            {"unreadable", Unreadable(log)},
            {"unread_records", missing}};
  std::string body = Dump(head);
  body.pop_back();  // the closing brace: the records follow
  ApiResponse r;
  r.body = body + ",\"records\":[" + rows + "]}";
  return r;
}

ApiResponse WebView::Impl::Histogram(const RecordQuery &q, Log &log, std::shared_lock<IndexLock> &lock,
                                     Turn *turn) {
  SearchHits hits;
  TextMatch text = TextMatcher(log, q, lock, turn, &hits);
  exevt::Histogram h = CountByTime(log.Data(), q, text);
  json types = json::array();
  for (uint16_t t : h.types) types.push_back(TypeKey(t));
  json buckets = json::array();
  for (size_t b = 0; b < h.counts.size(); ++b)
    buckets.push_back(json{{"start", Iso(h.start + int64_t(b) * h.interval)}, {"counts", h.counts[b]}});
  return Ok(json{{"total", h.total},
                 {"interval", h.interval},
                 {"types", types},
                 {"buckets", buckets},
                 {"complete", log.unreadable.empty()},
                 {"unreadable", Unreadable(log)}});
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
    // Numbers run on from one file into the next: found by halving, the
    // newest of that number; a log begun anew with its own numbering is
    // searched from the newest record back.
    auto it = std::upper_bound(entries.begin(), entries.end(), q.record,
                               [](uint32_t n, const IndexEntry &e) { return n < e.number; });
    if (it != entries.begin() && (it - 1)->number == q.record &&
        (it == entries.end() || it->number > q.record))
      found = size_t(it - entries.begin()) - 1;
    for (size_t i = entries.size(); found == entries.size() && i-- > 0;)
      if (entries[i].number == q.record) found = i;
  }
  if (found >= entries.size() || entries[found].number != q.record)
    return Error(404, "no record " + std::to_string(q.record) + " in this log");
  Record r;
  int error = 0;
  if (!log.Read(found, &r, &error))
    return Error(500, "record " + std::to_string(q.record) + " cannot be read: " + std::strerror(error));
  ApiResponse out;
  DescriberPool::Lease d = m_Describers.Take();
  out.body = RecordJson(r, *d);
  return out;
}

ApiResponse WebView::Impl::State(Log &log) {
  const std::vector<IndexEntry> &entries = log.Entries();
  // Damage is told of the live log, and of an archive shown alone.
  const LogIndex &ix = log.file ? *log.file : *log.live;
  json j{{"generation", log.Generation()},
         {"count", entries.size()},
         {"first", entries.empty() ? 0 : entries.front().number},
         {"last", entries.empty() ? 0 : entries.back().number},
         {"live", log.name.empty() || log.name == kAllLogs},
         {"logs", Archives().size() + 2},
         {"damaged", ix.damaged()},
         {"complete", log.unreadable.empty()},
         {"unreadable", Unreadable(log)}};
  if (ix.damaged()) {
    j["damage_offset"] = ix.damageOffset();
    j["problem"] = ix.problem();
  }
  if (!log.unreadable.empty())
    j["problem"] = std::to_string(log.unreadable.size()) +
                   " archive(s) could not be read: the counts leave them out (" +
                   log.unreadable.front().first + ": " + log.unreadable.front().second +
                   (log.unreadable.size() > 1 ? ", ..." : "") + ")";
  if (log.status == ENOENT) j["problem"] = "the log does not exist yet";
  return Ok(j);
}

ApiResponse WebView::Impl::Logs() {
  json logs = json::array();
  logs.push_back(json{{"name", ""}, {"label", BaseName(m_LogPath) + " (live)"}, {"live", true}});
  std::vector<std::string> archives = Archives();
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
