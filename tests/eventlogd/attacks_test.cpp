// A shared root attacked by one of its users, as a real second user against a
// real service: nobody's record is held up, one user's flood costs only that
// user, records say who wrote them, the archives stay within their budget,
// the service comes back, and nothing another user planted is trusted.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "proto.h"
#include "service_support.h"

extern char **environ;

namespace {

using svctest::Events;
using svctest::InChild;
using svctest::Report;
using svctest::Service;

constexpr const char *kAppKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int ConnectTo(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ReadAll(int fd, void *p, size_t n) {
  char *b = static_cast<char *>(p);
  while (n) {
    ssize_t r = read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

// The S-1-22-1-<uid> SID of a Unix user.
std::vector<uint8_t> UnixSid(uid_t uid) {
  std::vector<uint8_t> sid = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0};
  for (int i = 0; i < 4; ++i) sid.push_back(uint8_t(uint32_t(uid) >> (8 * i)));
  return sid;
}

std::string Slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A process of `uid` that runs `body` until this object goes: body tells it
// is ready by writing one byte to its descriptor (then it may go on forever).
class Attacker {
 public:
  Attacker(uid_t uid, gid_t gid, const std::string &root, const std::function<void(int ready)> &body) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    std::fflush(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
      close(p[0]);
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(120);
      setenv("SystemRoot", root.c_str(), 1);
      body(p[1]);
      for (;;) pause();
    }
    close(p[1]);
    struct pollfd w = {p[0], POLLIN, 0};
    char c = 0;
    m_ready = poll(&w, 1, 30000) == 1 && read(p[0], &c, 1) == 1 ? c : 0;
    close(p[0]);
  }
  ~Attacker() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  char ready() const { return m_ready; }

 private:
  pid_t m_pid = -1;
  char m_ready = 0;
};

// A root shared as the administrator makes it: the service's state directory
// (as systemd makes it), `exreg init --shared` run by root, the service
// running as its own user; an attacker and a bystander, two other users.
class Attacked : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = svctest::UsersUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    m_service = std::make_unique<svctest::ThrowawayUser>();
    m_attacker = std::make_unique<svctest::ThrowawayUser>();
    m_bystander = std::make_unique<svctest::ThrowawayUser>();
    ASSERT_TRUE(m_service->ok() && m_attacker->ok() && m_bystander->ok());
    m_dir = std::make_unique<svctest::SharedDir>(0, 0);
    ASSERT_EQ(0, mkdir((Root() + "/System32").c_str(), 0755));
    ASSERT_EQ(0, mkdir(Config().c_str(), 0755));
    ASSERT_EQ(0, chown(Config().c_str(), m_service->uid(), m_service->gid()));
    int status = InChild(
        [] {
          int null = open("/dev/null", O_WRONLY);
          dup2(null, 1);
          execl(EXREG_PATH, "exreg", "init", "--shared", nullptr);
          return 127;
        },
        uid_t(-1), gid_t(-1), Root());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  void StartService(std::vector<std::string> options = {}) {
    m_daemon = std::make_unique<Service>(Root(), m_service->uid(), m_service->gid(), std::move(options));
    ASSERT_TRUE(m_daemon->Start()) << m_daemon->Messages();
  }
  void TearDown() override {
    m_daemon.reset();
    m_dir.reset();
  }
  std::string Root() const { return m_dir->path(); }
  std::string Config() const { return m_dir->config(); }
  std::string AppLog() const { return Config() + "/AppEvent.Evt"; }
  // The exit status of body run as `u` (root: nullptr) in the shared root.
  int As(const svctest::ThrowawayUser *u, const std::function<int()> &body) {
    int status = u ? InChild(body, u->uid(), u->gid(), Root()) : InChild(body, uid_t(-1), gid_t(-1), Root());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 300;
  }
  // Root sets a value of the Application log's key.
  void SetAppValue(const char *name, DWORD v) {
    ASSERT_EQ(0, As(nullptr, [name, v] {
                HKEY k = nullptr;
                if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAppKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                    nullptr) != ERROR_SUCCESS)
                  return 1;
                return RegSetValueExA(k, name, 0, REG_DWORD, (const BYTE *)&v, 4) == ERROR_SUCCESS ? 0 : 2;
              }));
  }

  std::unique_ptr<svctest::ThrowawayUser> m_service, m_attacker, m_bystander;
  std::unique_ptr<svctest::SharedDir> m_dir;
  std::unique_ptr<Service> m_daemon;
};

