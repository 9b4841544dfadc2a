// The service under failing system calls: the n-th call of each kind that
// the service makes (on the log's file, its clients' connections and
// channels) fails with EIO, ENOSPC, EINTR, a short write, ENOLCK or EMFILE,
// for every n along a client's records. Whatever fails: every record the
// client was told is written is in the log exactly once, none the service
// refused is there at all (one whose answer was lost is there at most once),
// every refusal is a failing status and its one line on the client's stderr,
// and the log reads whole in this reader and in evtinfo.
//
// The service runs in a child forked from the test (as the service's tests
// run it), with the table of the event-log layer's calls replaced before the
// fork; which call fails is told through memory shared with the child.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "evtclock.h"
#include "evtfile.h"
#include "evtsys.h"
#include "evtwriter.h"
#include "service_support.h"
#include "testroot.h"

namespace {

enum Kind { kNone, kWrite, kRead, kFlock, kTruncate, kOpen, kLink, kRename, kAccept, kRecv, kSend, kMemfd };
constexpr int kShort = -1;  // "errno" of a short write: half of it is written

// What the service's child fails, set by the test after the child started.
struct Fault {
  std::atomic<int> kind;
  std::atomic<int> err;
  std::atomic<int> n;      // the call of the kind that fails (1: the first)
  std::atomic<int> calls;  // calls of the kind made since it was set
  std::atomic<int> fired;
};
Fault *g_fault = nullptr;

Fault *SharedFault() {
  if (!g_fault) {
    void *p = mmap(nullptr, sizeof(Fault), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    g_fault = new (p) Fault{};
  }
  return g_fault;
}

const evtsys::Calls &Real() { return evtsys::SystemCalls(); }

bool Fails(Kind kind) {
  Fault &f = *g_fault;
  if (f.kind.load() != kind || f.fired.load()) return false;
  if (f.calls.fetch_add(1) + 1 != f.n.load()) return false;
  f.fired.store(1);
  return true;
}
int Err() { return g_fault->err.load(); }

ssize_t Pwrite(int fd, const void *buf, size_t n, off_t at) {
  if (!Fails(kWrite)) return Real().pwrite(fd, buf, n, at);
  if (Err() == kShort) return Real().pwrite(fd, buf, n / 2, at);
  errno = Err();
  return -1;
}
ssize_t Pwritev(int fd, const struct iovec *iov, int count, off_t at) {
  if (!Fails(kWrite)) return Real().pwritev(fd, iov, count, at);
  if (Err() == kShort) return Real().pwrite(fd, iov[0].iov_base, iov[0].iov_len / 2, at);
  errno = Err();
  return -1;
}
ssize_t Pread(int fd, void *buf, size_t n, off_t at) {
  if (!Fails(kRead)) return Real().pread(fd, buf, n, at);
  errno = Err();
  return -1;
}
// Lock requests fail; an unlock is made (Linux's flock(LOCK_UN) of an open
// descriptor does not fail, and one failed without unlocking would leave
// the lock held for ever).
int Flock(int fd, int how) {
  if ((how & LOCK_UN) != 0 || !Fails(kFlock)) return Real().flock(fd, how);
  errno = Err();
  return -1;
}
int Ftruncate(int fd, off_t length) {
  if (!Fails(kTruncate)) return Real().ftruncate(fd, length);
  errno = Err();
  return -1;
}
int Open(const char *path, int flags, mode_t mode) {
  if (!Fails(kOpen)) return Real().open(path, flags, mode);
  errno = Err();
  return -1;
}
int Link(const char *from, const char *to) {
  if (!Fails(kLink)) return Real().link(from, to);
  errno = Err();
  return -1;
}
int Linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
  if (!Fails(kLink)) return Real().linkat(fromDir, from, toDir, to, flags);
  errno = Err();
  return -1;
}
int Rename(const char *from, const char *to) {
  if (!Fails(kRename)) return Real().rename(from, to);
  errno = Err();
  return -1;
}
int Accept4(int fd, struct sockaddr *address, socklen_t *length, int flags) {
  if (!Fails(kAccept)) return Real().accept4(fd, address, length, flags);
  errno = Err();
  return -1;
}
ssize_t Recv(int fd, void *buf, size_t n, int flags) {
  if (!Fails(kRecv)) return Real().recv(fd, buf, n, flags);
  errno = Err();
  return -1;
}
ssize_t Send(int fd, const void *buf, size_t n, int flags) {
  if (!Fails(kSend)) return Real().send(fd, buf, n, flags);
  if (Err() == kShort) return Real().send(fd, buf, n / 2, flags);
  errno = Err();
  return -1;
}
ssize_t Sendmsg(int fd, const struct msghdr *msg, int flags) {
  if (!Fails(kSend) || Err() == kShort) return Real().sendmsg(fd, msg, flags);
  errno = Err();
  return -1;
}
int MemfdCreate(const char *name, unsigned flags) {
  if (!Fails(kMemfd)) return Real().memfd_create(name, flags);
  errno = Err();
  return -1;
}

void Replace() {
  evtsys::g_calls.pwrite = Pwrite;
  evtsys::g_calls.pwritev = Pwritev;
  evtsys::g_calls.pread = Pread;
  evtsys::g_calls.flock = Flock;
  evtsys::g_calls.ftruncate = Ftruncate;
  evtsys::g_calls.open = Open;
  evtsys::g_calls.link = Link;
  evtsys::g_calls.linkat = Linkat;
  evtsys::g_calls.rename = Rename;
  evtsys::g_calls.accept4 = Accept4;
  evtsys::g_calls.recv = Recv;
  evtsys::g_calls.send = Send;
  evtsys::g_calls.sendmsg = Sendmsg;
  evtsys::g_calls.memfd_create = MemfdCreate;
}

void Arm(Kind kind, int err, int n) {
  Fault &f = *g_fault;
  f.kind.store(kNone);
  f.err.store(err);
  f.n.store(n);
  f.calls.store(0);
  f.fired.store(0);
  f.kind.store(kind);
}

// ---- The client's side

std::string Config() { return extest::InRoot("System32/config"); }
std::string AppLog() { return Config() + "/AppEvent.Evt"; }

// The log and its archives, each file once: while an archiving is left
// unfinished (the writer failed after the archive's link), the log and its
// archive are one file under two names, until the next writer finishes it.
std::vector<std::string> LogFiles() {
  std::vector<std::string> names = {AppLog()};
  const std::string prefix = evtfile::ArchivePrefix("Application");
  if (DIR *d = opendir(Config().c_str())) {
    while (struct dirent *e = readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
        names.push_back(Config() + "/" + e->d_name);
    closedir(d);
  }
  std::vector<std::string> files;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const std::string &n : names) {
    struct stat st;
    if (stat(n.c_str(), &st) != 0 || seen.insert({st.st_dev, st.st_ino}).second) files.push_back(n);
  }
  return files;
}

// Bytes of a second string that make three records more than the least
// MaxSize holds.
constexpr size_t kArchivePad = 12000;

struct Outcome {
  bool ok = false;
  DWORD status = 0;
};

// Reports each text; what each call returned, and what the client said on
// its stderr meanwhile.
std::map<std::string, Outcome> ReportAll(const std::vector<std::string> &texts, size_t pad,
                                         std::string *said) {
  const std::string errPath = extest::SystemRootUnix() + "/client-stderr";
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int out = open(errPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  dup2(out, STDERR_FILENO);
  close(out);
  std::map<std::string, Outcome> outcomes;
  const std::string padding(pad, 'p');
  for (const std::string &t : texts) {
    Outcome &o = outcomes[t];
    o.ok = pad ? svctest::Report("Exceptions", {t.c_str(), padding.c_str()})
               : svctest::Report("Exceptions", {t.c_str()});
    o.status = GetLastError();
  }
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::ifstream in(errPath);
  std::stringstream ss;
  ss << in.rdbuf();
  *said = ss.str();
  return outcomes;
}

// How often each text is in the log and its archives; every file whole, and
// read by evtinfo.
std::map<std::string, std::string> g_where;  // the files each text was seen in, for the failures' messages

std::map<std::string, int> Contents() {
  std::map<std::string, int> seen;
  g_where.clear();
  for (const std::string &f : LogFiles()) {
    evtfile::Scan s;
    EXPECT_EQ(0, evtfile::ScanFile(f, &s)) << f;
    EXPECT_TRUE(s.clean) << f << ": " << s.problem;
    for (const evtfile::Event &e : svctest::Events(f))
      if (!e.strings.empty()) {
        const std::string text = svctest::Utf8(e.strings[0]);
        ++seen[text];
        g_where[text] += " " + f.substr(f.rfind('/') + 1) + "#" + std::to_string(e.recordNumber);
      }
    EXPECT_EQ(0, std::system(("evtinfo '" + f + "' >/dev/null 2>&1").c_str())) << f;
  }
  return seen;
}

void SetAppMaxSize(DWORD bytes) {
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExA(k, "MaxSize", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&bytes), sizeof bytes));
  RegCloseKey(k);
}

