// Another user of a shared root: may append through the service, may change
// nothing that is written, and cannot steer the service elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "service_support.h"

namespace {

using svctest::Events;
using svctest::InChild;
using svctest::Report;
using svctest::Service;

class SharedRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = svctest::UsersUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    m_service = std::make_unique<svctest::ThrowawayUser>();
    m_other = std::make_unique<svctest::ThrowawayUser>();
    ASSERT_TRUE(m_service->ok() && m_other->ok()) << "useradd failed";
    m_dir = std::make_unique<svctest::SharedDir>(m_service->uid(), m_service->gid());
    ASSERT_FALSE(m_dir->path().empty());
    m_daemon = std::make_unique<Service>(m_dir->path(), m_service->uid(), m_service->gid());
    ASSERT_TRUE(m_daemon->Start()) << m_daemon->Messages();
  }
  void TearDown() override {
    m_daemon.reset();
    m_dir.reset();
    m_other.reset();
    m_service.reset();
  }
  // Runs body as the other user in the shared root; true when it returned 0.
  ::testing::AssertionResult AsOther(const std::function<int()> &body) {
    int status = InChild(body, m_other->uid(), m_other->gid(), m_dir->path());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "child status " << status;
  }
  ::testing::AssertionResult AsServiceUser(const std::function<int()> &body) {
    int status = InChild(body, m_service->uid(), m_service->gid(), m_dir->path());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "child status " << status;
  }
  std::string Config() const { return m_dir->config(); }

  std::unique_ptr<svctest::ThrowawayUser> m_service, m_other;
  std::unique_ptr<svctest::SharedDir> m_dir;
  std::unique_ptr<Service> m_daemon;
};

// Every way of changing a file, tried on each file the other user can name.
int TryToChange(const std::string &path) {
  int failures = 0;
  int fd = open(path.c_str(), O_RDWR);
  if (fd >= 0) {
    close(fd);
    failures |= 1;
  }
  if (truncate(path.c_str(), 0) == 0) failures |= 2;
  if (unlink(path.c_str()) == 0) failures |= 4;
  if (rename(path.c_str(), (path + ".moved").c_str()) == 0) failures |= 8;
  if (chmod(path.c_str(), 0666) == 0) failures |= 16;
  return failures;
}

TEST_F(SharedRoot, AnotherUserAppendsButChangesNothingWritten) {
  // A small log, so that records go to archives as well.
  ASSERT_TRUE(AsServiceUser([] {
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS)
      return 1;
    const DWORD size = 64 * 1024;
    return RegSetValueExA(k, "MaxSize", 0, REG_DWORD, (const BYTE *)&size, 4) == ERROR_SUCCESS ? 0 : 2;
  }));
  BYTE sid[] = {1, 1, 0, 0, 0, 0, 0, 5, 32, 2, 0, 0};
  ASSERT_TRUE(AsOther([&sid] {
    std::string text(1000, 'o');
    for (int i = 0; i < 100; ++i)
      if (!Report("Exceptions", {text.c_str()}, sid)) return 1;
    return 0;
  }));
  std::vector<std::string> files;
  DIR *d = opendir(Config().c_str());
  ASSERT_NE(nullptr, d);
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != ".." && name != "eventlog.sock") files.push_back(Config() + "/" + name);
  }
  closedir(d);
  bool sawArchive = false, sawRegistry = false;
  for (const auto &f : files) {
    sawArchive |= f.find("/Archive-Application-") != std::string::npos;
    sawRegistry |= f.find("/registry.db") != std::string::npos;
    struct stat st;
    ASSERT_EQ(0, stat(f.c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 022) << f;
  }
  EXPECT_TRUE(sawArchive && sawRegistry);
  std::vector<evtfile::Event> before = Events(Config() + "/AppEvent.Evt");
  ASSERT_FALSE(before.empty());
  // Not the SID it named: its own, S-1-22-1-<uid>.
  std::vector<uint8_t> own = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0};
  for (int i = 0; i < 4; ++i) own.push_back(uint8_t(m_other->uid() >> (8 * i)));
  EXPECT_EQ(own, before.back().userSid);

  for (const auto &f : files) EXPECT_TRUE(AsOther([f] { return TryToChange(f); })) << f;
  EXPECT_TRUE(AsOther([this] {
    // Nothing new in the directory either: no file, no link, no replacement.
    std::string c = Config();
    if (open((c + "/planted.evt").c_str(), O_CREAT | O_WRONLY, 0666) >= 0) return 1;
    if (symlink("/tmp", (c + "/link.evt").c_str()) == 0) return 2;
    if (rename(c.c_str(), (c + ".old").c_str()) == 0) return 3;
    return 0;
  }));
  EXPECT_TRUE(AsOther([] {
    // The registry: readable, not writable.
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0,
                      KEY_READ, &k) != ERROR_SUCCESS)
      return 1;
    RegCloseKey(k);
    LSTATUS st = RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                                 "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Mine", 0,
                                 nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    return st == ERROR_ACCESS_DENIED ? 0 : 2;
  }));
  std::vector<evtfile::Event> after = Events(Config() + "/AppEvent.Evt");
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(before[i].strings, after[i].strings);
  EXPECT_TRUE(m_daemon->Running());
}

