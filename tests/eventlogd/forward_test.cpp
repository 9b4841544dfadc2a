// Forwarding to a real rsyslogd on loopback (own configuration, own port,
// own files): every record once with its fields, from the process itself and
// from the service; a collector that is down or does not read costs the
// writers nothing and loses only what the bounded queue cannot hold.
#include "forward.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winhost.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "service_support.h"
#include "testroot.h"

namespace {

using svctest::Report;

std::string Slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char *RsyslogdPath() {
  for (const char *p : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

// rsyslogd on 127.0.0.1, an ephemeral port, writing every message it parses
// as one line of its fields.
class Rsyslogd {
 public:
  explicit Rsyslogd(const std::string &dir) : m_dir(dir) {}
  ~Rsyslogd() { Stop(); }
  // Listens on `port` ("0": one the system picks).
  bool Start(const std::string &listenPort = "0") {
    mkdir(m_dir.c_str(), 0755);
    std::ofstream(m_dir + "/rsyslog.conf")
        << "global(workDirectory=\"" << m_dir << "\")\n"
        << "module(load=\"imtcp\")\n"
        << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << listenPort << "\" listenPortFileName=\""
        << m_dir << "/port\" ruleset=\"r\")\n"
        << "template(name=\"fields\" type=\"string\" "
           "string=\"%pri%|%timereported:::date-rfc3339%|%hostname%|%app-name%|%procid%|%msgid%|"
           "%structured-data%|%msg%\\n\")\n"
        << "ruleset(name=\"r\") { action(type=\"omfile\" file=\"" << m_dir
        << "/out.log\" template=\"fields\") }\n";
    unlink((m_dir + "/port").c_str());
    std::fflush(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      std::string conf = m_dir + "/rsyslog.conf", pid = m_dir + "/rsyslogd.pid", err = m_dir + "/stderr";
      freopen(err.c_str(), "w", stderr);
      freopen("/dev/null", "w", stdout);
      close_range(3, ~0u, 0);
      execl(RsyslogdPath(), "rsyslogd", "-n", "-f", conf.c_str(), "-i", pid.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 1000 && listenPort != "0"; ++i) {
      // rsyslogd names only a port it picked itself: a given one is tried.
      int probe = socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in a {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(uint16_t(std::stoi(listenPort)));
      bool up = connect(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      close(probe);
      if (up) {
        m_port = listenPort;
        return true;
      }
      usleep(10000);
    }
    for (int i = 0; i < 1000 && listenPort == "0"; ++i) {
      std::string port = Slurp(m_dir + "/port");
      if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos) {
        m_port = port;
        return true;
      }
      usleep(10000);
    }
    return false;
  }
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }
  std::string url() const { return "tcp://127.0.0.1:" + m_port; }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(Slurp(m_dir + "/out.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits until `n` lines are there (or 20 s went by).
  std::vector<std::string> WaitFor(size_t n) const {
    std::vector<std::string> lines;
    for (int i = 0; i < 2000 && (lines = Lines()).size() < n; ++i) usleep(10000);
    return lines;
  }

 private:
  std::string m_dir;
  std::string m_port;
  pid_t m_pid = -1;
};

void SetForwardTo(const std::string &url) {
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExA(k, "ForwardTo", 0, REG_SZ, (const BYTE *)url.c_str(), DWORD(url.size() + 1)));
  RegCloseKey(k);
}

std::string Computer() {
  char host[64];
  DWORD n = sizeof host;
  GetComputerNameA(host, &n);
  return std::string(host, n);
}

struct Expected {
  WORD type;
  WORD category;
  DWORD id;
  std::vector<std::string> strings;  // ANSI (Windows-1252)
  const char *severityPri;           // user facility: 8 + severity
  const char *typeName;
  std::string utf8Sd;   // the strings as the structured data carries them
  std::string utf8Msg;  // and as MSG (rsyslog shows a line feed as #012)
};

std::vector<Expected> Table() {
  return {
      {EVENTLOG_ERROR_TYPE,
       0,
       0xC1010001,
       {"plain error"},
       "11",
       "error",
       " string=\"plain error\"",
       "plain error"},
      {EVENTLOG_WARNING_TYPE,
       7,
       0x80000002,
       {"quote \" bracket ] backslash \\"},
       "12",
       "warning",
       " string=\"quote \\\" bracket \\] backslash \\\\\"",
       "quote \" bracket ] backslash \\"},
      {EVENTLOG_INFORMATION_TYPE,
       1,
       3,
       {"caf\xe9 \x80", "second"},
       "14",
       "information",
       " string=\"caf\xc3\xa9 \xe2\x82\xac\" string=\"second\"",
       "caf\xc3\xa9 \xe2\x82\xac#012second"},
      {EVENTLOG_AUDIT_SUCCESS,
       2,
       4,
       {"line\nbreak"},
       "13",
       "audit-success",
       " string=\"line#012break\"",
       "line#012break"},
      {EVENTLOG_AUDIT_FAILURE, 3, 5, {}, "12", "audit-failure", "", ""},
  };
}

bool ReportExpected(const Expected &x, const char *source) {
  HANDLE h = RegisterEventSourceA(nullptr, source);
  std::vector<const char *> s;
  for (const auto &t : x.strings) s.push_back(t.c_str());
  BOOL ok = ReportEventA(h, x.type, x.category, x.id, nullptr, WORD(s.size()), 0, s.data(), nullptr);
  DeregisterEventSource(h);
  return ok != FALSE;
}

// The line of record `number`, checked field by field.
void CheckLine(const std::string &line, const Expected &x, uint32_t number, const char *source, pid_t pid) {
  std::vector<std::string> f;
  std::string cur;
  // pri|time|host|app|procid|msgid|sd|msg; the SD and MSG may hold '|'.
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    size_t bar = line.find('|', at);
    ASSERT_NE(std::string::npos, bar) << line;
    f.push_back(line.substr(at, bar - at));
    at = bar + 1;
  }
  size_t sdEnd = line.find("]|", at);
  ASSERT_NE(std::string::npos, sdEnd) << line;
  std::string sd = line.substr(at, sdEnd + 1 - at), msg = line.substr(sdEnd + 2);
  EXPECT_EQ(x.severityPri, f[0]) << line;
  EXPECT_EQ(Computer(), f[2]) << line;
  EXPECT_EQ(source, f[3]) << line;
  if (pid > 0)
    EXPECT_EQ(std::to_string(pid), f[4]) << line;
  else
    EXPECT_NE(std::to_string(getpid()), f[4]) << "the reporting child's own: " << line;
  EXPECT_EQ("Application", f[5]) << line;
  std::string want = std::string("[event@32473 source=\"") + source + "\" log=\"Application\" record=\"" +
                     std::to_string(number) + "\" eventID=\"" + std::to_string(x.id) + "\" code=\"" +
                     std::to_string(x.id & 0xFFFF) + "\" type=\"" + x.typeName + "\" category=\"" +
                     std::to_string(x.category) + "\"" + x.utf8Sd + "]";
  EXPECT_EQ(want, sd);
  EXPECT_EQ(x.utf8Msg, msg.empty() ? msg : msg.substr(msg[0] == ' ' ? 1 : 0));
}

// Records by record number, from the collector's lines.
std::map<uint32_t, std::string> ByRecord(const std::vector<std::string> &lines) {
  std::map<uint32_t, std::string> out;
  for (const auto &l : lines) {
    size_t r = l.find(" record=\"");
    if (r == std::string::npos) continue;
    uint32_t n = uint32_t(std::strtoul(l.c_str() + r + 9, nullptr, 10));
    EXPECT_EQ(0u, out.count(n)) << "record " << n << " arrived twice";
    out[n] = l;
  }
  return out;
}

class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RsyslogdPath()) GTEST_SKIP() << "rsyslogd not installed (Debian package rsyslog)";
    m_collector = std::make_unique<Rsyslogd>(extest::InRoot("collector"));
    ASSERT_TRUE(m_collector->Start()) << Slurp(extest::InRoot("collector/stderr"));
    SetForwardTo(m_collector->url());
  }
  std::unique_ptr<Rsyslogd> m_collector;
};

TEST_F(Forwarding, EveryRecordOfTheProcessArrivesOnceWithItsFields) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's run time ends a child of a multi-threaded process that starts a thread, "
                  "and these children do";
#endif
  const std::vector<Expected> table = Table();
  constexpr int kRounds = 20;
  for (int r = 0; r < kRounds; ++r)
    for (const auto &x : table) ASSERT_TRUE(ReportExpected(x, "Forwarded"));
      // A process that reports and ends at once: its records leave before it
      // does. Not under AddressSanitizer: its run time (g++ 12) does not hold its
      // allocator lock across fork, and a child forked while this process's
      // forwarding thread allocates hangs in it (at the latest in the leak check
      // at exit).
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kChild = false;
#else
  constexpr bool kChild = true;
#endif
  if (kChild) {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      for (const auto &x : table)
        if (!ReportExpected(x, "Forwarded")) _exit(1);
      std::exit(0);  // as a program ends, with its exit handlers
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const size_t total = (kRounds + (kChild ? 1 : 0)) * table.size();
  std::map<uint32_t, std::string> got = ByRecord(m_collector->WaitFor(total));
  ASSERT_EQ(total, got.size());
  for (uint32_t n = 1; n <= total; ++n) {
    ASSERT_EQ(1u, got.count(n)) << "record " << n;
    bool byChild = n > kRounds * table.size();
    CheckLine(got[n], table[(n - 1) % table.size()], n, "Forwarded", byChild ? -1 : getpid());
  }
  HOST_FORWARDING_STATS s;
  ASSERT_TRUE(HostEventForwardingStats(m_collector->url().c_str(), &s));
  EXPECT_EQ(0u, s.Dropped);
  EXPECT_EQ(kRounds * table.size(), s.Queued) << "this process's own records (the child's were its own)";
}

TEST_F(Forwarding, TheServiceForwardsWhatItWrites) {
  // The root's config directory, made open to all by this process's first
  // registry write, is closed to others before a service will serve it.
  ASSERT_EQ(0, chmod(extest::InRoot("System32/config").c_str(), 0755));
  svctest::Service service(extest::SystemRootUnix());
  ASSERT_TRUE(service.Start()) << service.Messages();
  const std::vector<Expected> table = Table();
  for (int r = 0; r < 10; ++r)
    for (const auto &x : table) ASSERT_TRUE(ReportExpected(x, "ViaService"));
  const size_t total = 10 * table.size();
  std::map<uint32_t, std::string> got = ByRecord(m_collector->WaitFor(total));
  ASSERT_EQ(total, got.size());
  for (uint32_t n = 1; n <= total; ++n)
    CheckLine(got[n], table[(n - 1) % table.size()], n, "ViaService", getpid());
  HOST_FORWARDING_STATS s;
  ASSERT_TRUE(HostEventForwardingStats(m_collector->url().c_str(), &s));
  EXPECT_EQ(0u, s.Queued) << "the service forwarded, not this process";
}

// A collector that comes up late gets, once, every record queued meanwhile.
TEST(ForwardingTrouble, RecordsQueuedWhileTheCollectorIsDownArriveWhenItIsUp) {
  if (!RsyslogdPath()) GTEST_SKIP() << "rsyslogd not installed (Debian package rsyslog)";
  // A port of the system's choosing, held (bound, not listening) so that
  // connections are refused until the collector takes it.
  int held = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a));
  ASSERT_EQ(0, getsockname(held, reinterpret_cast<sockaddr *>(&a), &len));
  const std::string port = std::to_string(ntohs(a.sin_port));
  const std::string url = "tcp://127.0.0.1:" + port;
  SetForwardTo(url);
  constexpr uint32_t kRecords = 50;
  for (uint32_t i = 0; i < kRecords; ++i) ASSERT_TRUE(Report("Exceptions", {"while down"}));
  usleep(300000);  // a few refused attempts, the backoff growing
  close(held);
  Rsyslogd collector(extest::InRoot("late-collector"));
  ASSERT_TRUE(collector.Start(port)) << Slurp(extest::InRoot("late-collector/stderr"));
  std::map<uint32_t, std::string> got = ByRecord(collector.WaitFor(kRecords));
  ASSERT_EQ(size_t(kRecords), got.size());
  for (uint32_t n = 1; n <= kRecords; ++n) EXPECT_EQ(1u, got.count(n)) << n;
  HOST_FORWARDING_STATS s;
  ASSERT_TRUE(HostEventForwardingStats(url.c_str(), &s));
  EXPECT_EQ(0u, s.Dropped);
  EXPECT_GE(s.Connects, 1u);
}