struct Transport {
  const char *name;
  std::vector<std::string> options;
};

void PrintTo(const Transport &t, std::ostream *os) { *os << t.name; }

class ServiceSyscalls : public testing::TestWithParam<Transport> {};

TEST_P(ServiceSyscalls, EveryFailingCallLosesAndDoublesNothing) {
  ASSERT_EQ(0, std::system("command -v evtinfo >/dev/null 2>&1")) << "evtinfo (libevt-utils) is missing";
  ASSERT_NE(nullptr, SharedFault());
  Arm(kNone, 0, 0);
  // What becomes of the records when the call fails: made good (the call is
  // made again, every record acknowledged), refused (at least one record
  // fails), or either (the layer may make it good).
  enum Expect { kRecovers, kRefuses, kEither };
  struct Case {
    const char *what;
    Kind kind;
    int err;
    Expect expect;
  };
  const Case cases[] = {
      {"write EIO", kWrite, EIO, kRefuses},        {"write ENOSPC", kWrite, ENOSPC, kRefuses},
      {"write EINTR", kWrite, EINTR, kRecovers},   {"short write", kWrite, kShort, kRecovers},
      {"read EIO", kRead, EIO, kEither},           {"read EINTR", kRead, EINTR, kRecovers},
      {"flock ENOLCK", kFlock, ENOLCK, kRefuses},  {"flock EINTR", kFlock, EINTR, kRecovers},
      {"open EMFILE", kOpen, EMFILE, kEither},     {"accept EMFILE", kAccept, EMFILE, kRecovers},
      {"accept EINTR", kAccept, EINTR, kRecovers}, {"recv EIO", kRecv, EIO, kEither},
      {"recv EINTR", kRecv, EINTR, kRecovers},     {"send EIO", kSend, EIO, kEither},
      {"send EINTR", kSend, EINTR, kRecovers},     {"short send", kSend, kShort, kRecovers},
      {"memfd EMFILE", kMemfd, EMFILE, kRecovers}, {"link EIO", kLink, EIO, kEither},
      {"rename EIO", kRename, EIO, kEither},
  };
  const bool channels = GetParam().options.empty();
  std::map<std::string, bool> acked;  // every record so far: acknowledged or not
  int runs = 0;
  // Along records, then along records that archive the log on the way.
  for (const bool archives : {false, true})
    for (const Case &c : cases) {
      if (archives) {
        SetAppMaxSize(64 * 1024);
        if (HasFatalFailure()) return;
      }
      // A service of its own for each kind: the log opened, the client's
      // connection accepted and its channel made again, along the first records.
      // It inherits the replaced table; this process, the client, goes on with
      // the system's calls.
      const int64_t began = evtfile::NowNs();
      // Each kind begins with no log: its own archives are all there are to read.
      for (const std::string &f : LogFiles()) unlink(f.c_str());
      acked.clear();
      Replace();
      svctest::Service service(extest::SystemRootUnix(), uid_t(-1), gid_t(-1), GetParam().options);
      const bool started = service.Start();
      evtsys::Restore();
      ASSERT_TRUE(started) << service.Messages();
      int firedRuns = 0, failed = 0;
      for (int n = 1;; ++n) {
        SCOPED_TRACE(std::string(c.what) + ", call " + std::to_string(n) + " of its kind" +
                     (archives ? ", archiving" : ""));
        const std::string tag = "run " + std::to_string(runs++);
        std::vector<std::string> texts;
        for (int i = 0; i < 3; ++i) texts.push_back(tag + " record " + std::to_string(i));
        Arm(c.kind, c.err, n);
        std::string said;
        const std::map<std::string, Outcome> outcomes = ReportAll(texts, archives ? kArchivePad : 0, &said);
        const bool fired = g_fault->fired.load() != 0;
        Arm(kNone, 0, 0);
        ASSERT_TRUE(service.Running()) << service.Messages();
        std::map<std::string, int> seen = Contents();
        for (const auto &o : outcomes) {
          if (o.second.ok) {
            EXPECT_EQ(1, seen[o.first]) << o.first << " was acknowledged, seen in" << g_where[o.first];
          } else {
            EXPECT_NE(DWORD(ERROR_SUCCESS), o.second.status) << o.first;
            // An answer lost on the way: the record may be in the file, once.
            if (o.second.status == RPC_S_CALL_FAILED) {
              EXPECT_GE(1, seen[o.first]) << o.first;
            } else {
              EXPECT_EQ(0, seen[o.first]) << o.first << " was refused (" << o.second.status << ")";
            }
            EXPECT_NE(std::string::npos, said.find("exceptions: record not stored: source Exceptions"))
                << said;
            EXPECT_NE(std::string::npos, said.find(o.first)) << said;
          }
          if (c.expect == kRecovers) {
            EXPECT_TRUE(o.second.ok) << o.first << " (" << o.second.status << ")";
          }
          acked[o.first] = o.second.ok;
          failed += o.second.ok ? 0 : 1;
        }
        // What earlier runs left stays as it was.
        for (const auto &a : acked) {
          if (a.second) {
            EXPECT_EQ(1, seen[a.first]) << a.first << " was acknowledged, seen in" << g_where[a.first];
          }
        }
        if (HasFailure()) return;
        if (!fired) break;  // past the last call of the kind
        ++firedRuns;
      }
      service.Kill(SIGTERM);
      // Each kind is on the records' way (channels only where they are made),
      // and a failure that is not made good reaches the client.
      if ((c.kind != kMemfd || channels) && (c.kind != kLink || archives) &&
          (c.kind != kRename || archives)) {
        EXPECT_GT(firedRuns, 0) << c.what;
      }
      if (c.expect == kRefuses) {
        EXPECT_GT(failed, 0) << c.what;
      }
      std::printf("%s%s: %d calls failed in turn, %d records refused (%lld ms)\n", c.what,
                  archives ? " (archiving)" : "", firedRuns, failed,
                  static_cast<long long>((evtfile::NowNs() - began) / 1000000));
    }
  std::printf("%d runs, each with one call of the service failing\n", runs);
}

INSTANTIATE_TEST_SUITE_P(Transports, ServiceSyscalls,
                         testing::Values(Transport{"Channel", {}}, Transport{"Socket", {"--no-channels"}}),
                         [](const testing::TestParamInfo<Transport> &i) {
                           return std::string(i.param.name);
                         });

}  // namespace
