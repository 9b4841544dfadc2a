// The event log: event sources write records into the NT-format log file of
// the log the registry names for them
// (HKLM\SYSTEM\CurrentControlSet\Services\EventLog\<Log>\<Source>), else the
// Application log; readers read them back.
//
// Files: %SystemRoot%/System32/config/AppEvent.Evt (Application),
// SysEvent.Evt (System), SecEvent.Evt (Security), <first 8 characters of the
// log name>.evt for other logs; archives of full logs beside them as
// Archive-<Log>-<UTC time>.evt. Log files are readable and writable by every
// local user, as every user may report events.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <winhost.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "archives.h"
#include "evtclient.h"
#include "evtclock.h"
#include "evtfile.h"
#include "evtfork.h"
#include "evtlimits.h"
#include "evtwriter.h"
#include "regstore.h"
#include "rescue.h"
#include "rootpaths.h"
#include "unstored.h"

namespace {

constexpr DWORD kDefaultMaxSize = evtlimits::kDefaultMaxSize;
constexpr WORD kMaxStrings = evtlimits::kMaxStrings;
constexpr size_t kMaxStringChars = evtlimits::kMaxStringChars;
constexpr DWORD kMaxDataSize = evtlimits::kMaxDataSize;

constexpr DWORD kMaxReadSize = 0x7FFFF;
// How a log that cannot be written is named on standard error, and what
// happens to its records then.
constexpr const char *kWhatLog = "the event log";
constexpr const char *kInsteadOfLog = "records go to standard error";
constexpr const char *kEventLogKey = evtlimits::kEventLogKey;

// Where a source's records go: what RegisterEventSourceA looks up.
struct SourceLog {
  std::string log;                                          // log name
  std::string path;                                         // Unix path of the log's file
  std::u16string source;                                    // the source's name, as records carry it
  std::u16string computer;                                  // the computer's name, as records carry it
  std::string config;                                       // the directory of the log's file
  uint64_t archiveBudget = evtfile::kDefaultArchiveBudget;  // the bytes its archives may take
  evtfile::AppendOptions options;  // how its records are appended (MaxSize, archives' prefix, mode)
};

// A handle of a log opened for reading (event sources' handles are slots of
// their own, below).
struct LogHandle {
  enum Kind { kReader, kBackup } kind;
  std::string log;   // log name
  std::string path;  // Unix path of the file
  DWORD maxSize = kDefaultMaxSize;
  // Reader state.
  evtfile::Scan scan;
  bool scanned = false;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime {};
  bool positioned = false;
  bool forwards = true;  // the direction of the last sequential read
  DWORD next = 0;        // record number the next sequential read starts at
  int fd = -1;           // the file scanned (a log's reader), kept open to follow it when archived

  LogHandle() = default;
  LogHandle(const LogHandle &) = delete;
  LogHandle &operator=(const LogHandle &) = delete;
  ~LogHandle() {
    if (fd >= 0) close(fd);
  }
};

struct Table {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<LogHandle>> handles;
  uintptr_t nextHandle = uintptr_t(0x200000000ull);
};

Table &TheTable() {
  static Table *t = [] {
    Table *table = new Table;  // never destroyed: handles may be used from atexit handlers
    // A fork() while another thread holds the lock must not leave it held in the child.
    evtfile::AtFork(
        evtfile::ForkRank::kLogHandles, [] { TheTable().lock.lock(); }, [] { TheTable().lock.unlock(); },
        [] { TheTable().lock.unlock(); });
    return table;
  }();
  return *t;
}

// The table's lock is held for a lookup or a node's link; threads that find
// it taken try again for a little while before they sleep (every record
// opens and closes a handle).
class TableLock {
 public:
  explicit TableLock(Table &t) : m_t(t) {
    for (int i = 0; i < 2000 && !t.lock.try_lock(); ++i) {
      if (i == 1999) {
        t.lock.lock();
        break;
      }
      evtfile::SpinPause();
    }
  }
  ~TableLock() { m_t.lock.unlock(); }
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;

 private:
  Table &m_t;
};

// Made (and their fork handlers registered) as the module is loaded: a fork
// handler registered by a thread while another thread forks is not run in
// that child.
[[maybe_unused]] const bool g_tableReady = (TheTable(), true);

HANDLE Insert(std::shared_ptr<LogHandle> h) {
  Table &t = TheTable();
  // The node is made outside the lock, in a map of the thread's own that
  // keeps its buckets from one handle to the next.
  thread_local std::unordered_map<uintptr_t, std::shared_ptr<LogHandle>> one;
  auto node = one.extract(one.emplace(0, std::move(h)).first);
  TableLock g(t);
  node.key() = t.nextHandle;
  t.nextHandle += 4;
  uintptr_t v = node.key();
  t.handles.insert(std::move(node));
  return reinterpret_cast<HANDLE>(v);
}

std::shared_ptr<LogHandle> Find(HANDLE h) {
  Table &t = TheTable();
  TableLock g(t);
  auto it = t.handles.find(reinterpret_cast<uintptr_t>(h));
  return it == t.handles.end() ? nullptr : it->second;
}

bool Remove(HANDLE h) {
  Table &t = TheTable();
  decltype(t.handles)::node_type node;  // destroyed outside the lock
  TableLock g(t);
  auto it = t.handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.handles.end()) return false;
  node = t.handles.extract(it);
  return true;
}

BOOL Fail(DWORD status) {
  SetLastError(status);
  return FALSE;
}

std::string ComputerName() {
  char buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = sizeof buf;
  if (!GetComputerNameA(buf, &n)) return std::string();
  return std::string(buf, n);
}

