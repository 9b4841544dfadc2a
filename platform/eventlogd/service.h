// exeventlogd's parts: what its files share (not seen outside this directory).
//
// The service: a few threads (--threads, 4 by default), each with its own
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
// microsecond or two for the other channels that were busy lately. A client
// asleep when its answer comes is woken on its state word's futex (one of an
// earlier build, by a kWake frame). A slot is
// copied into the service's own memory before anything in it is checked; a client that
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
// connections beyond the maximum are closed at once. Each user but root
// has a share: connections, bytes of incomplete frames, records per second
// (a connection or record over it is answered RPC_S_SERVER_TOO_BUSY, a frame
// over it dropped). Every refusal is logged on stderr (at most 50 lines a
// second, then a count of the rest; a user's, once every 10 s for each kind).
//
// A record says who wrote it: the caller's SID (SO_PEERCRED's uid as
// S-1-22-1-<uid>; root's processes may name another) and the service's clock.
#pragma once

#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "evtclock.h"
#include "evtfile.h"
#include "evtsys.h"
#include "logdirectory.h"
#include "proto.h"

namespace eventlogd {

// The system calls the service makes on its root, its socket, its clients'
// connections and channels: the event-log layer's table, which tests replace
// to make each of them fail.
inline const evtsys::Calls &Sys() { return evtsys::g_calls; }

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
// yet: they join the same group (one lock of the log for all). About the
// time a client takes to make its next record once answered: a client
// further behind (one that waits for a CPU other clients hold) joins the next
// group, which the thread takes while this one's clients make their next
// records, rather than hold up all of this one's answers. (Measured with 8
// client processes on two CPUs: 1.5 µs gives the most records a second;
// 6 µs groups more records but answers them later, 12% fewer a second.)
constexpr int64_t kGatherNs = 1500;
constexpr int64_t kActiveNs = 200000;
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

using evtfile::NowNs;

inline int64_t NowMs() { return NowNs() / 1000000; }

// The command line into *o; false with *why (empty: --help or --version,
// answered on stdout) when the service is not to run.
bool ParseOptions(int argc, char **argv, Options *o, std::string *why);
// The usage text, for a command line that is wrong.
extern const char *const kUsage;

// ---- Messages on stderr, rate-limited (say.cpp).

void Say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The user's SID as Unix implementations of Windows protocols map a Unix
// user: S-1-22-1-<uid>.
std::vector<uint8_t> UnixUserSid(uid_t uid);

// ---- The root (root.cpp).

// Makes the root's directories and checks every file in System32/config: the
// logs and archives must be regular files of this service, the registry a
// regular file that only its owner writes; *config is System32/config.
bool PrepareRoot(const Options &o, std::string *config);
// The registry of a root served for the first time belongs to the service.
bool PrepareRegistry();

// ---- Appending (logs.cpp).

// Appends the records of one log in order, under as few locks of the file as
// fit; statuses[i] is the errno of record i (0: written, numbers[i] its
// record number).
void AppendBatch(const LogInfo &info, std::vector<evtfile::Event *> &events, std::vector<int> *statuses,
                 std::vector<uint32_t> *numbers);
DWORD StatusFromErrno(int err);

// ---- Each user's share of the service.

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

// ---- Clients.

class Worker;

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
  Worker *handTo = nullptr;    // the thread it is to be handed to at the end of the turn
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
  pid_t pid;
  uint32_t sequence;
  evtfile::Event event;
  bool viaChannel = false;
};

// The service itself: its options and root, its listening socket, its
// workers, and what they count together.
struct Service {
  Options o;
  std::string config;
  std::u16string computer;
  int listen = -1;
  struct stat bound {};  // the socket this service made (st_ino 0: handed by systemd), removed when it stops
  int stop = -1;         // an eventfd: readable once the service stops
  std::vector<Worker *> threads;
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

// One thread of the service (a worker), its clients and its epoll loop; the
// first also listens and takes the signals.
class Worker {
 public:
  explicit Worker(Service &s) : m_service(s), m_o(s.o), m_config(s.config), m_logs(s.config) {}
  ~Worker();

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
  size_t Buffered() const { return m_service.buffered.load(std::memory_order_relaxed); }
  void Account(ptrdiff_t delta) {
    m_mine = size_t(ptrdiff_t(m_mine) + delta);
    m_service.buffered.fetch_add(size_t(delta), std::memory_order_relaxed);
  }
  void WatchFd(int fd, uint64_t id) {
    struct epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
  }

  Service &m_service;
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
  size_t m_mine = 0;  // this thread's part of m_service.buffered
  uint64_t m_refused = 0;
  bool m_outOfFds = false;
};

}  // namespace eventlogd
