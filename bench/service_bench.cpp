// The event-log service against the floor and against the embedded path, in
// one run. The floor is the least work that appends one record to a shared
// .evt file (flock, pread of the header, one pwrite of the record and the EOF
// record, one pwrite of the header, flock off; the file kept open), on the
// bytes of the same record. Through the service a record's time runs from
// ReportEventA until the service has answered that it is in the file.
// Clients of the service hand their records over through their connection's
// shared-memory channel; a second service, run with --no-channels, takes
// them as frames on the socket only (socket_*).
//
//   BM_ServiceRoundTrip    1 thread: floor, a bare request/answer between two
//                          processes over a socket, the service and the
//                          socket-only service interleaved in rounds;
//                          counters floor_us, pingpong_us, service_us, ratio
//                          (service / floor), socket_us, socket_ratio
//   BM_EightProcesses      8 client processes at once, service, socket-only
//                          service and embedded path interleaved (which goes
//                          first turns round by round); counters per record
//                          of wall time and service_vs_embedded (records/s
//                          of the service over those of the embedded path:
//                          the median of the rounds' ratios, and _min, the
//                          least), socket_vs_embedded(_min); the services on
//                          the first processor the benchmark may use, the
//                          clients and the embedded path's processes on the
//                          others (the writing processes of both sides on
//                          the same processors):
//                          taskset -c 12-14: the services on 12, the
//                          writers on 13-14
//   BM_ForwardingDown      the service round trip with the log forwarded to a
//                          collector that refuses connections; ratio to the
//                          same without forwarding
//
//   build/hosted/bench/service_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "evtfile.h"
#include "server.h"

namespace {

using Clock = std::chrono::steady_clock;

const char *kText =
    "An 'EXApplication_c' exception, indicating an eror, was detected at line 1 of file 'bench.cpp' an own "
    "text";
constexpr uint32_t kFloorLimit = 16u * 1024 * 1024;

std::string g_base;
pid_t g_service = -1, g_socketService = -1;
HANDLE g_viaService = nullptr, g_viaSocket = nullptr, g_embedded = nullptr, g_forwarded = nullptr;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- The floor

class Floor {
 public:
  explicit Floor(const std::string &path) : m_fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    evtfile::Event e;
    e.source = u"Exceptions";
    e.computer = u"COMPUTER";
    e.eventType = EVENTLOG_ERROR_TYPE;
    e.strings.push_back(std::u16string(kText, kText + std::strlen(kText)));
    m_buf = evtfile::EncodeRecord(e);
    m_recLen = m_buf.size();
    m_buf.resize(m_recLen + evtfile::kEofSize);
    Reset();
  }
  ~Floor() { close(m_fd); }
  bool Append() {
    flock(m_fd, LOCK_EX);
    evtfile::FileHeader h;
    bool ok = pread(m_fd, &h, sizeof h, 0) == ssize_t(sizeof h);
    if (ok && h.EndOffset + m_buf.size() > kFloorLimit) {
      Reset();  // rarely, outside the floor proper
      ok = pread(m_fd, &h, sizeof h, 0) == ssize_t(sizeof h);
    }
    const uint32_t number = h.CurrentRecordNumber, end = h.EndOffset;
    std::memcpy(m_buf.data() + 8, &number, 4);
    h.EndOffset += uint32_t(m_recLen);
    h.CurrentRecordNumber++;
    if (h.OldestRecordNumber == 0) h.OldestRecordNumber = number;
    evtfile::EofRecord eof = evtfile::MakeEof(h);
    std::memcpy(m_buf.data() + m_recLen, &eof, sizeof eof);
    ok = ok && pwrite(m_fd, m_buf.data(), m_buf.size(), end) == ssize_t(m_buf.size()) &&
         pwrite(m_fd, &h, sizeof h, 0) == ssize_t(sizeof h);
    flock(m_fd, LOCK_UN);
    return ok;
  }

 private:
  void Reset() {
    evtfile::FileHeader h = evtfile::MakeHeader(kFloorLimit);
    evtfile::EofRecord eof = evtfile::MakeEof(h);
    if (pwrite(m_fd, &eof, sizeof eof, evtfile::kHeaderSize) != ssize_t(sizeof eof) ||
        pwrite(m_fd, &h, sizeof h, 0) != ssize_t(sizeof h) ||
        ftruncate(m_fd, evtfile::kHeaderSize + evtfile::kEofSize))
      std::abort();
  }
  int m_fd;
  std::vector<uint8_t> m_buf;
  size_t m_recLen;
};

bool ReportOn(HANDLE h) {
  const char *strings[] = {kText};
  return ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 0xC1010001, nullptr, 1, 0, strings, nullptr) != FALSE;
}

