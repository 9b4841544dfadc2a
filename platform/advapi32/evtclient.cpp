// The client side of the event-log service (see evtclient.h).
#include "evtclient.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "evtfork.h"
#include "proto.h"

namespace adv {
namespace {

constexpr int kAnswerTimeoutMs = 60000;
constexpr size_t kMaxIdleConnections = 8;
// A client waits for its answer awake this long (see evtproto::AwakePolicy),
// then asleep: three times the service's awake time, so that an answer from
// a service that was asleep (woken by the record) still comes while the
// client is awake; the client's next record then comes soon enough for the
// service to take it awake, and both stay awake while that pays.
constexpr int64_t kAwakeNs = 150000;
// A client waiting awake on its channel looks at the clock, and gives its CPU
// up (sched_yield), every kSpinsPerLook looks at its slot (about a
// microsecond): a process that shares the CPU and has work (another client
// whose answer came, the service) gets it within that, not after the
// spinner's whole time slice. Alone on its CPU, the yield returns at once.
constexpr unsigned kSpinsPerLook = 16;

// A connection to the service, and its channel (mapped) when the service gave
// one.
struct Conn {
  int fd = -1;
  uint8_t *channel = nullptr;
  bool futexWakes = false;  // its service wakes a client asleep on the state word's futex
};

void Drop(Conn &c) {
  evtproto::UnmapChannel(c.channel);
  if (c.fd >= 0) close(c.fd);
  c = Conn();
}

// Idle connections to the service of one root, for this process only, and
// what was found when there was none to take.
struct Pool {
  std::mutex lock;
  pid_t pid = 0;
  std::string configDir;
  std::vector<Conn> idle;
  uint32_t sequence = 0;
  // The service listening when the counter was at `noChannelAt` did not know
  // channels (an older one): new connections do not ask until it moves.
  bool noChannel = false;
  uint64_t noChannelAt = 0;
  // No service (or none to trust) was found when the registry's commit
  // counter (which the service bumps when it starts and stops) was at
  // `absentAt`: nobody looks again until it moves, or the second changes
  // (a service that cannot bump the counter is found within a second).
  // `counter` is the root's (null while it has none), one of `counters`.
  const evtproto::Generation *counter = nullptr;
  time_t mapTried = 0;  // a missing counter is looked for again once a second
  bool absent = false;
  uint64_t absentAt = 0;
  time_t absentChecked = 0;
  // And whether the root was then a shared one that this process may not
  // write without its service (see NoService): the answer while nobody looks
  // again.
  bool absentUnserved = false;
  // Every counter mapped, with the file it maps: never unmapped, as a thread
  // reads its memo's counter without the lock (a root served again, or
  // again after fork(), uses the mapping it had while the file is the same).
  struct Counter {
    dev_t dev;
    ino_t ino;
    std::unique_ptr<evtproto::Generation> mapping;
  };
  std::vector<Counter> counters;
};

// Counts, under the pool's lock, the changes of what a remembered absence is
// given with (the process, the root, its counter, the idle connections, what
// the last look found); read without it (see ServiceMemo). In static
// storage, as it is read without the pool.
std::atomic<uint64_t> g_poolChanges{0};

// This process's id, kept (getpid() is a system call) and renewed in a child.
pid_t g_pid = 0;

Pool &ThePool() {
  static Pool *p = [] {
    Pool *pool = new Pool;  // never destroyed: records may be reported from atexit handlers
    g_pid = getpid();
    evtfile::AtFork(
        evtfile::ForkRank::kServiceClient, [] { ThePool().lock.lock(); }, [] { ThePool().lock.unlock(); },
        [] {
          g_pid = getpid();
          ThePool().lock.unlock();
        });
    return pool;
  }();
  return *p;
}

// Made while the module loads, before any thread of the program can fork: a
// first use racing a fork() could leave the child waiting forever for an
// initialisation that another thread of the parent had begun.
const Pool &g_poolAtLoad = ThePool();

using evtfile::NowNs;

// The counter of the root whose System32/config is configDir, mapped when
// this pool has no mapping of that file yet; null when it has none (under
// the pool's lock).
const evtproto::Generation *CounterOf(Pool &p, const std::string &configDir) {
  struct stat st;
  if (stat((configDir + "/registry.db-gen").c_str(), &st) != 0) return nullptr;
  for (const Pool::Counter &kept : p.counters)
    if (kept.dev == st.st_dev && kept.ino == st.st_ino) return kept.mapping.get();
  auto mapping = std::make_unique<evtproto::Generation>();
  if (!mapping->Map(configDir, false)) return nullptr;
  p.counters.push_back(Pool::Counter{st.st_dev, st.st_ino, std::move(mapping)});
  return p.counters.back().mapping.get();
}

bool ReadCounter(const evtproto::Generation *counter, uint64_t *value) {
  return counter != nullptr && counter->Read(value);
}

time_t CoarseSecond() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return ts.tv_sec;
}

// Whether the root's config directory is a shared root's: one that no other
// user than its owner (the service's user) may write; *owner is its owner.
bool SharedConfig(const std::string &configDir, uid_t *owner) {
  struct stat dir;
  if (stat(configDir.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || (dir.st_mode & 022) != 0) return false;
  *owner = dir.st_uid;
  return true;
}

// Whether the process listening on connected socket fd may be handed this
// process's records: it runs as root, as this user, or, in a shared root, as
// the owner of its config directory (the service's user). In a directory
// that others may write (which no service serves), a socket of anyone else
// is planted.
bool Trusted(int fd, const std::string &configDir) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  if (cred.uid == 0 || cred.uid == geteuid()) return true;
  uid_t owner = 0;
  return SharedConfig(configDir, &owner) && cred.uid == owner;
}

// The answer of a service that refuses a connection outright (a user over its
// share of connections): a kAck of sequence 0 with the status. 0 when `frame`
// (a header and 8 bytes) is not one.
uint32_t Refusal(const uint8_t *frame) {
  evtproto::Header h;
  uint32_t status = 0, number = 0;
  if (evtproto::GetHeader(frame, &h) != evtproto::Fault::kNone || h.type != evtproto::kAck ||
      h.sequence != 0 || h.length != 8 ||
      evtproto::DecodeAck(frame + evtproto::kHeaderSize, 8, &status, &number) != evtproto::Fault::kNone)
    return 0;
  return status;
}

// After a send that failed: the refusal the service sent before it closed the
// connection, if it is there to read (0 when not).
uint32_t PendingRefusal(int fd) {
  uint8_t frame[evtproto::kHeaderSize + 8];
  ssize_t n = recv(fd, frame, sizeof frame, MSG_DONTWAIT | MSG_PEEK);
  return n == ssize_t(sizeof frame) ? Refusal(frame) : 0;
}

// A connection to the service of the root, or -1 when none listens there (or
// the one listening is not to be trusted).
int Connect(const std::string &configDir) {
  std::string path = configDir + "/" + evtproto::kSocketName;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  int dirFd = -1;
  if (path.size() >= sizeof a.sun_path) {
    // Too long for the address: reached through the directory's descriptor.
    dirFd = open(configDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return -1;
    path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + evtproto::kSocketName;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int rc;
    do {
      rc = connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || !Trusted(fd, configDir)) {
      close(fd);
      fd = -1;
    } else {
      struct timeval timeout = {kAnswerTimeoutMs / 1000, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
  }
  if (dirFd >= 0) close(dirFd);
  return fd;
}

// Connect, remembering in the pool when no service was found (`counted`:
// whether the counter was read, at `generation`, before looking).
int ConnectNoting(const std::string &configDir, bool counted, uint64_t generation) {
  int fd = Connect(configDir);
  uid_t owner = 0;
  const bool unserved = fd < 0 && counted && SharedConfig(configDir, &owner) && owner != geteuid();
  Pool &p = ThePool();
  std::lock_guard<std::mutex> g(p.lock);
  if (p.pid == g_pid && p.configDir == configDir) {
    p.absent = fd < 0 && counted;
    p.absentAt = generation;
    p.absentChecked = CoarseSecond();
    p.absentUnserved = unserved;
    g_poolChanges.fetch_add(1, std::memory_order_release);
  }
  return fd;
}

// Sends the whole frame; the number of bytes that left.
size_t SendAll(int fd, const std::vector<uint8_t> &frame) {
  size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += size_t(n);
  }
  return sent;
}

thread_local evtproto::AwakePolicy g_awake;

// Reads exactly n bytes, waiting for each part awake for kAwakeNs (while
// evtproto::AwakePolicy allows), then
// asleep in poll() for at most kAnswerTimeoutMs. (Not asleep in recv(): a
// receiver asleep there is also woken, for nothing, each time the service
// takes bytes from the socket.)
bool RecvAll(int fd, uint8_t *buf, size_t n) {
  size_t got = 0;
  int64_t awakeUntil = 0;
  bool awake = false, missed = false;
  unsigned spins = 0;
  while (got < n) {
    ssize_t k = recv(fd, buf + got, n - got, MSG_DONTWAIT);
    if (k > 0) {
      got += size_t(k);
      continue;
    }
    if (k == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (errno == EINTR) continue;
    const int64_t now = NowNs();
    if (!awakeUntil) {
      awake = g_awake.Allowed();
      awakeUntil = awake ? now + kAwakeNs : now;
    }
    if (now < awakeUntil) {
      if (++spins % 4 == 0) sched_yield();  // a service that shares this CPU gets it
      continue;
    }
    if (awake && !missed) g_awake.Done(false);
    missed = true;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, kAnswerTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
  }
  if (awake && !missed) g_awake.Done(true);
  return true;
}

// The next frame's header that is not a kWake (those are left over from
// waits on the channel that ended without them).
bool RecvHeader(Conn &c, evtproto::Header *h) {
  for (;;) {
    uint8_t header[evtproto::kHeaderSize];
    if (!RecvAll(c.fd, header, sizeof header) || evtproto::GetHeader(header, h) != evtproto::Fault::kNone)
      return false;
    if (h->type != evtproto::kWake) return true;
    if (h->length != 0) return false;
  }
}

// Asks the service for the connection's channel; c.channel is set when it
// gave one. False when the connection is lost: a service that does not know
// channels refuses the request and closes it.
bool AskChannel(Conn &c, uint32_t sequence, uint32_t *refused) {
  const std::vector<uint8_t> ask = evtproto::EncodeEmpty(evtproto::kChannel, sequence);
  if (SendAll(c.fd, ask) < ask.size()) {
    *refused = PendingRefusal(c.fd);
    return false;
  }
  uint8_t answer[evtproto::kHeaderSize + 8];
  size_t got = 0;
  int passed = -1;
  while (got < sizeof answer) {
    struct pollfd p = {c.fd, POLLIN, 0};
    int r = poll(&p, 1, kAnswerTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    struct iovec iov = {answer + got, sizeof answer - got};
    union {
      char buf[CMSG_SPACE(sizeof(int) * 4)];
      struct cmsghdr align;
    } control;
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    ssize_t k = recvmsg(c.fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    for (struct cmsghdr *cm = CMSG_FIRSTHDR(&msg); k >= 0 && cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
        if (passed < 0)
          passed = fd;
        else
          close(fd);
      }
    }
    if (k <= 0) break;
    got += size_t(k);
    // A kWake left over before the answer is skipped.
    evtproto::Header h;
    if (got >= evtproto::kHeaderSize && evtproto::GetHeader(answer, &h) == evtproto::Fault::kNone &&
        h.type == evtproto::kWake && h.length == 0) {
      std::memmove(answer, answer + evtproto::kHeaderSize, got - evtproto::kHeaderSize);
      got -= evtproto::kHeaderSize;
    }
  }
  evtproto::Header h;
  uint32_t status = 0, size = 0;
  const bool answered = got == sizeof answer && evtproto::GetHeader(answer, &h) == evtproto::Fault::kNone &&
                        h.type == evtproto::kChannel && h.sequence == sequence && h.length == 8 &&
                        evtproto::DecodeChannelAnswer(answer + evtproto::kHeaderSize, 8, &status, &size) ==
                            evtproto::Fault::kNone;
  if (!answered && got == sizeof answer) *refused = Refusal(answer);
  if (answered && status == ERROR_SUCCESS && passed >= 0 && size == evtproto::kChannelSize) {
    c.channel = evtproto::MapChannel(passed);  // takes the descriptor
    c.futexWakes = c.channel && evtproto::LoadWord(c.channel, evtproto::kChWakes) == evtproto::kWakesByFutex;
    passed = -1;
  }
  if (passed >= 0) close(passed);
  return answered;
}

// A new connection to the service of the root, with its channel when the
// service gives one; false when no service listens (or none to trust), or
// when it refused the connection (*refused: its status).
bool Open(const std::string &configDir, bool counted, uint64_t generation, Conn *c, uint32_t *refused) {
  *c = Conn();
  c->fd = ConnectNoting(configDir, counted, generation);
  if (c->fd < 0) return false;
  Pool &p = ThePool();
  bool ask = true;
  uint32_t sequence = 0;
  {
    std::lock_guard<std::mutex> g(p.lock);
    ask = !(p.noChannel && counted && generation == p.noChannelAt);
    sequence = ++p.sequence;
  }
  if (!ask || AskChannel(*c, sequence, refused)) return true;
  Drop(*c);
  if (*refused) return false;
  // Refused: a service that does not know channels. Not asked again while
  // the counter stays where it is.
  {
    std::lock_guard<std::mutex> g(p.lock);
    p.noChannel = counted;
    p.noChannelAt = generation;
  }
  c->fd = ConnectNoting(configDir, counted, generation);
  return c->fd >= 0;
}

// Takes an idle connection, or makes one; false when no service listens
// (*remembered: when that is what the last look found, within the second and
// the counter's value, 1 when the root was then a shared one that this
// process may not write without the service, else 0, and *memo that answer;
// -1 when looked at now).
bool Take(const std::string &configDir, Conn *c, bool *reused, uint32_t *sequence, uint32_t *refused,
          int *remembered, ServiceMemo *memo) {
  *remembered = -1;
  Pool &p = ThePool();
  std::unique_lock<std::mutex> g(p.lock);
  if (p.pid != g_pid || p.configDir != configDir) {
    // Another root, or the parent's connections after fork(): never shared.
    // A parent's channels are not even mapped here (they are not inherited):
    // they are forgotten, not unmapped.
    const bool parents = p.pid != g_pid;
    for (Conn &idle : p.idle) {
      if (parents) idle.channel = nullptr;
      Drop(idle);
    }
    p.idle.clear();
    p.pid = g_pid;
    p.configDir = configDir;
    p.absent = false;
    p.noChannel = false;
    p.counter = CounterOf(p, configDir);
    p.mapTried = CoarseSecond();
    g_poolChanges.fetch_add(1, std::memory_order_release);
  }
  *sequence = ++p.sequence;
  // A kept connection the service has closed fails at the first record (the
  // record is then sent on a new one).
  if (!p.idle.empty()) {
    *c = p.idle.back();
    p.idle.pop_back();
    *reused = true;
    return true;
  }
  *reused = false;
  uint64_t generation = 0;
  if (p.counter == nullptr && p.mapTried != CoarseSecond()) {  // the registry made since
    p.counter = CounterOf(p, configDir);
    p.mapTried = CoarseSecond();
    g_poolChanges.fetch_add(1, std::memory_order_release);
  }
  const bool counted = ReadCounter(p.counter, &generation);
  if (p.absent && counted && generation == p.absentAt && CoarseSecond() == p.absentChecked) {
    *remembered = p.absentUnserved ? 1 : 0;
    memo->valid = true;
    memo->unserved = p.absentUnserved;
    memo->pid = g_pid;
    memo->changes = g_poolChanges.load(std::memory_order_relaxed);
    memo->counter = p.counter;
    memo->generation = generation;
    memo->second = p.absentChecked;
    if (memo->configDir != configDir) memo->configDir = configDir;
    return false;
  }
  g.unlock();
  return Open(configDir, counted, generation, c, refused);
}

void Give(const std::string &configDir, Conn &c) {
  Pool &p = ThePool();
  std::lock_guard<std::mutex> g(p.lock);
  if (p.pid == g_pid && p.configDir == configDir && p.idle.size() < kMaxIdleConnections) {
    p.idle.push_back(c);
    g_poolChanges.fetch_add(1, std::memory_order_release);
    return;
  }
  Drop(c);
}

enum class Attempt {
  kAnswered,     // *answer is the service's status
  kNotReceived,  // the service cannot have taken the record
  kLost,         // the connection broke or went wrong: the record may or may not be written
};

// The record through the socket: one kReport frame, one kAck.
Attempt ThroughSocket(Conn &c, const std::vector<uint8_t> &frame, uint32_t sequence, uint32_t *answer) {
  if (SendAll(c.fd, frame) < frame.size()) {
    if ((*answer = PendingRefusal(c.fd)) != 0) return Attempt::kAnswered;
    return Attempt::kNotReceived;
  }
  evtproto::Header h;
  uint8_t ack[8];
  uint32_t number = 0;
  if (!RecvHeader(c, &h) || h.type != evtproto::kAck || h.length != 8 || !RecvAll(c.fd, ack, sizeof ack) ||
      evtproto::DecodeAck(ack, sizeof ack, answer, &number) != evtproto::Fault::kNone)
    return Attempt::kLost;
  // Sequence 0 with a status: the connection was refused before the record.
  if (h.sequence != sequence && !(h.sequence == 0 && *answer != ERROR_SUCCESS)) return Attempt::kLost;
  return Attempt::kAnswered;
}

// After the end of the connection: a slot still ready was never taken.
Attempt Ended(Conn &c) {
  return evtproto::LoadWord(c.channel, evtproto::kChState) == evtproto::kSlotReady ? Attempt::kNotReceived
                                                                                   : Attempt::kLost;
}

enum class Wakes { kRead, kAgain, kEnded, kLost };

// Reads the kWake frames the socket has (at least one byte of them is
// there), each whole: kEnded at the end of the connection, kLost for
// anything else than kWake frames or none complete by the deadline.
Wakes ReadWakes(Conn &c, int64_t deadline) {
  using namespace evtproto;
  uint8_t wakes[kHeaderSize * 16];
  ssize_t k = recv(c.fd, wakes, sizeof wakes, MSG_DONTWAIT);
  if (k == 0) return Wakes::kEnded;
  if (k < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? Wakes::kAgain : Wakes::kEnded;
  // A frame the service's socket took in pieces: the rest of it follows.
  while (size_t(k) % kHeaderSize != 0) {
    const int64_t rest = deadline - NowNs();
    struct pollfd q = {c.fd, POLLIN, 0};
    const int ready = rest > 0 ? poll(&q, 1, int(rest / 1000000) + 1) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Wakes::kLost;
    const ssize_t more = recv(c.fd, wakes + k, kHeaderSize - size_t(k) % kHeaderSize, MSG_DONTWAIT);
    if (more == 0) return Wakes::kEnded;
    if (more < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Wakes::kEnded;
    }
    k += more;
  }
  for (ssize_t at = 0; at < k; at += ssize_t(kHeaderSize)) {
    Header h;
    if (GetHeader(wakes + at, &h) != Fault::kNone || h.type != kWake || h.length != 0) return Wakes::kLost;
  }
  return Wakes::kRead;
}

// A client asleep on the state word's futex looks at its socket this often:
// the end of the connection (a service that died wakes nobody) ends the wait.
constexpr int64_t kTickNs = 10 * 1000000;

// The answer awaited asleep on the futex of the state word (a service that
// wakes there): the client sleeps while the word keeps the value it read.
// kAnswered once the slot is answered.
Attempt AwaitOnFutex(Conn &c, int64_t deadline) {
  using namespace evtproto;
  uint8_t *ch = c.channel;
  StoreWord(ch, kChClientAsleep, kClientAsleepOnFutex);
  Attempt a = Attempt::kAnswered;
  for (;;) {
    const uint32_t state = LoadWord(ch, kChState);
    if (state == kSlotAnswered) break;
    const int64_t left = deadline - NowNs();
    if (left <= 0) {
      a = Attempt::kLost;
      break;
    }
    WaitWord(ch, kChState, state, std::min(left, kTickNs));
    if (LoadWord(ch, kChState) != state) continue;
    // Unchanged: the tick, or a wake for nothing. Is the service still there?
    struct pollfd p = {c.fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) continue;
    const Wakes w = ReadWakes(c, deadline);
    if (w == Wakes::kEnded) return Ended(c);
    if (w == Wakes::kLost) {
      a = Attempt::kLost;
      break;
    }
  }
  StoreWord(ch, kChClientAsleep, 0);
  return a;
}

// The record through the channel: written into the slot, the service woken
// when it sleeps; the answer awaited awake for kAwakeNs (while
// evtproto::AwakePolicy allows), then asleep: on the state word's futex when
// the service wakes there, else (a service of an earlier build) in poll() on
// the socket, which brings the service's kWake or the end of the connection.
Attempt ThroughChannel(Conn &c, const std::vector<uint8_t> &frame, uint32_t sequence, uint32_t *answer) {
  using namespace evtproto;
  uint8_t *ch = c.channel;
  const size_t length = frame.size() - kHeaderSize;
  std::memcpy(ch + kChannelPayloadAt, frame.data() + kHeaderSize, length);
  StoreWord(ch, kChSequence, sequence);
  StoreWord(ch, kChLength, uint32_t(length));
  StoreWord(ch, kChState, kSlotReady);
  if (LoadWord(ch, kChServiceAsleep)) {
    const std::vector<uint8_t> wake = EncodeEmpty(kWake, 0);
    if (SendAll(c.fd, wake) < wake.size()) return Ended(c);
  }
  bool caught = LoadWord(ch, kChState) == kSlotAnswered;
  const int64_t deadline = NowNs() + int64_t(kAnswerTimeoutMs) * 1000000;
  if (!caught && g_awake.Allowed()) {
    const int64_t until = NowNs() + kAwakeNs;
    for (unsigned spin = 1; !(caught = LoadWord(ch, kChState) == kSlotAnswered); ++spin) {
      if (spin % kSpinsPerLook != 0) {
        evtproto::Pause();
        continue;
      }
      if (NowNs() >= until) break;
      sched_yield();
    }
    g_awake.Done(caught);
  }
  if (!caught && c.futexWakes) {
    const Attempt a = AwaitOnFutex(c, deadline);
    if (a != Attempt::kAnswered) return a;
    caught = true;
  }
  while (!caught) {
    StoreWord(ch, kChClientAsleep, 1);
    if ((caught = LoadWord(ch, kChState) == kSlotAnswered)) {
      // The service may have seen this wait and sent a kWake: it is skipped
      // when it comes.
      StoreWord(ch, kChClientAsleep, 0);
      break;
    }
    const int64_t left = deadline - NowNs();
    struct pollfd p = {c.fd, POLLIN, 0};
    int r = left > 0 ? poll(&p, 1, int(left / 1000000) + 1) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Attempt::kLost;
    // Only kWake frames come while a record is in the channel.
    const Wakes w = ReadWakes(c, deadline);
    if (w == Wakes::kEnded) return Ended(c);
    if (w == Wakes::kLost) return Attempt::kLost;
    if (w == Wakes::kAgain) continue;
    StoreWord(ch, kChClientAsleep, 0);
    caught = LoadWord(ch, kChState) == kSlotAnswered;
  }
  if (LoadWord(ch, kChSequence) != sequence) return Attempt::kLost;
  *answer = LoadWord(ch, kChStatus);
  StoreWord(ch, kChState, kSlotIdle);
  return Attempt::kAnswered;
}

Attempt Through(Conn &c, const std::vector<uint8_t> &frame, uint32_t sequence, uint32_t *answer) {
  if (c.channel && frame.size() - evtproto::kHeaderSize <= evtproto::kChannelPayloadMax)
    return ThroughChannel(c, frame, sequence, answer);
  return ThroughSocket(c, frame, sequence, answer);
}

// No service: in a shared root only the service's user writes the logs.
ServiceOutcome NoService(const std::string &configDir, DWORD *status) {
  uid_t owner = 0;
  if (!SharedConfig(configDir, &owner) || owner == geteuid()) return ServiceOutcome::kNoService;
  *status = RPC_S_SERVER_UNAVAILABLE;
  return ServiceOutcome::kUnserved;
}

ServiceOutcome Refused(uint32_t refused, DWORD *status) {
  *status = refused;
  return ServiceOutcome::kFailed;
}

// The answer of a remembered absence.
ServiceOutcome Remembered(bool unserved, DWORD *status) {
  if (!unserved) return ServiceOutcome::kNoService;
  *status = RPC_S_SERVER_UNAVAILABLE;
  return ServiceOutcome::kUnserved;
}

// Whether the thread's memo still gives the pool's answer: the same process
// and root, nothing changed in the pool since (its counter of changes is
// bumped after each change, under its lock), the same second and the same
// value of the counter (read through the mapping the pool had then, which
// stays mapped).
bool StillAbsent(const ServiceMemo &memo, const std::string &configDir) {
  uint64_t generation = 0;
  return memo.valid && memo.pid == g_pid && memo.changes == g_poolChanges.load(std::memory_order_acquire) &&
         memo.second == CoarseSecond() && memo.counter->Read(&generation) && generation == memo.generation &&
         memo.configDir == configDir;
}

// ReportToService when the thread's memo does not do.
__attribute__((noinline)) ServiceOutcome Report(const std::string &configDir, const evtfile::Event &e,
                                                DWORD *status, ServiceMemo *memo) {
  memo->valid = false;
  Conn c;
  bool reused = false;
  uint32_t sequence = 0, refused = 0;
  int remembered = -1;
  if (!Take(configDir, &c, &reused, &sequence, &refused, &remembered, memo)) {
    if (refused) return Refused(refused, status);
    if (remembered < 0) return NoService(configDir, status);
    return Remembered(remembered == 1, status);
  }
  std::vector<uint8_t> frame = evtproto::EncodeReport(e, sequence);
  if (frame.empty()) {
    Give(configDir, c);
    *status = RPC_S_INVALID_BOUND;
    return ServiceOutcome::kFailed;
  }
  uint32_t answer = 0;
  Attempt a = Through(c, frame, sequence, &answer);
  if (a == Attempt::kNotReceived) {
    // The service cannot have taken it: a kept connection that broke is
    // replaced and the record sent once more; with no service listening any
    // more, nobody has it.
    Drop(c);
    if (!reused) {
      *status = RPC_S_CALL_FAILED;
      return ServiceOutcome::kFailed;
    }
    uint64_t generation = 0;
    bool counted = false;
    {
      Pool &p = ThePool();
      std::lock_guard<std::mutex> g(p.lock);
      counted = ReadCounter(p.counter, &generation);
    }
    if (!Open(configDir, counted, generation, &c, &refused))
      return refused ? Refused(refused, status) : NoService(configDir, status);
    a = Through(c, frame, sequence, &answer);
  }
  if (a != Attempt::kAnswered) {
    Drop(c);
    *status = RPC_S_CALL_FAILED;
    return ServiceOutcome::kFailed;
  }
  Give(configDir, c);
  if (answer != ERROR_SUCCESS) {
    *status = answer;
    return ServiceOutcome::kFailed;
  }
  return ServiceOutcome::kWritten;
}

}  // namespace

int ConnectToService(const std::string &configDir) { return Connect(configDir); }

size_t SendFrame(int fd, const std::vector<uint8_t> &frame) { return SendAll(fd, frame); }

ServiceOutcome ReportToService(const std::string &configDir, const evtfile::Event &e, DWORD *status,
                               ServiceMemo *memo) {
  if (StillAbsent(*memo, configDir)) return Remembered(memo->unserved, status);
  return Report(configDir, e, status, memo);
}

}  // namespace adv
