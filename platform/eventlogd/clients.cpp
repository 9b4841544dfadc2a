// The clients of one thread of the service and its epoll loop: accepted
// (within the service's and their user's share), read, parsed, answered,
// handed between threads, timed out and closed.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clear.h"
#include "service.h"

namespace eventlogd {

Worker::~Worker() {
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

bool Worker::Listen() {
  m_service.listen = ListenFdFromSystemd();
  if (m_service.listen < 0) {
    std::string path = m_config + "/" + evtproto::kSocketName;
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    // A path too long for the address is reached through the directory's descriptor.
    int dirFd = -1;
    std::string bindPath = path;
    if (path.size() >= sizeof a.sun_path) {
      dirFd = Sys().open(m_config.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
      bindPath = "/proc/self/fd/" + std::to_string(dirFd) + "/" + evtproto::kSocketName;
    }
    std::memcpy(a.sun_path, bindPath.c_str(), bindPath.size() + 1);
    struct stat st;
    if (Sys().lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        Say("%s exists and is not a socket", path.c_str());
        return false;
      }
      Sys().unlink(path.c_str());
    }
    m_service.listen = Sys().socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    mode_t old = umask(0111);  // the socket 0666: every local user may connect
    int rc = Sys().bind(m_service.listen, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    umask(old);
    if (dirFd >= 0) Sys().close(dirFd);
    if (rc != 0) {
      Say("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
      return false;
    }
    if (Sys().lstat(path.c_str(), &m_service.bound) != 0) m_service.bound = {};
  }
  if (Sys().listen(m_service.listen, SOMAXCONN) != 0) {
    Say("listen: %s", std::strerror(errno));
    return false;
  }
  char host[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = sizeof host;
  if (GetComputerNameA(host, &n))
    for (DWORD i = 0; i < n; ++i) m_service.computer.push_back(char16_t(static_cast<unsigned char>(host[i])));
  return true;
}

void Worker::Watch(Client &c) {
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

Client &Worker::Adopt(int fd, const struct ucred &cred) {
  auto c = std::make_unique<Client>();
  c->fd = fd;
  c->id = m_service.nextId++;
  c->pid = cred.pid;
  c->uid = cred.uid;
  c->lastActivity = NowMs();
  c->events = EPOLLIN | EPOLLRDHUP;
  return Add(std::move(c));
}

Client &Worker::Add(std::unique_ptr<Client> c) {
  struct epoll_event ev {};
  ev.events = c->events;
  ev.data.u64 = c->id;
  epoll_ctl(m_epoll, EPOLL_CTL_ADD, c->fd, &ev);
  Client &mine = *c;
  m_clients.emplace(c->id, std::move(c));
  return mine;
}

void Worker::TakeHanded() {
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

void Worker::HandOver(std::unique_ptr<Client> c) {
  {
    std::lock_guard<std::mutex> g(m_handedLock);
    m_handedClients.push_back(std::move(c));
  }
  const uint64_t one = 1;
  ssize_t ignored = write(m_handed, &one, sizeof one);
  (void)ignored;
}

// The client's incomplete input counted in its user's share.
void Worker::SyncInput(Client &c) {
  if (c.in.size() >= c.inCounted)
    c.share->input += c.in.size() - c.inCounted;
  else
    c.share->input -= c.inCounted - c.in.size();
  c.inCounted = c.in.size();
}

// A user over its share of bytes held: its largest incomplete frames among
// this thread's clients go first.
void Worker::ShedUser(UserShare &u) {
  const size_t limit = m_o.userMemory ? m_o.userMemory : m_o.memoryLimit / 8;
  while (u.input.load() > limit) {
    Client *largest = nullptr;
    for (auto &kv : m_clients)
      if (kv.second->share == &u && !kv.second->closing &&
          (!largest || kv.second->in.size() > largest->in.size()))
        largest = kv.second.get();
    if (!largest || largest->in.empty()) return;
    m_service.SayUser(u, UserShare::kMemory,
                      "an incomplete frame of " + std::to_string(largest->in.size()) +
                          " bytes dropped, beyond " + std::to_string(limit) + " bytes");
    ++m_refused;
    Account(-ptrdiff_t(largest->in.size()));
    largest->in.clear();
    largest->in.shrink_to_fit();
    SyncInput(*largest);
    largest->closing = true;
  }
}

void Worker::Accept() {
  for (;;) {
    int fd = Sys().accept4(m_service.listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
    const size_t connected = m_service.clients.load();
    if (connected >= m_o.maxClients) {
      ++m_refused;
      Say("client pid %d uid %u refused: %zu clients already connected", int(cred.pid), unsigned(cred.uid),
          connected);
      Sys().close(fd);
      continue;
    }
    UserShare *share = m_service.ShareOf(cred.uid);
    if (cred.uid != 0 && share->clients.load() >= m_o.userClients) {
      // Told why, then closed (its socket buffer takes the answer).
      ++m_refused;
      m_service.SayUser(*share, UserShare::kConnections,
                        "connection of pid " + std::to_string(cred.pid) + " refused, " +
                            std::to_string(m_o.userClients) + " already open");
      std::vector<uint8_t> busy = evtproto::EncodeAck(0, RPC_S_SERVER_TOO_BUSY, 0);
      ssize_t ignored = Sys().send(fd, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      (void)ignored;
      Sys().close(fd);
      continue;
    }
    ++m_service.clients;
    ++share->clients;
    // Its first frame says whether it is served here (a channel) or by the
    // threads in turn.
    Client &c = Adopt(fd, cred);
    c.share = share;
    c.fresh = m_service.threads.size() > 1;
  }
}

void Worker::Refuse(Client &c, const char *why, uint32_t sequence, bool answer) {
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

void Worker::Read(Client &c) {
  uint8_t buf[65536];
  for (;;) {
    if (c.closing) break;
    ssize_t n = Sys().recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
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
        Worker *to = m_service.threads[m_nextThread++ % m_service.threads.size()];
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
void Worker::Shed() {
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
void Worker::Parse(Client &c) {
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
    if (h.type == evtproto::kClear) {
      if (c.in.size() - at - evtproto::kHeaderSize < h.length) break;
      std::string log;
      bool keep = false;
      if (evtproto::DecodeClear(c.in.data() + at + evtproto::kHeaderSize, h.length, &log, &keep) !=
          evtproto::Fault::kNone) {
        Refuse(c, evtproto::FaultText(evtproto::Fault::kMalformed), h.sequence, true);
        return;
      }
      Queue(c, evtproto::EncodeAck(
                   h.sequence, eventlogd::ClearForClient(m_config, c.uid, c.pid, h.sequence, log, keep), 0));
      at += evtproto::kHeaderSize + h.length;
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
    p.pid = c.pid;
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

void Worker::ProcessPending() {
  if (m_pending.empty()) return;
  const uint32_t now = uint32_t(time(nullptr));
  const int64_t nowNs = NowNs();
  // Records grouped by log, each group in arrival order. A record says who
  // wrote it and when: the caller's own SID (root's processes may name
  // another) and the service's clock. A user over its rate is refused.
  std::map<std::string, std::vector<size_t>> byPath;
  // The logs of this turn's records.
  std::vector<LogInfo> logs;
  std::vector<size_t> logOf(m_pending.size(), SIZE_MAX);
  std::u16string lastSource;
  size_t last = SIZE_MAX;
  std::vector<int> statuses(m_pending.size(), 0);
  std::vector<DWORD> refused(m_pending.size(), ERROR_SUCCESS);
  for (size_t i = 0; i < m_pending.size(); ++i) {
    Pending &p = m_pending[i];
    if (p.uid != 0) {
      UserShare *share = m_service.ShareOf(p.uid);
      if (!share->Take(m_o, nowNs)) {
        refused[i] = RPC_S_SERVER_TOO_BUSY;
        m_service.SayUser(*share, UserShare::kRate,
                          "records refused beyond " + std::to_string(m_o.userBurst) + " in " +
                              std::to_string(m_o.userIntervalS) + " s");
        continue;
      }
    }
    if (last == SIZE_MAX || p.event.source != lastSource) {
      std::string source;
      for (char16_t ch : p.event.source) source += ch < 0x100 ? char(ch) : '?';
      const LogInfo found = m_logs.For(source);
      for (last = 0; last < logs.size() && logs[last].path != found.path; ++last) {
      }
      if (last == logs.size()) logs.push_back(found);
      lastSource = p.event.source;
    }
    logOf[i] = last;
    if (p.uid != 0 && strcasecmp(logs[last].log.c_str(), "Security") == 0) {
      // As on Windows, only the system writes the Security log.
      refused[i] = ERROR_ACCESS_DENIED;
      Say("client pid %d uid %u: a record for the Security log refused", int(p.pid), unsigned(p.uid));
      continue;
    }
    p.event.computer = m_service.computer;
    p.event.timeWritten = p.event.timeGenerated = now;
    if (p.uid != 0 || p.event.userSid.empty()) p.event.userSid = UnixUserSid(p.uid);
    byPath[logs[last].path].push_back(i);
  }
  std::vector<uint32_t> numbers(m_pending.size(), 0);
  for (auto &kv : byPath) {
    {
      const LogInfo &info = logs[logOf[kv.second.front()]];
      std::lock_guard<std::mutex> g(m_service.budgetsLock);
      m_service.budgets[evtfile::ArchivePrefix(info.log)] = {info.log, info.archiveBudget};
    }
    std::vector<evtfile::Event *> events;
    for (size_t i : kv.second) events.push_back(&m_pending[i].event);
    std::vector<int> st;
    std::vector<uint32_t> nums;
    AppendBatch(logs[logOf[kv.second.front()]], events, &st, &nums);
    for (size_t j = 0; j < kv.second.size(); ++j) {
      statuses[kv.second[j]] = st[j];
      numbers[kv.second[j]] = nums[j];
    }
  }
  for (size_t i = 0; i < m_pending.size(); ++i) {
    Pending &p = m_pending[i];
    if (statuses[i] != 0)
      Say("append to %s failed: %s", logs[logOf[i]].path.c_str(), std::strerror(statuses[i]));
    const DWORD status = refused[i] != ERROR_SUCCESS ? refused[i] : StatusFromErrno(statuses[i]);
    auto it = m_clients.find(p.client);
    if (it != m_clients.end() && !it->second->closing) {
      if (p.viaChannel)
        AnswerChannel(*it->second, p.sequence, status, numbers[i]);
      else
        Queue(*it->second, evtproto::EncodeAck(p.sequence, status, numbers[i]));
    }
  }
  m_pending.clear();
  TrimArchives();
}

void Worker::Queue(Client &c, const std::vector<uint8_t> &frame) {
  c.out.append(reinterpret_cast<const char *>(frame.data()), frame.size());
  Account(ptrdiff_t(frame.size()));
}

void Worker::Flush(Client &c) {
  while (c.outSent < c.out.size()) {
    ssize_t n =
        Sys().send(c.fd, c.out.data() + c.outSent, c.out.size() - c.outSent, MSG_DONTWAIT | MSG_NOSIGNAL);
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

void Worker::Close(Client &c, const char *why) {
  if (why) Say("client pid %d uid %u: %s; connection closed", int(c.pid), unsigned(c.uid), why);
  epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.fd, nullptr);
  // The channel goes before the connection: once its client sees the end of
  // the connection, nothing here reads or writes its slot any more.
  if (c.channel) {
    evtproto::UnmapChannel(c.channel);
    c.channel = nullptr;
    m_service.channelBytes -= evtproto::kChannelSize;
    Account(-ptrdiff_t(evtproto::kChannelSize));
    if (c.channelListed) m_awakeChannels.erase(std::find(m_awakeChannels.begin(), m_awakeChannels.end(), &c));
  }
  Sys().close(c.fd);
  Account(-ptrdiff_t(c.in.size() + (c.out.size() - c.outSent)));
  c.in.clear();
  SyncInput(c);
  --c.share->clients;
  m_clients.erase(c.id);
  --m_service.clients;
}

void Worker::Sweep() {
  int64_t now = NowMs();
  std::vector<Client *> expired;
  size_t buffered = 0;
  for (auto &kv : m_clients) {
    Client &c = *kv.second;
    buffered += c.Held();
    int64_t quiet = now - c.lastActivity;
    // A frame's bytes, however slowly they come, arrive within the timeout
    // (bytes that came and are not read yet, while this thread was busy,
    // are the service's delay, not the client's: they are read first).
    int64_t age = now - c.frameStartMs;
    int unread = 0;
    if (!c.in.empty() && age > m_o.clientTimeoutMs && !(ioctl(c.fd, FIONREAD, &unread) == 0 && unread > 0)) {
      ++m_refused;
      Say("client pid %d uid %u refused: frame incomplete after %lld ms; connection closed", int(c.pid),
          unsigned(c.uid), static_cast<long long>(age));
      expired.push_back(&c);
    } else if (c.in.empty() && quiet > m_o.idleTimeoutMs && c.outSent == c.out.size()) {
      expired.push_back(&c);
    }
  }
  // The count kept along the way, checked against what is held.
  m_service.buffered.fetch_add(buffered - m_mine, std::memory_order_relaxed);
  m_mine = buffered;
  for (Client *c : expired) Close(*c, nullptr);
}

bool Worker::Prepare() {
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  m_handed = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_epoll < 0 || m_handed < 0) {
    Say("cannot start a thread: %s", std::strerror(errno));
    return false;
  }
  WatchFd(m_handed, kHandedId);
  if (m_service.stop >= 0) WatchFd(m_service.stop, kStopId);
  return true;
}

int Worker::Run() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);  // the other threads inherit the mask
  m_signals = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  m_service.stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_service.stop < 0 || !Prepare()) return 1;
  WatchFd(m_service.listen, kListenId);
  WatchFd(m_signals, kSignalsId);
  std::vector<std::unique_ptr<Worker>> others;
  m_service.threads.push_back(this);
  for (size_t t = 1; t < m_o.threads; ++t) {
    others.push_back(std::make_unique<Worker>(m_service));
    if (!others.back()->Prepare()) return 1;
    m_service.threads.push_back(others.back().get());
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
  ssize_t ignored = write(m_service.stop, &one, sizeof one);
  (void)ignored;
  for (auto &t : running) t.join();
  close(m_service.listen);
  // Its socket goes with it (one handed by systemd is systemd's to remove).
  struct stat st;
  const std::string path = m_config + "/" + evtproto::kSocketName;
  if (m_service.bound.st_ino && lstat(path.c_str(), &st) == 0 && st.st_ino == m_service.bound.st_ino &&
      st.st_dev == m_service.bound.st_dev)
    unlink(path.c_str());
  m_generation.Bump();
  return rc;
}

int Worker::Loop() {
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
      Worker *to = c->handTo;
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
      epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_service.listen, nullptr);
      listenPaused = true;
    }
    int64_t now = NowMs();
    if (now - lastSweep >= 250) {
      lastSweep = now;
      Sweep();
      if (listenPaused) {
        WatchFd(m_service.listen, kListenId);
        listenPaused = m_outOfFds = false;
      }
    }
  }
}

}  // namespace eventlogd
