// exeventlogd: a few threads (--threads, 4 by default), each with its own
// clients and its own epoll loop; the first also accepts connections and
// takes the signals. It reads each new connection's first frame: a client
// that asks for a channel stays with it, one that sends frames is handed to
// the threads in turn (the first among them). Every turn of a thread
// reads what its clients have sent, takes the whole frames among it and the
// records of its clients' channels, appends all these records (per log,
// under one lock of the log file; records that other threads append
// meanwhile are written in the same batch), then answers each record with
// the status of its append: a client is told 0 only for a record that is in
// the file. Then the records go to the log's syslog collector, if it has one.
//
// Channels (see proto.h): a client that asks gets one for its connection, a
// memfd made and sealed here, unless channels are off (--no-channels) or they
// would take more than half the memory limit (then it uses frames). Every
// client with a channel is served by the first thread (one that asks later,
// on another thread, is handed to it), so that the records of all channels go
// to the log in one group per turn: after taking a record the thread waits a
// few microseconds for the other channels that were busy lately. A slot is copied into the
// service's own memory before anything in it is checked; a client that
// scribbles on its channel (a state, length or payload out of bounds) is
// refused and its connection closed, as for a bad frame; one that never
// collects its answers only keeps its own slot busy, and the kWake frames it
// does not read count as answers it does not collect. A thread waiting awake
// looks at the slots of the channels that gave records lately (at most 64)
// and at its sockets every few microseconds; before it sleeps it tells them
// so in each channel, and looks at each once more.
//
// Bounds: a frame is at most evtproto::kMaxPayload bytes; all clients'
// unprocessed input, unsent answers and channels together stay under the
// memory limit
// (a thread that finds them over it closes the connections of its own clients
// with the largest incomplete frames, until they are under it again or it has
// no incomplete frame left: so all stay under the limit plus, for each
// thread, what one read of it takes in; a
// client is not read from, nor its channel looked at, while it has more than
// 1 MiB of answers it does not collect); a frame not complete within the
// client timeout, and a connection silent for the idle timeout, are closed;
// connections beyond the maximum are closed at once. Every refusal is logged
// on stderr (at most 50 lines a second, then a count of the rest).
#include "server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "archives.h"
#include "evtfile.h"
#include "evtwriter.h"
#include "forward.h"
#include "proto.h"

namespace {

constexpr size_t kMaxAnswerBacklog = 1u << 20;
// After a turn with records the service looks for more, awake, this long
// before it sleeps (while evtproto::AwakePolicy allows): a client's next
// record usually comes within it, and is then taken without the wake-up of a
// sleeping process on either side.
constexpr int64_t kAwakeNs = 50000;
// While it waits awake, a thread looks at its clients' sockets (epoll_wait
// without waiting) at most this often; between, only at their channels.
constexpr int64_t kPollNs = 10000;
// A channel that gave a record within this time is looked at while its thread
// waits awake (at most kMaxAwakeChannels of a thread); others are told the
// service sleeps, and wake it.
constexpr int64_t kChannelRecentNs = 1000000000;
constexpr size_t kMaxAwakeChannels = 64;
// A thread that has taken a record waits awake up to kGatherNs more for the
// records of channels active within kActiveNs that have none in this turn
// yet: they join the same group (one lock of the log for all).
constexpr int64_t kGatherNs = 6000;
constexpr int64_t kActiveNs = 200000;
constexpr DWORD kDefaultMaxSize = 20u * 1024 * 1024;
constexpr DWORD kMinMaxSize = 64u * 1024;
constexpr DWORD kMaxMaxSize = 0xFFFF0000u;
constexpr const char *kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
// The System log's record (source EventLog) of an archive removed to keep a
// log's archives within their budget: strings log, archive, its bytes, the budget.
constexpr DWORD kArchiveRemovedEventId = 106;

struct Options {
  std::string root;
  int notifyFd = -1;
  int clientTimeoutMs = 5000;
  int idleTimeoutMs = 600000;
  size_t maxClients = 4096;
  size_t memoryLimit = 64u << 20;
  size_t threads = 4;
  bool channels = true;
  // Each user's share (root's processes are not limited): connections,
  // bytes of incomplete frames held, and records: at most `userBurst` at
  // once, refilled at userBurst per userIntervalS seconds (journald's
  // per-unit limit, RateLimitBurst=10000 per RateLimitIntervalSec=30s).
  size_t userClients = 256;
  size_t userMemory = 0;  // 0: an eighth of the memory limit
  uint64_t userBurst = 10000;
  uint64_t userIntervalS = 30;
};

int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t NowMs() { return NowNs() / 1000000; }

// ---- Messages on stderr, rate-limited.

int64_t g_logSecond = 0;
int g_logLines = 0;
uint64_t g_logSuppressed = 0;

std::mutex g_logLock;

void Say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *fmt, ...) {
  std::lock_guard<std::mutex> g(g_logLock);
  int64_t second = NowMs() / 1000;
  if (second != g_logSecond) {
    if (g_logSuppressed)
      std::fprintf(stderr, "exeventlogd: %llu more messages not shown\n",
                   static_cast<unsigned long long>(g_logSuppressed));
    g_logSecond = second;
    g_logLines = 0;
    g_logSuppressed = 0;
  }
  if (++g_logLines > 50) {
    ++g_logSuppressed;
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  std::fputs("exeventlogd: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

// ---- Each user's share of the service.

// The user's SID as Unix implementations of Windows protocols map a Unix
// user: S-1-22-1-<uid>.
std::vector<uint8_t> UnixUserSid(uid_t uid) {
  std::vector<uint8_t> sid = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) sid[12 + size_t(i)] = uint8_t(uint32_t(uid) >> (8 * i));
  return sid;
}

// What one user holds of the service, and what it was told it may not have.
// Lines about a user's refusals are said at most once every kUserSayMs for
// each kind, with the count of the refusals since.
struct UserShare {
  enum Kind { kConnections, kMemory, kRate, kKinds };
  static constexpr int64_t kUserSayMs = 10000;
  static constexpr const char *kWhat[kKinds] = {"connections", "bytes held", "records"};

  uid_t uid = 0;
  std::atomic<size_t> clients{0};
  std::atomic<size_t> input{0};  // its clients' incomplete frames
  std::mutex lock;               // the bucket and the lines
  double tokens = 0;
  int64_t filledNs = 0;
  int64_t saidMs[kKinds] = {};
  uint64_t unsaid[kKinds] = {};

  // Takes one record's token; false when the user is over its rate.
  bool Take(const Options &o, int64_t nowNs) {
    std::lock_guard<std::mutex> g(lock);
    const double rate = double(o.userBurst) / double(o.userIntervalS ? o.userIntervalS : 1) / 1e9;
    if (filledNs == 0) tokens = double(o.userBurst);
    tokens = std::min(double(o.userBurst), tokens + double(nowNs - filledNs) * rate);
    filledNs = nowNs;
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
  }
};

// ---- The root.

bool EndsWithNoCase(const std::string &s, const char *suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// A directory of the root's path: made when missing; it must be a directory
// (not a link), owned by this user or root, and writable by nobody else (one
// that others may write is refused: what they may have put in it is not to
// be trusted).
bool PrepareDir(const std::string &path) {
  if (mkdir(path.c_str(), 0755) == 0) chmod(path.c_str(), 0755);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    Say("cannot make %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    Say("%s is not a directory", path.c_str());
    return false;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    Say("%s belongs to uid %u, not to this service (uid %u)", path.c_str(), unsigned(st.st_uid),
        unsigned(geteuid()));
    return false;
  }
  if (st.st_mode & 022) {
    // Others may have planted anything in it already: its owner looks, then
    // closes it (exreg init --shared does).
    Say("%s may be written by other users: refusing to serve this root (check what is in it, then close it "
        "to them: chmod go-w, or exreg init --shared)",
        path.c_str());
    return false;
  }
  return true;
}

// Makes the root's directories and checks every file in System32/config: the
// logs and archives must be regular files of this service (other users' write
// access is removed), the registry a regular file that only its owner writes.
bool PrepareRoot(const Options &o, std::string *config) {
  std::string root = o.root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  for (size_t at = 1; (at = root.find('/', at)) != std::string::npos; ++at) {
    std::string dir = root.substr(0, at);
    if (mkdir(dir.c_str(), 0755) == 0) chmod(dir.c_str(), 0755);
  }
  if (!PrepareDir(root) || !PrepareDir(root + "/System32") || !PrepareDir(root + "/System32/config"))
    return false;
  *config = root + "/System32/config";
  DIR *d = opendir(config->c_str());
  if (!d) return false;
  bool ok = true;
  while (struct dirent *ent = readdir(d)) {
    std::string name = ent->d_name;
    bool isLog = EndsWithNoCase(name, ".evt");
    bool isRegistry = name.rfind("registry.db", 0) == 0;
    if (!isLog && !isRegistry) continue;
    std::string path = *config + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      Say("%s is not a regular file: refusing to serve this root", path.c_str());
      ok = false;
      continue;
    }
    bool mine = st.st_uid == geteuid();
    if (isLog && !mine) {
      Say("%s belongs to uid %u, not to this service: refusing to serve this root", path.c_str(),
          unsigned(st.st_uid));
      ok = false;
    } else if (st.st_mode & 022) {
      if (!mine || chmod(path.c_str(), 0644) != 0) {
        Say("%s may be written by other users: refusing to serve this root", path.c_str());
        ok = false;
      }
    }
  }
  closedir(d);
  return ok;
}

// The registry of a root served for the first time belongs to the service.
bool PrepareRegistry() {
  HKEY k = nullptr;
  LSTATUS st =
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0,
                      nullptr, 0, KEY_READ, nullptr, &k, nullptr);
  if (st == ERROR_SUCCESS) {
    RegCloseKey(k);
    return true;
  }
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &k) == ERROR_SUCCESS) {
    RegCloseKey(k);
    return true;  // someone else's registry, readable
  }
  Say("cannot read or make the registry (status %u)", unsigned(st));
  return false;
}

