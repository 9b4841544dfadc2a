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
// the file. (Forwarded logs are shipped from their files, see shipping.cpp.)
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
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "evtfile.h"
#include "evtwriter.h"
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

struct Options {
  std::string root;
  int notifyFd = -1;
  int clientTimeoutMs = 5000;
  int idleTimeoutMs = 600000;
  size_t maxClients = 4096;
  size_t memoryLimit = 64u << 20;
  size_t threads = 4;
  bool channels = true;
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

// ---- The root.

bool EndsWithNoCase(const std::string &s, const char *suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// A directory of the root's path: made when missing; it must be a directory
// (not a link), owned by this user or root, and writable by nobody else (a
// directory of this user's that others may write is closed to them).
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
    if (st.st_uid != geteuid() || chmod(path.c_str(), st.st_mode & 07755 & ~01000) != 0) {
      Say("%s may be written by other users", path.c_str());
      return false;
    }
    Say("%s: write access of other users removed", path.c_str());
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
  // MaxSize.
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

  // What it holds that counts against the memory limit: unprocessed input,
  // unsent answers and its channel.
  size_t Held() const { return in.size() + (out.size() - outSent) + (channel ? evtproto::kChannelSize : 0); }
};

struct Pending {
  uint64_t client;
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
  int stop = -1;  // an eventfd: readable once the service stops
  std::vector<Server *> threads;
  std::atomic<size_t> buffered{0};  // all clients' unprocessed input and unsent answers
  std::atomic<size_t> clients{0};
  std::atomic<size_t> channelBytes{0};  // part of `buffered`
  std::atomic<uint64_t> nextId{1};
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
    ++m_s.clients;
    // Its first frame says whether it is served here (a channel) or by the
    // threads in turn.
    Adopt(fd, cred).fresh = m_s.threads.size() > 1;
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
      c.closing = true;
      c.out.clear();  // nobody to answer
      c.outSent = 0;
      break;
    }
    c.lastActivity = NowMs();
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
          break;
        }
      }
    }
    Parse(c);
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
  }
  if (c.in.empty()) c.in.shrink_to_fit();
}

void Server::ProcessPending() {
  if (m_pending.empty()) return;
  m_logs.Revalidate();
  const uint32_t now = uint32_t(time(nullptr));
  // Records grouped by log, each group in arrival order.
  std::map<std::string, std::vector<size_t>> byPath;
  std::vector<const LogInfo *> infos(m_pending.size());
  for (size_t i = 0; i < m_pending.size(); ++i) {
    Pending &p = m_pending[i];
    std::string source;
    for (char16_t ch : p.event.source) source += ch < 0x100 ? char(ch) : '?';
    infos[i] = &m_logs.For(source);
    p.event.computer = m_s.computer;
    p.event.timeWritten = now;
    byPath[infos[i]->path].push_back(i);
  }
  std::vector<int> statuses(m_pending.size(), 0);
  std::vector<uint32_t> numbers(m_pending.size(), 0);
  for (auto &kv : byPath) {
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
    auto it = m_clients.find(p.client);
    if (it != m_clients.end() && !it->second->closing) {
      if (p.viaChannel)
        AnswerChannel(*it->second, p.sequence, StatusFromErrno(statuses[i]), numbers[i]);
      else
        Queue(*it->second, evtproto::EncodeAck(p.sequence, StatusFromErrno(statuses[i]), numbers[i]));
    }
  }
  m_pending.clear();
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
    if (!c.in.empty() && quiet > m_o.clientTimeoutMs) {
      ++m_refused;
      Say("client pid %d uid %u refused: frame incomplete after %lld ms; connection closed", int(c.pid),
          unsigned(c.uid), static_cast<long long>(quiet));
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
  m_generation.Bump();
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

bool ParseOptions(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](long *v) {
      if (i + 1 >= argc) return false;
      char *end = nullptr;
      *v = std::strtol(argv[++i], &end, 10);
      return *end == '\0' && *v >= 0;
    };
    long v = 0;
    if (a == "--root" && i + 1 < argc) {
      o->root = argv[++i];
    } else if (a == "--notify-fd" && value(&v)) {
      o->notifyFd = int(v);
    } else if (a == "--client-timeout" && value(&v) && v > 0) {
      o->clientTimeoutMs = int(v);
    } else if (a == "--idle-timeout" && value(&v) && v > 0) {
      o->idleTimeoutMs = int(v);
    } else if (a == "--max-clients" && value(&v) && v > 0) {
      o->maxClients = size_t(v);
    } else if (a == "--memory-limit" && value(&v) && v > 0) {
      o->memoryLimit = size_t(v) << 20;
    } else if (a == "--threads" && value(&v) && v > 0 && v <= 64) {
      o->threads = size_t(v);
    } else if (a == "--no-channels") {
      o->channels = false;
    } else {
      return false;
    }
  }
  return !o->root.empty() && o->root[0] == '/';
}

}  // namespace

int EventLogServiceMain(int argc, char **argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: exeventlogd --root DIR [--notify-fd N] [--client-timeout MS] [--idle-timeout MS]\n"
                 "                   [--max-clients N] [--memory-limit MIB] [--threads N] [--no-channels]\n"
                 "DIR: the system root to serve, an absolute path\n");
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