HANDLE SourceIn(const std::string &root) {
  setenv("SystemRoot", root.c_str(), 1);
  return RegisterEventSourceA(nullptr, "Exceptions");
}

// Seconds for `n` records on handle h.
double Time(HANDLE h, int n, bool *ok) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) *ok = ReportOn(h) && *ok;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The least any service costs: a request of a record's size to another
// process over a Unix stream socket, and a 24-byte answer back.
class PingPong {
 public:
  PingPong() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_sv) != 0) std::abort();
    m_pid = fork();
    if (m_pid == 0) {
      close(m_sv[0]);
      char b[512];
      for (;;) {
        if (recv(m_sv[1], b, sizeof b, 0) <= 0) _exit(0);
        if (send(m_sv[1], b, 24, MSG_NOSIGNAL) != 24) _exit(0);
      }
    }
    close(m_sv[1]);
  }
  ~PingPong() {
    close(m_sv[0]);
    waitpid(m_pid, nullptr, 0);
  }
  bool Once() {
    char b[400] = {};
    return send(m_sv[0], b, sizeof b, MSG_NOSIGNAL) == ssize_t(sizeof b) &&
           recv(m_sv[0], b, 24, MSG_WAITALL) == 24;
  }

 private:
  int m_sv[2];
  pid_t m_pid;
};

void BM_ServiceRoundTrip(benchmark::State &state) {
  Floor floor(g_base + "/Floor.evt");
  PingPong ping;
  constexpr int kRound = 500;
  std::vector<double> floorUs, pingUs, serviceUs, ratios, socketUs, socketRatios;
  bool ok = true;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRound; ++i) ok = floor.Append() && ok;
    double f = std::chrono::duration<double>(Clock::now() - t0).count() / kRound * 1e6;
    t0 = Clock::now();
    for (int i = 0; i < kRound; ++i) ok = ping.Once() && ok;
    double p = std::chrono::duration<double>(Clock::now() - t0).count() / kRound * 1e6;
    double s = Time(g_viaService, kRound, &ok) / kRound * 1e6;
    double k = Time(g_viaSocket, kRound, &ok) / kRound * 1e6;
    floorUs.push_back(f);
    pingUs.push_back(p);
    serviceUs.push_back(s);
    ratios.push_back(s / f);
    socketUs.push_back(k);
    socketRatios.push_back(k / f);
  }
  if (!ok) state.SkipWithError("a record was not written");
  state.counters["floor_us"] = Median(floorUs);
  state.counters["pingpong_us"] = Median(pingUs);
  state.counters["service_us"] = Median(serviceUs);
  state.counters["ratio"] = Median(ratios);
  state.counters["socket_us"] = Median(socketUs);
  state.counters["socket_ratio"] = Median(socketRatios);
  state.SetItemsProcessed(state.iterations() * kRound);
}
BENCHMARK(BM_ServiceRoundTrip)->Iterations(15)->Unit(benchmark::kMillisecond);

// The service and its clients on processors of their own: the service on
// the first one this benchmark may use, the clients (and the embedded path's
// processes) on the others (when there are two or more).
void OnProcessors(bool service) {
  cpu_set_t all, mine;
  if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) return;
  CPU_ZERO(&mine);
  bool first = true;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &all)) continue;
    if (first == service) CPU_SET(c, &mine);
    first = false;
  }
  (void)sched_setaffinity(0, sizeof mine, &mine);
}

// Wall seconds for 8 processes writing `perProcess` records each on handle h.
double EightProcesses(HANDLE h, int perProcess) {
  int go[2];
  if (pipe(go) != 0) std::abort();
  std::vector<pid_t> pids;
  for (int p = 0; p < 8; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      OnProcessors(false);
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) < 0) _exit(2);
      bool ok = true;
      for (int i = 0; i < perProcess; ++i) ok = ReportOn(h) && ok;
      _exit(ok ? 0 : 1);
    }
    pids.push_back(pid);
  }
  close(go[0]);
  auto t0 = Clock::now();
  close(go[1]);  // all start
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok ? s : -1;
}

