// The service of a shared root: where records go, who may write without it,
// which roots it refuses to serve.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "service_support.h"
#include "testroot.h"

namespace {

using svctest::Events;
using svctest::InChild;
using svctest::Report;
using svctest::Service;

std::string AppLog() { return extest::InRoot("System32/config/AppEvent.Evt"); }

TEST(EventLogService, RecordsOfEveryProcessGoThroughTheService) {
  Service service(extest::SystemRootUnix());
  ASSERT_TRUE(service.Start()) << service.Messages();
  struct stat st;
  ASSERT_EQ(0, lstat(service.socketPath().c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0666u, st.st_mode & 0777) << "every local user may connect";

  BYTE sid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  // This process keeps a connection; its children must not share it.
  ASSERT_TRUE(Report("Exceptions", {"parent first"}));
  for (int c = 0; c < 4; ++c) {
    int status = InChild([c, &sid] {
      for (int i = 0; i < 25; ++i) {
        std::string text = "child " + std::to_string(c) + " record " + std::to_string(i);
        if (!Report("Exceptions", {text.c_str(), "second"}, sid)) return 1;
      }
      return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ASSERT_TRUE(Report("Exceptions", {"parent"}));
  std::vector<evtfile::Event> ev = Events(AppLog());
  ASSERT_EQ(102u, ev.size());
  std::set<std::string> texts;
  for (size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(i + 1, ev[i].recordNumber);
    EXPECT_EQ(u"Exceptions", ev[i].source);
    EXPECT_EQ(0xC1010001u, ev[i].eventId);
    EXPECT_EQ(3, ev[i].eventCategory);
    texts.insert(svctest::Utf8(ev[i].strings.at(0)));
  }
  EXPECT_EQ(102u, texts.size()) << "every record once";
  EXPECT_EQ(std::vector<uint8_t>(sid, sid + sizeof sid), ev[1].userSid) << "the SID the caller passed";
  EXPECT_TRUE(ev.back().userSid.empty());
  ASSERT_EQ(0, stat(AppLog().c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777) << "only the service writes the log";
  EXPECT_EQ(geteuid(), st.st_uid);
}

TEST(EventLogService, StringsAndDataLimitsAreTheSameThroughTheService) {
  Service service(extest::SystemRootUnix());
  ASSERT_TRUE(service.Start()) << service.Messages();
  std::string longest(31839, 'x');
  std::vector<const char *> many(256, "s");
  BYTE data[61440] = {7};
  HANDLE h = RegisterEventSourceA(nullptr, "Limits");
  ASSERT_NE(nullptr, h);
  const char *one[] = {longest.c_str()};
  EXPECT_TRUE(ReportEventA(h, EVENTLOG_WARNING_TYPE, 0, 1, nullptr, 1, sizeof data, one, data));
  EXPECT_TRUE(ReportEventA(h, EVENTLOG_WARNING_TYPE, 0, 2, nullptr, 256, 0, many.data(), nullptr));
  std::vector<const char *> tooMany(257, "s");
  EXPECT_FALSE(ReportEventA(h, EVENTLOG_WARNING_TYPE, 0, 3, nullptr, 257, 0, tooMany.data(), nullptr));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
  DeregisterEventSource(h);
  std::vector<evtfile::Event> ev = Events(AppLog());
  ASSERT_EQ(2u, ev.size());
  EXPECT_EQ(31839u, ev[0].strings.at(0).size());
  EXPECT_EQ(sizeof data, ev[0].data.size());
  EXPECT_EQ(256u, ev[1].strings.size());
  EXPECT_TRUE(service.Running());
}

// A root whose service is down: a process that may write the log writes it
// itself; one that may not gets RPC_S_SERVER_UNAVAILABLE.
TEST(EventLogService, WithoutTheServiceOnlyWhoMayWriteTheLogWritesIt) {
  std::string why = svctest::UsersUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  svctest::ThrowawayUser owner, other;
  ASSERT_TRUE(owner.ok() && other.ok());
  svctest::SharedDir dir(owner.uid(), owner.gid());
  ASSERT_FALSE(dir.path().empty());
  {
    Service service(dir.path(), owner.uid(), owner.gid());
    ASSERT_TRUE(service.Start()) << service.Messages();
    int status = InChild([] { return Report("Exceptions", {"through the service"}) ? 0 : 1; }, other.uid(),
                         other.gid(), dir.path());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    service.Kill(SIGKILL);  // leaves its socket behind, nobody listening
  }
  struct Case {
    const char *who;
    uid_t uid;
    gid_t gid;
    bool written;
  } cases[] = {
      {"another user", other.uid(), other.gid(), false},
      {"the service's user", owner.uid(), owner.gid(), true},
  };
  for (const Case &c : cases) {
    int status = InChild(
        [&c] {
          bool ok = Report("Exceptions", {c.who});
          if (c.written) return ok ? 0 : 1;
          return !ok && GetLastError() == RPC_S_SERVER_UNAVAILABLE ? 0 : 2;
        },
        c.uid, c.gid, dir.path());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.who << ": " << status;
  }
  std::vector<evtfile::Event> ev = Events(dir.config() + "/AppEvent.Evt");
  ASSERT_EQ(2u, ev.size());
  EXPECT_EQ(u"through the service", ev[0].strings.at(0));
  EXPECT_EQ(u"the service's user", ev[1].strings.at(0));
}

// As systemd's socket unit starts it: the listening socket is handed over and
// stays the one clients reach.
TEST(EventLogService, ServesTheSocketItIsHanded) {
  const std::string config = extest::InRoot("System32/config");
  ASSERT_EQ(0, system(("mkdir -p '" + config + "'").c_str()));
  const std::string path = config + "/eventlog.sock";
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a));
  ASSERT_EQ(0, chmod(path.c_str(), 0666));
  ASSERT_EQ(0, listen(s, 16));
  struct stat before;
  ASSERT_EQ(0, stat(path.c_str(), &before));
  Service service(extest::SystemRootUnix());
  ASSERT_TRUE(service.Start(s)) << service.Messages();
  close(s);
  ASSERT_TRUE(Report("Exceptions", {"through a handed socket"}));
  struct stat after;
  ASSERT_EQ(0, stat(path.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino) << "the socket was not made anew";
  std::vector<evtfile::Event> ev = Events(AppLog());
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(u"through a handed socket", ev[0].strings.at(0));
}

TEST(EventLogService, RefusesARootOthersCouldChangeUnderIt) {
  const std::string root = extest::SystemRootUnix();
  const std::string config = root + "/System32/config";
  ASSERT_EQ(0, system(("mkdir -p '" + config + "'").c_str()));
  std::string victim = root + "/victim";
  { std::ofstream(victim) << "untouched"; }
  struct Case {
    const char *what;
    std::function<void()> plant;
    std::function<void()> undo;
  } cases[] = {
      {"a log that is a link",
       [&] { ASSERT_EQ(0, symlink(victim.c_str(), (config + "/AppEvent.Evt").c_str())); },
       [&] { unlink((config + "/AppEvent.Evt").c_str()); }},
      {"an archive that is a directory",
       [&] { ASSERT_EQ(0, mkdir((config + "/Archive-x.evt").c_str(), 0755)); },
       [&] { rmdir((config + "/Archive-x.evt").c_str()); }},
      {"a socket path taken by a file", [&] { std::ofstream(config + "/eventlog.sock") << "x"; },
       [&] { unlink((config + "/eventlog.sock").c_str()); }},
  };
  for (const Case &c : cases) {
    c.plant();
    Service service(root);
    EXPECT_FALSE(service.Start()) << c.what;
    EXPECT_NE(std::string::npos, service.Messages().find(config)) << c.what << ": " << service.Messages();
    c.undo();
  }
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ("untouched", content);
  Service service(root);
  EXPECT_TRUE(service.Start()) << service.Messages();
}

}  // namespace