// ---- Where a source's records go: cached, re-read when the registry changes.
//
// The registry's commit counter tells at no cost whether a commit made
// through this system's code changed it; the registry's files are also looked
// at, at most once a second, for changes made without this code.

struct LogInfo {
  std::string log;
  std::string path;
  DWORD maxSize = kDefaultMaxSize;
  uint64_t archiveBudget = evtfile::kDefaultArchiveBudget;
  std::string forwardTo;
};

class LogDirectory {
 public:
  LogDirectory(std::string config, evtproto::Generation *generation)
      : m_config(std::move(config)), m_generation(generation) {}

  // Drops what was learnt when the registry changed. Called before every
  // lookup of a turn: a commit after it makes the next turn's call drop them.
  void Revalidate() {
    uint64_t generation = 0;
    const bool counted = m_generation->Read(&generation);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (counted && m_counted && generation == m_seen && now.tv_sec == m_checked) return;
    struct stat db;
    if (stat((m_config + "/registry.db").c_str(), &db) != 0) db = {};
    std::string stamp = Stamp(db) + "|" + Stamp(m_config + "/registry.db-wal");
    if (stamp != m_stamp || !counted || !m_counted || generation != m_seen) m_bySource.clear();
    if (!counted || db.st_ino != m_dbInode) {
      // No counter yet, or another store: its counter is mapped (again).
      m_generation->Map(m_config, true);
      m_generation->Read(&generation);
      m_dbInode = db.st_ino;
    }
    m_stamp = stamp;
    m_counted = m_generation->mapped();
    m_seen = generation;
    m_checked = now.tv_sec;
  }

  const LogInfo &For(const std::string &source) {
    std::string key = source;
    for (char &c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
    auto it = m_bySource.find(key);
    if (it != m_bySource.end()) return it->second;
    if (m_bySource.size() > 10000) m_bySource.clear();
    LogInfo info;
    Find(source, &info);
    info.path = m_config + "/" + evtfile::LogFileName(info.log);
    return m_bySource.emplace(key, std::move(info)).first->second;
  }

 private:
  static std::string Stamp(const struct stat &st) {
    if (st.st_ino == 0) return "-";
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  static std::string Stamp(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) st = {};
    return Stamp(st);
  }

  // The log one of whose sub-keys is the source (Application when none), its
  // MaxSize and ForwardTo.
  static void Find(const std::string &source, LogInfo *info) {
    info->log = "Application";
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEventLogKey, 0, KEY_READ, &root) != ERROR_SUCCESS) return;
    char buf[256];
    for (DWORD i = 0;; ++i) {
      DWORD n = sizeof buf;
      LSTATUS st = RegEnumKeyExA(root, i, buf, &n, nullptr, nullptr, nullptr, nullptr);
      if (st == ERROR_MORE_DATA) continue;
      if (st != ERROR_SUCCESS) break;
      HKEY logKey = nullptr, srcKey = nullptr;
      bool match = false;
      if (RegOpenKeyExA(root, buf, 0, KEY_READ, &logKey) == ERROR_SUCCESS) {
        match = RegOpenKeyExA(logKey, source.c_str(), 0, KEY_READ, &srcKey) == ERROR_SUCCESS;
        if (srcKey) RegCloseKey(srcKey);
        RegCloseKey(logKey);
      }
      if (match) {
        info->log.assign(buf, n);
        break;
      }
    }
    HKEY logKey = nullptr;
    if (RegOpenKeyExA(root, info->log.c_str(), 0, KEY_READ, &logKey) == ERROR_SUCCESS) {
      DWORD type = 0, v = 0, size = sizeof v;
      if (RegQueryValueExA(logKey, "MaxSize", nullptr, &type, reinterpret_cast<BYTE *>(&v), &size) ==
              ERROR_SUCCESS &&
          type == REG_DWORD && size == sizeof v)
        info->maxSize = v < kMinMaxSize ? kMinMaxSize : v > kMaxMaxSize ? kMaxMaxSize : v;
      size = sizeof v;
      if (RegQueryValueExA(logKey, evtfile::kArchiveBudgetValue, nullptr, &type, reinterpret_cast<BYTE *>(&v),
                           &size) == ERROR_SUCCESS &&
          type == REG_DWORD && size == sizeof v)
        info->archiveBudget = v;
      char url[512];
      size = sizeof url;
      if (RegQueryValueExA(logKey, "ForwardTo", nullptr, &type, reinterpret_cast<BYTE *>(url), &size) ==
              ERROR_SUCCESS &&
          type == REG_SZ && size > 0) {
        info->forwardTo.assign(url, strnlen(url, size));
        std::string host, port;
        if (!evtfwd::ParseTarget(info->forwardTo, &host, &port)) {
          Say("log %s: ForwardTo \"%s\" is not tcp://host:port: not forwarded", info->log.c_str(),
              info->forwardTo.c_str());
          info->forwardTo.clear();
        }
      }
      RegCloseKey(logKey);
    }
    RegCloseKey(root);
  }

  std::string m_config;
  evtproto::Generation *m_generation;
  std::string m_stamp;
  bool m_counted = false;
  ino_t m_dbInode = 0;
  uint64_t m_seen = 0;
  time_t m_checked = 0;
  std::unordered_map<std::string, LogInfo> m_bySource;
};

