// The event-log writer under faults made to happen: writers killed at random
// instants while the log archives often, links planted at log and archive
// paths, garbage written over a log, fork() while threads write, and registry
// changes made by another process between two records.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "evtfile.h"
#include "evtwriter.h"
#include "testroot.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ConfigDir() { return extest::InRoot("System32/config"); }

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Files of dir whose names start with prefix, sorted.
std::vector<std::string> FilesStarting(const std::string &dir, const std::string &prefix) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) out.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Narrow(const std::u16string &s) {
  std::string out;
  for (char16_t c : s) out.push_back(char(c));
  return out;
}

// Makes `log` a log key with MaxSize `maxSize` and `source` a source of it.
void MakeLog(const std::string &log, const std::string &source, DWORD maxSize) {
  const std::string key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + log;
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &k, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, "MaxSize", 0, REG_DWORD,
                                          reinterpret_cast<const BYTE *>(&maxSize), sizeof maxSize));
  HKEY s = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(k, source.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &s, nullptr));
  RegCloseKey(s);
  RegCloseKey(k);
}

BOOL Report(const char *source, const std::string &text) {
  HANDLE h = RegisterEventSourceA(nullptr, source);
  if (!h) return FALSE;
  const char *strings[] = {text.c_str()};
  BOOL ok = ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(h);
  return ok;
}

// Whether libevt's evtinfo reads the file (an empty reason) or why not.
std::string EvtinfoRejects(const std::string &path) {
  std::string cmd = "evtinfo '" + path + "' >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  return rc == 0 ? std::string() : "evtinfo exits " + std::to_string(rc) + " on " + path;
}

bool HaveEvtinfo() { return std::system("command -v evtinfo >/dev/null 2>&1") == 0; }

// Every record of the log and its archives, checked: each file whole and
// readable (by this reader and by evtinfo), no archive empty, record numbers
// unique and consecutive from the oldest archive into the live log. The
// records' first strings, in order.
std::vector<std::string> CheckedRecords(const std::string &log, const std::string &archivePrefix) {
  std::vector<std::string> files = FilesStarting(ConfigDir(), archivePrefix);
  struct Part {
    uint32_t first;
    std::string file;
  };
  std::vector<Part> parts;
  std::map<std::string, evtfile::Scan> scans;
  for (const std::string &f : files) {
    evtfile::Scan s;
    EXPECT_EQ(0, evtfile::ScanFile(f, &s)) << f;
    EXPECT_TRUE(s.clean) << f << ": " << s.problem << " at " << s.damageOffset;
    EXPECT_FALSE(s.records.empty()) << "an archive without records: " << f;
    struct stat st;
    EXPECT_EQ(0, lstat(f.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << f;
    if (!s.records.empty()) parts.push_back(Part{s.records.front().number, f});
    scans[f] = std::move(s);
  }
  std::sort(parts.begin(), parts.end(), [](const Part &a, const Part &b) { return a.first < b.first; });
  evtfile::Scan live;
  EXPECT_EQ(0, evtfile::ScanFile(log, &live)) << log;
  EXPECT_TRUE(live.clean) << live.problem;
  parts.push_back(Part{live.records.empty() ? 0 : live.records.front().number, log});
  scans[log] = std::move(live);
  if (HaveEvtinfo()) {
    for (const Part &p : parts) EXPECT_EQ("", EvtinfoRejects(p.file));
  }

  std::vector<std::string> texts;
  uint32_t expect = 0;
  for (const Part &p : parts) {
    const evtfile::Scan &s = scans[p.file];
    for (const evtfile::RecordRef &r : s.records) {
      if (expect != 0) {
        EXPECT_EQ(expect, r.number) << "numbering breaks in " << p.file;
      }
      expect = r.number + 1;
      evtfile::Event e;
      EXPECT_TRUE(evtfile::DecodeRecord(s.bytes.data() + r.offset, r.length, &e));
      texts.push_back(e.strings.empty() ? std::string() : Narrow(e.strings[0]));
    }
  }
  return texts;
}

// ---- Writers killed at random instants

// Writer processes (each with a few threads) report records as fast as they
// can into a log that archives every few hundred records, and tell the test
// through a pipe which records ReportEventA acknowledged. The test kills them
// with SIGKILL at random instants and starts new ones. Every acknowledged
// record must be found exactly once across the log and its archives.
TEST(WriterCrash, KilledWritersLoseNoAcknowledgedRecordAndLeaveNoBadArchive) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's run time ends a child of a multi-threaded process that starts a thread, "
                  "and these children do";
#endif
  MakeLog("Crash", "CrashWriter", 64 * 1024);  // the smallest MaxSize: archives every ~200 records
  int acks[2];
  ASSERT_EQ(0, pipe(acks));
  auto spawn = [&](int id) {
    pid_t pid = fork();
    if (pid == 0) {
      close(acks[0]);
      std::vector<std::thread> threads;
      for (int t = 0; t < 3; ++t)
        threads.emplace_back([id, t, fd = acks[1]] {
          std::string pad(200, 'p');
          for (int seq = 0;; ++seq) {
            char tag[64];
            std::snprintf(tag, sizeof tag, "w%d-%d-%d", id, t, seq);
            if (Report("CrashWriter", std::string(tag) + " " + pad)) {
              std::string line = std::string(tag) + "\n";
              if (write(fd, line.data(), line.size()) < 0) _exit(3);
            }
          }
        });
      for (auto &th : threads) th.join();
      _exit(0);
    }
    return pid;
  };

  // The acknowledgements are read while the writers run.
  std::set<std::string> acked;
  std::thread reader([&] {
    std::string buf;
    char chunk[4096];
    ssize_t n;
    while ((n = read(acks[0], chunk, sizeof chunk)) > 0) {
      buf.append(chunk, size_t(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        acked.insert(buf.substr(0, nl));
        buf.erase(0, nl + 1);
      }
    }
  });

  constexpr int kWriters = 8;
  std::vector<pid_t> pids;
  int next = 0;
  for (int i = 0; i < kWriters; ++i) pids.push_back(spawn(next++));
  std::mt19937 rng(12345);
  const std::string log = ConfigDir() + "/" + evtfile::LogFileName("Crash");
  // Five seconds, and longer (up to 30) until the kills have hit writers of
  // the shared queue half-way through other processes' records.
  const auto until = Clock::now() + std::chrono::seconds(5), latest = Clock::now() + std::chrono::seconds(30);
  evtfile::QueueStats q;
  auto hitEnough = [&] { return evtfile::QueueStatsOf(log, &q) && q.recoveries >= 20 && q.found > 0; };
  int kills = 0;
  while (Clock::now() < until || (Clock::now() < latest && !hitEnough())) {
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(500, 8000)(rng)));
    size_t victim = std::uniform_int_distribution<size_t>(0, pids.size() - 1)(rng);
    kill(pids[victim], SIGKILL);
    waitpid(pids[victim], nullptr, 0);
    ++kills;
    pids[victim] = spawn(next++);
  }
  for (pid_t pid : pids) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(acks[1]);
  reader.join();
  close(acks[0]);
  ASSERT_GT(acked.size(), 200u) << "the writers made too little progress to test anything";

  // The next writer repairs whatever the last kills left.
  ASSERT_TRUE(Report("CrashWriter", "after the kills"));
  ASSERT_TRUE(evtfile::QueueStatsOf(log, &q)) << "the writers did not share their queue";
  std::vector<std::string> texts = CheckedRecords(log, evtfile::ArchivePrefix("Crash"));
  std::map<std::string, int> seen;
  for (const std::string &t : texts) ++seen[t.substr(0, t.find(' '))];
  size_t missing = 0, doubled = 0;
  for (const std::string &a : acked) {
    auto it = seen.find(a);
    if (it == seen.end())
      ++missing;
    else if (it->second != 1)
      ++doubled;
  }
  EXPECT_EQ(0u, missing) << "acknowledged records lost, of " << acked.size();
  EXPECT_EQ(0u, doubled) << "acknowledged records present more than once";
  for (const auto &s : seen) EXPECT_EQ(1, s.second) << s.first << " is in the files more than once";
  EXPECT_GT(FilesStarting(ConfigDir(), evtfile::ArchivePrefix("Crash")).size(), 10u);
  EXPECT_TRUE(FilesStarting(ConfigDir(), "." + evtfile::LogFileName("Crash")).empty())
      << "temporary files of killed writers are left";
  RecordProperty("kills", kills);
  // The kills hit the shared queue's writers too: writers that died holding
  // other processes' records, some of them half-way through writing them.
  RecordProperty("records written by another process", int(q.foreign));
  RecordProperty("writers' deaths repaired", int(q.recoveries));
  RecordProperty("records of dead writers found written", int(q.found));
  RecordProperty("records of dead writers queued again", int(q.rewritten));
  EXPECT_GT(q.foreign, 0u);
  EXPECT_GT(q.recoveries, 0u);
  EXPECT_GT(q.found + q.rewritten, 0u);
}

