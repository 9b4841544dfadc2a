// The writer under failing system calls: the n-th call of each kind fails
// (EIO, ENOSPC, EINTR, a short write, ENOLCK, EMFILE), for every n along an
// append, a group, an archive and a repair. Whatever fails: every record
// acknowledged is in the log or an archive exactly once, none that was
// refused is there at all, and the next writer goes on with a log that this
// reader and evtinfo read whole. And a writer of the shared queue killed
// half-way through the write of its own records.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "evtfile.h"
#include "evtsys.h"
#include "evtwriter.h"
#include "testroot.h"

namespace {

// ---- The failing calls

enum Kind { kWrite, kRead, kFlock, kTruncate, kOpen, kLink, kRename };
constexpr int kShort = -1;  // "errno" of a short write: half of it is written

struct Fault {
  Kind kind = kWrite;
  int err = 0;
  int n = 0;      // the call of the kind that fails (1: the first)
  int calls = 0;  // calls of the kind made so far
  bool fired = false;
} g_fault;

const evtsys::Calls &Real() { return evtsys::SystemCalls(); }

// Whether this call of `kind` is the one to fail.
bool Fails(Kind kind) {
  if (g_fault.kind != kind || g_fault.fired || ++g_fault.calls != g_fault.n) return false;
  g_fault.fired = true;
  return true;
}

ssize_t Pwrite(int fd, const void *buf, size_t n, off_t at) {
  if (!Fails(kWrite)) return Real().pwrite(fd, buf, n, at);
  if (g_fault.err == kShort) return Real().pwrite(fd, buf, n / 2, at);
  errno = g_fault.err;
  return -1;
}
ssize_t Pwritev(int fd, const struct iovec *iov, int count, off_t at) {
  if (!Fails(kWrite)) return Real().pwritev(fd, iov, count, at);
  if (g_fault.err == kShort) return Real().pwrite(fd, iov[0].iov_base, iov[0].iov_len / 2, at);
  errno = g_fault.err;
  return -1;
}
ssize_t Pread(int fd, void *buf, size_t n, off_t at) {
  if (!Fails(kRead)) return Real().pread(fd, buf, n, at);
  errno = g_fault.err;
  return -1;
}
int Flock(int fd, int how) {
  if (!Fails(kFlock)) return Real().flock(fd, how);
  errno = g_fault.err;
  return -1;
}
int Ftruncate(int fd, off_t length) {
  if (!Fails(kTruncate)) return Real().ftruncate(fd, length);
  errno = g_fault.err;
  return -1;
}
int Open(const char *path, int flags, mode_t mode) {
  if (!Fails(kOpen)) return Real().open(path, flags, mode);
  errno = g_fault.err;
  return -1;
}
int Link(const char *from, const char *to) {
  if (!Fails(kLink)) return Real().link(from, to);
  errno = g_fault.err;
  return -1;
}
int Linkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
  if (!Fails(kLink)) return Real().linkat(fromDir, from, toDir, to, flags);
  errno = g_fault.err;
  return -1;
}
int Rename(const char *from, const char *to) {
  if (!Fails(kRename)) return Real().rename(from, to);
  errno = g_fault.err;
  return -1;
}

void Inject(Kind kind, int err, int n) {
  g_fault = Fault{kind, err, n, 0, false};
  evtsys::g_calls.pwrite = Pwrite;
  evtsys::g_calls.pwritev = Pwritev;
  evtsys::g_calls.pread = Pread;
  evtsys::g_calls.flock = Flock;
  evtsys::g_calls.ftruncate = Ftruncate;
  evtsys::g_calls.open = Open;
  evtsys::g_calls.link = Link;
  evtsys::g_calls.linkat = Linkat;
  evtsys::g_calls.rename = Rename;
}

// ---- The log and what is in it

std::string Dir() { return extest::SystemRootUnix(); }
std::string LogPath() { return Dir() + "/faults.evt"; }

std::vector<std::string> Starting(const std::string &prefix) {
  std::vector<std::string> out;
  if (DIR *d = opendir(Dir().c_str())) {
    while (struct dirent *e = readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) out.push_back(Dir() + "/" + e->d_name);
    closedir(d);
  }
  return out;
}

evtfile::Event Sample(const std::string &text, size_t pad = 0) {
  evtfile::Event e;
  e.source = u"Faults";
  e.computer = u"HOST";
  std::u16string t(text.begin(), text.end());
  t += std::u16string(pad, u'p');
  e.strings = {t};
  e.eventId = 1;
  e.eventType = 1;
  e.timeGenerated = e.timeWritten = 1700000000;
  return e;
}

std::string TextOf(const evtfile::Scan &s, const evtfile::RecordRef &r) {
  evtfile::Event e;
  if (!evtfile::DecodeRecord(s.bytes.data() + r.offset, r.length, &e) || e.strings.empty()) return "";
  std::string out;
  for (char16_t c : e.strings[0])
    if (c != u'p') out.push_back(char(c));
  return out;
}