// ---- Appending: the writer every path of the event log uses.

// Appends the records of one log in order, under as few locks of the file as
// fit (the writer every path of the event log uses); statuses[i] is the
// errno of record i (0: written, numbers[i] its record number).
void AppendBatch(const LogInfo &info, std::vector<evtfile::Event *> &events, std::vector<int> *statuses,
                 std::vector<uint32_t> *numbers) {
  evtfile::AppendOptions opt;
  opt.maxSize = info.maxSize;
  opt.archivePrefix = evtfile::ArchivePrefix(info.log);
  opt.fileMode = 0644;
  std::vector<std::vector<uint8_t>> records;
  records.reserve(events.size());
  for (evtfile::Event *e : events) records.push_back(evtfile::EncodeRecord(*e));
  evtfile::AppendEncodedBatch(info.path, &records, opt, numbers, statuses);
}

DWORD StatusFromErrno(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADMSG:
      return ERROR_EVENTLOG_FILE_CORRUPT;
    case EFBIG:
      return ERROR_LOG_FILE_FULL;
    default:
      return ERROR_WRITE_FAULT;
  }
}

// ---- Clients.

class Server;

struct Client {
  int fd = -1;
  uint64_t id = 0;
  pid_t pid = 0;
  uid_t uid = 0;
  std::vector<uint8_t> in;
  std::string out;
  size_t outSent = 0;
  int64_t lastActivity = 0;
  uint32_t events = 0;  // what epoll watches now
  bool closing = false;
  // Its channel (mapped), if it asked for one.
  uint8_t *channel = nullptr;
  bool channelBusy = false;    // the slot's record is taken and not answered yet
  bool channelListed = false;  // in its thread's list of channels looked at awake
  bool channelAwake = false;   // its service-asleep word is 0
  bool wakeAsked = false;      // a kWake came this turn
  bool fresh = false;          // nothing read yet: its first frame says which thread serves it
  Server *handTo = nullptr;    // the thread it is to be handed to at the end of the turn
  int64_t channelLastNs = 0;   // when it last gave a record
  int64_t frameStartMs = 0;    // when the first byte of the incomplete frame in `in` came
  UserShare *share = nullptr;  // its user's
  size_t inCounted = 0;        // the part of `in` counted in share->input

  // What it holds that counts against the memory limit: unprocessed input,
  // unsent answers and its channel.
  size_t Held() const { return in.size() + (out.size() - outSent) + (channel ? evtproto::kChannelSize : 0); }
};

struct Pending {
  uint64_t client;
  uid_t uid;
  uint32_t sequence;
  evtfile::Event event;
  bool viaChannel = false;
};

// What the service's threads share.
struct Shared {
  Options o;
  std::string config;
  std::u16string computer;
  int listen = -1;
  struct stat bound {};  // the socket this service made (st_ino 0: handed by systemd), removed when it stops
  int stop = -1;         // an eventfd: readable once the service stops
  std::vector<Server *> threads;
  std::atomic<size_t> buffered{0};  // all clients' unprocessed input and unsent answers
  std::atomic<size_t> clients{0};
  std::atomic<size_t> channelBytes{0};  // part of `buffered`
  std::atomic<uint64_t> nextId{1};
  // Every user that connected, kept while the service runs.
  std::mutex usersLock;
  std::unordered_map<uid_t, std::unique_ptr<UserShare>> users;
  // The logs appended to, by archive prefix: the log's name and its archives' budget.
  std::mutex budgetsLock;
  std::map<std::string, std::pair<std::string, uint64_t>> budgets;

  UserShare *ShareOf(uid_t uid) {
    std::lock_guard<std::mutex> g(usersLock);
    std::unique_ptr<UserShare> &u = users[uid];
    if (!u) {
      u = std::make_unique<UserShare>();
      u->uid = uid;
    }
    return u.get();
  }
  // Says a line about a refusal of the user's, at most once every
  // UserShare::kUserSayMs for each kind.
  void SayUser(UserShare &u, UserShare::Kind kind, const std::string &what);
};

// One thread of the service, and its clients.
class Server {
 public:
  explicit Server(Shared &s) : m_s(s), m_o(s.o), m_config(s.config), m_logs(s.config, &m_generation) {}
  ~Server();

  // The first thread's: listens; then serves until a signal stops the service.
  bool Listen();
  int Run();
  // Every other thread's: serves the clients it is handed until the service stops.
  bool Prepare();
  void Serve() { Loop(); }
  // Hands this thread a client served so far by another thread, with what it
  // has sent and not yet been parsed.
  void HandOver(std::unique_ptr<Client> c);

 private:
  enum : uint64_t {
    kListenId = 0,
    kSignalsId = UINT64_MAX,
    kHandedId = UINT64_MAX - 1,
    kStopId = UINT64_MAX - 2
  };
  int Loop();
  Client &Adopt(int fd, const struct ucred &cred);
  Client &Add(std::unique_ptr<Client> c);  // to this thread's clients and its epoll
  void TakeHanded();
  void Accept();
  void Read(Client &c);
  void Parse(Client &c);
  void Shed();
  void Refuse(Client &c, const char *why, uint32_t sequence, bool answer);
  void SyncInput(Client &c);
  void ShedUser(UserShare &u);
  void TrimArchives();
  void OfferChannel(Client &c, uint32_t sequence);
  bool TakeFromChannel(Client &c);
  void ListChannel(Client &c);
  void AnswerChannel(Client &c, uint32_t sequence, DWORD status, uint32_t number);
  void Queue(Client &c, const std::vector<uint8_t> &frame);
  bool WaitAwake(int64_t until, int *n, std::vector<struct epoll_event> &events);
  bool Doze();
  void Flush(Client &c);
  void Close(Client &c, const char *why);
  void Watch(Client &c);
  void ProcessPending();
  void Sweep();
  size_t Buffered() const { return m_s.buffered.load(std::memory_order_relaxed); }
  void Account(ptrdiff_t delta) {
    m_mine = size_t(ptrdiff_t(m_mine) + delta);
    m_s.buffered.fetch_add(size_t(delta), std::memory_order_relaxed);
  }
  void WatchFd(int fd, uint64_t id) {
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
  }

  Shared &m_s;
  const Options &m_o;
  const std::string m_config;
  evtproto::Generation m_generation;
  evtproto::AwakePolicy m_awake;
  LogDirectory m_logs;
  int m_epoll = -1;
  int m_signals = -1;
  int m_handed = -1;  // an eventfd: readable when clients were handed to this thread
  std::mutex m_handedLock;
  std::vector<std::unique_ptr<Client>> m_handedClients;
  size_t m_nextThread = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Client>> m_clients;
  std::vector<Pending> m_pending;
  std::vector<Client *> m_awakeChannels;  // channels looked at while waiting awake
  std::vector<Client *> m_woken;          // clients that sent a kWake this turn
  std::vector<uint8_t> m_copy;            // a channel's record, copied out of reach of its client
  int64_t m_lastPollNs = 0;
  size_t m_mine = 0;  // this thread's part of m_s.buffered
  uint64_t m_refused = 0;
  bool m_outOfFds = false;
};

Server::~Server() {
  for (auto &kv : m_clients) {
    evtproto::UnmapChannel(kv.second->channel);
    close(kv.second->fd);
  }
  for (auto &c : m_handedClients) {
    evtproto::UnmapChannel(c->channel);
    close(c->fd);
  }
  if (m_handed >= 0) close(m_handed);
  if (m_epoll >= 0) close(m_epoll);
}