// The longest wait in ms of `rounds` records of a new process (each record:
// the source registered, the record reported, the source deregistered), as
// its exit status; 255 when a record was not written.
int LongestWaitMs(int rounds, const char *who) {
  int64_t longest = 0;
  for (int i = 0; i < rounds; ++i) {
    std::string text = std::string(who) + " " + std::to_string(i);
    int64_t start = NowUs();
    if (!Report("Exceptions", {text.c_str()})) return 255;
    longest = std::max(longest, NowUs() - start);
    usleep(2000);
  }
  return int(std::min<int64_t>(longest / 1000, 254));
}

TEST_F(Attacked, NoUserCanDelayAnotherUsersRecord) {
  StartService({"--client-timeout", "1000", "--user-clients", "64"});
  const std::string config = Config(), sock = m_daemon->socketPath();
  ASSERT_EQ(0, As(m_bystander.get(), [] { return Report("Exceptions", {"bystander before"}) ? 0 : 1; }));
  Attacker attack(m_attacker->uid(), m_attacker->gid(), Root(), [config, sock](int ready) {
    // Read locks over every file of the registry.
    int locked = 0;
    for (const char *name : {"/registry.db", "/registry.db-wal", "/registry.db-shm"}) {
      int fd = open((config + name).c_str(), O_RDONLY | O_CLOEXEC);
      struct flock l {};
      l.l_type = F_RDLCK;
      l.l_whence = SEEK_SET;
      if (fd >= 0 && fcntl(fd, F_SETLK, &l) == 0) ++locked;
    }
    // A frame sent one byte every 100 ms.
    const int slow = ConnectTo(sock);
    std::thread([slow] {
      const int fd = slow;
      std::vector<uint8_t> frame = svctest::ReportFrame("slowly");
      for (uint8_t b : frame) {
        if (send(fd, &b, 1, MSG_NOSIGNAL) != 1) break;
        usleep(100000);
      }
    }).detach();
    // 5,000 idle connections, as fast as they come.
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    for (int i = 0; i < 5000; ++i) {
      int fd = ConnectTo(sock);
      if (fd < 0) break;
    }
    // And its own records, refused: its share of connections is taken.
    const bool refused =
        !Report("Exceptions", {"the attacker's"}) && GetLastError() == DWORD(RPC_S_SERVER_TOO_BUSY);
    char c = !refused ? 'b' : locked < 3 ? char('0' + locked) : 'r';
    if (write(ready, &c, 1) != 1) _exit(1);
    for (;;) pause();
  });
  ASSERT_EQ('r', attack.ready())
      << "the attack did not take its locks, or its own record was not refused busy";
  const int root = As(nullptr, [] { return LongestWaitMs(40, "root"); });
  const int other = As(m_bystander.get(), [] { return LongestWaitMs(40, "bystander"); });
  std::cout << "longest wait for a record under attack: root " << root << " ms, another user " << other
            << " ms\n";
  EXPECT_LT(root, 100);
  EXPECT_LT(other, 100);
  usleep(1200000);  // the slow frame outlives its time limit
  const std::string said = m_daemon->Messages();
  EXPECT_EQ(1u, Count(said, "uid " + std::to_string(m_attacker->uid()) + " over its share of connections"))
      << said.substr(0, 4000);
  EXPECT_NE(std::string::npos, said.find("frame incomplete after")) << "the slow frame was closed";
  std::map<std::string, int> texts;
  for (const auto &e : Events(AppLog())) texts[svctest::Utf8(e.strings.at(0))]++;
  EXPECT_EQ(1, texts["root 39"]);
  EXPECT_EQ(1, texts["bystander 39"]);
  EXPECT_EQ(0, texts.count("slowly"));
}