// ---- Planted links

// A file that must never change.
struct Victim {
  std::string path = extest::InRoot("victim");
  std::vector<uint8_t> bytes{'v', 'i', 'c', 't', 'i', 'm'};
  Victim() {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), 6);
    chmod(path.c_str(), 0600);
  }
  void ExpectUnchanged() const {
    EXPECT_EQ(bytes, ReadFile(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
  }
};

evtfile::Event Sample(const std::u16string &text) {
  evtfile::Event e;
  e.source = u"Planted";
  e.computer = u"HOST";
  e.strings = {text};
  return e;
}

TEST(WriterLinks, LinksPlantedAtTheLogPathAreRefusedAndLeftAlone) {
  struct Case {
    const char *what;
    int (*plant)(const char *victim, const char *at);
    int status;
  };
  const Case cases[] = {
      {"symbolic link", [](const char *v, const char *at) { return symlink(v, at); }, ELOOP},
      {"dangling symbolic link",
       [](const char *, const char *at) { return symlink("/nonexistent/created-through-a-link", at); },
       ELOOP},
      {"hard link", [](const char *v, const char *at) { return link(v, at); }, EPERM},
      {"FIFO", [](const char *, const char *at) { return mkfifo(at, 0666); }, EPERM},
  };
  Victim victim;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = extest::InRoot(std::string("planted-") + c.what + ".evt");
    ASSERT_EQ(0, c.plant(victim.path.c_str(), path.c_str()));
    evtfile::AppendOptions opt;
    opt.archivePrefix = "Archive-Planted-";
    uint32_t n = 0;
    EXPECT_EQ(c.status, evtfile::AppendRecord(path, Sample(u"through the link?"), opt, &n));
    victim.ExpectUnchanged();
    struct stat st;
    EXPECT_EQ(-1, stat("/nonexistent/created-through-a-link", &st));
  }
}