// A port where nobody listens, and a collector that accepts and never reads.
TEST(ForwardingTrouble, ACollectorDownOrStuckCostsOnlyWhatTheQueueCannotHold) {
  int stuck = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int small = 4096;
  setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(0, bind(stuck, reinterpret_cast<sockaddr *>(&a), sizeof a));
  ASSERT_EQ(0, listen(stuck, 4));
  ASSERT_EQ(0, getsockname(stuck, reinterpret_cast<sockaddr *>(&a), &len));
  const std::string stuckUrl = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  int down = socket(AF_INET, SOCK_STREAM, 0);  // bound, never listening: connections refused
  struct sockaddr_in b {};
  b.sin_family = AF_INET;
  b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  len = sizeof b;
  ASSERT_EQ(0, bind(down, reinterpret_cast<sockaddr *>(&b), sizeof b));
  ASSERT_EQ(0, getsockname(down, reinterpret_cast<sockaddr *>(&b), &len));
  const std::string downUrl = "tcp://127.0.0.1:" + std::to_string(ntohs(b.sin_port));

  const std::string text(200, 'f');
  for (const std::string &url : {downUrl, stuckUrl}) {
    SetForwardTo(url);
    const size_t records = evtfwd::kQueueRecords + 2000;
    for (size_t i = 0; i < records; ++i) ASSERT_TRUE(Report("Exceptions", {text.c_str()})) << url << " " << i;
    HOST_FORWARDING_STATS s;
    ASSERT_TRUE(HostEventForwardingStats(url.c_str(), &s));
    EXPECT_EQ(records, s.Queued + s.Dropped) << url;
    EXPECT_GT(s.Dropped, 0u) << url;
  }
  close(stuck);
  close(down);
}

}  // namespace