// Another user may open the log to read it, and so may flock it, shared or
// exclusive: no writer waits for that lock. With it held, records of another
// user and of root through the service are written and acknowledged within
// 100 ms each.
TEST_F(SharedRoot, AnotherUsersFlockOnTheLogStallsNoWriter) {
  ASSERT_TRUE(AsOther([] { return Report("Exceptions", {"before the lock"}) ? 0 : 1; }));
  const std::string log = Config() + "/AppEvent.Evt";
  // Each writer reports 20 records and sends back its longest wait (µs).
  auto longest = [&](uid_t uid, gid_t gid, const std::string &text) -> long {
    int out[2];
    if (pipe(out) != 0) return -1;
    const int status = InChild(
        [&] {
          close(out[0]);
          long worst = 0;
          for (int i = 0; i < 20; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!Report("Exceptions", {text.c_str()})) return 1;
            worst = std::max<long>(worst, long(std::chrono::duration_cast<std::chrono::microseconds>(
                                                   std::chrono::steady_clock::now() - t0)
                                                   .count()));
          }
          return write(out[1], &worst, sizeof worst) == ssize_t(sizeof worst) ? 0 : 2;
        },
        uid, gid, m_dir->path());
    close(out[1]);
    long worst = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        read(out[0], &worst, sizeof worst) != ssize_t(sizeof worst))
      worst = -1;
    close(out[0]);
    return worst;
  };
  const struct {
    const char *what;
    int how;
  } locks[] = {{"shared", LOCK_SH}, {"exclusive", LOCK_EX}};
  for (const auto &lock : locks) {
    SCOPED_TRACE(lock.what);
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    std::fflush(nullptr);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      close(ready[0]);
      if (setgroups(0, nullptr) != 0 || setgid(m_other->gid()) != 0 || setuid(m_other->uid()) != 0)
        _exit(120);
      const int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
      const char c = fd >= 0 && flock(fd, lock.how) == 0 ? 'l' : 'f';
      if (write(ready[1], &c, 1) != 1) _exit(2);
      for (;;) pause();  // holds the lock until it is killed
    }
    close(ready[1]);
    char c = 0;
    const bool locked = read(ready[0], &c, 1) == 1 && c == 'l';
    close(ready[0]);
    const std::string text = std::string("while another user holds the log's flock ") + lock.what;
    const long other = locked ? longest(m_other->uid(), m_other->gid(), text) : -1;
    const long root = locked ? longest(0, 0, text) : -1;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(locked) << "the other user could not take the lock";
    std::printf("longest wait with the flock held (%s): another user %ld us, root %ld us\n", lock.what, other,
                root);
    EXPECT_GE(other, 0) << "another user's records failed";
    EXPECT_GE(root, 0) << "root's records failed";
    EXPECT_LT(other, 100000);
    EXPECT_LT(root, 100000);
    size_t written = 0;
    for (const evtfile::Event &e : Events(log))
      written += !e.strings.empty() && svctest::Utf8(e.strings[0]) == text;
    EXPECT_EQ(40u, written);
  }
  EXPECT_TRUE(m_daemon->Running());
}

TEST_F(SharedRoot, SourceNamesCannotSteerTheServiceOutsideTheLog) {
  const char *names[] = {"..\\..\\..\\escape", "../../escape", "/tmp/escape", "a/b",
                         "AppEvent.Evt/..",    ".evt"};
  ASSERT_TRUE(AsOther([&names] {
    for (const char *n : names)
      if (!Report(n, {n})) return 1;
    return 0;
  }));
  std::vector<evtfile::Event> ev = Events(Config() + "/AppEvent.Evt");
  ASSERT_EQ(sizeof names / sizeof names[0], ev.size()) << "all in the Application log";
  std::set<std::string> seen;
  DIR *d = opendir(Config().c_str());
  ASSERT_NE(nullptr, d);
  while (struct dirent *e = readdir(d)) seen.insert(e->d_name);
  closedir(d);
  for (const auto &n : seen)
    EXPECT_TRUE(n == "." || n == ".." || n == "AppEvent.Evt" || n == ".writers-AppEvent.Evt" ||
                n == "eventlog.sock" || n.rfind("registry.db", 0) == 0)
        << n;
  struct stat st;
  EXPECT_NE(0, stat("/tmp/escape", &st));
  EXPECT_NE(0, stat((m_dir->path() + "/escape").c_str(), &st));
}

}  // namespace