// A server name that means this machine: none, "", or the computer name with
// or without its leading backslashes.
__attribute__((noinline)) bool IsLocalServer(LPCSTR server) {
  if (!server || !*server) return true;
  std::string s(server);
  if (s.rfind("\\\\", 0) == 0) s = s.substr(2);
  std::string me = ComputerName();
  if (s.size() != me.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(me[i])))
      return false;
  return true;
}

// The leading ASCII bytes of s[0..length) widened into w, one unit each (the
// code pages of the host map ASCII to itself); how many.
size_t WidenAscii(const char *s, size_t length, char16_t *w) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const auto put = [w, zero](size_t at, __m128i sixteen) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(w + at), _mm_unpacklo_epi8(sixteen, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(w + at + 8), _mm_unpackhi_epi8(sixteen, zero));
  };
  for (; i + 32 <= length; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 16));
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
    put(i, a);
    put(i + 16, b);
  }
  for (; i + 16 <= length; i += 16) {
    const __m128i sixteen = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
    if (_mm_movemask_epi8(sixteen) != 0) return i;
    put(i, sixteen);
  }
  if (i < length && length >= 16) {
    // The last sixteen, over units already widened the same.
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + length - 16));
    if (_mm_movemask_epi8(last) != 0) return i;
    put(length - 16, last);
    return length;
  }
#endif
  for (; i < length && static_cast<unsigned char>(s[i]) < 0x80; ++i) w[i] = static_cast<char16_t>(s[i]);
  return i;
}

// The text of Widen that is not all ASCII, in *out (of `length` units).
__attribute__((noinline)) bool WidenOther(const char *s, size_t length, std::u16string *out) {
  int n = MultiByteToWideChar(CP_ACP, 0, s, int(length), &(*out)[0], int(length));
  if (n <= 0) {
    n = MultiByteToWideChar(CP_ACP, 0, s, int(length), nullptr, 0);
    if (n <= 0) return false;
    out->resize(static_cast<size_t>(n));
    if (MultiByteToWideChar(CP_ACP, 0, s, int(length), &(*out)[0], n) != n) return false;
  }
  if (out->size() != static_cast<size_t>(n)) out->resize(static_cast<size_t>(n));
  return true;
}

// CP_ACP text to UTF-16; false when it cannot be converted. ASCII text is
// widened here; any other goes to MultiByteToWideChar, which gives at most
// one UTF-16 unit per byte of a code page, so one call mostly does.
bool Widen(const char *s, size_t length, std::u16string *out) {
  if (length == 0) {
    out->clear();
    return true;
  }
  if (length > size_t(INT_MAX)) return false;
  // Converted in place: a string kept from an earlier text of the same
  // length is not filled first.
  if (out->size() != length) out->resize(length);
  return WidenAscii(s, length, &(*out)[0]) == length || WidenOther(s, length, out);
}
bool Widen(const std::string &s, std::u16string *out) { return Widen(s.data(), s.size(), out); }

// UTF-16 text in the ANSI code page, as the ANSI reading call hands it out
// (characters the code page lacks become '?', as Windows' default character).
std::string Narrow(const std::u16string &s) {
  if (s.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_ACP, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string(s.size(), '?');
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, s.data(), int(s.size()), &out[0], n, nullptr, nullptr);
  return out;
}

// What the registry says of a log besides its name and MaxSize: the
// archives' budget.
struct LogExtras {
  uint64_t archiveBudget = evtfile::kDefaultArchiveBudget;
};

// The log that holds `name`: with asSource, the log one of whose sub-keys is
// the source `name`; otherwise the log called `name`. Application when none.
// Also the log's MaxSize and, when asked, the rest of what its key says.
void FindLog(const std::string &name, bool asSource, std::string *log, DWORD *maxSize,
             LogExtras *extras = nullptr) {
  *log = "Application";
  *maxSize = kDefaultMaxSize;
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEventLogKey, 0, KEY_READ, &root) != ERROR_SUCCESS) return;
  if (!asSource) {
    HKEY logKey = nullptr;
    if (!name.empty() && RegOpenKeyExA(root, name.c_str(), 0, KEY_READ, &logKey) == ERROR_SUCCESS) {
      *log = name;
      RegCloseKey(logKey);
    }
  } else if (!name.empty()) {
    char buf[256];
    for (DWORD i = 0;; ++i) {
      DWORD n = sizeof buf;
      LSTATUS st = RegEnumKeyExA(root, i, buf, &n, nullptr, nullptr, nullptr, nullptr);
      if (st == ERROR_MORE_DATA) continue;
      if (st != ERROR_SUCCESS) break;
      HKEY logKey = nullptr, srcKey = nullptr;
      bool match = false;
      if (RegOpenKeyExA(root, buf, 0, KEY_READ, &logKey) == ERROR_SUCCESS) {
        match = RegOpenKeyExA(logKey, name.c_str(), 0, KEY_READ, &srcKey) == ERROR_SUCCESS;
        if (srcKey) RegCloseKey(srcKey);
        RegCloseKey(logKey);
      }
      if (match) {
        log->assign(buf, n);
        break;
      }
    }
  }
  HKEY logKey = nullptr;
  if (RegOpenKeyExA(root, log->c_str(), 0, KEY_READ, &logKey) == ERROR_SUCCESS) {
    DWORD type = 0, v = 0, size = sizeof v;
    if (RegQueryValueExA(logKey, "MaxSize", nullptr, &type, reinterpret_cast<BYTE *>(&v), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof v) {
      *maxSize = evtlimits::ClampMaxSize(v);
    }
    if (extras) {
      size = sizeof v;
      if (RegQueryValueExA(logKey, evtfile::kArchiveBudgetValue, nullptr, &type, reinterpret_cast<BYTE *>(&v),
                           &size) == ERROR_SUCCESS &&
          type == REG_DWORD && size == sizeof v)
        extras->archiveBudget = v;
    }
    RegCloseKey(logKey);
  }
  RegCloseKey(root);
}