bool HaveEvtinfo() { return std::system("command -v evtinfo >/dev/null 2>&1") == 0; }

// How often each text is in the log and its archives; every file whole and
// read by evtinfo.
std::map<std::string, int> Contents() {
  std::map<std::string, int> seen;
  std::vector<std::string> files = Starting("Archive-Faults-");
  files.push_back(LogPath());
  for (const std::string &f : files) {
    evtfile::Scan s;
    EXPECT_EQ(0, evtfile::ScanFile(f, &s)) << f;
    EXPECT_TRUE(s.clean) << f << ": " << s.problem;
    for (const evtfile::RecordRef &r : s.records) ++seen[TextOf(s, r)];
    if (HaveEvtinfo()) {
      EXPECT_EQ(0, std::system(("evtinfo '" + f + "' >/dev/null 2>&1").c_str())) << f;
    }
  }
  return seen;
}

enum Scenario { kAppend, kGroup, kArchive, kRepair };
const char *const kScenarioNames[] = {"an append", "a group", "an archive", "a repair"};

evtfile::AppendOptions Options(Scenario s) {
  evtfile::AppendOptions opt;
  opt.archivePrefix = "Archive-Faults-";
  if (s == kArchive) opt.maxSize = 4096;
  return opt;
}

// A fresh log as the scenario begins with it (written with the real calls).
void Begin(Scenario sc, std::vector<std::string> *seed) {
  for (const std::string &f : Starting("Archive-Faults-")) unlink(f.c_str());
  for (const std::string &f : Starting("Corrupt-Faults-")) unlink(f.c_str());
  unlink(LogPath().c_str());
  const evtfile::AppendOptions opt = Options(sc);
  uint32_t n = 0;
  seed->clear();
  for (int i = 0; i < 3; ++i) {
    seed->push_back("seed " + std::to_string(i));
    ASSERT_EQ(0, evtfile::AppendRecord(LogPath(), Sample(seed->back(), sc == kArchive ? 400 : 0), opt, &n));
  }
  if (sc == kRepair) {
    // A writer killed inside its write: half a record with the next number
    // where the EOF record was, the header exact.
    evtfile::CloseLogs();
    evtfile::Scan s;
    ASSERT_EQ(0, evtfile::ScanFile(LogPath(), &s));
    std::vector<uint8_t> torn = evtfile::EncodeRecord(Sample("torn"));
    const uint32_t next = 4;
    std::memcpy(torn.data() + 8, &next, 4);
    const int fd = open(LogPath().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, off_t(s.goodEnd)));
    ASSERT_EQ(ssize_t(torn.size() / 2), pwrite(fd, torn.data(), torn.size() / 2, off_t(s.goodEnd)));
    close(fd);
  }
}

// Runs the scenario with the fault in place; which of its records were
// acknowledged.
std::map<std::string, bool> RunScenario(Scenario sc, const std::string &tag) {
  std::map<std::string, bool> acked;
  const evtfile::AppendOptions opt = Options(sc);
  if (sc == kGroup) {
    std::vector<std::vector<uint8_t>> records;
    for (int i = 0; i < 5; ++i)
      records.push_back(evtfile::EncodeRecord(Sample(tag + " " + std::to_string(i))));
    std::vector<uint32_t> numbers;
    std::vector<int> results;
    EXPECT_EQ(0, evtfile::AppendEncodedBatch(LogPath(), &records, opt, &numbers, &results));
    for (int i = 0; i < 5; ++i) acked[tag + " " + std::to_string(i)] = results.at(size_t(i)) == 0;
  } else {
    uint32_t n = 0;
    acked[tag] = evtfile::AppendRecord(LogPath(), Sample(tag, sc == kArchive ? 400 : 0), opt, &n) == 0;
  }
  return acked;
}