int ListenFdFromSystemd() {
  const char *pid = std::getenv("LISTEN_PID");
  const char *fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds || std::strtol(pid, nullptr, 10) != long(getpid()) || std::strtol(fds, nullptr, 10) < 1)
    return -1;
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  int fd = 3;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

bool Server::Listen() {
  m_s.listen = ListenFdFromSystemd();
  if (m_s.listen < 0) {
    std::string path = m_config + "/" + evtproto::kSocketName;
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    // A path too long for the address is reached through the directory's descriptor.
    int dirFd = -1;
    std::string bindPath = path;
    if (path.size() >= sizeof a.sun_path) {
      dirFd = open(m_config.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      bindPath = "/proc/self/fd/" + std::to_string(dirFd) + "/" + evtproto::kSocketName;
    }
    std::memcpy(a.sun_path, bindPath.c_str(), bindPath.size() + 1);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        Say("%s exists and is not a socket", path.c_str());
        return false;
      }
      unlink(path.c_str());
    }
    m_s.listen = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    mode_t old = umask(0111);  // the socket 0666: every local user may connect
    int rc = bind(m_s.listen, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    umask(old);
    if (dirFd >= 0) close(dirFd);
    if (rc != 0) {
      Say("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
      return false;
    }
    if (lstat(path.c_str(), &m_s.bound) != 0) m_s.bound = {};
  }
  if (listen(m_s.listen, SOMAXCONN) != 0) {
    Say("listen: %s", std::strerror(errno));
    return false;
  }
  char host[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = sizeof host;
  if (GetComputerNameA(host, &n))
    for (DWORD i = 0; i < n; ++i) m_s.computer.push_back(char16_t(static_cast<unsigned char>(host[i])));
  return true;
}

void Server::Watch(Client &c) {
  uint32_t want = EPOLLRDHUP;
  bool answersPiled = c.out.size() - c.outSent > kMaxAnswerBacklog;
  if (!c.closing && !answersPiled) want |= EPOLLIN;
  if (c.outSent < c.out.size()) want |= EPOLLOUT;
  if (want == c.events) return;
  struct epoll_event ev {};
  ev.events = want;
  ev.data.u64 = c.id;
  epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &ev);
  c.events = want;
}

Client &Server::Adopt(int fd, const struct ucred &cred) {
  auto c = std::make_unique<Client>();
  c->fd = fd;
  c->id = m_s.nextId++;
  c->pid = cred.pid;
  c->uid = cred.uid;
  c->lastActivity = NowMs();
  c->events = EPOLLIN | EPOLLRDHUP;
  return Add(std::move(c));
}

Client &Server::Add(std::unique_ptr<Client> c) {
  struct epoll_event ev {};
  ev.events = c->events;
  ev.data.u64 = c->id;
  epoll_ctl(m_epoll, EPOLL_CTL_ADD, c->fd, &ev);
  Client &mine = *c;
  m_clients.emplace(c->id, std::move(c));
  return mine;
}

void Server::TakeHanded() {
  uint64_t count;
  ssize_t ignored = read(m_handed, &count, sizeof count);
  (void)ignored;
  std::vector<std::unique_ptr<Client>> handed;
  {
    std::lock_guard<std::mutex> g(m_handedLock);
    handed.swap(m_handedClients);
  }
  for (auto &c : handed) {
    Account(ptrdiff_t(c->Held()));
    Client &mine = Add(std::move(c));
    if (mine.channel) ListChannel(mine);
    Parse(mine);  // what came that the other thread did not parse
    SyncInput(mine);
  }
}

void Server::HandOver(std::unique_ptr<Client> c) {
  {
    std::lock_guard<std::mutex> g(m_handedLock);
    m_handedClients.push_back(std::move(c));
  }
  const uint64_t one = 1;
  ssize_t ignored = write(m_handed, &one, sizeof one);
  (void)ignored;
}

void Shared::SayUser(UserShare &u, UserShare::Kind kind, const std::string &what) {
  uint64_t before = 0;
  {
    std::lock_guard<std::mutex> g(u.lock);
    const int64_t now = NowMs();
    if (u.saidMs[kind] && now - u.saidMs[kind] < UserShare::kUserSayMs) {
      ++u.unsaid[kind];
      return;
    }
    u.saidMs[kind] = now;
    before = u.unsaid[kind];
    u.unsaid[kind] = 0;
  }
  if (before)
    Say("uid %u over its share of %s: %s (and %llu more refusals since the last line)", unsigned(u.uid),
        UserShare::kWhat[kind], what.c_str(), static_cast<unsigned long long>(before));
  else
    Say("uid %u over its share of %s: %s", unsigned(u.uid), UserShare::kWhat[kind], what.c_str());
}

// The client's incomplete input counted in its user's share.
void Server::SyncInput(Client &c) {
  if (c.in.size() >= c.inCounted)
    c.share->input += c.in.size() - c.inCounted;
  else
    c.share->input -= c.inCounted - c.in.size();
  c.inCounted = c.in.size();
}

// A user over its share of bytes held: its largest incomplete frames among
// this thread's clients go first.
void Server::ShedUser(UserShare &u) {
  const size_t limit = m_o.userMemory ? m_o.userMemory : m_o.memoryLimit / 8;
  while (u.input.load() > limit) {
    Client *largest = nullptr;
    for (auto &kv : m_clients)
      if (kv.second->share == &u && !kv.second->closing &&
          (!largest || kv.second->in.size() > largest->in.size()))
        largest = kv.second.get();
    if (!largest || largest->in.empty()) return;
    m_s.SayUser(u, UserShare::kMemory,
                "an incomplete frame of " + std::to_string(largest->in.size()) + " bytes dropped, beyond " +
                    std::to_string(limit) + " bytes");
    ++m_refused;
    Account(-ptrdiff_t(largest->in.size()));
    largest->in.clear();
    largest->in.shrink_to_fit();
    SyncInput(*largest);
    largest->closing = true;
  }
}

void Server::Accept() {
  for (;;) {
    int fd = accept4(m_s.listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        Say("out of file descriptors: connections wait");
        m_outOfFds = true;
      }
      return;
    }
    struct ucred cred {};
    socklen_t len = sizeof cred;
    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    const size_t connected = m_s.clients.load();
    if (connected >= m_o.maxClients) {
      ++m_refused;
      Say("client pid %d uid %u refused: %zu clients already connected", int(cred.pid), unsigned(cred.uid),
          connected);
      close(fd);
      continue;
    }
    UserShare *share = m_s.ShareOf(cred.uid);
    if (cred.uid != 0 && share->clients.load() >= m_o.userClients) {
      // Told why, then closed (its socket buffer takes the answer).
      ++m_refused;
      m_s.SayUser(*share, UserShare::kConnections,
                  "connection of pid " + std::to_string(cred.pid) + " refused, " +
                      std::to_string(m_o.userClients) + " already open");
      std::vector<uint8_t> busy = evtproto::EncodeAck(0, RPC_S_SERVER_TOO_BUSY, 0);
      ssize_t ignored = send(fd, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      (void)ignored;
      close(fd);
      continue;
    }
    ++m_s.clients;
    ++share->clients;
    // Its first frame says whether it is served here (a channel) or by the
    // threads in turn.
    Client &c = Adopt(fd, cred);
    c.share = share;
    c.fresh = m_s.threads.size() > 1;
  }
}

void Server::Refuse(Client &c, const char *why, uint32_t sequence, bool answer) {
  ++m_refused;
  Say("client pid %d uid %u refused: %s; connection closed", int(c.pid), unsigned(c.uid), why);
  if (answer) {
    std::vector<uint8_t> ack = evtproto::EncodeAck(sequence, ERROR_INVALID_DATA, 0);
    c.out.append(reinterpret_cast<const char *>(ack.data()), ack.size());
    Account(ptrdiff_t(ack.size()));
  }
  Account(-ptrdiff_t(c.in.size()));
  c.in.clear();
  c.in.shrink_to_fit();
  SyncInput(c);
  c.closing = true;
}

void Server::Read(Client &c) {
  uint8_t buf[65536];
  for (;;) {
    if (c.closing) break;
    ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      if (!c.in.empty()) {
        ++m_refused;
        Say("client pid %d uid %u left with %zu bytes of an incomplete frame", int(c.pid), unsigned(c.uid),
            c.in.size());
      }
      Account(-ptrdiff_t(c.in.size() + (c.out.size() - c.outSent)));
      c.in.clear();
      SyncInput(c);
      c.closing = true;
      c.out.clear();  // nobody to answer
      c.outSent = 0;
      break;
    }
    c.lastActivity = NowMs();
    if (c.in.empty()) c.frameStartMs = c.lastActivity;
    c.in.insert(c.in.end(), buf, buf + n);
    Account(n);
    if (c.fresh) {
      if (c.in.size() < evtproto::kHeaderSize) {
        if (size_t(n) < sizeof buf) break;
        continue;
      }
      c.fresh = false;
      evtproto::Header h;
      if (evtproto::GetHeader(c.in.data(), &h) != evtproto::Fault::kNone || h.type != evtproto::kChannel) {
        // Frames only: served by the threads in turn, this one among them.
        Server *to = m_s.threads[m_nextThread++ % m_s.threads.size()];
        if (to != this) {
          c.handTo = to;  // it parses what came
          SyncInput(c);
          break;
        }
      }
    }
    Parse(c);
    SyncInput(c);
    if (c.share->uid != 0 && c.share->input.load() > (m_o.userMemory ? m_o.userMemory : m_o.memoryLimit / 8))
      ShedUser(*c.share);
    if (Buffered() > m_o.memoryLimit) Shed();
    if (size_t(n) < sizeof buf) break;
  }
}