bool ValidSid(const BYTE *sid, size_t *length) {
  // Revision 1, at most 15 sub-authorities.
  if (sid[0] != 1 || sid[1] > 15) return false;
  *length = 8 + 4 * size_t(sid[1]);
  return true;
}

// Index of record `number` in the scan, or -1.
long IndexOf(const evtfile::Scan &s, DWORD number) {
  if (s.records.empty()) return -1;
  DWORD first = s.records.front().number;
  if (number < first || number - first >= s.records.size()) return -1;
  return long(number - first);
}

// For a reader whose next record is no longer in the log: opens the archive
// of the log that holds record `number` as the file it reads, if there is one.
bool OpenArchiveHolding(LogHandle &h, DWORD number) {
  const size_t slash = h.path.rfind('/');
  const std::string dir = h.path.substr(0, slash);
  const std::string prefix = evtfile::ArchivePrefix(h.log);
  DIR *d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent *ent = readdir(d)) {
    if (std::strncmp(ent->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    int fd = openat(dirfd(d), ent->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    evtfile::Scan scan;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && evtfile::ScanFd(fd, &scan) == 0 &&
        IndexOf(scan, number) >= 0) {
      if (h.fd >= 0) close(h.fd);
      h.fd = fd;
      h.scan = std::move(scan);
      h.scanned = true;
      h.ino = st.st_ino;
      h.size = st.st_size;
      h.mtime = st.st_mtim;
      found = true;
      break;
    }
    close(fd);
  }
  closedir(d);
  return found;
}

// Brings a reader's picture of its file up to date.
DWORD Refresh(LogHandle &h) {
  struct stat st;
  const bool exists = stat(h.path.c_str(), &st) == 0;
  if (h.fd >= 0 && h.positioned && h.forwards && (!exists || st.st_ino != h.ino)) {
    // The file read so far was archived (or removed): the records it got
    // before that are read first, from the file itself.
    struct stat held;
    if (fstat(h.fd, &held) == 0 && (held.st_size != h.size || held.st_mtim.tv_sec != h.mtime.tv_sec ||
                                    held.st_mtim.tv_nsec != h.mtime.tv_nsec)) {
      evtfile::Scan scan;
      if (evtfile::ScanFd(h.fd, &scan) == 0) {
        h.scan = std::move(scan);
        h.size = held.st_size;
        h.mtime = held.st_mtim;
      }
    }
    if (!h.scan.records.empty() && h.scan.records.back().number >= h.next) return ERROR_SUCCESS;
  }
  if (h.fd >= 0 && (!exists || st.st_ino != h.ino)) {
    close(h.fd);
    h.fd = -1;
  }
  if (!exists) {
    h.scan = evtfile::Scan();
    h.scanned = true;
    h.size = -1;
    return h.kind == LogHandle::kBackup ? adv::StatusFromErrno(errno) : ERROR_SUCCESS;
  }
  if (h.scanned && st.st_ino == h.ino && st.st_size == h.size && st.st_mtim.tv_sec == h.mtime.tv_sec &&
      st.st_mtim.tv_nsec == h.mtime.tv_nsec)
    return ERROR_SUCCESS;
  evtfile::Scan scan;
  if (h.kind == LogHandle::kReader) {
    if (h.fd < 0) h.fd = open(h.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (h.fd < 0 || fstat(h.fd, &st) != 0) return adv::StatusFromErrno(errno);
    if (int rc = evtfile::ScanFd(h.fd, &scan)) return adv::StatusFromErrno(rc);
  } else if (int rc = evtfile::ScanFile(h.path, &scan)) {
    return adv::StatusFromErrno(rc);
  }
  h.scan = std::move(scan);
  h.scanned = true;
  h.ino = st.st_ino;
  h.size = st.st_size;
  h.mtime = st.st_mtim;
  // Reading on from a file archived more than once since the last read: the
  // records in between are in an archive.
  if (h.kind == LogHandle::kReader && h.positioned && h.forwards && !h.scan.records.empty() &&
      h.scan.records.front().number > h.next)
    OpenArchiveHolding(h, h.next);
  return ERROR_SUCCESS;
}

// Serialises reader calls on one handle.
std::mutex g_readLock;

// Whether a log or source may be opened on that server under that name; sets
// the last error when not (only the local machine is served).
bool CanOpen(LPCSTR server, LPCSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (server != nullptr && *server != '\0' && !IsLocalServer(server)) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return false;
  }
  return true;
}

// What RegisterEventSourceA looked up, per source name, for as long as the
// registry stays as it was: the store's commit counter (bumped by every
// commit of every process) is compared on every lookup, without a system
// call; at most once a second the store's files are also looked at, for
// changes made without this code (another program writing the database).
constexpr size_t kMaxCachedSources = 10000;
struct SourceCache {
  std::mutex lock;
  bool valid = false;
  uint64_t generation = 0;
  std::string config;  // the directory the entries were found for
  struct timespec checked {};
  struct stat db {
  }, wal{};
  std::unordered_map<std::string, std::shared_ptr<const SourceLog>> sources;
};

SourceCache &TheSourceCache() {
  static SourceCache *c = [] {
    SourceCache *cache = new SourceCache;  // never destroyed: records may be written from atexit handlers
    evtfile::AtFork(
        evtfile::ForkRank::kSourceCache, [] { TheSourceCache().lock.lock(); },
        [] { TheSourceCache().lock.unlock(); }, [] { TheSourceCache().lock.unlock(); });
    return cache;
  }();
  return *c;
}

// Lock order: the source cache's lock, then the registry store's (a lookup
// holds the first while it queries the registry); fork handlers take them in
// that order by their ranks (evtfork.h). Both are made as the module loads.
[[maybe_unused]] const bool g_sourceCacheReady = (adv::reg::Store::Get(), TheSourceCache(), true);

bool SameFile(const struct stat &a, const struct stat &b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void StatOrClear(const std::string &path, struct stat *st) {
  if (stat(path.c_str(), st) != 0) *st = {};
}

// The thread's last answer of the cache, used without its lock while the
// registry's commit counter, the system root and the second of the cache's
// last look at the store's files are those it was found with (the cache
// looks at the files again in a new second, so the thread asks it then).
struct LastSource {
  bool valid = false;
  uint64_t generation = 0;
  time_t second = 0;
  uint64_t root = 0;  // the thread's resolution of the system root it was found with
  std::string name;
  std::shared_ptr<const SourceLog> log;
};

struct ThreadState;
ThreadState &Mine();

DWORD LookUpSourceLocked(const std::string &dir, const std::string &source, uint64_t generation, bool counted,
                         const struct timespec &now, std::shared_ptr<const SourceLog> *out);
DWORD LookUpSourceInCache(LastSource &last, const char *source, const std::string &dir, uint64_t root,
                          uint64_t generation, bool counted, const struct timespec &now,
                          const std::shared_ptr<const SourceLog> **out);

// The log that records of `source` go to; `last` is the calling thread's.
DWORD LookUpSource(LastSource &last, const char *source, const std::shared_ptr<const SourceLog> **out) {
  uint64_t root = 0;
  const std::string &dir = adv::ConfigDirCounted(&root);  // made by the first record that needs it
  if (dir.empty()) return ERROR_PATH_NOT_FOUND;
  uint64_t generation = 0;
  const bool counted = adv::reg::RegistryGeneration(&generation);
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  if (last.valid && counted && generation == last.generation && now.tv_sec == last.second &&
      root == last.root && std::strcmp(last.name.c_str(), source) == 0) {
    *out = &last.log;
    return ERROR_SUCCESS;
  }
  return LookUpSourceInCache(last, source, dir, root, generation, counted, now, out);
}

// The same when the thread's last answer does not do: the process's cache.
__attribute__((noinline)) DWORD LookUpSourceInCache(LastSource &last, const char *source,
                                                    const std::string &dir, uint64_t root,
                                                    uint64_t generation, bool counted,
                                                    const struct timespec &now,
                                                    const std::shared_ptr<const SourceLog> **out) {
  last.valid = false;
  const std::string name(source);
  std::shared_ptr<const SourceLog> found;
  SourceCache &c = TheSourceCache();
  bool cached = false;
  {
    std::lock_guard<std::mutex> g(c.lock);
    const DWORD status = LookUpSourceLocked(dir, name, generation, counted, now, &found);
    if (status != ERROR_SUCCESS) return status;
    cached = c.valid && c.checked.tv_sec == now.tv_sec;
  }
  last.log = std::move(found);
  if (cached) {
    last.valid = true;
    last.generation = generation;
    last.second = now.tv_sec;
    last.name = name;
    last.root = root;
  }
  *out = &last.log;
  return ERROR_SUCCESS;
}

// The same under the cache's lock.
DWORD LookUpSourceLocked(const std::string &dir, const std::string &source, uint64_t generation, bool counted,
                         const struct timespec &now, std::shared_ptr<const SourceLog> *out) {
  SourceCache &c = TheSourceCache();
  bool fresh = c.valid && counted && generation == c.generation && dir == c.config;
  if (fresh && now.tv_sec != c.checked.tv_sec) {
    struct stat db, wal;
    StatOrClear(dir + "/registry.db", &db);
    StatOrClear(dir + "/registry.db-wal", &wal);
    fresh = SameFile(db, c.db) && SameFile(wal, c.wal);
    c.checked = now;
  }
  if (fresh) {
    auto it = c.sources.find(source);
    if (it != c.sources.end()) {
      *out = it->second;
      return ERROR_SUCCESS;
    }
  } else {
    c.sources.clear();
    c.valid = false;
  }
  auto t = std::make_shared<SourceLog>();
  t->config = dir;  // before the registry is asked (which may resolve the root again)
  DWORD maxSize = kDefaultMaxSize;
  LogExtras extras;
  FindLog(source, true, &t->log, &maxSize, &extras);
  t->archiveBudget = extras.archiveBudget;
  const std::string &config = t->config;
  t->path = config + "/" + evtfile::LogFileName(t->log);
  t->options.maxSize = maxSize;
  t->options.archivePrefix = evtfile::ArchivePrefix(t->log);
  t->options.fileMode = 0666;
  if (!Widen(source, &t->source) || !Widen(ComputerName(), &t->computer)) return ERROR_NO_UNICODE_TRANSLATION;
  *out = t;
  if (!c.valid && counted) {
    // The counter was read before the lookup: a commit after it makes the
    // next lookup miss.
    c.valid = true;
    c.generation = generation;
    c.config = config;
    c.checked = now;
    StatOrClear(config + "/registry.db", &c.db);
    StatOrClear(config + "/registry.db-wal", &c.wal);
  }
  if (c.valid) {
    // Names come from every caller (the service's clients among them): the
    // cache is started afresh rather than let grow without bound.
    if (c.sources.size() >= kMaxCachedSources) c.sources.clear();
    c.sources[source] = std::move(t);
  }
  return ERROR_SUCCESS;
}
// Event sources' handles: slots in blocks that are never freed, found from
// the handle without a lock. A handle holds its slot's index and the slot's
// count of opens when it was opened (odd while open, made even by
// DeregisterEventSource), so a handle closed or of an earlier open of the
// slot is refused. A report holds the slot (its readers count) while it uses
// the slot's log; a slot is opened again only when no report holds it, and
// keeps its log until then (a slot opened again for the same source keeps
// it). Closed slots go to a short list of the thread's own, then to the
// process's list.
constexpr uintptr_t kSourceTag = uintptr_t(0x5) << 60;
constexpr unsigned kSlotIndexBits = 22;
constexpr size_t kBlockSlots = 1024;
constexpr size_t kBlocks = (size_t(1) << kSlotIndexBits) / kBlockSlots;
constexpr size_t kThreadSlots = 16;

struct SourceSlot {
  std::atomic<uint32_t> opens{0};
  std::atomic<uint32_t> readers{0};
  std::shared_ptr<const SourceLog> target;  // set before the slot is opened, while no report holds it
};

struct SlotPool {
  std::mutex lock;
  std::vector<uint32_t> closed;  // closed slots that no thread keeps
  uint32_t made = 0;             // slots made so far
};

// The blocks made so far (made under the pool's lock): in static storage,
// null before any code runs, so that a handle's slot is found without the
// pool.
std::atomic<SourceSlot *> g_blocks[kBlocks];

SlotPool &ThePool();

__attribute__((noinline)) SlotPool *MakePool() {
  SlotPool *pool = new SlotPool;  // never destroyed: handles may be used from atexit handlers
  pthread_atfork([] { ThePool().lock.lock(); }, [] { ThePool().lock.unlock(); },
                 [] { ThePool().lock.unlock(); });
  return pool;
}

inline SlotPool &ThePool() {
  static SlotPool *const p = MakePool();
  return *p;
}

[[maybe_unused]] const bool g_poolReady = (ThePool(), true);

SourceSlot *SlotAt(uint32_t index) {
  SourceSlot *block = g_blocks[index / kBlockSlots].load(std::memory_order_acquire);
  return block ? &block[index % kBlockSlots] : nullptr;
}

// The thread's closed slots; given to the process's list when the thread ends.
struct ThreadSlots {
  uint32_t index[kThreadSlots];
  size_t n = 0;
  ThreadSlots() = default;
  ThreadSlots(const ThreadSlots &) = delete;
  ThreadSlots &operator=(const ThreadSlots &) = delete;
  ~ThreadSlots() {
    SlotPool &p = ThePool();
    std::lock_guard<std::mutex> g(p.lock);
    p.closed.insert(p.closed.end(), index, index + n);
  }
};

// What a thread keeps from one call to the next, in one place: its address
// is worked out once per call.
struct ThreadState {
  LastSource last;
  ThreadSlots slots;
  evtfile::Event event;  // the record of the last report, its texts' space kept
  // The log whose source and computer names the event holds (kept, so that
  // no other log takes its place at the same address while they are).
  std::shared_ptr<const SourceLog> eventNames;
  std::vector<uint8_t> record;  // its bytes
  adv::ServiceMemo service;     // what the service's client last found for this thread
};

// The thread's state, reached through a pointer in the static TLS block (one
// load; 8 bytes, which a module loaded late finds room for as well) once it
// is made; the state itself is a thread_local of its own, destroyed as the
// thread ends.
__attribute__((tls_model("initial-exec"))) thread_local ThreadState *t_mine = nullptr;

__attribute__((noinline)) ThreadState &MakeMine() {
  thread_local ThreadState t_state;
  t_mine = &t_state;
  return t_state;
}

ThreadState &Mine() {
  ThreadState *const state = t_mine;
  return __builtin_expect(state != nullptr, 1) ? *state : MakeMine();
}

// A closed slot that no report holds (its index, and the slot); false when
// every slot is in use.
bool TakeSlot(ThreadSlots &mine, uint32_t *out, SourceSlot **slot) {
  for (;;) {
    if (mine.n == 0) {
      SlotPool &p = ThePool();
      std::lock_guard<std::mutex> g(p.lock);
      while (mine.n < kThreadSlots / 2 && !p.closed.empty()) {
        mine.index[mine.n++] = p.closed.back();
        p.closed.pop_back();
      }
      if (mine.n == 0) {
        if (p.made >= kBlocks * kBlockSlots) return false;
        const size_t b = p.made / kBlockSlots;
        if (!g_blocks[b].load(std::memory_order_relaxed)) g_blocks[b].store(new SourceSlot[kBlockSlots]);
        mine.index[mine.n++] = p.made++;
      }
    }
    const uint32_t index = mine.index[--mine.n];
    SourceSlot *const at = SlotAt(index);
    if (at->readers.load() == 0) {
      *out = index;
      *slot = at;
      return true;
    }
    // A report of a closed handle still holds it: back to the process's list.
    SlotPool &p = ThePool();
    std::lock_guard<std::mutex> g(p.lock);
    p.closed.insert(p.closed.begin(), index);
  }
}

void GiveSlot(ThreadSlots &mine, uint32_t index) {
  if (mine.n == kThreadSlots) {
    SlotPool &p = ThePool();
    std::lock_guard<std::mutex> g(p.lock);
    p.closed.insert(p.closed.end(), mine.index + kThreadSlots / 2, mine.index + kThreadSlots);
    mine.n = kThreadSlots / 2;
  }
  mine.index[mine.n++] = index;
}

uintptr_t SourceHandleOf(uint32_t index, uint32_t opens) {
  return kSourceTag | (uintptr_t(opens) << (kSlotIndexBits + 2)) | (uintptr_t(index) << 2);
}

// The slot of an open source handle, and its count of opens.
inline SourceSlot *SlotOf(HANDLE h, uint32_t *opens) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(h);
  if ((v & ~(~uintptr_t(0) >> 4)) != kSourceTag || (v & 3) != 0) return nullptr;
  const uint32_t index = uint32_t(v >> 2) & ((1u << kSlotIndexBits) - 1);
  *opens = uint32_t(v >> (kSlotIndexBits + 2));
  if ((*opens & 1) == 0) return nullptr;
  return SlotAt(index);
}

// Holds a source handle's slot for one report.
class HeldSource {
 public:
  explicit HeldSource(HANDLE h) {
    uint32_t opens = 0;
    m_slot = SlotOf(h, &opens);
    if (!m_slot) return;
    m_slot->readers.fetch_add(1);
    if (m_slot->opens.load() != opens) {
      m_slot->readers.fetch_sub(1, std::memory_order_release);
      m_slot = nullptr;
    }
  }
  ~HeldSource() {
    if (m_slot) m_slot->readers.fetch_sub(1, std::memory_order_release);
  }
  HeldSource(const HeldSource &) = delete;
  HeldSource &operator=(const HeldSource &) = delete;
  const SourceLog *target() const { return m_slot ? m_slot->target.get() : nullptr; }
  // The same, kept (only while target() is not null).
  const std::shared_ptr<const SourceLog> &kept() const { return m_slot->target; }

 private:
  SourceSlot *m_slot = nullptr;
};
}  // namespace

HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
  const adv::InsideEventLog inside;
  if (inside.Nested()) return adv::RescueRegisterEventSource(lpUNCServerName, lpSourceName);
  if (!CanOpen(lpUNCServerName, lpSourceName)) return nullptr;
  ThreadState &mine = Mine();
  const std::shared_ptr<const SourceLog> *target = nullptr;
  DWORD status = LookUpSource(mine.last, lpSourceName, &target);
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return nullptr;
  }
  uint32_t index = 0;
  SourceSlot *taken = nullptr;
  if (!TakeSlot(mine.slots, &index, &taken)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SourceSlot &slot = *taken;
  if (slot.target != *target) slot.target = *target;
  const uint32_t opens = slot.opens.load(std::memory_order_relaxed) + 1;
  slot.opens.store(opens);
  return reinterpret_cast<HANDLE>(SourceHandleOf(index, opens));
}

BOOL WINAPI HostEventSourceLog(LPCSTR source, HOST_EVENT_SOURCE_LOG *log) {
  if (!source || !log) return Fail(ERROR_INVALID_PARAMETER);
  const std::shared_ptr<const SourceLog> *found = nullptr;
  const DWORD status = LookUpSource(Mine().last, source, &found);
  if (status != ERROR_SUCCESS) return Fail(status);
  const SourceLog &t = **found;
  if (t.log.size() >= sizeof log->LogName || t.path.size() >= sizeof log->LogFile)
    return Fail(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(log->LogName, t.log.c_str(), t.log.size() + 1);
  std::memcpy(log->LogFile, t.path.c_str(), t.path.size() + 1);
  log->MaxSize = t.options.maxSize;
  log->MaxArchiveSize = t.archiveBudget;
  return TRUE;
}

BOOL WINAPI DeregisterEventSource(HANDLE hEventLog) {
  const adv::InsideEventLog inside;
  if (inside.Nested()) return adv::RescueDeregisterEventSource(hEventLog);
  uint32_t opens = 0;
  SourceSlot *slot = SlotOf(hEventLog, &opens);
  // Of two calls on one handle, one closes it.
  if (!slot || !slot->opens.compare_exchange_strong(opens, opens + 1)) return Fail(ERROR_INVALID_HANDLE);
  const uintptr_t v = reinterpret_cast<uintptr_t>(hEventLog);
  GiveSlot(Mine().slots, uint32_t(v >> 2) & ((1u << kSlotIndexBits) - 1));
  return TRUE;
}

namespace {

// ReportEventA's answer for a record that the service of the root did not
// confirm, or that nobody would write (kFailed, kUnserved): said on standard
// error with the record. Out of line, as NotAppended: most records are
// written.
__attribute__((noinline)) BOOL NotServed(const SourceLog &target, const evtfile::Event &e, DWORD status,
                                         adv::ServiceOutcome outcome) {
  if (outcome == adv::ServiceOutcome::kFailed)
    adv::CannotWrite(
        kWhatLog, target.path,
        "the event-log service did not confirm the record (status " + std::to_string(status) + ")",
        kInsteadOfLog);
  else
    adv::CannotWrite(kWhatLog, target.path,
                     "the event-log service of this shared root is not running (only it writes the logs)",
                     kInsteadOfLog);
  adv::UnstoredRecord(e);
  return Fail(status);
}

// ReportEventA's answer for a record that this process could not append
// (rc, an errno value).
__attribute__((noinline)) BOOL NotAppended(const SourceLog &target, const evtfile::Event &e, int rc) {
  adv::CannotWrite(kWhatLog, target.path, rc, kInsteadOfLog);
  adv::UnstoredRecord(e);
  // Without a service, a process that may not write the log stores nothing.
  return Fail(rc == EACCES || rc == EROFS ? RPC_S_SERVER_UNAVAILABLE : adv::StatusFromErrno(rc));
}

}  // namespace

BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                         WORD wNumStrings, DWORD dwDataSize, LPCSTR *lpStrings, LPVOID lpRawData) {
  const adv::InsideEventLog inside;
  if (inside.Nested())
    return adv::RescueReportEvent(hEventLog, wType, wCategory, dwEventID, lpUserSid, wNumStrings, dwDataSize,
                                  lpStrings, lpRawData);
  const HeldSource held(hEventLog);
  if (!held.target()) return Fail(ERROR_INVALID_HANDLE);
  if (wNumStrings > kMaxStrings) return Fail(ERROR_INVALID_PARAMETER);
  if (wNumStrings && !lpStrings) return Fail(ERROR_INVALID_PARAMETER);
  if (dwDataSize && !lpRawData) return Fail(ERROR_INVALID_PARAMETER);
  if (dwDataSize > kMaxDataSize) return Fail(RPC_S_INVALID_BOUND);

  const SourceLog &target = *held.target();
  // The thread's record of its last call (every field is set anew below).
  ThreadState &mine = Mine();
  evtfile::Event &e = mine.event;
  e.recordNumber = 0;
  e.strings.resize(wNumStrings);
  for (WORD i = 0; i < wNumStrings; ++i) {
    if (!lpStrings[i]) return Fail(ERROR_INVALID_PARAMETER);
    if (!Widen(lpStrings[i], std::strlen(lpStrings[i]), &e.strings[i]))
      return Fail(ERROR_NO_UNICODE_TRANSLATION);
    if (e.strings[i].size() > kMaxStringChars) return Fail(RPC_S_INVALID_BOUND);
  }
  e.userSid.clear();
  if (lpUserSid) {
    const BYTE *sid = static_cast<const BYTE *>(lpUserSid);
    size_t len = 0;
    if (!ValidSid(sid, &len)) return Fail(ERROR_INVALID_PARAMETER);
    e.userSid.assign(sid, sid + len);
  }
  e.data.clear();
  if (dwDataSize) {
    const BYTE *d = static_cast<const BYTE *>(lpRawData);
    e.data.assign(d, d + dwDataSize);
  }
  if (mine.eventNames.get() != &target) {
    e.source = target.source;
    e.computer = target.computer;
    mine.eventNames = held.kept();
  }
  e.eventType = wType;
  e.eventCategory = wCategory;
  e.eventId = dwEventID;
  e.timeGenerated = e.timeWritten = uint32_t(time(nullptr));

  // In a root with a service, the service writes every process's records;
  // without one, only a process that may write the log itself does.
  DWORD status = ERROR_SUCCESS;
  const adv::ServiceOutcome outcome = adv::ReportToService(target.config, e, &status, &mine.service);
  switch (outcome) {
    case adv::ServiceOutcome::kWritten:
      adv::Written(kWhatLog, target.path);
      return TRUE;
    case adv::ServiceOutcome::kFailed:
    case adv::ServiceOutcome::kUnserved:
      return NotServed(target, e, status, outcome);
    case adv::ServiceOutcome::kNoService:
      break;
  }
  const evtfile::AppendOptions &opt = target.options;
  uint32_t number = 0;
  // Whether this process may write the log is for the writer's open to find
  // out (a missing config directory is made, once, when it is found missing).
  std::vector<uint8_t> &record = mine.record;
  evtfile::EncodeRecordInto(e, &record);
  int rc = evtfile::AppendEncoded(target.path, &record, opt, &number);
  if (rc == ENOENT && !adv::ConfigDir(true).empty())
    rc = evtfile::AppendEncoded(target.path, &record, opt, &number);
  if (rc != 0) return NotAppended(target, e, rc);
  adv::Written(kWhatLog, target.path);
  return TRUE;
}