TEST(WriterSyscalls, EveryFailingCallLosesAndDoublesNothing) {
  struct Case {
    const char *what;
    Kind kind;
    int err;
    bool recovers;  // the call is made again: every record is acknowledged
  };
  const Case cases[] = {
      {"write EIO", kWrite, EIO, false},        {"write ENOSPC", kWrite, ENOSPC, false},
      {"write EINTR", kWrite, EINTR, true},     {"short write", kWrite, kShort, true},
      {"read EIO", kRead, EIO, false},          {"read EINTR", kRead, EINTR, true},
      {"flock ENOLCK", kFlock, ENOLCK, false},  {"flock EINTR", kFlock, EINTR, true},
      {"ftruncate EIO", kTruncate, EIO, false}, {"open EMFILE", kOpen, EMFILE, false},
      {"link EIO", kLink, EIO, false},          {"rename EIO", kRename, EIO, false},
  };
  int runs = 0;
  for (int sc = kAppend; sc <= kRepair; ++sc)
    for (const Case &c : cases)
      for (int n = 1;; ++n) {
        SCOPED_TRACE(std::string(c.what) + ", call " + std::to_string(n) + " of its kind, along " +
                     kScenarioNames[sc]);
        std::vector<std::string> seed;
        Begin(Scenario(sc), &seed);
        if (HasFatalFailure()) return;
        const std::string tag = "run " + std::to_string(runs++);
        Inject(c.kind, c.err, n);
        const std::map<std::string, bool> acked = RunScenario(Scenario(sc), tag);
        const bool fired = g_fault.fired;
        evtsys::Restore();
        // The next writer, with calls that work.
        uint32_t number = 0;
        ASSERT_EQ(0, evtfile::AppendRecord(LogPath(), Sample(tag + " next", sc == kArchive ? 400 : 0),
                                           Options(Scenario(sc)), &number));
        std::map<std::string, int> seen = Contents();
        for (const std::string &s : seed) EXPECT_EQ(1, seen[s]) << s;
        EXPECT_EQ(1, seen[tag + " next"]);
        for (const auto &a : acked) {
          if (a.second) {
            EXPECT_EQ(1, seen[a.first]) << a.first << " was acknowledged";
          } else {
            EXPECT_EQ(0, seen[a.first]) << a.first << " was refused";
          }
          if (c.recovers) {
            EXPECT_TRUE(a.second) << a.first;
          }
        }
        if (!fired) break;  // past the last call of the kind
      }
  std::printf("%d runs, each with one call failing\n", runs);
}

// ---- A writer of the shared queue killed inside the write of its own group

// How many bytes of its group the killed writer's write puts in the file.
size_t g_cutAt = 0;

ssize_t CutAndDie(int fd, const void *buf, size_t n, off_t at) {
  if (g_cutAt > 0 && Real().pwrite(fd, buf, std::min(n, g_cutAt), at) < 0) _exit(3);
  kill(getpid(), SIGKILL);
  _exit(4);
}

// A process that writes the queue, with nothing else queued, writes its own
// record and is killed with lengths of its group's one write in the file
// from nothing to all of it (a torn record, the record whole and the EOF
// record torn, both whole). The next writer finds the writer dead, cuts what is torn
// (the queue's note names the group: it is no damage, nothing is set aside)
// and keeps a record that is whole; numbering goes on.
TEST(WriterKilled, InsideItsOwnGroupLeavesWhatTheNextWriterRepairs) {
  const size_t recordLen = evtfile::EncodeRecord(Sample("killed")).size();
  // (A write cut before the record's number is in the file leaves bytes that
  // are no record's: damage, as it always was.)
  const size_t cuts[] = {
      0, 12, recordLen / 2, recordLen - 1, recordLen, recordLen + 20, recordLen + evtfile::kEofSize};
  for (const size_t cut : cuts) {
    SCOPED_TRACE("killed after " + std::to_string(cut) + " bytes of its group (record " +
                 std::to_string(recordLen) + " bytes)");
    std::vector<std::string> seed;
    Begin(kAppend, &seed);
    if (HasFatalFailure()) return;
    evtfile::QueueStats before;
    ASSERT_TRUE(evtfile::QueueStatsOf(LogPath(), &before));
    const pid_t child = fork();
    if (child == 0) {
      // Its first record opens the log; the second is written as the
      // queue's writer writes its own.
      uint32_t n = 0;
      if (evtfile::AppendRecord(LogPath(), Sample("child"), Options(kAppend), &n) != 0) _exit(6);
      g_cutAt = cut;
      evtsys::g_calls.pwrite = CutAndDie;
      (void)evtfile::AppendRecord(LogPath(), Sample("killed"), Options(kAppend), &n);
      _exit(5);  // the write was never made
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    uint32_t number = 0;
    ASSERT_EQ(0, evtfile::AppendRecord(LogPath(), Sample("next"), Options(kAppend), &number));
    evtfile::Scan s;
    ASSERT_EQ(0, evtfile::ScanFile(LogPath(), &s));
    EXPECT_TRUE(s.clean) << s.problem;
    EXPECT_TRUE(Starting("Corrupt-Faults-").empty()) << "a killed writer's group was taken for damage";
    std::map<std::string, int> seen = Contents();
    for (const std::string &t : seed) EXPECT_EQ(1, seen[t]) << t;
    EXPECT_EQ(1, seen["child"]);
    EXPECT_EQ(1, seen["next"]);
    if (cut >= recordLen) {
      EXPECT_EQ(1, seen["killed"]) << "a whole record of the killed writer is kept";
    } else {
      EXPECT_GE(1, seen["killed"]);
    }
    EXPECT_EQ(uint32_t(seed.size() + seen["killed"] + 2), number);
    for (size_t i = 0; i < s.records.size(); ++i) EXPECT_EQ(i + 1, s.records[i].number);
    evtfile::QueueStats after;
    ASSERT_TRUE(evtfile::QueueStatsOf(LogPath(), &after));
    EXPECT_EQ(before.recoveries + 1, after.recoveries) << "the next writer did not find the writer dead";
    EXPECT_EQ(0, after.writer);
  }
}

}  // namespace