namespace {

LSTATUS CreateAppKey() {
  HKEY k = nullptr;
  LSTATUS st =
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Mine",
                      0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (k) RegCloseKey(k);
  return st;
}

int AsUser(const svctest::ThrowawayUser &u, const std::string &root, const std::function<int()> &body) {
  int status = InChild(body, u.uid(), u.gid(), root);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// A root made by one user whose directories others may write (as roots were
// made before the service): the registry is still only its owner's.
TEST(SharedRegistry, BelongsToItsMakerNeverToTheFirstProcessThatRuns) {
  std::string why = svctest::UsersUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  svctest::ThrowawayUser maker, first;
  ASSERT_TRUE(maker.ok() && first.ok());
  svctest::SharedDir dir(maker.uid(), maker.gid());
  const std::string config = dir.config();
  ASSERT_EQ(0, AsUser(maker, dir.path(), [&] {
              if (mkdir((dir.path() + "/System32").c_str(), 0755) != 0) return 1;
              if (mkdir(config.c_str(), 0755) != 0 || chmod(config.c_str(), 01777) != 0) return 2;
              return 0;
            }));
  // Another user runs first: no registry is made, none of its writes succeed.
  EXPECT_EQ(0, AsUser(first, dir.path(), [] { return CreateAppKey() == ERROR_ACCESS_DENIED ? 0 : 1; }));
  struct stat st;
  EXPECT_NE(0, stat((config + "/registry.db").c_str(), &st)) << "the first process made the registry";
  // The maker's registry, even with files everybody may write, takes no
  // write of anyone else.
  ASSERT_EQ(0, AsUser(maker, dir.path(), [&] {
              if (CreateAppKey() != ERROR_SUCCESS) return 1;
              for (const char *f : {"/registry.db", "/registry.db-wal", "/registry.db-shm"})
                if (chmod((config + f).c_str(), 0666) != 0) return 2;
              return 0;
            }));
  EXPECT_EQ(
      0, AsUser(first, dir.path(), [] {
        HKEY k = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0,
                          KEY_READ, &k) != ERROR_SUCCESS)
          return 1;
        RegCloseKey(k);
        return CreateAppKey() == ERROR_ACCESS_DENIED ? 0 : 2;
      }));
}

// The administrator makes the root shared; the service, another user, serves it.
TEST(SharedRegistry, InitSharedGivesTheRegistryToTheAdministrator) {
  std::string why = svctest::UsersUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  svctest::ThrowawayUser service, user;
  ASSERT_TRUE(service.ok() && user.ok());
  svctest::SharedDir dir(0, 0);
  const std::string config = dir.config();
  // The service's state directory, as systemd makes it.
  ASSERT_EQ(0, mkdir((dir.path() + "/System32").c_str(), 0755));
  ASSERT_EQ(0, mkdir(config.c_str(), 0755));
  ASSERT_EQ(0, chown(config.c_str(), service.uid(), service.gid()));
  int status = InChild(
      [] {
        execl(EXREG_PATH, "exreg", "init", "--shared", nullptr);
        return 127;
      },
      uid_t(-1), gid_t(-1), dir.path());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat st;
  ASSERT_EQ(0, stat((config + "/registry.db").c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ(0644u, st.st_mode & 0777);

  Service daemon(dir.path(), service.uid(), service.gid());
  ASSERT_TRUE(daemon.Start()) << daemon.Messages();
  EXPECT_EQ(0, AsUser(user, dir.path(), [] { return Report("Exceptions", {"a user's record"}) ? 0 : 1; }));
  for (const svctest::ThrowawayUser *u : {&user, &service})
    EXPECT_EQ(0, AsUser(*u, dir.path(), [] { return CreateAppKey() == ERROR_ACCESS_DENIED ? 0 : 1; }))
        << u->name();
  EXPECT_EQ(ERROR_SUCCESS, [&] {
    setenv("SystemRoot", dir.path().c_str(), 1);
    return CreateAppKey();
  }()) << "the administrator writes it";
  std::vector<evtfile::Event> ev = Events(config + "/AppEvent.Evt");
  ASSERT_EQ(1u, ev.size());
  ASSERT_EQ(0, stat((config + "/AppEvent.Evt").c_str(), &st));
  EXPECT_EQ(service.uid(), st.st_uid) << "the log is the service's";
}

}  // namespace