// What others do to the name of a log that a process keeps open is seen by
// that process's next append: the log renamed away or removed (a new log
// begins at the path; the moved file keeps what it had), another log put in
// its place (the record goes to that one), a second name linked to it (the
// append is refused until the link is gone), its mode changed (it goes on).
TEST(WriterLinks, WhatIsDoneToTheLogsNameIsSeenByTheNextAppend) {
  const std::string path = extest::InRoot(std::string("followed.evt"));
  const std::string moved = path + ".moved", other = extest::InRoot(std::string("other.evt"));
  struct Case {
    const char *what;
    std::function<void()> change, undo;
    int status;                           // of the append after the change
    std::vector<std::string> atPath;      // then at the path
    std::vector<std::string> movedHolds;  // and in the moved file, when there is one
  };
  const std::vector<Case> cases = {
      {"renamed away",
       [&] { ASSERT_EQ(0, rename(path.c_str(), moved.c_str())); },
       nullptr,
       0,
       {"after"},
       {"one", "two"}},
      {"removed", [&] { ASSERT_EQ(0, unlink(path.c_str())); }, nullptr, 0, {"after"}, {}},
      {"another log put in its place",
       [&] {
         evtfile::AppendOptions opt;
         uint32_t n = 0;
         const pid_t pid = fork();
         ASSERT_GE(pid, 0);
         if (pid == 0) _exit(evtfile::AppendRecord(other, Sample(u"other"), opt, &n) == 0 ? 0 : 1);
         int status = 0;
         ASSERT_EQ(pid, waitpid(pid, &status, 0));
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         ASSERT_EQ(0, rename(other.c_str(), path.c_str()));
       },
       nullptr,
       0,
       {"other", "after"},
       {}},
      {"a second name linked to it",
       [&] { ASSERT_EQ(0, link(path.c_str(), moved.c_str())); },
       [&] { ASSERT_EQ(0, unlink(moved.c_str())); },
       EPERM,
       {"one", "two", "after the link is gone"},
       {}},
      {"its mode changed",
       [&] { ASSERT_EQ(0, chmod(path.c_str(), 0644)); },
       nullptr,
       0,
       {"one", "two", "after"},
       {}},
  };
  auto texts = [](const std::string &file) {
    std::vector<std::string> out;
    evtfile::Scan s;
    if (evtfile::ScanFile(file, &s) != 0) return out;
    for (const evtfile::RecordRef &r : s.records) {
      evtfile::Event e;
      EXPECT_TRUE(evtfile::DecodeRecord(s.bytes.data() + r.offset, r.length, &e));
      out.push_back(e.strings.empty() ? std::string() : Narrow(e.strings[0]));
    }
    return out;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    unlink(moved.c_str());
    evtfile::AppendOptions opt;
    opt.archivePrefix = "Archive-Followed-";
    uint32_t n = 0;
    // Two appends: the second one finds the log as the first one left it.
    ASSERT_EQ(0, evtfile::AppendRecord(path, Sample(u"one"), opt, &n));
    ASSERT_EQ(0, evtfile::AppendRecord(path, Sample(u"two"), opt, &n));
    c.change();
    EXPECT_EQ(c.status, evtfile::AppendRecord(path, Sample(u"after"), opt, &n));
    if (c.undo) {
      c.undo();
      EXPECT_EQ(0, evtfile::AppendRecord(path, Sample(u"after the link is gone"), opt, &n));
    }
    EXPECT_EQ(c.atPath, texts(path));
    if (!c.movedHolds.empty()) {
      EXPECT_EQ(c.movedHolds, texts(moved));
    }
  }
  unlink(moved.c_str());
}

