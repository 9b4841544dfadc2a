// Forwarding of event records to a syslog collector (see forward.h).
#include "forward.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "evtfork.h"

namespace evtfwd {
namespace {

void AppendUtf8(std::string &out, uint32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf8(const std::u16string &s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// A header field: printable US-ASCII only, at most `max` characters, "-" when empty.
std::string HeaderField(const std::string &s, size_t max) {
  std::string out;
  for (char ch : s) {
    if (out.size() == max) break;
    unsigned char c = static_cast<unsigned char>(ch);
    out += (c >= 33 && c <= 126) ? ch : '_';
  }
  return out.empty() ? "-" : out;
}

void Param(std::string &out, const char *name, const std::string &value) {
  out += ' ';
  out += name;
  out += "=\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == ']') out += '\\';
    out += c;
  }
  out += '"';
}

const char *TypeName(uint16_t t) {
  switch (t) {
    case 0:
      return "success";
    case 1:
      return "error";
    case 2:
      return "warning";
    case 4:
      return "information";
    case 8:
      return "audit-success";
    case 16:
      return "audit-failure";
    default:
      return "unknown";
  }
}

int Severity(uint16_t t) {
  switch (t) {
    case 1:
      return 3;
    case 2:
    case 16:
      return 4;
    case 8:
      return 5;
    default:
      return 6;
  }
}

struct Item {
  evtfile::Event event;
  std::string log;
  uint32_t procId;
  size_t bytes;
};

// The state of one collector. Never destroyed: its thread may outlive every
// caller, up to the end of the process.
struct Collector {
  std::string host, port;
  // Replaced, never destroyed, in a child after fork (a waiter of the
  // parent's may be recorded in them).
  std::mutex *mu = new std::mutex;
  std::condition_variable *cv = new std::condition_variable;
  std::deque<Item> queue;
  size_t queueBytes = 0;
  size_t inFlight = 0;  // taken by the thread, not yet sent
  bool threadRunning = false;
  bool unreachable = false;  // the last attempt to connect failed
  int fd = -1;
  std::atomic<uint64_t> queued{0}, sent{0}, dropped{0}, connects{0};

  void Run();
  bool Connect();
  bool SendAll(const std::string &bytes, size_t *written);
};

struct Registry {
  std::mutex *mu = new std::mutex;
  std::map<std::string, Collector *> collectors;
};

Registry &TheRegistry() {
  static Registry *r = [] {
    auto *reg = new Registry;
    evtfile::AtFork(
        evtfile::ForkRank::kForwarders,
        [] {
          Registry &g = TheRegistry();
          g.mu->lock();
          for (auto &kv : g.collectors) kv.second->mu->lock();
        },
        [] {
          Registry &g = TheRegistry();
          for (auto &kv : g.collectors) kv.second->mu->unlock();
          g.mu->unlock();
        },
        [] {
          // The child: no thread, no connection, nothing of the parent's to
          // send. Its one thread is the one that took the locks before the
          // fork, and releases them here; a condition variable's waiters were
          // the parent's threads, so it begins anew.
          Registry &g = TheRegistry();
          for (auto &kv : g.collectors) {
            Collector *c = kv.second;
            c->cv = new std::condition_variable;
            c->queue.clear();
            c->queueBytes = 0;
            c->inFlight = 0;
            c->threadRunning = false;
            c->unreachable = false;
            if (c->fd >= 0) close(c->fd);
            c->fd = -1;
            c->mu->unlock();
          }
          g.mu->unlock();
        });
    std::atexit([] { Flush(2000); });
    return reg;
  }();
  return *r;
}

// Made while the program or module loads, before any of its threads can
// fork: a first use racing a fork() could leave the child waiting forever for
// an initialisation that another thread of the parent had begun.
const Registry &g_registryAtLoad = TheRegistry();

Collector *CollectorFor(const std::string &url, bool create) {
  Registry &g = TheRegistry();
  std::lock_guard<std::mutex> lock(*g.mu);
  auto it = g.collectors.find(url);
  if (it != g.collectors.end()) return it->second;
  if (!create) return nullptr;
  std::string host, port;
  if (!ParseTarget(url, &host, &port)) return nullptr;
  auto *c = new Collector;
  c->host = host;
  c->port = port;
  g.collectors[url] = c;
  return c;
}

bool Collector::Connect() {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo *res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  int s = -1;
  for (struct addrinfo *a = res; a && s < 0; a = a->ai_next) {
    s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) continue;
    int rc = connect(s, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      struct pollfd p = {s, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (poll(&p, 1, 2000) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
    }
    if (rc != 0) {
      close(s);
      s = -1;
    }
  }
  freeaddrinfo(res);
  if (s < 0) return false;
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // What a collector has not taken waits in the queue, where it is counted
  // and bounded, not in the kernel.
  int sndbuf = 256 * 1024;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  fd = s;
  connects++;
  return true;
}

// Writes all of `bytes`, waiting at most 5 s for the collector to take more.
bool Collector::SendAll(const std::string &bytes, size_t *written) {
  *written = 0;
  while (*written < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + *written, bytes.size() - *written, MSG_NOSIGNAL);
    if (n > 0) {
      *written += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, 5000) == 1 && !(p.revents & (POLLERR | POLLHUP))) continue;
    }
    return false;
  }
  return true;
}

// A connection the collector has closed shows as readable (it never sends).
bool StillOpen(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 0) == 0) return true;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
}