TEST_F(Attacked, AUserOverItsRateIsRefusedAndOthersAreNot) {
  StartService({"--user-burst", "50", "--user-interval", "3600"});
  char err[] = "/tmp/exeventlogd-client.XXXXXX";
  int keep = mkstemp(err);
  ASSERT_GE(keep, 0);
  fchmod(keep, 0666);
  close(keep);
  const int refused = As(m_attacker.get(), [&err] {
    int fd = open(err, O_WRONLY | O_TRUNC | O_CLOEXEC);
    dup2(fd, 2);
    int busy = 0;
    for (int i = 0; i < 100; ++i)
      if (!Report("Exceptions", {"flood"})) {
        if (GetLastError() != DWORD(RPC_S_SERVER_TOO_BUSY)) return 201;
        ++busy;
      }
    return busy;
  });
  EXPECT_EQ(50, refused);
  const std::string told = Slurp(err);
  unlink(err);
  EXPECT_NE(std::string::npos,
            told.find("AppEvent.Evt: the event-log service did not confirm the record (status 1723)"))
      << "the line names the log: " << told.substr(0, 300);
  EXPECT_EQ(0, As(m_bystander.get(), [] {
              for (int i = 0; i < 40; ++i)  // within its own share
                if (!Report("Exceptions", {"bystander"})) return 1;
              return 0;
            }));
  EXPECT_EQ(0, As(nullptr, [] { return Report("Exceptions", {"root"}) ? 0 : 1; }));
  const std::string said = m_daemon->Messages();
  EXPECT_EQ(1u, Count(said, "uid " + std::to_string(m_attacker->uid()) + " over its share of records"))
      << said;
  EXPECT_EQ(0u, Count(said, "uid " + std::to_string(m_bystander->uid()) + " over"));
  std::map<std::string, int> texts;
  for (const auto &e : Events(AppLog())) texts[svctest::Utf8(e.strings.at(0))]++;
  EXPECT_EQ(50, texts["flood"]);
  EXPECT_EQ(40, texts["bystander"]);
}