// Over the memory limit: the largest incomplete frames go first.
void Server::Shed() {
  while (Buffered() > m_o.memoryLimit) {
    Client *largest = nullptr;
    for (auto &kv : m_clients)
      if (!kv.second->closing && (!largest || kv.second->in.size() > largest->in.size()))
        largest = kv.second.get();
    if (!largest || largest->in.empty()) return;
    std::string why = "memory limit reached: its incomplete frame of " + std::to_string(largest->in.size()) +
                      " bytes dropped";
    Refuse(*largest, why.c_str(), 0, false);
  }
}

// Takes the whole frames at the front of the client's input.
void Server::Parse(Client &c) {
  size_t at = 0;
  while (!c.closing && c.in.size() - at >= evtproto::kHeaderSize) {
    evtproto::Header h;
    evtproto::Fault f = evtproto::GetHeader(c.in.data() + at, &h);
    if (f != evtproto::Fault::kNone) {
      std::string why = evtproto::FaultText(f);
      if (f == evtproto::Fault::kOversized) why += " (" + std::to_string(h.length) + " bytes)";
      Refuse(c, why.c_str(), h.sequence, f != evtproto::Fault::kBadMagic);
      return;
    }
    if (h.type == evtproto::kWake || h.type == evtproto::kChannel) {
      if (h.length != 0) {
        Refuse(c, evtproto::FaultText(evtproto::Fault::kMalformed), h.sequence, true);
        return;
      }
      at += evtproto::kHeaderSize;
      if (h.type == evtproto::kChannel) {
        OfferChannel(c, h.sequence);
      } else if (!c.wakeAsked) {
        c.wakeAsked = true;
        m_woken.push_back(&c);
      }
      continue;
    }
    if (h.type != evtproto::kReport) {
      Refuse(c, evtproto::FaultText(evtproto::Fault::kBadType), h.sequence, true);
      return;
    }
    if (c.in.size() - at - evtproto::kHeaderSize < h.length) break;
    Pending p;
    p.client = c.id;
    p.uid = c.uid;
    p.sequence = h.sequence;
    f = evtproto::DecodeReport(c.in.data() + at + evtproto::kHeaderSize, h.length, &p.event);
    if (f != evtproto::Fault::kNone) {
      Refuse(c, evtproto::FaultText(f), h.sequence, true);
      return;
    }
    m_pending.push_back(std::move(p));
    at += evtproto::kHeaderSize + h.length;
  }
  if (at) {
    c.in.erase(c.in.begin(), c.in.begin() + ptrdiff_t(at));
    Account(-ptrdiff_t(at));
    // What is left began in the last read.
    c.frameStartMs = c.lastActivity;
  }
  if (c.in.empty()) c.in.shrink_to_fit();
}

void Server::ProcessPending() {
  if (m_pending.empty()) return;
  m_logs.Revalidate();
  const uint32_t now = uint32_t(time(nullptr));
  const int64_t nowNs = NowNs();
  // Records grouped by log, each group in arrival order. A record says who
  // wrote it and when: the caller's own SID (root's processes may name
  // another) and the service's clock. A user over its rate is refused.
  std::map<std::string, std::vector<size_t>> byPath;
  std::vector<const LogInfo *> infos(m_pending.size());
  std::vector<int> statuses(m_pending.size(), 0);
  std::vector<bool> busy(m_pending.size(), false);
  for (size_t i = 0; i < m_pending.size(); ++i) {
    Pending &p = m_pending[i];
    if (p.uid != 0) {
      UserShare *share = m_s.ShareOf(p.uid);
      if (!share->Take(m_o, nowNs)) {
        busy[i] = true;
        m_s.SayUser(*share, UserShare::kRate,
                    "records refused beyond " + std::to_string(m_o.userBurst) + " in " +
                        std::to_string(m_o.userIntervalS) + " s");
        continue;
      }
    }
    std::string source;
    for (char16_t ch : p.event.source) source += ch < 0x100 ? char(ch) : '?';
    infos[i] = &m_logs.For(source);
    p.event.computer = m_s.computer;
    p.event.timeWritten = p.event.timeGenerated = now;
    if (p.uid != 0 || p.event.userSid.empty()) p.event.userSid = UnixUserSid(p.uid);
    byPath[infos[i]->path].push_back(i);
  }
  std::vector<uint32_t> numbers(m_pending.size(), 0);
  for (auto &kv : byPath) {
    {
      const LogInfo &info = *infos[kv.second.front()];
      std::lock_guard<std::mutex> g(m_s.budgetsLock);
      m_s.budgets[evtfile::ArchivePrefix(info.log)] = {info.log, info.archiveBudget};
    }
    std::vector<evtfile::Event *> events;
    for (size_t i : kv.second) events.push_back(&m_pending[i].event);
    std::vector<int> st;
    std::vector<uint32_t> nums;
    AppendBatch(*infos[kv.second.front()], events, &st, &nums);
    for (size_t j = 0; j < kv.second.size(); ++j) {
      statuses[kv.second[j]] = st[j];
      numbers[kv.second[j]] = nums[j];
    }
  }
  for (size_t i = 0; i < m_pending.size(); ++i) {
    Pending &p = m_pending[i];
    if (statuses[i] != 0) Say("append to %s failed: %s", infos[i]->path.c_str(), std::strerror(statuses[i]));
    const DWORD status = busy[i] ? DWORD(RPC_S_SERVER_TOO_BUSY) : StatusFromErrno(statuses[i]);
    auto it = m_clients.find(p.client);
    if (it != m_clients.end() && !it->second->closing) {
      if (p.viaChannel)
        AnswerChannel(*it->second, p.sequence, status, numbers[i]);
      else
        Queue(*it->second, evtproto::EncodeAck(p.sequence, status, numbers[i]));
    }
    if (busy[i]) continue;
    if (statuses[i] == 0 && !infos[i]->forwardTo.empty()) {
      p.event.recordNumber = numbers[i];
      uint32_t pid = it != m_clients.end() ? uint32_t(it->second->pid) : 0;
      evtfwd::Forward(infos[i]->forwardTo, std::move(p.event), infos[i]->log, pid);
    }
  }
  m_pending.clear();
  TrimArchives();
}