void BM_EightProcesses(benchmark::State &state) {
  constexpr int kPerProcess = 1000;
  std::vector<double> embeddedUs, serviceUs, gains, socketUs, socketGains;
  bool ok = true;
  int round = 0;
  for (auto _ : state) {
    // Which goes first turns round by round: none gains from another's
    // warm-up (caches, the scheduler's placement of the processes).
    HANDLE order[3] = {g_embedded, g_viaService, g_viaSocket};
    double took[3] = {};
    for (int i = 0; i < 3; ++i) {
      const int which = (i + round) % 3;
      took[which] = EightProcesses(order[which], kPerProcess);
    }
    ++round;
    const double e = took[0], s = took[1], k = took[2];
    ok = ok && e > 0 && s > 0 && k > 0;
    embeddedUs.push_back(e / (8 * kPerProcess) * 1e6);
    serviceUs.push_back(s / (8 * kPerProcess) * 1e6);
    socketUs.push_back(k / (8 * kPerProcess) * 1e6);
    gains.push_back(e / s);
    socketGains.push_back(e / k);
  }
  if (!ok) state.SkipWithError("a record was not written");
  state.counters["embedded_us"] = Median(embeddedUs);
  state.counters["service_us"] = Median(serviceUs);
  state.counters["service_vs_embedded"] = Median(gains);
  state.counters["service_vs_embedded_min"] =
      gains.empty() ? 0 : *std::min_element(gains.begin(), gains.end());
  state.counters["socket_us"] = Median(socketUs);
  state.counters["socket_vs_embedded"] = Median(socketGains);
  state.counters["socket_vs_embedded_min"] =
      socketGains.empty() ? 0 : *std::min_element(socketGains.begin(), socketGains.end());
  state.SetItemsProcessed(state.iterations() * 3 * 8 * kPerProcess);
}
BENCHMARK(BM_EightProcesses)->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_ForwardingDown(benchmark::State &state) {
  constexpr int kRound = 500;
  std::vector<double> plainUs, forwardedUs, ratios;
  bool ok = true;
  bool forwardedFirst = false;
  for (auto _ : state) {
    // Which goes first alternates: neither gains from the other's warm-up.
    double p = 0, f = 0;
    if (forwardedFirst) f = Time(g_forwarded, kRound, &ok) / kRound * 1e6;
    p = Time(g_viaService, kRound, &ok) / kRound * 1e6;
    if (!forwardedFirst) f = Time(g_forwarded, kRound, &ok) / kRound * 1e6;
    forwardedFirst = !forwardedFirst;
    plainUs.push_back(p);
    forwardedUs.push_back(f);
    ratios.push_back(f / p);
  }
  if (!ok) state.SkipWithError("a record was not written");
  state.counters["plain_us"] = Median(plainUs);
  state.counters["forwarded_us"] = Median(forwardedUs);
  state.counters["ratio"] = Median(ratios);
}
BENCHMARK(BM_ForwardingDown)->Iterations(15)->Unit(benchmark::kMillisecond);

bool StartService(const std::string &root, pid_t *pid, bool channels) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  *pid = fork();
  if (*pid == 0) {
    OnProcessors(true);
    close(ready[0]);
    std::string fd = std::to_string(ready[1]);
    const char *argv[] = {"exeventlogd", "--root",        root.c_str(), "--notify-fd",
                          fd.c_str(),    "--no-channels", nullptr};
    _exit(EventLogServiceMain(channels ? 5 : 6, const_cast<char **>(argv)));
  }
  close(ready[1]);
  struct pollfd p = {ready[0], POLLIN, 0};
  char c;
  bool up = poll(&p, 1, 20000) == 1 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  return up;
}

// A log of the service's root forwarded to a port where nothing listens.
void ForwardedSource(const std::string &root) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    std::abort();  // kept bound and never listening: connections are refused
  setenv("SystemRoot", root.c_str(), 1);
  HKEY k = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Forwarded", 0, nullptr,
                  0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  RegSetValueExA(k, "ForwardTo", 0, REG_SZ, (const BYTE *)url.c_str(), DWORD(url.size() + 1));
  HKEY src = nullptr;
  RegCreateKeyExA(k, "ForwardedSource", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &src, nullptr);
  RegCloseKey(src);
  RegCloseKey(k);
  g_forwarded = RegisterEventSourceA(nullptr, "ForwardedSource");
}

}  // namespace

int main(int argc, char **argv) {
  char dir[] = "/tmp/exservicebench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  g_base = dir;
  const std::string serviceRoot = g_base + "/shared", embeddedRoot = g_base + "/embedded",
                    socketRoot = g_base + "/socket";
  if (!StartService(serviceRoot, &g_service, true) || !StartService(socketRoot, &g_socketService, false)) {
    std::fprintf(stderr, "service_bench: the service did not start\n");
    return 1;
  }
  // The registry first (the service made it), then the sources.
  ForwardedSource(serviceRoot);
  g_viaService = SourceIn(serviceRoot);
  g_viaSocket = SourceIn(socketRoot);
  g_embedded = SourceIn(embeddedRoot);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(g_service, SIGTERM);
  kill(g_socketService, SIGTERM);
  waitpid(g_service, nullptr, 0);
  waitpid(g_socketService, nullptr, 0);
  std::string rm = "rm -rf -- '" + g_base + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