TEST_F(Attacked, AUserOverItsShareOfHeldBytesLosesOnlyItsOwnFrames) {
  StartService({"--user-memory", "2", "--client-timeout", "20000"});
  const std::string sock = m_daemon->socketPath();
  Attacker attack(m_attacker->uid(), m_attacker->gid(), Root(), [sock](int ready) {
    // Incomplete frames of 900 KiB on ten connections, kept open.
    evtproto::Header h;
    h.type = evtproto::kReport;
    h.length = evtproto::kMaxPayload;
    std::vector<uint8_t> big(evtproto::kHeaderSize + 900 * 1024, 0);
    evtproto::PutHeader(h, big.data());
    int closed = 0;
    std::vector<int> fds;
    for (int i = 0; i < 10; ++i) {
      int fd = ConnectTo(sock);
      size_t sent = 0;
      while (fd >= 0 && sent < big.size()) {
        ssize_t n = send(fd, big.data() + sent, big.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
      fds.push_back(fd);
    }
    std::vector<bool> gone(fds.size(), false);
    for (int round = 0; round < 50 && closed < 7; ++round) {
      usleep(100000);
      for (size_t i = 0; i < fds.size(); ++i) {
        char c;
        struct pollfd p = {fds[i], POLLIN, 0};
        if (!gone[i] && poll(&p, 1, 0) == 1 && recv(fds[i], &c, 1, MSG_DONTWAIT) == 0) {
          gone[i] = true;
          ++closed;
        }
      }
    }
    char c = char('0' + std::min(closed, 9));
    if (write(ready, &c, 1) != 1) _exit(1);
    for (;;) pause();
  });
  // Two of its frames fit its 2 MiB, and a part of one more read before it
  // was over: the others were dropped.
  EXPECT_LE('7', attack.ready()) << "connections closed";
  EXPECT_EQ(0, As(m_bystander.get(), [] { return Report("Exceptions", {"bystander"}) ? 0 : 1; }));
  const std::string said = m_daemon->Messages();
  EXPECT_EQ(1u, Count(said, "uid " + std::to_string(m_attacker->uid()) + " over its share of bytes held"))
      << said;
}

// A record's SID and times are the service's to say; root's processes alone
// may name a SID.
TEST_F(Attacked, RecordsSayWhoWroteThemAndWhen) {
  StartService({"--no-channels"});
  const std::string sock = m_daemon->socketPath();
  const std::vector<uint8_t> system = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
  auto forged = [&](uint32_t sequence) {
    evtfile::Event e;
    e.source = u"Security";
    e.strings.push_back(u"forged");
    e.eventType = EVENTLOG_AUDIT_SUCCESS;
    e.userSid = system;
    e.timeGenerated = e.timeWritten = 946684800;  // 2000-01-01
    return evtproto::EncodeReport(e, sequence);
  };
  for (const svctest::ThrowawayUser *u : {m_attacker.get(), static_cast<svctest::ThrowawayUser *>(nullptr)})
    ASSERT_EQ(
        0, As(u, [&] {
          int fd = ConnectTo(sock);
          std::vector<uint8_t> f = forged(5);
          if (fd < 0 || send(fd, f.data(), f.size(), MSG_NOSIGNAL) != ssize_t(f.size())) return 1;
          uint8_t ack[evtproto::kHeaderSize + 8];
          uint32_t status = 1, number = 0;
          if (!ReadAll(fd, ack, sizeof ack) ||
              evtproto::DecodeAck(ack + evtproto::kHeaderSize, 8, &status, &number) != evtproto::Fault::kNone)
            return 2;
          return status == 0 ? 0 : 3;
        }));
  std::vector<evtfile::Event> ev = Events(AppLog());
  ASSERT_EQ(2u, ev.size());
  const uint32_t now = uint32_t(time(nullptr));
  EXPECT_EQ(UnixSid(m_attacker->uid()), ev[0].userSid) << "the caller's own SID, not the one it named";
  EXPECT_EQ(system, ev[1].userSid) << "root's process named it";
  for (const auto &e : ev) {
    EXPECT_LE(now - 60, e.timeGenerated);
    EXPECT_LE(now - 60, e.timeWritten);
  }
}

// As on Windows, only the system (here root's processes) writes the Security log.
TEST_F(Attacked, OnlyRootWritesTheSecurityLog) {
  ASSERT_EQ(0, As(nullptr, [] {
              HKEY k = nullptr;
              LSTATUS st = RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                                           "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Security\\Audit",
                                           0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
              if (k) RegCloseKey(k);
              return st == ERROR_SUCCESS ? 0 : 1;
            }));
  StartService();
  EXPECT_EQ(0, As(m_attacker.get(), [] {
              return !Report("Audit", {"forged audit"}) && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1;
            }));
  EXPECT_EQ(0, As(nullptr, [] { return Report("Audit", {"root's audit"}) ? 0 : 1; }));
  std::vector<evtfile::Event> ev = Events(Config() + "/SecEvent.Evt");
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(u"root's audit", ev[0].strings.at(0));
  EXPECT_NE(std::string::npos, m_daemon->Messages().find("a record for the Security log refused"));
}

TEST_F(Attacked, ALogsArchivesStayWithinTheirBudget) {
  SetAppValue("MaxSize", 64 * 1024);
  SetAppValue("MaxArchiveSize", 160 * 1024);
  StartService();
  ASSERT_EQ(0, As(m_bystander.get(), [] {
              std::string text(2000, 'b');
              for (int i = 0; i < 400; ++i)
                if (!Report("Exceptions", {text.c_str()})) return 1;
              return 0;
            }));
  uint64_t total = 0;
  int archives = 0;
  DIR *d = opendir(Config().c_str());
  ASSERT_NE(nullptr, d);
  while (struct dirent *e = readdir(d)) {
    if (std::string(e->d_name).rfind("Archive-Application-", 0) != 0) continue;
    struct stat st;
    ASSERT_EQ(0, stat((Config() + "/" + e->d_name).c_str(), &st));
    total += uint64_t(st.st_size);
    ++archives;
  }
  closedir(d);
  EXPECT_GE(archives, 1);
  EXPECT_LE(total, 160u * 1024) << archives << " archives";
  // 400 records of 4 KiB in logs of 64 KiB: about 25 archives were made.
  std::vector<evtfile::Event> sys = Events(Config() + "/SysEvent.Evt");
  ASSERT_GE(sys.size(), 15u);
  for (const auto &e : sys) {
    EXPECT_EQ(u"EventLog", e.source);
    ASSERT_EQ(4u, e.strings.size());
    EXPECT_EQ(u"Application", e.strings[0]);
    struct stat st;
    EXPECT_NE(0, stat(svctest::Utf8(e.strings[1]).c_str(), &st)) << "removed";
  }
}

// Whatever happens while the service is down, nobody else writes the logs of
// its root, and it comes back; nothing of the root is ever writable by others.
TEST_F(Attacked, TheServiceComesBackAndNobodyElseWritesWhileItIsDown) {
  StartService();
  ASSERT_EQ(0, As(nullptr, [] { return Report("Exceptions", {"root, served"}) ? 0 : 1; }));
  struct Down {
    const char *how;
    int signal;
    bool socketLeft;
  } downs[] = {{"stopped", SIGTERM, false}, {"killed", SIGKILL, true}};
  const std::string sock = m_daemon->socketPath(), config = Config();
  for (const Down &down : downs) {
    SCOPED_TRACE(down.how);
    m_daemon->Kill(down.signal);
    struct stat st;
    EXPECT_EQ(down.socketLeft, lstat(sock.c_str(), &st) == 0) << "the socket after the service";
    struct stat before;
    ASSERT_EQ(0, stat(AppLog().c_str(), &before));
    for (const svctest::ThrowawayUser *u :
         {static_cast<svctest::ThrowawayUser *>(nullptr), m_attacker.get()}) {
      char err[] = "/tmp/exeventlogd-client.XXXXXX";
      int keep = mkstemp(err);
      ASSERT_GE(keep, 0);
      fchmod(keep, 0666);
      close(keep);
      EXPECT_EQ(
          0, As(u, [&] {
            int fd = open(err, O_WRONLY | O_TRUNC | O_CLOEXEC);
            dup2(fd, 2);
            // A socket of its own at the service's name, and many records.
            int s = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un a {};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
            if (geteuid() != 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return 9;
            for (int i = 0; i < 20; ++i)
              if (Report("Exceptions", {"while down"}) || GetLastError() != DWORD(RPC_S_SERVER_UNAVAILABLE))
                return 1;
            return 0;
          }));
      const std::string said = Slurp(err);
      EXPECT_EQ(1u, Count(said, "is not running")) << said;
      EXPECT_EQ(20u, Count(said, "record not stored")) << said;
      unlink(err);
    }
    struct stat after;
    ASSERT_EQ(0, stat(AppLog().c_str(), &after));
    EXPECT_TRUE(before.st_ino == after.st_ino && before.st_size == after.st_size &&
                before.st_mtim.tv_nsec == after.st_mtim.tv_nsec)
        << "the log was written without the service";
    ASSERT_TRUE(m_daemon->Start()) << m_daemon->Messages();
    EXPECT_EQ(0, As(m_bystander.get(), [] { return Report("Exceptions", {"served again"}) ? 0 : 1; }));
  }
  DIR *d = opendir(config.c_str());
  ASSERT_NE(nullptr, d);
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == "eventlog.sock") continue;
    struct stat st;
    ASSERT_EQ(0, lstat((config + "/" + name).c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 022) << name;
    EXPECT_TRUE(st.st_uid == 0 || st.st_uid == m_service->uid()) << name;
  }
  closedir(d);
  for (const auto &e : Events(AppLog())) EXPECT_NE(u"while down", e.strings.at(0));
}

// A root that another user made, or could write, before root's processes
// used it: what that user planted there is not trusted.
class Planted : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = svctest::UsersUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    m_user = std::make_unique<svctest::ThrowawayUser>();
    ASSERT_TRUE(m_user->ok());
  }
  std::unique_ptr<svctest::ThrowawayUser> m_user;
};