// The logs archived since the last look keep their archives within their
// budgets; each archive removed is told in the System log (source EventLog).
void Server::TrimArchives() {
  std::vector<std::pair<std::string, std::string>> made = evtfile::ArchivesMade();
  for (const auto &m : made) {
    if (m.first != m_config) continue;
    std::string log;
    uint64_t budget = evtfile::kDefaultArchiveBudget;
    {
      std::lock_guard<std::mutex> g(m_s.budgetsLock);
      auto it = m_s.budgets.find(m.second);
      if (it == m_s.budgets.end()) continue;
      log = it->second.first;
      budget = it->second.second;
    }
    std::vector<evtfile::ArchiveRemoved> removed = evtfile::TrimArchives(m.first, m.second, budget);
    if (removed.empty()) continue;
    LogInfo system;
    system.log = "System";
    system.path = m_config + "/" + evtfile::LogFileName(system.log);
    {
      std::lock_guard<std::mutex> g(m_s.budgetsLock);
      m_s.budgets.emplace(evtfile::ArchivePrefix(system.log),
                          std::make_pair(system.log, system.archiveBudget));
    }
    std::vector<evtfile::Event> notes(removed.size());
    std::vector<evtfile::Event *> events;
    const uint32_t now = uint32_t(time(nullptr));
    for (size_t i = 0; i < removed.size(); ++i) {
      Say("log %s: archive %s (%llu bytes) removed, the archives over their %llu bytes", log.c_str(),
          removed[i].path.c_str(), static_cast<unsigned long long>(removed[i].bytes),
          static_cast<unsigned long long>(budget));
      evtfile::Event &e = notes[i];
      e.source = u"EventLog";
      e.computer = m_s.computer;
      e.eventType = EVENTLOG_INFORMATION_TYPE;
      e.eventId = kArchiveRemovedEventId;
      e.timeGenerated = e.timeWritten = now;
      e.userSid = UnixUserSid(geteuid());
      for (const std::string &t :
           {log, removed[i].path, std::to_string(removed[i].bytes), std::to_string(budget)})
        e.strings.emplace_back(t.begin(), t.end());
      events.push_back(&e);
    }
    std::vector<int> st;
    std::vector<uint32_t> nums;
    AppendBatch(system, events, &st, &nums);
  }
}

void Server::Queue(Client &c, const std::vector<uint8_t> &frame) {
  c.out.append(reinterpret_cast<const char *>(frame.data()), frame.size());
  Account(ptrdiff_t(frame.size()));
}