HANDLE WINAPI OpenEventLogA(LPCSTR lpUNCServerName, LPCSTR lpSourceName) {
  if (!CanOpen(lpUNCServerName, lpSourceName)) return nullptr;
  auto h = std::make_shared<LogHandle>();
  h->kind = LogHandle::kReader;
  FindLog(lpSourceName, false, &h->log, &h->maxSize);
  std::string dir = adv::ConfigDir(false);
  if (dir.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  h->path = dir + "/" + evtfile::LogFileName(h->log);
  return Insert(std::move(h));
}

HANDLE WINAPI OpenBackupEventLogA(LPCSTR lpUNCServerName, LPCSTR lpFileName) {
  if (!CanOpen(lpUNCServerName, lpFileName)) return nullptr;
  char buf[4096];
  DWORD n = HostPathToUnix(lpFileName, buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) {
    if (n >= sizeof buf) SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  auto h = std::make_shared<LogHandle>();
  h->kind = LogHandle::kBackup;
  h->path.assign(buf, n);
  DWORD st = Refresh(*h);
  if (st != ERROR_SUCCESS) {
    SetLastError(st == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : st);
    return nullptr;
  }
  if (!h->scan.headerValid) {
    SetLastError(ERROR_EVENTLOG_FILE_CORRUPT);
    return nullptr;
  }
  return Insert(std::move(h));
}

BOOL WINAPI CloseEventLog(HANDLE hEventLog) { return Remove(hEventLog) ? TRUE : Fail(ERROR_INVALID_HANDLE); }

BOOL WINAPI ReadEventLogA(HANDLE hEventLog, DWORD dwReadFlags, DWORD dwRecordOffset, LPVOID lpBuffer,
                          DWORD nNumberOfBytesToRead, DWORD *pnBytesRead, DWORD *pnMinNumberOfBytesNeeded) {
  std::shared_ptr<LogHandle> h = Find(hEventLog);
  if (!h) return Fail(ERROR_INVALID_HANDLE);
  if (!pnBytesRead || !pnMinNumberOfBytesNeeded || (!lpBuffer && nNumberOfBytesToRead))
    return Fail(ERROR_INVALID_PARAMETER);
  bool seq = dwReadFlags & EVENTLOG_SEQUENTIAL_READ, seek = dwReadFlags & EVENTLOG_SEEK_READ;
  bool fwd = dwReadFlags & EVENTLOG_FORWARDS_READ, back = dwReadFlags & EVENTLOG_BACKWARDS_READ;
  if (seq == seek || fwd == back || nNumberOfBytesToRead > kMaxReadSize) return Fail(ERROR_INVALID_PARAMETER);
  *pnBytesRead = 0;
  *pnMinNumberOfBytesNeeded = 0;

  std::lock_guard<std::mutex> g(g_readLock);
  if (seq) h->forwards = fwd;
  DWORD st = Refresh(*h);
  if (st != ERROR_SUCCESS) return Fail(st);
  const evtfile::Scan &s = h->scan;
  if (s.records.empty()) {
    if (seek) return Fail(ERROR_INVALID_PARAMETER);
    return Fail(ERROR_HANDLE_EOF);
  }
  long idx;
  if (seek) {
    idx = IndexOf(s, dwRecordOffset);
    if (idx < 0) return Fail(ERROR_INVALID_PARAMETER);
  } else if (!h->positioned) {
    idx = fwd ? 0 : long(s.records.size()) - 1;
  } else {
    DWORD first = s.records.front().number, last = s.records.back().number;
    if (fwd) {
      // A log begun anew since the last read continues at its oldest record.
      if (h->next < first) h->next = first;
      if (h->next > last) return Fail(ERROR_HANDLE_EOF);
      idx = IndexOf(s, h->next);
    } else {
      if (h->next < first || h->next == 0) return Fail(ERROR_HANDLE_EOF);
      if (h->next > last) h->next = last;
      idx = IndexOf(s, h->next);
    }
  }
  BYTE *out = static_cast<BYTE *>(lpBuffer);
  DWORD used = 0;
  long i = idx;
  while (i >= 0 && i < long(s.records.size())) {
    const evtfile::RecordRef &r = s.records[size_t(i)];
    // Records leave in the ANSI form: every text in the ANSI code page.
    evtfile::Event event;
    if (!evtfile::DecodeRecord(s.bytes.data() + r.offset, r.length, &event))
      return Fail(ERROR_EVENTLOG_FILE_CORRUPT);
    const std::vector<uint8_t> record = evtfile::EncodeRecordAnsi(event, Narrow);
    const DWORD length = DWORD(record.size());
    if (used + length > nNumberOfBytesToRead) {
      if (used == 0) {
        *pnMinNumberOfBytesNeeded = length;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
      }
      break;
    }
    std::memcpy(out + used, record.data(), length);
    used += length;
    h->positioned = true;
    h->next = fwd ? r.number + 1 : r.number - 1;
    i += fwd ? 1 : -1;
  }
  *pnBytesRead = used;
  return TRUE;
}

namespace {

// A number about a log opened for reading, from its file as it is now.
template <typename Value>
BOOL QueryLog(HANDLE hEventLog, PDWORD out, Value value) {
  std::shared_ptr<LogHandle> h = Find(hEventLog);
  if (!h) return Fail(ERROR_INVALID_HANDLE);
  if (!out) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(g_readLock);
  DWORD st = Refresh(*h);
  if (st != ERROR_SUCCESS) return Fail(st);
  *out = value(h->scan);
  return TRUE;
}

}  // namespace

BOOL WINAPI GetNumberOfEventLogRecords(HANDLE hEventLog, PDWORD NumberOfRecords) {
  return QueryLog(hEventLog, NumberOfRecords, [](const evtfile::Scan &s) { return DWORD(s.records.size()); });
}

BOOL WINAPI GetOldestEventLogRecord(HANDLE hEventLog, PDWORD OldestRecord) {
  return QueryLog(hEventLog, OldestRecord, [](const evtfile::Scan &s) {
    return s.records.empty() ? DWORD(0) : DWORD(s.records.front().number);
  });
}

BOOL WINAPI HostEventForwardingStats(LPCSTR url, HOST_FORWARDING_STATS *stats) {
  if (!url || !stats) return Fail(ERROR_INVALID_PARAMETER);
  // Processes that write records no longer forward them (the shipper does).
  *stats = HOST_FORWARDING_STATS{};
  return TRUE;
}

namespace adv {

bool EventLogOfHandle(HANDLE hEventLog, std::string *log, std::string *path) {
  std::shared_ptr<LogHandle> h = Find(hEventLog);
  if (!h || h->kind != LogHandle::kReader) return false;
  *log = h->log;
  *path = h->path;
  return true;
}

bool LogFileOf(const std::string &name, std::string *path, evtfile::AppendOptions *options) {
  const std::string &dir = adv::ConfigDir(true);
  if (dir.empty()) return false;
  std::string found;
  DWORD maxSize = kDefaultMaxSize;
  FindLog(name, false, &found, &maxSize);
  *path = dir + "/" + evtfile::LogFileName(name);
  options->maxSize = found == name ? maxSize : kDefaultMaxSize;
  options->archivePrefix = evtfile::ArchivePrefix(name);
  options->fileMode = 0666;
  return true;
}

}  // namespace adv
