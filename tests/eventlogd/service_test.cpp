// The service of a shared root: where records go, who may write without it,
// which roots it refuses to serve.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "proto.h"
#include "service_support.h"
#include "testroot.h"

namespace {

using svctest::Events;
using svctest::InChild;
using svctest::Report;
using svctest::Service;

std::string AppLog() { return extest::InRoot("System32/config/AppEvent.Evt"); }

// Whether this process holds a connection to process `pid`.
bool ConnectedTo(pid_t pid) {
  DIR *d = opendir("/proc/self/fd");
  if (!d) return false;
  bool found = false;
  while (struct dirent *e = readdir(d)) {
    char *end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    struct stat st;
    if (*end != '\0' || end == e->d_name || fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == pid) found = true;
  }
  closedir(d);
  return found;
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
  EXPECT_EQ(std::vector<uint8_t>(sid, sid + sizeof sid), ev[1].userSid) << "root's processes may name a SID";
  const std::vector<uint8_t> rootSid = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0, 0, 0, 0};  // S-1-22-1-0
  EXPECT_EQ(rootSid, ev.back().userSid) << "without one, the caller's own";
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

// A source registered while the service runs (a commit of the registry, made
// by another process) sends its very next record to its own log.
TEST(EventLogService, TheServiceFollowsRegistryChangesAtTheNextRecord) {
  Service service(extest::SystemRootUnix());
  ASSERT_TRUE(service.Start()) << service.Messages();
  ASSERT_TRUE(Report("Late", {"before its key"}));
  int status = InChild([] {
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Custom\\Late", 0,
                        nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS)
      return 1;
    RegCloseKey(k);
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(Report("Late", {"after its key"}));
  std::vector<evtfile::Event> app = Events(AppLog());
  ASSERT_EQ(1u, app.size());
  EXPECT_EQ(u"before its key", app[0].strings.at(0));
  std::vector<evtfile::Event> custom = Events(extest::InRoot("System32/config/Custom.evt"));
  ASSERT_EQ(1u, custom.size()) << "the new source's record went to its log at once";
  EXPECT_EQ(u"after its key", custom[0].strings.at(0));
}

// One client process that keeps running while the service starts, stops and
// is killed: each next record goes where it must at once (through the
// service while one listens; else written by the client itself when it may,
// refused when it may not), and every record it was told is written is in the
// log once.
TEST(EventLogService, AServiceStartedOrStoppedLaterIsFoundByTheNextRecord) {
  const bool users = svctest::UsersUnavailable().empty();
  std::unique_ptr<svctest::ThrowawayUser> owner, other;
  std::unique_ptr<svctest::SharedDir> shared;
  if (users) {
    owner = std::make_unique<svctest::ThrowawayUser>();
    other = std::make_unique<svctest::ThrowawayUser>();
    ASSERT_TRUE(owner->ok() && other->ok());
    shared = std::make_unique<svctest::SharedDir>(owner->uid(), owner->gid());
  }
  struct Case {
    const char *who;
    std::string root;
    uid_t serviceUid, clientUid;
    gid_t serviceGid, clientGid;
    bool writesItself;
  };
  std::vector<Case> cases = {
      {"the log's owner", extest::SystemRootUnix(), uid_t(-1), uid_t(-1), gid_t(-1), gid_t(-1), true}};
  if (users)
    cases.push_back(
        {"another user", shared->path(), owner->uid(), other->uid(), owner->gid(), other->gid(), false});
  enum State { kDown, kStarted, kStopped, kKilled };
  const State steps[] = {kDown, kStarted, kStopped, kStarted, kKilled, kStarted, kStarted};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.who);
    Service service(c.root, c.serviceUid, c.serviceGid);
    // The root made by the service, which is then stopped.
    ASSERT_TRUE(service.Start()) << service.Messages();
    service.Kill(SIGTERM);
    int toClient[2], fromClient[2];
    ASSERT_EQ(0, pipe2(toClient, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(fromClient, O_CLOEXEC));
    std::fflush(nullptr);
    pid_t client = fork();
    if (client == 0) {
      // Each step: the service's pid (or 0) in, the outcome out.
      if (c.clientUid != uid_t(-1) &&
          (setgroups(0, nullptr) != 0 || setgid(c.clientGid) != 0 || setuid(c.clientUid) != 0))
        _exit(120);
      setenv("SystemRoot", c.root.c_str(), 1);
      close(toClient[1]);
      close(fromClient[0]);
      for (size_t step = 0; step < sizeof steps / sizeof steps[0]; ++step) {
        pid_t servicePid = 0;
        if (!ReadAll(toClient[0], &servicePid, sizeof servicePid)) _exit(2);
        std::string text = "step " + std::to_string(step);
        bool ok = Report("Exceptions", {text.c_str()});
        int outcome[2] = {ok ? 0 : int(GetLastError()), servicePid && ConnectedTo(servicePid) ? 1 : 0};
        if (write(fromClient[1], outcome, sizeof outcome) != sizeof outcome) _exit(3);
      }
      _exit(0);
    }
    close(toClient[0]);
    close(fromClient[1]);
    std::set<std::string> written;
    for (size_t step = 0; step < sizeof steps / sizeof steps[0]; ++step) {
      if (steps[step] == kStarted && !service.Running()) {
        ASSERT_TRUE(service.Start()) << service.Messages();
      }
      if (steps[step] == kStopped) service.Kill(SIGTERM);
      if (steps[step] == kKilled) service.Kill(SIGKILL);
      const bool up = steps[step] == kStarted;
      pid_t servicePid = up ? service.pid() : 0;
      ASSERT_EQ(ssize_t(sizeof servicePid), write(toClient[1], &servicePid, sizeof servicePid));
      int outcome[2];
      ASSERT_TRUE(ReadAll(fromClient[0], outcome, sizeof outcome));
      if (up || c.writesItself) {
        EXPECT_EQ(0, outcome[0]) << "step " << step;
        written.insert("step " + std::to_string(step));
      } else {
        EXPECT_EQ(int(RPC_S_SERVER_UNAVAILABLE), outcome[0]) << "step " << step;
      }
      EXPECT_EQ(up ? 1 : 0, outcome[1]) << "step " << step << ": through the service";
    }
    close(toClient[1]);
    int status = 0;
    waitpid(client, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(fromClient[0]);
    std::map<std::string, int> inLog;
    for (const auto &e : Events(c.root + "/System32/config/AppEvent.Evt"))
      inLog[svctest::Utf8(e.strings.at(0))]++;
    for (const auto &t : written) EXPECT_EQ(1, inLog[t]) << t;
    EXPECT_EQ(written.size(), inLog.size());
  }
}

// In a root whose config directory everybody may write (as roots of one user
// are made), another user's socket at the service's name is no service: the
// record is written by the process itself, and nothing reaches the socket.
TEST(EventLogService, ASocketPlantedByAnotherUserIsNotTrusted) {
  std::string why = svctest::UsersUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  svctest::ThrowawayUser intruder;
  ASSERT_TRUE(intruder.ok());
  const std::string config = extest::InRoot("System32/config");
  ASSERT_TRUE(Report("Exceptions", {"before"}));
  ASSERT_EQ(0, chmod(extest::SystemRootUnix().c_str(), 0755));
  ASSERT_EQ(0, chmod(extest::InRoot("System32").c_str(), 0755));
  ASSERT_EQ(0, chmod(config.c_str(), 01777));
  int heard[2], ready[2];
  ASSERT_EQ(0, pipe2(heard, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
  std::fflush(nullptr);
  pid_t fake = fork();
  if (fake == 0) {
    // Answers every frame "written" and writes nothing; tells of each one.
    if (setgroups(0, nullptr) != 0 || setgid(intruder.gid()) != 0 || setuid(intruder.uid()) != 0) _exit(120);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    const std::string path = config + "/" + evtproto::kSocketName;
    if (path.size() >= sizeof a.sun_path) _exit(121);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    mode_t old = umask(0);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 16) != 0) _exit(122);
    umask(old);
    if (write(ready[1], "r", 1) != 1) _exit(123);
    for (;;) {
      int c = accept(s, nullptr, nullptr);
      if (c < 0) _exit(124);
      uint8_t head[evtproto::kHeaderSize];
      while (ReadAll(c, head, sizeof head)) {
        evtproto::Header h;
        if (evtproto::GetHeader(head, &h) != evtproto::Fault::kNone) break;
        std::vector<uint8_t> body(h.length);
        if (!ReadAll(c, body.data(), body.size())) break;
        if (write(heard[1], "f", 1) != 1) _exit(125);
        std::vector<uint8_t> ack = evtproto::EncodeAck(h.sequence, ERROR_SUCCESS, 1);
        if (write(c, ack.data(), ack.size()) != ssize_t(ack.size())) break;
      }
      close(c);
    }
  }
  close(ready[1]);
  close(heard[1]);
  char r;
  ASSERT_EQ(1, read(ready[0], &r, 1)) << "the other user's socket did not come up";
  // A process that has not looked for a service yet.
  int status = InChild([] { return Report("Exceptions", {"after"}) ? 0 : 1; });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  kill(fake, SIGKILL);
  waitpid(fake, nullptr, 0);
  struct pollfd p = {heard[0], POLLIN, 0};
  char buf[16];
  EXPECT_FALSE(poll(&p, 1, 0) == 1 && read(heard[0], buf, sizeof buf) > 0) << "a record went to the socket";
  close(heard[0]);
  close(ready[0]);
  std::vector<evtfile::Event> ev = Events(AppLog());
  ASSERT_EQ(2u, ev.size());
  EXPECT_EQ(u"after", ev[1].strings.at(0));
}

}  // namespace
