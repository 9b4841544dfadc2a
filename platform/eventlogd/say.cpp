// The service's messages on stderr: at most 50 lines a second (then a count
// of the rest), and a user's refusals at most once every 10 s for each kind.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "service.h"

namespace eventlogd {
namespace {

int64_t g_logSecond = 0;
int g_logLines = 0;
uint64_t g_logSuppressed = 0;

std::mutex g_logLock;

}  // namespace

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

// The user's SID as Unix implementations of Windows protocols map a Unix
// user: S-1-22-1-<uid>.
std::vector<uint8_t> UnixUserSid(uid_t uid) {
  std::vector<uint8_t> sid = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) sid[12 + size_t(i)] = uint8_t(uint32_t(uid) >> (8 * i));
  return sid;
}

void Service::SayUser(UserShare &u, UserShare::Kind kind, const std::string &what) {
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

}  // namespace eventlogd
