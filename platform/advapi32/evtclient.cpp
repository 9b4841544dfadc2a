// The client side of the event-log service (see evtclient.h).
#include "evtclient.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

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

// Idle connections to the service of one root, for this process only, and
// what was found when there was none to take.
struct Pool {
  std::mutex lock;
  pid_t pid = 0;
  std::string configDir;
  std::vector<int> idle;
  uint32_t sequence = 0;
  // No service (or none to trust) was found when the registry's commit
  // counter (which the service bumps when it starts and stops) was at
  // `absentAt`: nobody looks again until it moves, or the second changes
  // (a service that cannot bump the counter is found within a second).
  evtproto::Generation generation;
  time_t mapTried = 0;  // a missing counter is looked for again once a second
  bool absent = false;
  uint64_t absentAt = 0;
  time_t absentChecked = 0;
};

// This process's id, kept (getpid() is a system call) and renewed in a child.
pid_t g_pid = 0;

Pool &ThePool() {
  static Pool *p = [] {
    Pool *pool = new Pool;  // never destroyed: records may be reported from atexit handlers
    g_pid = getpid();
    pthread_atfork([] { ThePool().lock.lock(); }, [] { ThePool().lock.unlock(); },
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

int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

time_t CoarseSecond() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return ts.tv_sec;
}

// Whether the process listening on connected socket fd may be handed this
// process's records: it runs as root, as this user, or as the owner of the
// root's config directory (the service's own directory, or the user's whose
// root it is). A socket another user planted in a directory everybody may
// write is not.
bool Trusted(int fd, const std::string &configDir) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  if (cred.uid == 0 || cred.uid == geteuid()) return true;
  struct stat dir;
  return stat(configDir.c_str(), &dir) == 0 && cred.uid == dir.st_uid;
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
  Pool &p = ThePool();
  std::lock_guard<std::mutex> g(p.lock);
  if (p.pid == g_pid && p.configDir == configDir) {
    p.absent = fd < 0 && counted;
    p.absentAt = generation;
    p.absentChecked = CoarseSecond();
  }
  return fd;
}

// Takes an idle connection, or makes one; -1 when no service listens.
int Take(const std::string &configDir, bool *reused, uint32_t *sequence) {
  Pool &p = ThePool();
  std::unique_lock<std::mutex> g(p.lock);
  if (p.pid != g_pid || p.configDir != configDir) {
    // Another root, or the parent's connections after fork(): never shared.
    for (int fd : p.idle) close(fd);
    p.idle.clear();
    p.pid = g_pid;
    p.configDir = configDir;
    p.absent = false;
    p.generation.Map(configDir, false);
    p.mapTried = CoarseSecond();
  }
  *sequence = ++p.sequence;
  // A kept connection the service has closed fails at the first send (the
  // record is then sent on a new one).
  if (!p.idle.empty()) {
    int fd = p.idle.back();
    p.idle.pop_back();
    *reused = true;
    return fd;
  }
  *reused = false;
  uint64_t generation = 0;
  if (!p.generation.mapped() && p.mapTried != CoarseSecond()) {  // the registry made since
    p.generation.Map(configDir, false);
    p.mapTried = CoarseSecond();
  }
  const bool counted = p.generation.Read(&generation);
  if (p.absent && counted && generation == p.absentAt && CoarseSecond() == p.absentChecked) return -1;
  g.unlock();
  return ConnectNoting(configDir, counted, generation);
}

void Give(const std::string &configDir, int fd) {
  Pool &p = ThePool();
  std::lock_guard<std::mutex> g(p.lock);
  if (p.pid == g_pid && p.configDir == configDir && p.idle.size() < kMaxIdleConnections) {
    p.idle.push_back(fd);
    return;
  }
  close(fd);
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

}  // namespace

ServiceOutcome ReportToService(const std::string &configDir, const evtfile::Event &e, DWORD *status) {
  bool reused = false;
  uint32_t sequence = 0;
  int fd = Take(configDir, &reused, &sequence);
  if (fd < 0) return ServiceOutcome::kNoService;
  std::vector<uint8_t> frame = evtproto::EncodeReport(e, sequence);
  if (frame.empty()) {
    Give(configDir, fd);
    *status = RPC_S_INVALID_BOUND;
    return ServiceOutcome::kFailed;
  }
  if (SendAll(fd, frame) < frame.size()) {
    // The service cannot have taken a frame it did not receive whole: a kept
    // connection that broke is replaced and the record sent once more; with
    // no service listening any more, nobody has it.
    close(fd);
    if (!reused) {
      *status = RPC_S_CALL_FAILED;
      return ServiceOutcome::kFailed;
    }
    uint64_t generation = 0;
    bool counted = false;
    {
      Pool &p = ThePool();
      std::lock_guard<std::mutex> g(p.lock);
      counted = p.generation.Read(&generation);
    }
    fd = ConnectNoting(configDir, counted, generation);
    if (fd < 0) return ServiceOutcome::kNoService;
    if (SendAll(fd, frame) < frame.size()) {
      if (fd >= 0) close(fd);
      *status = RPC_S_CALL_FAILED;
      return ServiceOutcome::kFailed;
    }
  }
  uint8_t reply[evtproto::kHeaderSize + 8];
  evtproto::Header h;
  uint32_t answer = 0, number = 0;
  if (!RecvAll(fd, reply, sizeof reply) || evtproto::GetHeader(reply, &h) != evtproto::Fault::kNone ||
      h.type != evtproto::kAck || h.sequence != sequence || h.length != 8 ||
      evtproto::DecodeAck(reply + evtproto::kHeaderSize, 8, &answer, &number) != evtproto::Fault::kNone) {
    close(fd);
    *status = RPC_S_CALL_FAILED;
    return ServiceOutcome::kFailed;
  }
  Give(configDir, fd);
  if (answer != ERROR_SUCCESS) {
    *status = answer;
    return ServiceOutcome::kFailed;
  }
  return ServiceOutcome::kWritten;
}

}  // namespace adv