TEST(WriterLinks, LinksPlantedAtArchiveNamesAreSteppedOver) {
  Victim victim;
  const std::string dir = extest::SystemRootUnix();
  const std::string path = dir + "/planted.evt";
  evtfile::AppendOptions opt;
  opt.maxSize = 64 * 1024;
  opt.archivePrefix = "Archive-Planted-";
  uint32_t n = 0;
  ASSERT_EQ(0, evtfile::AppendRecord(path, Sample(u"first"), opt, &n));
  // Archive names are stamped to the millisecond: plant a link at every name
  // of the next two seconds, and at their first numbered variants.
  std::vector<std::string> planted;
  for (int ahead = 0; ahead <= 2; ++ahead) {
    time_t t = time(nullptr) + ahead;
    struct tm tm;
    gmtime_r(&t, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &tm);
    for (int ms = 0; ms < 1000; ++ms) {
      char name[128];
      std::snprintf(name, sizeof name, "%s/Archive-Planted-%s-%03d.evt", dir.c_str(), stamp, ms);
      if (symlink(victim.path.c_str(), name) == 0) planted.push_back(name);
      std::string numbered = std::string(name).substr(0, std::strlen(name) - 4) + "-1.evt";
      if (link(victim.path.c_str(), numbered.c_str()) == 0) planted.push_back(numbered);
    }
  }
  std::string archived;
  const std::u16string big(20000, u'x');
  for (int i = 0; i < 10 && archived.empty(); ++i)
    ASSERT_EQ(0, evtfile::AppendRecord(path, Sample(big), opt, &n, &archived));
  ASSERT_FALSE(archived.empty());
  struct stat st;
  ASSERT_EQ(0, lstat(archived.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(1u, st.st_nlink);
  EXPECT_EQ(planted.end(), std::find(planted.begin(), planted.end(), archived));
  evtfile::Scan s;
  ASSERT_EQ(0, evtfile::ScanFile(archived, &s));
  EXPECT_TRUE(s.clean);
  victim.ExpectUnchanged();
}

// ---- The queue that writer processes share

// Waits (up to 60 s) until `done` holds.
template <class F>
bool Eventually(F done) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A writer of the shared queue killed while it holds other processes'
// records, and then the writer that took them over killed too: the last
// one writes every record once (the dead processes' records too: they were
// queued, and writing them is never wrong), its own is acknowledged.
TEST(WriterQueue, WritersKilledHoldingOtherProcessesRecordsLoseAndDoubleNothing) {
  const std::string path = extest::InRoot("queue.evt");
  evtfile::AppendOptions opt;
  opt.archivePrefix = "Archive-Queue-";
  uint32_t n = 0;
  ASSERT_EQ(0, evtfile::AppendRecord(path, Sample(u"first"), opt, &n));
  evtfile::QueueStats q;
  ASSERT_TRUE(evtfile::QueueStatsOf(path, &q));
  // The test holds the log's flock: a writer of the queue stops at it,
  // holding the records it has taken.
  int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, flock(held, LOCK_EX));
  int acks[2];
  ASSERT_EQ(0, pipe(acks));
  auto spawn = [&](char16_t name) {
    pid_t pid = fork();
    if (pid == 0) {
      close(acks[0]);
      uint32_t number = 0;
      const char c = char(name);
      if (evtfile::AppendRecord(path, Sample(std::u16string(u"from ") + name), opt, &number) == 0 &&
          write(acks[1], &c, 1) == 1)
        _exit(0);
      _exit(1);
    }
    return pid;
  };
  const pid_t a = spawn(u'a');
  ASSERT_TRUE(Eventually([&] { return evtfile::QueueStatsOf(path, &q) && q.writer == a && q.taken == 1; }));
  const pid_t b = spawn(u'b'), c = spawn(u'c');
  ASSERT_TRUE(Eventually([&] { return evtfile::QueueStatsOf(path, &q) && q.queued == 2; }));
  kill(a, SIGKILL);
  waitpid(a, nullptr, 0);
  // b or c finds the writer dead and takes over all three records.
  ASSERT_TRUE(Eventually([&] {
    return evtfile::QueueStatsOf(path, &q) && q.recoveries == 1 && q.taken == 3 &&
           (q.writer == b || q.writer == c);
  }));
  const pid_t second = q.writer, last = second == b ? c : b;
  kill(second, SIGKILL);
  waitpid(second, nullptr, 0);
  ASSERT_TRUE(Eventually([&] {
    return evtfile::QueueStatsOf(path, &q) && q.recoveries == 2 && q.taken == 3 && q.writer == last;
  }));
  ASSERT_EQ(0, flock(held, LOCK_UN));
  close(held);
  int status = 0;
  ASSERT_EQ(last, waitpid(last, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(acks[1]);
  char ack = 0;
  EXPECT_EQ(1, read(acks[0], &ack, 1));
  EXPECT_EQ(last == b ? 'b' : 'c', ack);
  close(acks[0]);

  evtfile::Scan s;
  ASSERT_EQ(0, evtfile::ScanFile(path, &s));
  EXPECT_TRUE(s.clean) << s.problem;
  std::map<std::string, int> seen;
  uint32_t expect = s.records.empty() ? 0 : s.records.front().number;
  for (const evtfile::RecordRef &r : s.records) {
    EXPECT_EQ(expect++, r.number);
    evtfile::Event e;
    ASSERT_TRUE(evtfile::DecodeRecord(s.bytes.data() + r.offset, r.length, &e));
    ++seen[Narrow(e.strings.at(0))];
  }
  const std::map<std::string, int> once = {{"first", 1}, {"from a", 1}, {"from b", 1}, {"from c", 1}};
  EXPECT_EQ(once, seen);
  ASSERT_TRUE(evtfile::QueueStatsOf(path, &q));
  EXPECT_EQ(0, q.writer);
  EXPECT_EQ(0u, q.queued + q.taken);
  if (HaveEvtinfo()) {
    EXPECT_EQ("", EvtinfoRejects(path));
  }
}

// A writer outside the queue (a record too large for a slot: on the log's
// flock exclusive, as every process of the previous build appends) gets its
// turns while the threads of another process keep the queue busy and that
// process keeps the flock shared from one of its batches to the next (and,
// with one thread, past the moments its log is idle between them).
TEST(WriterQueue, AWriterOnTheFlockAloneGetsItsTurnsWhileThreadsKeepTheQueueBusy) {
  for (const int nThreads : {4, 1}) {
    SCOPED_TRACE(nThreads);
    const std::string path = extest::InRoot("outside-" + std::to_string(nThreads) + ".evt");
    evtfile::AppendOptions opt;
    opt.archivePrefix = "Archive-Outside" + std::to_string(nThreads) + "-";
    uint32_t n = 0;
    ASSERT_EQ(0, evtfile::AppendRecord(path, Sample(u"first"), opt, &n));
    constexpr int kLarge = 50;
    int go[2];
    ASSERT_EQ(0, pipe(go));
    // Forked before the threads start.
    const pid_t outside = fork();
    if (outside == 0) {
      close(go[1]);
      char c = 0;
      if (read(go[0], &c, 1) != 1) _exit(3);
      for (int i = 0; i < kLarge; ++i) {
        std::u16string text = u"large " + std::u16string(1, char16_t(u'0' + i % 10));
        text.append(3000, u'x');  // beyond a slot of the queue
        if (evtfile::AppendRecord(path, Sample(text), opt, &n) != 0) _exit(1);
      }
      _exit(0);
    }
    ASSERT_GT(outside, 0);
    close(go[0]);
    std::atomic<bool> stop{false};
    std::atomic<int> running{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t)
      threads.emplace_back([&] {
        ++running;
        uint32_t number = 0;
        while (!stop)
          if (evtfile::AppendRecord(path, Sample(u"small"), opt, &number) != 0) ++failed;
      });
    while (running < nThreads) std::this_thread::yield();
    ASSERT_EQ(1, write(go[1], "g", 1));
    close(go[1]);
    int status = -1;
    const bool ended = Eventually([&] { return waitpid(outside, &status, WNOHANG) == outside; });
    stop = true;
    for (auto &t : threads) t.join();
    if (!ended) {
      kill(outside, SIGKILL);
      waitpid(outside, &status, 0);
    }
    ASSERT_TRUE(ended) << "the writer on the flock alone never got through";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(0, failed.load());
    const std::vector<std::string> texts = CheckedRecords(path, opt.archivePrefix);
    EXPECT_EQ(size_t(kLarge), size_t(std::count_if(texts.begin(), texts.end(), [](const std::string &t) {
                return t.rfind("large ", 0) == 0;
              })));
  }
}

// A process that appends from one thread at a sustained rate keeps the log's
// flock past the moments its log is idle, for its next batch. Once it stops
// appending, and lives on, the flock is let go of soon: in it, and in a
// child it forks (while its own threads run) that appends
// the same way; a writer outside the queue then gets the flock exclusive.
TEST(WriterQueue, AFlockKeptPastAnIdleLogIsLetGoOfOnceItsProcessStops) {
#if defined(__SANITIZE_THREAD__)
  // Its run time ends a child of a multi-threaded process that starts a
  // thread: only the first writer is looked at.
  const std::vector<char> writers = {'p'};
#else
  const std::vector<char> writers = {'p', 'c'};
#endif
  const std::string path = extest::InRoot("kept.evt");
  evtfile::AppendOptions opt;
  opt.archivePrefix = "Archive-Kept-";
  constexpr int kRecords = 2000;
  int told[2], go[2];
  ASSERT_EQ(0, pipe(told));
  ASSERT_EQ(0, pipe(go));
  const pid_t writer = fork();
  if (writer == 0) {
    close(told[0]);
    close(go[1]);
    auto appendAll = [&](const char16_t *text) {
      uint32_t n = 0;
      for (int i = 0; i < kRecords; ++i)
        if (evtfile::AppendRecord(path, Sample(text), opt, &n) != 0) _exit(1);
    };
    appendAll(u"parent");
    char c = 0;
    if (write(told[1], "p", 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
    if (writers.size() == 1) _exit(0);
    const pid_t child = fork();
    if (child == 0) {
      appendAll(u"child");
      if (write(told[1], "c", 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
      _exit(0);
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child) _exit(3);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
  }
  ASSERT_GT(writer, 0);
  close(told[1]);
  close(go[0]);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  for (const char who : writers) {
    SCOPED_TRACE(who);
    char c = 0;
    ASSERT_EQ(1, read(told[0], &c, 1));
    ASSERT_EQ(who, c);
    int log = fd;
    if (log < 0) log = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(log, 0);
    EXPECT_TRUE(Eventually([&] { return flock(log, LOCK_EX | LOCK_NB) == 0; }))
        << "the flock stayed held by a process that no longer appends";
    flock(log, LOCK_UN);
    if (log != fd) close(log);
    ASSERT_EQ(1, write(go[1], "g", 1));
  }
  if (fd >= 0) close(fd);
  close(go[1]);
  close(told[0]);
  int status = -1;
  ASSERT_EQ(writer, waitpid(writer, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::vector<std::string> texts = CheckedRecords(path, opt.archivePrefix);
  EXPECT_EQ(writers.size() * kRecords, texts.size());
}

// Two processes append to one log in turn, a record each, each passing the
// turn to the other through a pipe: one of them appended at a sustained rate
// first (on a log of its own), and so keeps the log's flock past the moments
// its log is idle, for its next batch. The other's record comes between two
// of its batches while it holds that flock all along, and is not written over.
TEST(WriterQueue, ARecordOfAnotherProcessBetweenTwoBatchesUnderOneHeldFlockStays) {
  const std::string path = extest::InRoot("turns.evt");
  evtfile::AppendOptions opt;
  opt.archivePrefix = "Archive-Turns-";
  constexpr int kTurns = 50;
  int toA[2], toB[2];
  ASSERT_EQ(0, pipe(toA));
  ASSERT_EQ(0, pipe(toB));
  auto run = [&](char who, int in, int out) {
    uint32_t n = 0;
    if (who == 'a') {
      const std::string own = extest::InRoot("alone.evt");
      for (int i = 0; i < 200; ++i)
        if (evtfile::AppendRecord(own, Sample(u"alone"), opt, &n) != 0) _exit(1);
    }
    // Its first append opens the log; every turn after it is quick.
    if (evtfile::AppendRecord(path, Sample(who == 'a' ? u"a first" : u"b first"), opt, &n) != 0) _exit(1);
    char c = 0;
    if (who == 'b' && write(out, "t", 1) != 1) _exit(2);
    for (int i = 0; i < kTurns; ++i) {
      if (read(in, &c, 1) != 1) _exit(2);
      if (evtfile::AppendRecord(path, Sample(who == 'a' ? u"from a" : u"from b"), opt, &n) != 0) _exit(1);
      if (write(out, "t", 1) != 1) _exit(2);
    }
    _exit(0);
  };
  const pid_t a = fork();
  if (a == 0) run('a', toA[0], toB[1]);
  ASSERT_GT(a, 0);
  const pid_t b = fork();
  if (b == 0) run('b', toB[0], toA[1]);
  ASSERT_GT(b, 0);
  for (int fd : {toA[0], toA[1], toB[0], toB[1]}) close(fd);
  for (const pid_t pid : {a, b}) {
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<std::string> texts = CheckedRecords(path, opt.archivePrefix);
  std::map<std::string, int> seen;
  for (const std::string &t : texts) ++seen[t];
  const std::map<std::string, int> expected = {
      {"a first", 1}, {"b first", 1}, {"from a", kTurns}, {"from b", kTurns}};
  EXPECT_EQ(expected, seen);
}

// Whatever sits at the queue's path and may not be trusted (a link, another
// kind of file, a file others may write or of another user, a file of the
// wrong size) is neither used nor changed: the writers take turns on the
// log's flock as without a queue. A queue file whose maker died before it
// was ready is made ready.
TEST(WriterQueue, UntrustedQueueFilesAreLeftAloneAndNotUsed) {
  struct Case {
    const char *what;
    int (*plant)(const char *victim, const char *at);  // 0, or -1 to skip
    bool used;                                         // the queue is used after all
  };
  const Case cases[] = {
      {"symbolic link", [](const char *v, const char *at) { return symlink(v, at); }, false},
      {"hard link", [](const char *v, const char *at) { return link(v, at); }, false},
      {"FIFO", [](const char *, const char *at) { return mkfifo(at, 0600); }, false},
      {"writable by others",
       [](const char *, const char *at) {
         int fd = open(at, O_RDWR | O_CREAT | O_EXCL, 0600);
         int rc = fd >= 0 && ftruncate(fd, 0) == 0 && fchmod(fd, 0666) == 0 ? 0 : -1;
         if (fd >= 0) close(fd);
         return rc;
       },
       false},
      {"another user's",
       [](const char *, const char *at) {
         if (geteuid() != 0) return -1;
         int fd = open(at, O_RDWR | O_CREAT | O_EXCL, 0600);
         int rc = fd >= 0 && fchown(fd, 65534, 65534) == 0 ? 0 : -1;
         if (fd >= 0) close(fd);
         return rc;
       },
       false},
      {"wrong size",
       [](const char *, const char *at) {
         int fd = open(at, O_RDWR | O_CREAT | O_EXCL, 0600);
         int rc = fd >= 0 && write(fd, "not a queue", 11) == 11 ? 0 : -1;
         if (fd >= 0) close(fd);
         return rc;
       },
       false},
      {"empty (its maker died)",
       [](const char *, const char *at) {
         int fd = open(at, O_RDWR | O_CREAT | O_EXCL, 0600);
         if (fd >= 0) close(fd);
         return fd >= 0 ? 0 : -1;
       },
       true},
  };
  Victim victim;
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = "planted" + std::to_string(i++) + ".evt";
    const std::string path = extest::InRoot(base), queue = extest::InRoot(".writers-" + base);
    if (c.plant(victim.path.c_str(), queue.c_str()) != 0) {
      std::printf("skipped: %s (needs root)\n", c.what);
      continue;
    }
    struct stat before;
    ASSERT_EQ(0, lstat(queue.c_str(), &before));
    const std::vector<uint8_t> bytes = S_ISREG(before.st_mode) ? ReadFile(queue) : std::vector<uint8_t>();
    evtfile::AppendOptions opt;
    opt.archivePrefix = "Archive-Planted-";
    uint32_t n = 0;
    for (int k = 0; k < 3; ++k)
      ASSERT_EQ(0, evtfile::AppendRecord(path, Sample(u"beside a planted queue"), opt, &n));
    evtfile::Scan s;
    ASSERT_EQ(0, evtfile::ScanFile(path, &s));
    EXPECT_TRUE(s.clean);
    EXPECT_EQ(3u, s.records.size());
    evtfile::QueueStats q;
    EXPECT_EQ(c.used, evtfile::QueueStatsOf(path, &q));
    victim.ExpectUnchanged();
    struct stat after;
    ASSERT_EQ(0, lstat(queue.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    if (!c.used) {
      EXPECT_EQ(before.st_mode, after.st_mode);
      EXPECT_EQ(before.st_uid, after.st_uid);
      if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(bytes, ReadFile(queue));
      }
    }
  }
}

// ---- Damage written by another process

// Garbage over the log at several offsets: later writers go on, the records
// before the damage stay readable, and a file damaged beyond its header is
// set aside whole.
TEST(WriterDamage, GarbageNeverStopsLaterWriters) {
  struct Case {
    const char *what;
    long offset;  // from the start; negative: from the end
    size_t length;
    size_t keep;    // records readable afterwards, of 4 (before the new one)
    bool setAside;  // the damaged file is kept aside
  };
  const Case cases[] = {
      {"signature", 4, 4, 4, false},
      {"whole header", 0, 48, 4, false},
      {"header's end offset", 20, 4, 4, false},
      {"EOF record", -40, 40, 4, true},
      {"last record's tail", -48, 8, 3, true},
      {"last record's start", -40 - 4, 4, 3, true},
      {"past the end", 0x7fffffff, 64, 4, false},
  };
  // The last record before the damage: this process's own, or another
  // process's of another length than this one last wrote (longer than the
  // 2 KiB that the check reads at once, or a little longer than its own).
  const size_t lastTexts[] = {0, 1200, 40};
  for (size_t lastText : lastTexts)
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(lastText
                       ? "the last record another process's, of " + std::to_string(lastText) + " characters"
                       : std::string("the last record this process's own"));
      const std::string path = extest::InRoot(std::string("damaged.evt"));
      unlink(path.c_str());
      for (const std::string &f : FilesStarting(extest::SystemRootUnix(), "Corrupt-")) unlink(f.c_str());
      evtfile::AppendOptions opt;
      opt.archivePrefix = "Archive-Damaged-";
      uint32_t n = 0;
      for (int i = 0; i < (lastText ? 3 : 4); ++i)
        ASSERT_EQ(0, evtfile::AppendRecord(path, Sample(u"before the damage"), opt, &n));
      if (lastText) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          uint32_t number = 0;
          _exit(evtfile::AppendRecord(path, Sample(std::u16string(lastText, u'L')), opt, &number) == 0 ? 0
                                                                                                       : 1);
        }
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }
      std::vector<uint8_t> f = ReadFile(path);
      // Damage from another process: its own descriptor.
      int fd = open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      std::vector<uint8_t> garbage(c.length, 0xA5);
      off_t at = c.offset == 0x7fffffff ? off_t(f.size())
                 : c.offset < 0         ? off_t(f.size()) + c.offset
                                        : c.offset;
      if (c.offset == -44) {
        // The last record's leading length: found from its trailing length.
        uint32_t len;
        std::memcpy(&len, f.data() + f.size() - 40 - 4, 4);
        at = off_t(f.size()) - 40 - len;
      }
      ASSERT_EQ(ssize_t(c.length), pwrite(fd, garbage.data(), c.length, at));
      close(fd);
      const std::vector<uint8_t> damaged = ReadFile(path);

      ASSERT_EQ(0, evtfile::AppendRecord(path, Sample(u"after the damage"), opt, &n));
      ASSERT_EQ(0, evtfile::AppendRecord(path, Sample(u"and one more"), opt, &n));
      evtfile::Scan s;
      ASSERT_EQ(0, evtfile::ScanFile(path, &s));
      EXPECT_TRUE(s.clean) << s.problem;
      EXPECT_EQ(c.keep + 2, s.records.size());
      std::vector<std::string> aside = FilesStarting(extest::SystemRootUnix(), "Corrupt-Damaged-");
      if (c.setAside) {
        ASSERT_EQ(1u, aside.size());
        EXPECT_EQ(damaged, ReadFile(aside[0])) << "the damaged file is kept as it was found";
      } else {
        EXPECT_TRUE(aside.empty());
      }
      if (HaveEvtinfo()) {
        EXPECT_EQ("", EvtinfoRejects(path));
      }
    }
}

// ---- A writer killed at every point of a group, the header left DIRTY

// The log's header is DIRTY and names the end before the last group (the
// writer of the queue writes it only now and then); the group's one write
// (its record and the new EOF record over the old EOF record) is cut at
// every byte. Each such file reads whole up to the cut in this reader and
// in evtinfo, and the next writer goes on after the records that are whole:
// none of them is lost, numbering goes on.
TEST(WriterDirty, LogsLeftDirtyAtEveryPointOfAGroupReadWholeAndRepair) {
  const std::string path = extest::InRoot("dirty.evt"), cut = extest::InRoot("cut.evt");
  evtfile::AppendOptions opt;
  opt.archivePrefix = "Archive-Dirty-";
  uint32_t n = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, evtfile::AppendRecord(path, Sample(u"before"), opt, &n));
  (void)ReadFile(path);  // seen opened: the next append writes the header
  ASSERT_EQ(0, evtfile::AppendRecord(path, Sample(u"fourth"), opt, &n));
  ASSERT_EQ(0, evtfile::AppendRecord(path, Sample(u"the group"), opt, &n));
  const std::vector<uint8_t> whole = ReadFile(path);
  evtfile::Scan s;
  ASSERT_EQ(0, evtfile::ScanFile(path, &s));
  ASSERT_TRUE(s.clean) << s.problem;
  ASSERT_EQ(5u, s.records.size());
  ASSERT_TRUE(s.header.Flags & evtfile::kFlagDirty);
  const size_t groupAt = s.records[4].offset, recordLen = s.records[4].length;
  ASSERT_EQ(uint32_t(groupAt), s.header.EndOffset) << "the header names the end before the group";
  // Before the group: the old EOF record at groupAt.
  evtfile::FileHeader h4 = s.header;
  const evtfile::EofRecord oldEof = evtfile::MakeEof(h4);
  const std::vector<uint8_t> group(whole.begin() + long(groupAt), whole.end());
  for (size_t k = 0; k <= group.size(); ++k) {
    SCOPED_TRACE("cut after " + std::to_string(k) + " bytes of the group");
    std::vector<uint8_t> f(whole.begin(), whole.begin() + long(groupAt));
    f.insert(f.end(), group.begin(), group.begin() + long(k));
    if (k < sizeof oldEof)
      f.insert(f.end(), reinterpret_cast<const uint8_t *>(&oldEof) + k,
               reinterpret_cast<const uint8_t *>(&oldEof) + sizeof oldEof);
    unlink(cut.c_str());
    for (const std::string &a : FilesStarting(extest::SystemRootUnix(), "Corrupt-Dirty-")) unlink(a.c_str());
    {
      std::ofstream out(cut, std::ios::binary);
      out.write(reinterpret_cast<const char *>(f.data()), std::streamsize(f.size()));
    }
    const size_t wholeRecords = k >= recordLen ? 5 : 4;
    evtfile::Scan torn;
    ASSERT_EQ(0, evtfile::ScanFile(cut, &torn));
    EXPECT_EQ(wholeRecords, torn.records.size());
    if (HaveEvtinfo()) {
      EXPECT_EQ("", EvtinfoRejects(cut));
    }
    ASSERT_EQ(0, evtfile::AppendRecord(cut, Sample(u"after"), opt, &n));
    EXPECT_EQ(uint32_t(wholeRecords + 1), n);
    evtfile::Scan after;
    ASSERT_EQ(0, evtfile::ScanFile(cut, &after));
    EXPECT_TRUE(after.clean) << after.problem;
    ASSERT_EQ(wholeRecords + 1, after.records.size());
    for (size_t i = 0; i < after.records.size(); ++i) EXPECT_EQ(i + 1, after.records[i].number);
    if (HaveEvtinfo()) {
      EXPECT_EQ("", EvtinfoRejects(cut));
    }
  }
}

// ---- fork() while threads write

// A process whose threads keep writing forks again and again; every child
// writes through the log, the registry and new threads of its own, and must
// finish. No lock of the parent may be left held in a child.
TEST(WriterFork, ForkWhileThreadsWriteLeavesEveryChildWorking) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP()
      << "the sanitizer's run time (g++ 12) does not hold its allocator lock across fork: a child of a "
         "program whose threads allocate hangs in it";
#endif
  MakeLog("Forks", "Forker", 1024 * 1024);
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      ++running;
      for (int i = 0; !stop; ++i) Report("Forker", "parent " + std::to_string(t) + "-" + std::to_string(i));
    });
  // The forks begin once every writer runs (thread start and end have a lock
  // of the run time's own, not the event log's).
  while (running < 4) std::this_thread::yield();
  int hung = 0, failed = 0;
  constexpr int kForks = 150;
  for (int i = 0; i < kForks; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      bool ok = Report("Forker", "child-record " + std::to_string(i));
      std::thread th([&] { ok = Report("Forker", "in-child-thread " + std::to_string(i)) && ok; });
      th.join();
      HKEY k = nullptr;
      ok = ok && RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Forks", 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &k, nullptr) == ERROR_SUCCESS;
      if (k) RegCloseKey(k);
      _exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ++hung;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) ++failed;
  }
  stop = true;
  for (auto &t : writers) t.join();
  EXPECT_EQ(0, hung) << "children that hung, of " << kForks;
  EXPECT_EQ(0, failed) << "children whose records or registry calls failed";
  std::vector<std::string> texts =
      CheckedRecords(ConfigDir() + "/" + evtfile::LogFileName("Forks"), evtfile::ArchivePrefix("Forks"));
  size_t children = 0, childThreads = 0;
  for (const std::string &t : texts) {
    children += t.rfind("child-record ", 0) == 0;
    childThreads += t.rfind("in-child-thread ", 0) == 0;
  }
  EXPECT_EQ(size_t(kForks), children);
  EXPECT_EQ(size_t(kForks), childThreads);
}

// ---- Readers across archiving

// A reader reading forwards while the log is archived (several times between
// two of its reads) gets every record once, in order: first the rest of the
// file it was reading, then the archives after it, then the new log.
TEST(WriterArchive, ReaderFollowsTheLogThroughItsArchives) {
  MakeLog("Follow", "Follower", 64 * 1024);
  HANDLE reader = OpenEventLogA(nullptr, "Follow");
  ASSERT_NE(nullptr, reader);
  std::vector<DWORD> numbers;
  auto readAll = [&] {
    std::vector<BYTE> buf(0x10000);
    DWORD got = 0, need = 0;
    while (ReadEventLogA(reader, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buf.data(),
                         DWORD(buf.size()), &got, &need)) {
      for (DWORD at = 0; at < got;) {
        DWORD len, number;
        std::memcpy(&len, buf.data() + at, 4);
        std::memcpy(&number, buf.data() + at + 8, 4);
        numbers.push_back(number);
        at += len;
      }
    }
    EXPECT_EQ(DWORD(ERROR_HANDLE_EOF), GetLastError());
  };
  const std::string pad(300, 'f');
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Report("Follower", pad));
  readAll();
  ASSERT_EQ(3u, numbers.size());
  for (int round = 0; round < 2; ++round) {
    // Far more than one log holds: archived three or four times.
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(Report("Follower", pad));
    readAll();
  }
  EXPECT_GE(FilesStarting(ConfigDir(), evtfile::ArchivePrefix("Follow")).size(), 4u);
  ASSERT_EQ(1203u, numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(DWORD(i + 1), numbers[i]);
  CloseEventLog(reader);
}

// ---- Registry changes made by another process

// A writer process keeps reporting; between two of its records the test
// changes the registry. The record after each change must follow it.
TEST(WriterRegistry, ChangesByAnotherProcessAreSeenByTheNextRecord) {
  MakeLog("First", "Mover", 64 * 1024);
  MakeLog("Second", "Bystander", 64 * 1024);
  int ask[2], done[2];
  ASSERT_EQ(0, pipe(ask));
  ASSERT_EQ(0, pipe(done));
  pid_t pid = fork();
  if (pid == 0) {
    // One record per request; the answer says whether it was written.
    close(ask[1]);
    close(done[0]);
    char c;
    int i = 0;
    while (read(ask[0], &c, 1) == 1) {
      char ok = Report("Mover", "record " + std::to_string(i++)) ? 'y' : 'n';
      if (write(done[1], &ok, 1) != 1) _exit(2);
    }
    _exit(0);
  }
  auto record = [&] {
    char c = 'r', ok = 0;
    EXPECT_EQ(1, write(ask[1], &c, 1));
    EXPECT_EQ(1, read(done[0], &ok, 1));
    EXPECT_EQ('y', ok);
  };
  auto count = [&](const std::string &log) {
    evtfile::Scan s;
    if (evtfile::ScanFile(ConfigDir() + "/" + evtfile::LogFileName(log), &s) != 0) return size_t(0);
    return s.records.size();
  };
  const std::string base = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
  record();
  EXPECT_EQ(1u, count("First"));

  // The source moved to another log.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, (base + "First\\Mover").c_str()));
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, (base + "Second\\Mover").c_str(), 0, nullptr,
                                           0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
  RegCloseKey(k);
  record();
  EXPECT_EQ(1u, count("First"));
  EXPECT_EQ(1u, count("Second"));

  // MaxSize changed: the next record's header carries it.
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, (base + "Second").c_str(), 0, KEY_ALL_ACCESS, &k));
  const DWORD maxSize = 128 * 1024;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, "MaxSize", 0, REG_DWORD,
                                          reinterpret_cast<const BYTE *>(&maxSize), sizeof maxSize));
  RegCloseKey(k);
  record();
  evtfile::Scan s;
  ASSERT_EQ(0, evtfile::ScanFile(ConfigDir() + "/" + evtfile::LogFileName("Second"), &s));
  EXPECT_EQ(2u, s.records.size());
  EXPECT_EQ(maxSize, s.header.MaxSize);

  // The log's key deleted (with its sources): the records go to Application.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, (base + "Second\\Mover").c_str()));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, (base + "Second\\Bystander").c_str()));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, (base + "Second").c_str()));
  const size_t app = count("Application");
  record();
  EXPECT_EQ(2u, count("Second"));
  EXPECT_EQ(app + 1, count("Application"));

  close(ask[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ask[0]);
  close(done[0]);
  close(done[1]);
}