// A channel for the client: made, sealed and handed over with the answer. It
// counts against the memory limit; channels take at most half of it.
void Server::OfferChannel(Client &c, uint32_t sequence) {
  if (c.channel) {
    Refuse(c, "a second channel asked for", sequence, true);
    return;
  }
  DWORD status = ERROR_SUCCESS;
  bool recordsAhead = c.outSent != c.out.size();
  for (const Pending &p : m_pending) recordsAhead = recordsAhead || p.client == c.id;
  if (!m_o.channels)
    status = ERROR_NOT_SUPPORTED;
  else if (m_s.channelBytes.load() + evtproto::kChannelSize > m_o.memoryLimit / 2 ||
           Buffered() + evtproto::kChannelSize > m_o.memoryLimit)
    status = ERROR_NOT_ENOUGH_MEMORY;
  else if (recordsAhead)
    status = ERROR_BUSY;  // its answer would pass answers still to come
  uint8_t *mapped = nullptr;
  int fd = -1;
  if (status == ERROR_SUCCESS && (fd = evtproto::MakeChannel(&mapped)) < 0) {
    Say("cannot make a channel: %s", std::strerror(errno));
    status = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (status != ERROR_SUCCESS) {
    Queue(c, evtproto::EncodeChannelAnswer(sequence, status, 0));
    return;
  }
  std::vector<uint8_t> answer = evtproto::EncodeChannelAnswer(sequence, 0, uint32_t(evtproto::kChannelSize));
  struct iovec iov = {answer.data(), answer.size()};
  union {
    char buf[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control;
  std::memset(&control, 0, sizeof control);
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof control.buf;
  struct cmsghdr *cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
  ssize_t sent;
  do {
    sent = sendmsg(c.fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  close(fd);
  if (sent == ssize_t(answer.size())) {
    c.channel = mapped;
    m_s.channelBytes += evtproto::kChannelSize;
    Account(ptrdiff_t(evtproto::kChannelSize));
    // One thread serves all channels: it gathers the records of all of them
    // into one group per turn.
    c.handTo = this != m_s.threads[0] ? m_s.threads[0] : nullptr;
    if (!c.handTo) ListChannel(c);
    return;
  }
  evtproto::UnmapChannel(mapped);
  if (sent > 0) {
    // Part of the answer left: the rest cannot follow in order.
    c.closing = true;
    return;
  }
  Queue(c, evtproto::EncodeChannelAnswer(sequence, ERROR_BUSY, 0));
}

// Takes the record of the client's slot when it is ready: copied out first
// (the client may change the slot at any time), marked taken, then checked.
bool Server::TakeFromChannel(Client &c) {
  if (!c.channel || c.channelBusy || c.closing || c.out.size() - c.outSent > kMaxAnswerBacklog) return false;
  uint8_t *ch = c.channel;
  const uint32_t state = evtproto::LoadWord(ch, evtproto::kChState);
  if (state != evtproto::kSlotReady) {
    if (state > evtproto::kSlotAnswered) {
      std::string why = "channel slot in an unknown state (" + std::to_string(state) + ")";
      Refuse(c, why.c_str(), 0, false);
    }
    return false;
  }
  const uint32_t sequence = evtproto::LoadWord(ch, evtproto::kChSequence);
  const uint32_t length = evtproto::LoadWord(ch, evtproto::kChLength);
  if (length > evtproto::kChannelPayloadMax) {
    std::string why = "channel record of " + std::to_string(length) + " bytes, beyond its slot";
    AnswerChannel(c, sequence, ERROR_INVALID_DATA, 0);
    Refuse(c, why.c_str(), 0, false);
    return false;
  }
  m_copy.resize(length);
  if (length) std::memcpy(m_copy.data(), ch + evtproto::kChannelPayloadAt, length);
  evtproto::StoreWord(ch, evtproto::kChState, evtproto::kSlotTaken);
  Pending p;
  p.client = c.id;
  p.uid = c.uid;
  p.sequence = sequence;
  p.viaChannel = true;
  evtproto::Fault f = evtproto::DecodeReport(m_copy.data(), length, &p.event);
  if (f != evtproto::Fault::kNone) {
    std::string why = std::string(evtproto::FaultText(f)) + " in its channel";
    AnswerChannel(c, sequence, ERROR_INVALID_DATA, 0);
    Refuse(c, why.c_str(), 0, false);
    return false;
  }
  c.channelBusy = true;
  ListChannel(c);
  c.lastActivity = c.channelLastNs / 1000000;
  m_pending.push_back(std::move(p));
  return true;
}

// A channel that just gave a record, or is new (its first record is about to
// come), is looked at while this thread waits awake; not one that is still to
// be handed to the first thread (its client goes on waking this one).
void Server::ListChannel(Client &c) {
  c.channelLastNs = NowNs();
  if (!c.channelListed && !c.handTo && m_awakeChannels.size() < kMaxAwakeChannels) {
    c.channelListed = true;
    m_awakeChannels.push_back(&c);
  }
}

void Server::AnswerChannel(Client &c, uint32_t sequence, DWORD status, uint32_t number) {
  uint8_t *ch = c.channel;
  c.channelBusy = false;
  evtproto::StoreWord(ch, evtproto::kChSequence, sequence);
  evtproto::StoreWord(ch, evtproto::kChStatus, status);
  evtproto::StoreWord(ch, evtproto::kChNumber, number);
  evtproto::StoreWord(ch, evtproto::kChState, evtproto::kSlotAnswered);
  if (evtproto::LoadWord(ch, evtproto::kChClientAsleep)) Queue(c, evtproto::EncodeEmpty(evtproto::kWake, 0));
}

// Waits awake until `until` for a record in the listed channels (true: taken,
// in m_pending) or an event of epoll (*n of them in `events`); the sockets
// are looked at every kPollNs however busy the channels keep it. The listed
// channels' clients are told the service is awake.
bool Server::WaitAwake(int64_t until, int *n, std::vector<struct epoll_event> &events) {
  for (Client *c : m_awakeChannels)
    if (!c->channelAwake) {
      evtproto::StoreWord(c->channel, evtproto::kChServiceAsleep, 0);
      c->channelAwake = true;
    }
  int64_t gatherUntil = 0;
  for (unsigned spin = 1;; ++spin) {
    int64_t now = NowNs();
    if (now - m_lastPollNs >= kPollNs) {
      m_lastPollNs = now;
      *n = epoll_wait(m_epoll, events.data(), int(events.size()), 0);
      if (*n != 0) return gatherUntil != 0;
    }
    bool taken = false;
    for (size_t i = 0; i < m_awakeChannels.size(); ++i) taken = TakeFromChannel(*m_awakeChannels[i]) || taken;
    if (taken && !gatherUntil) gatherUntil = now + kGatherNs;
    if (gatherUntil) {
      // More records of clients that are about to send theirs join this turn's group.
      bool coming = false;
      for (Client *c : m_awakeChannels)
        coming = coming || (!c->channelBusy && !c->closing && c->channelLastNs > now - kActiveNs);
      if (!coming || now >= gatherUntil) return true;
      evtproto::Pause();
      continue;
    }
    if (now >= until) return false;
    if (spin % 64 == 0)
      sched_yield();  // a client that shares this CPU gets it
    else
      evtproto::Pause();
  }
}

// Before the thread sleeps: every listed channel says so, and is looked at
// once more (a record made ready before its client could see that is taken
// now). Channels quiet for long leave the list.
bool Server::Doze() {
  for (Client *c : m_awakeChannels)
    if (c->channelAwake) {
      evtproto::StoreWord(c->channel, evtproto::kChServiceAsleep, 1);
      c->channelAwake = false;
    }
  bool taken = false;
  for (size_t i = 0; i < m_awakeChannels.size(); ++i) taken = TakeFromChannel(*m_awakeChannels[i]) || taken;
  const int64_t old = NowNs() - kChannelRecentNs;
  m_awakeChannels.erase(std::remove_if(m_awakeChannels.begin(), m_awakeChannels.end(),
                                       [old](Client *c) {
                                         if (c->channelLastNs >= old) return false;
                                         c->channelListed = false;
                                         return true;
                                       }),
                        m_awakeChannels.end());
  return taken;
}

void Server::Flush(Client &c) {
  while (c.outSent < c.out.size()) {
    ssize_t n = send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      Account(-ptrdiff_t(c.out.size() - c.outSent));
      c.out.clear();
      c.outSent = 0;
      c.closing = true;
      return;
    }
    c.outSent += size_t(n);
    Account(-n);
  }
  if (c.outSent == c.out.size()) {
    c.out.clear();
    c.outSent = 0;
    if (c.out.capacity() > 65536) c.out.shrink_to_fit();
  }
}

void Server::Close(Client &c, const char *why) {
  if (why) Say("client pid %d uid %u: %s; connection closed", int(c.pid), unsigned(c.uid), why);
  epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
  // The channel goes before the connection: once its client sees the end of
  // the connection, nothing here reads or writes its slot any more.
  if (c.channel) {
    evtproto::UnmapChannel(c.channel);
    c.channel = nullptr;
    m_s.channelBytes -= evtproto::kChannelSize;
    Account(-ptrdiff_t(evtproto::kChannelSize));
    if (c.channelListed) m_awakeChannels.erase(std::find(m_awakeChannels.begin(), m_awakeChannels.end(), &c));
  }
  close(c.fd);
  Account(-ptrdiff_t(c.in.size() + (c.out.size() - c.outSent)));
  c.in.clear();
  SyncInput(c);
  --c.share->clients;
  m_clients.erase(c.id);
  --m_s.clients;
}

void Server::Sweep() {
  int64_t now = NowMs();
  std::vector<Client *> expired;
  size_t buffered = 0;
  for (auto &kv : m_clients) {
    Client &c = *kv.second;
    buffered += c.Held();
    int64_t quiet = now - c.lastActivity;
    // A frame's bytes, however slowly they come, arrive within the timeout.
    int64_t age = now - c.frameStartMs;
    if (!c.in.empty() && age > m_o.clientTimeoutMs) {
      ++m_refused;
      Say("client pid %d uid %u refused: frame incomplete after %lld ms; connection closed", int(c.pid),
          unsigned(c.uid), static_cast<long long>(age));
      expired.push_back(&c);
    } else if (c.in.empty() && quiet > m_o.idleTimeoutMs && c.outSent == c.out.size()) {
      expired.push_back(&c);
    }
  }
  // The count kept along the way, checked against what is held.
  m_s.buffered.fetch_add(buffered - m_mine, std::memory_order_relaxed);
  m_mine = buffered;
  for (Client *c : expired) Close(*c, nullptr);
}

bool Server::Prepare() {
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  m_handed = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_epoll < 0 || m_handed < 0) {
    Say("cannot start a thread: %s", std::strerror(errno));
    return false;
  }
  WatchFd(m_handed, kHandedId);
  if (m_s.stop >= 0) WatchFd(m_s.stop, kStopId);
  return true;
}

int Server::Run() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);  // the other threads inherit the mask
  m_signals = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  m_s.stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_s.stop < 0 || !Prepare()) return 1;
  WatchFd(m_s.listen, kListenId);
  WatchFd(m_signals, kSignalsId);
  std::vector<std::unique_ptr<Server>> others;
  m_s.threads.push_back(this);
  for (size_t t = 1; t < m_o.threads; ++t) {
    others.push_back(std::make_unique<Server>(m_s));
    if (!others.back()->Prepare()) return 1;
    m_s.threads.push_back(others.back().get());
  }
  std::vector<std::thread> running;
  for (auto &o : others) running.emplace_back([&o] { o->Serve(); });
  // Processes that found no service look again when the counter moves.
  m_generation.Map(m_config, true);
  m_generation.Bump();
  if (m_o.notifyFd >= 0) {
    const char ready[] = "ready\n";
    ssize_t ignored = write(m_o.notifyFd, ready, sizeof ready - 1);
    (void)ignored;
    close(m_o.notifyFd);
  }
  Say("serving %s", m_config.c_str());
  int rc = Loop();
  const uint64_t one = 1;
  ssize_t ignored = write(m_s.stop, &one, sizeof one);
  (void)ignored;
  for (auto &t : running) t.join();
  close(m_s.listen);
  // Its socket goes with it (one handed by systemd is systemd's to remove).
  struct stat st;
  const std::string path = m_config + "/" + evtproto::kSocketName;
  if (m_s.bound.st_ino && lstat(path.c_str(), &st) == 0 && st.st_ino == m_s.bound.st_ino &&
      st.st_dev == m_s.bound.st_dev)
    unlink(path.c_str());
  m_generation.Bump();
  evtfwd::Flush(2000);
  return rc;
}