TEST_F(Planted, ARegistryPlantedInAnOpenConfigIsNotUsed) {
  // A registry whose ForwardTo sends records to the planter's listener.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a));
  ASSERT_EQ(0, listen(listener, 4));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len));
  const std::string url = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  svctest::SharedDir made(m_user->uid(), m_user->gid());
  ASSERT_EQ(0, InChild(
                   [&url] {
                     HKEY k = nullptr;
                     if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAppKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                         &k, nullptr) != ERROR_SUCCESS)
                       return 1;
                     return RegSetValueExA(k, "ForwardTo", 0, REG_SZ, (const BYTE *)url.c_str(),
                                           DWORD(url.size() + 1)) == ERROR_SUCCESS
                                ? 0
                                : 2;
                   },
                   m_user->uid(), m_user->gid(), made.path()));
  // Root's own root, its config open to all, with no registry yet.
  svctest::SharedDir victim(0, 0);
  ASSERT_EQ(0, mkdir((victim.path() + "/System32").c_str(), 0755));
  ASSERT_EQ(0, mkdir(victim.config().c_str(), 0755));
  ASSERT_EQ(0, chmod(victim.config().c_str(), 01777));
  const std::string from = made.config() + "/registry.db", to = victim.config() + "/registry.db";
  ASSERT_EQ(0, InChild(
                   [&] {
                     std::ifstream in(from, std::ios::binary);
                     std::ofstream out(to, std::ios::binary);
                     out << in.rdbuf();
                     return out.good() ? 0 : 1;
                   },
                   m_user->uid(), m_user->gid()));
  const std::string err = victim.path() + "/stderr";
  int status = InChild(
      [&] {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAppKey, 0, KEY_READ, &k) != ERROR_ACCESS_DENIED) return 1;
        return Report("Exceptions", {"root's record"}) ? 0 : 2;
      },
      uid_t(-1), gid_t(-1), victim.path());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string said = Slurp(err);
  EXPECT_NE(std::string::npos, said.find("registry.db")) << said;
  EXPECT_NE(std::string::npos, said.find("belongs to uid " + std::to_string(m_user->uid()))) << said;
  struct pollfd p = {listener, POLLIN, 0};
  EXPECT_EQ(0, poll(&p, 1, 300)) << "a record went to the planter's listener";
  close(listener);
  std::vector<evtfile::Event> ev = Events(victim.config() + "/AppEvent.Evt");
  ASSERT_EQ(1u, ev.size());
}