void Collector::Run() {
  int backoffMs = 50;
  std::unique_lock<std::mutex> lock(*mu);
  for (;;) {
    cv->wait(lock, [&] { return !queue.empty(); });
    if (fd >= 0 && !StillOpen(fd)) {
      close(fd);
      fd = -1;
    }
    if (fd < 0) {
      lock.unlock();
      bool ok = Connect();
      lock.lock();
      unreachable = !ok;
      if (!ok) {
        cv->notify_all();  // a Flush waiting for this collector gives up
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
        lock.lock();
        backoffMs = backoffMs >= 2500 ? 5000 : backoffMs * 2;
        continue;
      }
      backoffMs = 50;
    }
    // Take what is queued (up to 256 KiB of messages) and send it in one go.
    std::vector<Item> batch;
    size_t batchBytes = 0;
    while (!queue.empty() && batchBytes < (256u << 10)) {
      batchBytes += queue.front().bytes;
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    queueBytes -= batchBytes;
    inFlight = batch.size();
    lock.unlock();
    std::string wire;
    std::vector<size_t> ends;
    for (const Item &it : batch) {
      std::string msg = Format(it.event, it.log, it.procId);
      wire += std::to_string(msg.size());
      wire += ' ';
      wire += msg;
      ends.push_back(wire.size());
    }
    size_t written = 0;
    bool ok = SendAll(wire, &written);
    size_t done = 0;
    while (done < ends.size() && ends[done] <= written) ++done;
    sent += done;
    lock.lock();
    inFlight = 0;
    if (!ok) {
      close(fd);
      fd = -1;
      // What did not leave whole goes back to the front, in order.
      for (size_t i = batch.size(); i-- > done;) {
        queueBytes += batch[i].bytes;
        queue.push_front(std::move(batch[i]));
      }
    }
    cv->notify_all();
  }
}

}  // namespace

bool ParseTarget(const std::string &url, std::string *host, std::string *port) {
  const std::string scheme = "tcp://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = url.substr(scheme.size());
  size_t colon;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
    *host = rest.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string::npos) return false;
    *host = rest.substr(0, colon);
    if (host->find(':') != std::string::npos) return false;
  }
  *port = rest.substr(colon + 1);
  if (host->empty() || port->empty() || port->size() > 5) return false;
  for (char c : *port)
    if (c < '0' || c > '9') return false;
  long p = std::strtol(port->c_str(), nullptr, 10);
  if (p < 1 || p > 65535) return false;
  for (char c : *host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_'))
      return false;
  return true;
}

std::string Format(const evtfile::Event &e, const std::string &log, uint32_t procId) {
  std::string m;
  m.reserve(256);
  m += '<';
  m += std::to_string(1 * 8 + Severity(e.eventType));
  m += ">1 ";
  time_t t = time_t(e.timeGenerated);
  struct tm tm;
  gmtime_r(&t, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  m += stamp;
  m += ' ';
  const std::string source = Utf8(e.source);
  m += HeaderField(Utf8(e.computer), 255);
  m += ' ';
  m += HeaderField(source, 48);
  m += ' ';
  m += std::to_string(procId);
  m += ' ';
  m += HeaderField(log, 32);
  m += " [event@32473";
  Param(m, "source", source);
  Param(m, "log", log);
  Param(m, "record", std::to_string(e.recordNumber));
  Param(m, "eventID", std::to_string(e.eventId));
  Param(m, "code", std::to_string(e.eventId & 0xFFFF));
  Param(m, "type", TypeName(e.eventType));
  Param(m, "category", std::to_string(e.eventCategory));
  std::string text;
  for (size_t i = 0; i < e.strings.size(); ++i) {
    std::string s = Utf8(e.strings[i]);
    Param(m, "string", s);
    if (i) text += '\n';
    text += s;
  }
  m += ']';
  if (!text.empty()) {
    m += ' ';
    m += text;
  }
  return m;
}

void Forward(const std::string &url, evtfile::Event e, const std::string &log, uint32_t procId) {
  Collector *c = CollectorFor(url, true);
  if (!c) return;
  size_t bytes = 256 + log.size() + e.source.size() * 2 + e.computer.size() * 2;
  for (const auto &s : e.strings) bytes += s.size() * 3 + 16;
  std::lock_guard<std::mutex> lock(*c->mu);
  if (c->queue.size() >= kQueueRecords || c->queueBytes + bytes > kQueueBytes) {
    c->dropped++;
    return;
  }
  c->queue.push_back(Item{std::move(e), log, procId, bytes});
  c->queueBytes += bytes;
  c->queued++;
  if (!c->threadRunning) {
    c->threadRunning = true;
    std::thread([c] { c->Run(); }).detach();
  }
  c->cv->notify_all();
}

Stats StatsOf(const std::string &url) {
  Stats s;
  Collector *c = CollectorFor(url, false);
  if (!c) return s;
  s.queued = c->queued;
  s.sent = c->sent;
  s.dropped = c->dropped;
  s.connects = c->connects;
  return s;
}

bool Flush(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::vector<Collector *> all;
  {
    Registry &g = TheRegistry();
    std::lock_guard<std::mutex> lock(*g.mu);
    for (auto &kv : g.collectors) all.push_back(kv.second);
  }
  bool empty = true;
  for (Collector *c : all) {
    std::unique_lock<std::mutex> lock(*c->mu);
    c->cv->wait_until(lock, deadline,
                      [&] { return (c->queue.empty() && c->inFlight == 0) || c->unreachable; });
    if (!c->queue.empty() || c->inFlight) empty = false;
  }
  return empty;
}

}  // namespace evtfwd