int Server::Loop() {
  std::vector<struct epoll_event> events(256);
  int64_t lastSweep = NowMs();
  bool listenPaused = false;
  int64_t awakeUntil = 0;
  for (;;) {
    int n = 0;
    bool taken = false;
    if (awakeUntil) {
      taken = WaitAwake(awakeUntil, &n, events);
      m_awake.Done(taken || n != 0);
      if (!taken && n == 0) {
        awakeUntil = 0;
        taken = Doze();
      }
    }
    if (!taken && n == 0) n = epoll_wait(m_epoll, events.data(), int(events.size()), 250);
    if (n < 0 && errno != EINTR) {
      Say("epoll_wait: %s", std::strerror(errno));
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[size_t(i)].data.u64;
      if (id == kListenId) {
        Accept();
        continue;
      }
      if (id == kSignalsId) {
        Say("stopping");
        return 0;
      }
      if (id == kStopId) return 0;
      if (id == kHandedId) {
        TakeHanded();
        continue;
      }
      auto it = m_clients.find(id);
      if (it == m_clients.end()) continue;
      Client &c = *it->second;
      if (events[size_t(i)].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Read(c);
    }
    for (Client *c : m_woken) {
      c->wakeAsked = false;
      TakeFromChannel(*c);
    }
    m_woken.clear();
    if (!m_pending.empty() && m_awake.Allowed()) awakeUntil = NowNs() + kAwakeNs;
    ProcessPending();
    for (auto &kv : m_clients) {
      Client &c = *kv.second;
      if (c.outSent < c.out.size()) Flush(c);
    }
    std::vector<Client *> done, moving;
    for (auto &kv : m_clients) {
      Client &c = *kv.second;
      if (c.closing && c.outSent == c.out.size())
        done.push_back(&c);
      else if (c.handTo && !c.closing && !c.channelBusy)
        moving.push_back(&c);
      else
        Watch(c);
    }
    for (Client *c : done) Close(*c, nullptr);
    for (Client *c : moving) {
      Server *to = c->handTo;
      c->handTo = nullptr;
      epoll_ctl(m_epoll, EPOLL_CTL_DEL, c->fd, nullptr);
      Account(-ptrdiff_t(c->Held()));
      auto it = m_clients.find(c->id);
      std::unique_ptr<Client> handed = std::move(it->second);
      m_clients.erase(it);
      to->HandOver(std::move(handed));
    }
    // Out of descriptors: no accepting until the next sweep, rather than spin.
    if (m_outOfFds && !listenPaused) {
      epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_s.listen, nullptr);
      listenPaused = true;
    }
    int64_t now = NowMs();
    if (now - lastSweep >= 250) {
      lastSweep = now;
      Sweep();
      if (listenPaused) {
        WatchFd(m_s.listen, kListenId);
        listenPaused = m_outOfFds = false;
      }
    }
  }
}

constexpr const char *kUsage =
    "usage: exeventlogd --root DIR [--notify-fd N] [--client-timeout MS] [--idle-timeout MS]\n"
    "                   [--max-clients N] [--memory-limit MIB] [--threads N] [--no-channels]\n"
    "                   [--user-clients N] [--user-memory MIB] [--user-burst N] [--user-interval S]\n"
    "       exeventlogd --help | --version\n"
    "DIR: the system root to serve, an absolute path. See exeventlogd(8).\n";

// The command line into *o; false with *why (empty: --help or --version,
// answered on stdout) when the service is not to run.
bool ParseOptions(int argc, char **argv, Options *o, std::string *why) {
  struct Number {
    const char *name;
    long min, max;
    std::function<void(long)> set;
  };
  const Number numbers[] = {
      {"--notify-fd", 0, INT_MAX, [o](long v) { o->notifyFd = int(v); }},
      {"--client-timeout", 1, INT_MAX, [o](long v) { o->clientTimeoutMs = int(v); }},
      {"--idle-timeout", 1, INT_MAX, [o](long v) { o->idleTimeoutMs = int(v); }},
      {"--max-clients", 1, 1L << 24, [o](long v) { o->maxClients = size_t(v); }},
      {"--memory-limit", 1, 1L << 20, [o](long v) { o->memoryLimit = size_t(v) << 20; }},
      {"--threads", 1, 64, [o](long v) { o->threads = size_t(v); }},
      {"--user-clients", 1, 1L << 24, [o](long v) { o->userClients = size_t(v); }},
      {"--user-memory", 1, 1L << 20, [o](long v) { o->userMemory = size_t(v) << 20; }},
      {"--user-burst", 1, LONG_MAX, [o](long v) { o->userBurst = uint64_t(v); }},
      {"--user-interval", 1, 86400, [o](long v) { o->userIntervalS = uint64_t(v); }},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      why->clear();
      return false;
    }
    if (a == "--version") {
      std::printf("exeventlogd %s\n", EXEVENTLOGD_VERSION);
      why->clear();
      return false;
    }
    if (a == "--no-channels") {
      o->channels = false;
      continue;
    }
    if (a == "--root") {
      if (i + 1 >= argc) {
        *why = "--root needs a directory";
        return false;
      }
      o->root = argv[++i];
      continue;
    }
    const Number *n = nullptr;
    for (const Number &candidate : numbers)
      if (a == candidate.name) n = &candidate;
    if (!n) {
      *why = "unknown option '" + a + "'";
      return false;
    }
    if (i + 1 >= argc) {
      *why = a + " needs a number";
      return false;
    }
    const char *text = argv[++i];
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < n->min || v > n->max) {
      *why = a + ": '" + text + "' is not a number from " + std::to_string(n->min) + " to " +
             std::to_string(n->max);
      return false;
    }
    n->set(v);
  }
  if (o->root.empty()) {
    *why = "--root is missing";
    return false;
  }
  if (o->root[0] != '/') {
    *why = "--root '" + o->root + "' is not an absolute path";
    return false;
  }
  return true;
}

}  // namespace

int EventLogServiceMain(int argc, char **argv) {
  Options o;
  std::string why;
  if (!ParseOptions(argc, argv, &o, &why)) {
    if (why.empty()) return 0;  // --help, --version
    std::fprintf(stderr, "exeventlogd: %s\n%s", why.c_str(), kUsage);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  umask(022);
  // Room for many clients: the soft limit of descriptors up to the hard one.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < o.maxClients + 128)
    o.maxClients = rl.rlim_cur > 256 ? size_t(rl.rlim_cur) - 128 : 128;
  setenv("SystemRoot", o.root.c_str(), 1);
  std::string config;
  if (!PrepareRoot(o, &config) || !PrepareRegistry()) return 1;
  Shared shared;
  shared.o = o;
  shared.config = config;
  Server server(shared);
  if (!server.Listen()) return 1;
  return server.Run();
}