// The user who made a root first (its config open to all) listens at the
// service's name: root's processes do not hand it their records.
TEST_F(Planted, ASocketOfTheUserWhoMadeTheRootIsNotTrustedByOthers) {
  svctest::SharedDir dir(m_user->uid(), m_user->gid());
  const std::string config = dir.config(), path = config + "/" + evtproto::kSocketName;
  int heard[2];
  ASSERT_EQ(0, pipe2(heard, O_CLOEXEC));
  Attacker fake(m_user->uid(), m_user->gid(), dir.path(), [&](int ready) {
    if (!Report("Exceptions", {"the maker's"})) _exit(1);  // makes the root, its config 01777
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    umask(0);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 16) != 0) _exit(2);
    char c = 'r';
    if (write(ready, &c, 1) != 1) _exit(3);
    for (;;) {
      int fd = accept(s, nullptr, nullptr);
      uint8_t head[evtproto::kHeaderSize];
      while (fd >= 0 && ReadAll(fd, head, sizeof head)) {
        evtproto::Header h;
        if (evtproto::GetHeader(head, &h) != evtproto::Fault::kNone) break;
        std::vector<uint8_t> body(h.length);
        if (!ReadAll(fd, body.data(), body.size())) break;
        if (write(heard[1], "f", 1) != 1) _exit(4);
        std::vector<uint8_t> ack = h.type == evtproto::kChannel
                                       ? evtproto::EncodeChannelAnswer(h.sequence, 50, 0)
                                       : evtproto::EncodeAck(h.sequence, 0, 1);
        if (write(fd, ack.data(), ack.size()) != ssize_t(ack.size())) break;
      }
      if (fd >= 0) close(fd);
    }
  });
  ASSERT_EQ('r', fake.ready());
  close(heard[1]);
  int status = InChild([] { return Report("Exceptions", {"root's record"}) ? 0 : 1; }, uid_t(-1), gid_t(-1),
                       dir.path());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct pollfd p = {heard[0], POLLIN, 0};
  EXPECT_EQ(0, poll(&p, 1, 100)) << "a frame went to the maker's socket";
  close(heard[0]);
  std::vector<evtfile::Event> ev = Events(config + "/AppEvent.Evt");
  ASSERT_EQ(2u, ev.size()) << "root's process wrote its record itself";
  EXPECT_EQ(u"root's record", ev[1].strings.at(0));
}