// A change written into the store by another program (not through these
// calls, so the commit counter stays) is seen within about a second.
TEST(WriterRegistry, ChangesBehindItsBackAreSeenWithinASecond) {
  MakeLog("Before", "Sneaky", 64 * 1024);
  MakeLog("After", "Bystander", 64 * 1024);
  ASSERT_TRUE(Report("Sneaky", "one"));
  sqlite3 *db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((ConfigDir() + "/registry.db").c_str(), &db));
  sqlite3_busy_timeout(db, 10000);
  char *err = nullptr;
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(db,
                         "UPDATE keys SET parent=(SELECT id FROM keys WHERE folded=CAST('AFTER' AS BLOB))"
                         " WHERE folded=CAST('SNEAKY' AS BLOB)",
                         nullptr, nullptr, &err))
      << (err ? err : "");
  EXPECT_EQ(1, sqlite3_changes(db));
  sqlite3_close(db);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_TRUE(Report("Sneaky", "two"));
  auto count = [&](const std::string &log) {
    evtfile::Scan s;
    if (evtfile::ScanFile(ConfigDir() + "/" + evtfile::LogFileName(log), &s) != 0) return size_t(0);
    return s.records.size();
  };
  EXPECT_EQ(1u, count("Before"));
  EXPECT_EQ(1u, count("After"));
}

}  // namespace
