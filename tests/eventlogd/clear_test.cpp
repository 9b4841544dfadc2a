// Clearing a log of a shared root: through its service, for root alone, with
// the backup made under the same lock and the log still the service's.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winhost.h>

#include <memory>
#include <string>

#include "service_support.h"

namespace {

using svctest::Events;
using svctest::InChild;

std::string WindowsPath(const std::string &unix) {
  char buffer[4096];
  DWORD n = HostPathToWindows(unix.c_str(), buffer, sizeof buffer);
  return std::string(buffer, n);
}

// Clears the Application log with `backup` (none when empty); 0, or the
// status of the failure (as the child's exit code, 200 + its low bits).
int Clear(const std::string &backup) {
  HANDLE h = OpenEventLogA(nullptr, "Application");
  if (!h) return 201;
  BOOL ok = ClearEventLogA(h, backup.empty() ? nullptr : WindowsPath(backup).c_str());
  DWORD error = GetLastError();
  CloseEventLog(h);
  if (ok) return 0;
  return error == ERROR_ACCESS_DENIED ? 5 : error == RPC_S_SERVER_UNAVAILABLE ? 22 : 100 + int(error % 100);
}

TEST(SharedClear, OnlyRootClearsASharedLogAndTheServiceDoesIt) {
  std::string why = svctest::UsersUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  svctest::ThrowawayUser service, other;
  ASSERT_TRUE(service.ok() && other.ok()) << "useradd failed";
  svctest::SharedDir dir(service.uid(), service.gid());
  ASSERT_FALSE(dir.path().empty());
  auto daemon = std::make_unique<svctest::Service>(dir.path(), service.uid(), service.gid());
  ASSERT_TRUE(daemon->Start()) << daemon->Messages();
  const std::string log = dir.config() + "/AppEvent.Evt";
  auto write = [] {
    for (int i = 0; i < 3; ++i)
      if (!svctest::Report("Cleared", {"before"})) return 1;
    return 0;
  };
  ASSERT_EQ(InChild(write, uid_t(-1), gid_t(-1), dir.path()), 0);
  ASSERT_EQ(Events(log).size(), 3u);
  struct stat before;
  ASSERT_EQ(stat(log.c_str(), &before), 0);

  // Another user may not clear it.
  int status = InChild([] { return Clear(""); }, other.uid(), other.gid(), dir.path());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5) << "ERROR_ACCESS_DENIED";
  EXPECT_EQ(Events(log).size(), 3u);

  // Root may: the records go to root's backup, the log stays the service's.
  char backupDir[] = "/tmp/exbackup.XXXXXX";
  ASSERT_NE(mkdtemp(backupDir), nullptr);
  const std::string backup = std::string(backupDir) + "/saved.evt";
  status = InChild([&] { return Clear(backup); }, uid_t(-1), gid_t(-1), dir.path());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << daemon->Messages();
  EXPECT_EQ(Events(log).size(), 0u);
  std::vector<evtfile::Event> saved = Events(backup);
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(svctest::Utf8(saved[0].strings[0]), "before");
  struct stat after;
  ASSERT_EQ(stat(log.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  struct stat b;
  ASSERT_EQ(stat(backup.c_str(), &b), 0);
  EXPECT_EQ(b.st_uid, 0u) << "the backup is its maker's";
  // The service noted it in the System log, with root's SID.
  std::vector<evtfile::Event> system = Events(dir.config() + "/SysEvent.Evt");
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(svctest::Utf8(system[0].source), "EventLog");
  EXPECT_EQ(system[0].eventId, 104u);
  EXPECT_EQ(svctest::Utf8(system[0].strings[2]), "Application");
  EXPECT_EQ(system[0].userSid, (std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0, 0, 0, 0}));
  // Nothing of the clear is left behind in the root.
  if (DIR *d = opendir(dir.config().c_str())) {
    while (dirent *e = readdir(d)) EXPECT_NE(std::string(e->d_name).rfind(".cleared-", 0), 0u) << e->d_name;
    closedir(d);
  }
  // Records go on through the service into the new log.
  ASSERT_EQ(InChild(write, uid_t(-1), gid_t(-1), dir.path()), 0);
  std::vector<evtfile::Event> now = Events(log);
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0].recordNumber, 1u);
  unlink(backup.c_str());
  rmdir(backupDir);
  daemon.reset();
}

}  // namespace