// The program's command line, as a user types it.
struct Ran {
  int status = -1;
  std::string out, err;
};

Ran Exeventlogd(const std::vector<std::string> &args) {
  Ran r;
  char outPath[] = "/tmp/exeventlogd-out.XXXXXX", errPath[] = "/tmp/exeventlogd-err.XXXXXX";
  int out = mkstemp(outPath), err = mkstemp(errPath);
  std::vector<std::string> all = {EXEVENTLOGD_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) waitpid(pid, &r.status, 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out);
  close(err);
  r.out = Slurp(outPath);
  r.err = Slurp(errPath);
  unlink(outPath);
  unlink(errPath);
  return r;
}

TEST(ServiceCommandLine, HelpVersionAndWhatIsWrongWithAnOption) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char *out, *err;
  } cases[] = {
      {{"--help"}, 0, "usage: exeventlogd --root DIR", ""},
      {{"--version"}, 0, "exeventlogd ", ""},
      {{"--bogus"}, 2, "", "exeventlogd: unknown option '--bogus'\nusage:"},
      {{"--root", "/tmp", "--threads", "many"}, 2, "", "exeventlogd: --threads: 'many' is not a number"},
      {{"--root"}, 2, "", "exeventlogd: --root needs a directory\n"},
      {{"--root", "relative"}, 2, "", "exeventlogd: --root 'relative' is not an absolute path\n"},
      {{}, 2, "", "exeventlogd: --root is missing\n"},
  };
  for (const Case &c : cases) {
    Ran r = Exeventlogd(c.args);
    std::string args;
    for (const auto &a : c.args) args += a + " ";
    ASSERT_TRUE(WIFEXITED(r.status)) << args;
    EXPECT_EQ(c.exit, WEXITSTATUS(r.status)) << args;
    EXPECT_EQ(0u, r.out.find(c.out)) << args << ": " << r.out;
    if (*c.err)
      EXPECT_EQ(0u, r.err.find(c.err)) << args << ": " << r.err;
    else
      EXPECT_EQ("", r.err) << args;
  }
}

TEST(ServiceCommandLine, AConfigDirectoryOthersMayWriteIsRefusedAndLeftAsItIs) {
  svctest::SharedDir dir(0, 0);
  ASSERT_EQ(0, mkdir((dir.path() + "/System32").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.config().c_str(), 0755));
  ASSERT_EQ(0, chmod(dir.config().c_str(), 01777));
  Service service(dir.path());
  EXPECT_FALSE(service.Start());
  EXPECT_NE(std::string::npos,
            service.Messages().find(dir.config() + " may be written by other users: refusing"))
      << service.Messages();
  struct stat st;
  ASSERT_EQ(0, stat(dir.config().c_str(), &st));
  EXPECT_EQ(01777u, st.st_mode & 07777);
}

}  // namespace
