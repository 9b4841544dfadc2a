// The event log on real files: records read back through the file, through
// ReadEventLogA and through libevt's evtexport; limits and bad handles;
// parallel writers; writers killed mid-run; archiving; unprivileged writers.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>
#include <winhost.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "evtfile.h"
#include "testroot.h"

namespace {

std::string AppLog() { return extest::InRoot("System32/config/AppEvent.Evt"); }

evtfile::Scan ScanLog(const std::string &path) {
  evtfile::Scan s;
  EXPECT_EQ(0, evtfile::ScanFile(path, &s)) << path;
  return s;
}

std::vector<evtfile::Event> Events(const std::string &path) {
  evtfile::Scan s = ScanLog(path);
  std::vector<evtfile::Event> out;
  for (const auto &r : s.records) {
    evtfile::Event e;
    EXPECT_TRUE(evtfile::DecodeRecord(s.bytes.data() + r.offset, r.length, &e));
    out.push_back(e);
  }
  return out;
}

BOOL Report(const char *source, const std::vector<const char *> &strings, WORD type = EVENTLOG_ERROR_TYPE,
            DWORD id = 0xC1010001, PSID sid = nullptr, DWORD dataSize = 0, void *data = nullptr) {
  HANDLE h = RegisterEventSourceA(nullptr, source);
  if (!h) return FALSE;
  BOOL ok = ReportEventA(h, type, 0, id, sid, WORD(strings.size()), dataSize,
                         const_cast<LPCSTR *>(strings.data()), data);
  DWORD err = GetLastError();
  DeregisterEventSource(h);
  SetLastError(err);
  return ok;
}

// Runs `body` in a child process and returns its exit status (as waitpid gives it).
int InChild(const std::function<int()> &body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::string Shell(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool HaveTool(const char *tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

void SetRegistryValue(const char *path, const char *name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
  if (name) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, name, 0, REG_DWORD, (const BYTE *)&value, sizeof value));
  }
  RegCloseKey(k);
}

TEST(EventLog, RecordReadsBackFromTheFileWithEveryField) {
  BYTE sid[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 0x02, 0, 0};  // S-1-5-32-545
  BYTE data[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  const char *strings[] = {"An 'EXSystem_c' exception, indicating an eror ", "caf\xe9 \x80 5"};
  HANDLE h = RegisterEventSourceA(nullptr, "Exceptions");
  ASSERT_NE(nullptr, h);
  time_t before = time(nullptr);
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_WARNING_TYPE, 7, 0xC1010005, sid, 2, sizeof data, strings, data));
  EXPECT_TRUE(DeregisterEventSource(h));

  std::vector<evtfile::Event> ev = Events(AppLog());
  ASSERT_EQ(1u, ev.size());
  const evtfile::Event &e = ev[0];
  EXPECT_EQ(1u, e.recordNumber);
  EXPECT_EQ(u"Exceptions", e.source);
  char host[64];
  DWORD n = sizeof host;
  ASSERT_TRUE(GetComputerNameA(host, &n));
  EXPECT_EQ(std::u16string(host, host + n), e.computer);
  EXPECT_EQ(EVENTLOG_WARNING_TYPE, e.eventType);
  EXPECT_EQ(7, e.eventCategory);
  EXPECT_EQ(0xC1010005u, e.eventId);
  EXPECT_GE(e.timeGenerated, uint32_t(before));
  EXPECT_LE(e.timeGenerated, uint32_t(time(nullptr)));
  ASSERT_EQ(2u, e.strings.size());
  EXPECT_EQ(u"An 'EXSystem_c' exception, indicating an eror ", e.strings[0]);
  EXPECT_EQ(u"caf\u00e9 \u20ac 5", e.strings[1]) << "CP_ACP (Windows-1252) to UTF-16LE";
  EXPECT_EQ(std::vector<uint8_t>(sid, sid + sizeof sid), e.userSid);
  EXPECT_EQ(std::vector<uint8_t>(data, data + sizeof data), e.data);

  struct stat st;
  ASSERT_EQ(0, stat(AppLog().c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777) << "every local user may append";
}

// Strings of every length up to 80, ASCII or with one byte of the code
// page's own at each place (the euro sign, U+20AC), one record each: every
// character of each comes back as the code page maps it, and nothing of the
// longer string before it stays in the thread's record.
TEST(EventLog, EveryStringLengthAndPlaceOfANonAsciiByteReadsBack) {
  std::vector<std::u16string> expected;
  HANDLE h = RegisterEventSourceA(nullptr, "Exceptions");
  ASSERT_NE(nullptr, h);
  for (size_t length = 80; length >= 1; --length) {
    for (size_t place = 0; place <= length; ++place) {  // place == length: ASCII only
      std::string text(length, 'a');
      for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (i % 26));
      std::u16string wide(text.begin(), text.end());
      if (place < length) {
        text[place] = '\x80';
        wide[place] = u'\u20ac';
      }
      const char *strings[] = {text.c_str()};
      ASSERT_TRUE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
      expected.push_back(wide);
    }
  }
  EXPECT_TRUE(DeregisterEventSource(h));
  std::vector<evtfile::Event> ev = Events(AppLog());
  ASSERT_EQ(expected.size(), ev.size());
  for (size_t i = 0; i < ev.size(); ++i) {
    ASSERT_EQ(1u, ev[i].strings.size());
    EXPECT_EQ(expected[i], ev[i].strings[0]) << "record " << i;
  }
}

// The system root follows the environment from one record to the next,
// however the environment changes: a new value, a putenv string rewritten in
// place, variables added before and removed around it, the variable removed
// and set again. Each record must be in the log of the root that
// SystemRoot names when it is written (in a child: the test's own
// environment stays as it is).
TEST(EventLog, EachRecordGoesToTheRootTheEnvironmentNamesThen) {
  const std::string base = extest::InRoot("roots");
  ASSERT_EQ(0, mkdir(base.c_str(), 0755));
  const std::string a = base + "/rootA", b = base + "/rootB", c = base + "/rootC";
  static char assignment[256];
  struct Step {
    const char *what;
    std::function<void()> change;
    std::string root;  // where the record must go
  };
  const std::vector<Step> steps = {
      {"SystemRoot set", [&] { setenv("SystemRoot", a.c_str(), 1); }, a},
      {"a new value", [&] { setenv("SystemRoot", b.c_str(), 1); }, b},
      {"a putenv string",
       [&] {
         std::snprintf(assignment, sizeof assignment, "SystemRoot=%s", a.c_str());
         putenv(assignment);
       },
       a},
      {"the putenv string rewritten in place",
       [&] { std::snprintf(assignment, sizeof assignment, "SystemRoot=%s", c.c_str()); }, c},
      {"variables added",
       [&] {
         setenv("EXTEST_ADDED_1", "1", 1);
         setenv("EXTEST_ADDED_2", "2", 1);
       },
       c},
      {"a new value, and the first variable removed (the others move)",
       [&] {
         setenv("SystemRoot", b.c_str(), 1);
         const std::string first(environ[0], std::strcspn(environ[0], "="));
         unsetenv(first == "SystemRoot" ? "EXTEST_ADDED_1" : first.c_str());
       },
       b},
      {"removed and set again at the end",
       [&] {
         unsetenv("SystemRoot");
         setenv("SystemRoot", a.c_str(), 1);
       },
       a},
  };
  const int status = InChild([&] {
    for (size_t i = 0; i < steps.size(); ++i) {
      steps[i].change();
      const std::string text = "step " + std::to_string(i);
      if (!Report("EnvSource", {text.c_str()})) return 10 + int(i);
    }
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(0, WEXITSTATUS(status)) << "a report failed";
  std::map<std::string, std::vector<std::string>> expected;
  for (size_t i = 0; i < steps.size(); ++i) expected[steps[i].root].push_back("step " + std::to_string(i));
  for (const std::string &root : {a, b, c}) {
    SCOPED_TRACE(root);
    std::vector<std::string> texts;
    for (const evtfile::Event &e : Events(root + "/System32/config/AppEvent.Evt"))
      texts.push_back(e.strings.empty() ? std::string()
                                        : std::string(e.strings[0].begin(), e.strings[0].end()));
    EXPECT_EQ(expected[root], texts);
  }
}

TEST(EventLog, RecordNumbersAreConsecutive) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Report("Exceptions", {"x"}));
  evtfile::Scan s = ScanLog(AppLog());
  EXPECT_TRUE(s.clean);
  ASSERT_EQ(20u, s.records.size());
  for (size_t i = 0; i < s.records.size(); ++i) EXPECT_EQ(i + 1, s.records[i].number);
}

TEST(EventLog, SourceGoesToTheLogTheRegistryNames) {
  SetRegistryValue("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Orders\\OrderSrv", nullptr, 0);
  SetRegistryValue("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\AppSrc", nullptr, 0);
  ASSERT_TRUE(Report("OrderSrv", {"to the Orders log"}));
  ASSERT_TRUE(Report("ordersrv", {"source names are case-insensitive"}));
  ASSERT_TRUE(Report("AppSrc", {"registered under Application"}));
  ASSERT_TRUE(Report("Unregistered", {"no key: Application"}));
  std::vector<evtfile::Event> orders = Events(extest::InRoot("System32/config/Orders.evt"));
  ASSERT_EQ(2u, orders.size());
  EXPECT_EQ(u"to the Orders log", orders[0].strings.at(0));
  std::vector<evtfile::Event> app = Events(AppLog());
  ASSERT_EQ(2u, app.size());
  EXPECT_EQ(u"AppSrc", app[0].source);
  EXPECT_EQ(u"Unregistered", app[1].source);
}

TEST(EventLog, BadHandlesFailWithInvalidHandleAndWriteNothing) {
  HANDLE closed = RegisterEventSourceA(nullptr, "Exceptions");
  ASSERT_TRUE(DeregisterEventSource(closed));
  HANDLE reader = OpenEventLogA(nullptr, "Application");
  ASSERT_NE(nullptr, reader);
  const HANDLE bad[] = {nullptr, closed, reinterpret_cast<HANDLE>(uintptr_t(0x1234)), reader};
  const char *s[] = {"never written"};
  for (HANDLE h : bad) {
    SetLastError(0);
    EXPECT_FALSE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, s, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
  }
  SetLastError(0);
  EXPECT_FALSE(DeregisterEventSource(closed));
  EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_FALSE(DeregisterEventSource(reader)) << "a reader handle is closed with CloseEventLog";
  EXPECT_TRUE(CloseEventLog(reader));
  EXPECT_FALSE(CloseEventLog(reader));
  struct stat st;
  EXPECT_NE(0, stat(AppLog().c_str(), &st)) << "no log file was written";
}

// Source handles: each open is its own handle, however its slot is used
// again; handles move between threads; many may be open at once.
TEST(EventLog, SourceHandlesStayTheirOwnAcrossReuseThreadsAndNumbers) {
  const char *s[] = {"x"};
  HANDLE first = RegisterEventSourceA(nullptr, "Exceptions");
  ASSERT_NE(nullptr, first);
  ASSERT_TRUE(DeregisterEventSource(first));
  HANDLE second = RegisterEventSourceA(nullptr, "Exceptions");
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second);
  SetLastError(0);
  EXPECT_FALSE(ReportEventA(first, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, s, nullptr));
  EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
  EXPECT_FALSE(DeregisterEventSource(first)) << "closing a closed handle closes nothing else";
  EXPECT_TRUE(ReportEventA(second, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, s, nullptr));
  EXPECT_FALSE(CloseEventLog(second)) << "a source handle is closed with DeregisterEventSource";

  // Opened on one thread, used and closed on another; the first thread's
  // closed slots outlive it.
  HANDLE moved = nullptr;
  std::thread([&] { moved = RegisterEventSourceA(nullptr, "Exceptions"); }).join();
  ASSERT_NE(nullptr, moved);
  EXPECT_TRUE(ReportEventA(moved, EVENTLOG_ERROR_TYPE, 0, 2, nullptr, 1, 0, s, nullptr));
  std::thread([&] { EXPECT_TRUE(DeregisterEventSource(moved)); }).join();
  EXPECT_TRUE(DeregisterEventSource(second));

  // More open at once than a thread keeps closed: all distinct, all usable.
  std::vector<HANDLE> open;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) open.push_back(RegisterEventSourceA(nullptr, "Exceptions"));
    EXPECT_EQ(open.size(), std::set<HANDLE>(open.begin(), open.end()).size());
    for (HANDLE h : open) EXPECT_TRUE(ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 3, nullptr, 1, 0, s, nullptr));
    for (HANDLE h : open) EXPECT_TRUE(DeregisterEventSource(h));
    open.clear();
  }
  EXPECT_EQ(202u, Events(AppLog()).size());
}

// Reports on a handle that another thread closes (and whose slot others open
// again) either write their record or fail with ERROR_INVALID_HANDLE.
TEST(EventLog, ReportsRacingTheCloseOfTheirHandleWriteOrFailCleanly) {
  const int kRounds = 200, kReporters = 3;
  std::atomic<int> written{0}, refused{0}, other{0};
  for (int round = 0; round < kRounds; ++round) {
    HANDLE h = RegisterEventSourceA(nullptr, "Exceptions");
    ASSERT_NE(nullptr, h);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kReporters; ++t)
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        const char *s[] = {"raced"};
        if (ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, s, nullptr))
          ++written;
        else if (GetLastError() == ERROR_INVALID_HANDLE)
          ++refused;
        else
          ++other;
      });
    threads.emplace_back([&] {
      while (!go.load()) {
      }
      EXPECT_TRUE(DeregisterEventSource(h));
      HANDLE again = RegisterEventSourceA(nullptr, "Exceptions");
      EXPECT_TRUE(DeregisterEventSource(again));
    });
    go = true;
    for (auto &th : threads) th.join();
  }
  EXPECT_EQ(0, other.load());
  EXPECT_EQ(kRounds * kReporters, written.load() + refused.load());
  // Every close may have won its race: then no record made the log at all.
  const size_t inLog = access(AppLog().c_str(), F_OK) == 0 ? Events(AppLog()).size() : 0;
  EXPECT_EQ(size_t(written.load()), inLog);
}

// A source's key moved to another log is followed by the next record of the
// same thread, however soon.
TEST(EventLog, ASourceMovedInTheRegistryIsFollowedAtOnce) {
  ASSERT_TRUE(Report("Mover", {"before: Application"}));
  SetRegistryValue("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Moved\\Mover", nullptr, 0);
  ASSERT_TRUE(Report("Mover", {"after: Moved"}));
  ASSERT_EQ(ERROR_SUCCESS,
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Moved\\Mover"));
  ASSERT_TRUE(Report("Mover", {"back: Application"}));
  std::vector<evtfile::Event> app = Events(AppLog());
  ASSERT_EQ(2u, app.size());
  EXPECT_EQ(u"back: Application", app[1].strings.at(0));
  std::vector<evtfile::Event> moved = Events(extest::InRoot("System32/config/Moved.evt"));
  ASSERT_EQ(1u, moved.size());
  EXPECT_EQ(u"after: Moved", moved[0].strings.at(0));
}

// The hosted lookup of a source's log gives what the records of that source
// go to.
TEST(EventLog, ASourcesLogIsTheOneItsRecordsGoTo) {
  SetRegistryValue("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Orders\\OrderSrv", nullptr, 0);
  SetRegistryValue("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Orders", "MaxSize", 1024);
  SetRegistryValue("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Big\\BigSrc", nullptr, 0);
  SetRegistryValue("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Big", "MaxSize", 0xFFFFFFFF);
  SetRegistryValue("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Big", "MaxArchiveSize", 4096);
  constexpr ULONGLONG kDefaultBudget = 200ull * 1024 * 1024;
  const struct {
    const char *source, *log, *file;
    DWORD maxSize;
    ULONGLONG archiveBudget;
  } rows[] = {
      {"OrderSrv", "Orders", "Orders.evt", 64 * 1024, kDefaultBudget},  // MaxSize raised to the least
      {"ORDERSRV", "Orders", "Orders.evt", 64 * 1024, kDefaultBudget},
      {"BigSrc", "Big", "Big.evt", 0xFFFF0000, 4096},
      {"Unregistered", "Application", "AppEvent.Evt", 20 * 1024 * 1024, kDefaultBudget},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.source);
    HOST_EVENT_SOURCE_LOG log;
    ASSERT_TRUE(HostEventSourceLog(row.source, &log));
    EXPECT_STREQ(row.log, log.LogName);
    EXPECT_EQ(extest::InRoot(std::string("System32/config/") + row.file), log.LogFile);
    EXPECT_EQ(row.maxSize, log.MaxSize);
    EXPECT_EQ(row.archiveBudget, log.MaxArchiveSize);
  }
  HOST_EVENT_SOURCE_LOG log;
  ASSERT_TRUE(HostEventSourceLog("BigSrc", &log));
  ASSERT_TRUE(Report("BigSrc", {"where the lookup said"}));
  EXPECT_EQ(1u, Events(log.LogFile).size());
  // A change of the registry is seen by the next lookup.
  ASSERT_EQ(ERROR_SUCCESS,
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Big\\BigSrc"));
  ASSERT_TRUE(HostEventSourceLog("BigSrc", &log));
  EXPECT_STREQ("Application", log.LogName);

  SetLastError(0);
  EXPECT_FALSE(HostEventSourceLog(nullptr, &log));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_FALSE(HostEventSourceLog("OrderSrv", nullptr));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
}

struct LimitCase {
  const char *what;
  size_t count;
  size_t chars;
  bool ok;
  DWORD error;
};

TEST(EventLog, StringLimitsAsWindows) {
  const LimitCase cases[] = {
      {"256 strings", 256, 4, true, 0},
      {"257 strings", 257, 4, false, ERROR_INVALID_PARAMETER},
      {"a string of 31839 characters", 1, 31839, true, 0},
      {"a string of 31840 characters", 1, 31840, false, RPC_S_INVALID_BOUND},
      {"a long string among short ones", 3, 40000, false, RPC_S_INVALID_BOUND},
  };
  size_t written = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> texts(c.count, std::string(4, 's'));
    texts.back() = std::string(c.chars, 'L');
    std::vector<const char *> ptrs;
    for (const auto &t : texts) ptrs.push_back(t.c_str());
    HANDLE h = RegisterEventSourceA(nullptr, "Exceptions");
    SetLastError(0);
    BOOL ok = ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, WORD(c.count), 0, ptrs.data(), nullptr);
    DWORD err = GetLastError();
    DeregisterEventSource(h);
    EXPECT_EQ(c.ok, ok != FALSE);
    if (!c.ok) {
      EXPECT_EQ(c.error, err);
    }
    if (ok) ++written;
    std::vector<evtfile::Event> ev = Events(AppLog());
    ASSERT_EQ(written, ev.size()) << "a refused record leaves nothing behind";
    if (ok) {
      EXPECT_EQ(c.count, ev.back().strings.size());
      EXPECT_EQ(c.chars, ev.back().strings.back().size());
    }
  }
}

TEST(EventLog, BadArgumentsAreRefused) {
  HANDLE h = RegisterEventSourceA(nullptr, "Exceptions");
  const char *withNull[] = {"ok", nullptr};
  BYTE badSid[] = {2, 1, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0};
  SetLastError(0);
  EXPECT_FALSE(ReportEventA(h, 1, 0, 1, nullptr, 2, 0, withNull, nullptr));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_FALSE(ReportEventA(h, 1, 0, 1, nullptr, 1, 0, nullptr, nullptr));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_FALSE(ReportEventA(h, 1, 0, 1, nullptr, 0, 4, nullptr, nullptr));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_FALSE(ReportEventA(h, 1, 0, 1, badSid, 0, 0, nullptr, nullptr));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_TRUE(ReportEventA(h, 1, 0, 1, nullptr, 0, 0, nullptr, nullptr)) << "no strings, no data";
  DeregisterEventSource(h);
  EXPECT_EQ(nullptr, RegisterEventSourceA(nullptr, nullptr));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(nullptr, RegisterEventSourceA("\\\\SOMEOTHERHOST", "Exceptions"));
  EXPECT_EQ(DWORD(RPC_S_SERVER_UNAVAILABLE), GetLastError());
  char host[64];
  DWORD n = sizeof host;
  ASSERT_TRUE(GetComputerNameA(host, &n));
  HANDLE local = RegisterEventSourceA((std::string("\\\\") + host).c_str(), "Exceptions");
  EXPECT_NE(nullptr, local) << "the local machine by name";
  DeregisterEventSource(local);
  EXPECT_EQ(1u, Events(AppLog()).size());
}

std::vector<DWORD> ReadAllNumbers(HANDLE h, DWORD flags, DWORD bufSize) {
  std::vector<DWORD> numbers;
  std::vector<BYTE> buf(bufSize);
  for (;;) {
    DWORD got = 0, need = 0;
    if (!ReadEventLogA(h, flags, 0, buf.data(), bufSize, &got, &need)) {
      EXPECT_EQ(DWORD(ERROR_HANDLE_EOF), GetLastError());
      break;
    }
    for (DWORD at = 0; at < got;) {
      auto *r = reinterpret_cast<EVENTLOGRECORD *>(buf.data() + at);
      numbers.push_back(r->RecordNumber);
      at += r->Length;
    }
  }
  return numbers;
}

TEST(EventLog, ReadEventLogReadsForwardsBackwardsAndBySeek) {
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(Report("Exceptions", {("record " + std::to_string(i + 1)).c_str()}));
  HANDLE h = OpenEventLogA(nullptr, "Application");
  ASSERT_NE(nullptr, h);
  DWORD count = 0, oldest = 0;
  ASSERT_TRUE(GetNumberOfEventLogRecords(h, &count));
  ASSERT_TRUE(GetOldestEventLogRecord(h, &oldest));
  EXPECT_EQ(10u, count);
  EXPECT_EQ(1u, oldest);

  std::vector<DWORD> fwd = ReadAllNumbers(h, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 65536);
  EXPECT_EQ((std::vector<DWORD>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), fwd);
  CloseEventLog(h);

  h = OpenEventLogA(nullptr, "Application");
  std::vector<DWORD> back = ReadAllNumbers(h, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 200);
  EXPECT_EQ((std::vector<DWORD>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}), back)
      << "one record per read with a small buffer";

  std::vector<BYTE> buf(65536);
  DWORD got = 0, need = 0;
  ASSERT_TRUE(
      ReadEventLogA(h, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 7, buf.data(), 65536, &got, &need));
  auto *r = reinterpret_cast<EVENTLOGRECORD *>(buf.data());
  EXPECT_EQ(7u, r->RecordNumber);
  EXPECT_EQ(DWORD(EVENTLOG_ERROR_TYPE), r->EventType);
  EXPECT_EQ(0xC1010001u, r->EventID);
  // The ANSI call hands out single-byte texts.
  const char *source = reinterpret_cast<const char *>(buf.data() + sizeof(EVENTLOGRECORD));
  EXPECT_STREQ("Exceptions", source);
  EXPECT_STREQ("record 7", reinterpret_cast<const char *>(buf.data() + r->StringOffset));
  EXPECT_EQ(r->StringOffset + sizeof "record 7", r->DataOffset);
  EXPECT_EQ(0u, r->Length % 4);
  EXPECT_EQ(r->Length, *reinterpret_cast<const DWORD *>(buf.data() + r->Length - 4));

  EXPECT_FALSE(
      ReadEventLogA(h, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 99, buf.data(), 65536, &got, &need));
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_FALSE(ReadEventLogA(h, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, 1, buf.data(), 8, &got, &need));
  EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_GT(need, 8u);
  EXPECT_FALSE(ReadEventLogA(h, EVENTLOG_SEQUENTIAL_READ, 0, buf.data(), 65536, &got, &need))
      << "no direction";
  EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
  CloseEventLog(h);

  char win[MAX_PATH];
  ASSERT_GT(HostPathToWindows(AppLog().c_str(), win, sizeof win), 0u);
  h = OpenBackupEventLogA(nullptr, win);
  ASSERT_NE(nullptr, h) << win;
  EXPECT_EQ(10u, ReadAllNumbers(h, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 65536).size());
  CloseEventLog(h);
  EXPECT_EQ(nullptr, OpenBackupEventLogA(nullptr, extest::InRoot("missing.evt").c_str()));
  EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(EventLog, EvtexportReadsTheLog) {
  // libevt's readers are the other implementation the files are checked
  // against: scripts/deps.sh installs them, so their absence is a failure.
  for (const char *tool : {"evtexport", "evtinfo"})
    ASSERT_TRUE(HaveTool(tool)) << tool << " (Debian package libevt-utils, scripts/deps.sh) is not on PATH";
  BYTE data[] = {1, 2, 3};
  BYTE sid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
  ASSERT_TRUE(Report("Exceptions", {"first record text"}, EVENTLOG_ERROR_TYPE, 0xC1010001));
  ASSERT_TRUE(Report("Other Source", {"second \xe9", "and more"}, EVENTLOG_WARNING_TYPE, 0x00000002, sid,
                     sizeof data, data));
  std::string out = Shell("evtexport '" + AppLog() + "' 2>&1");
  EXPECT_NE(std::string::npos, out.find("Event number\t\t\t: 1")) << out;
  EXPECT_NE(std::string::npos, out.find("Event number\t\t\t: 2")) << out;
  EXPECT_NE(std::string::npos, out.find("Source name\t\t\t: Exceptions")) << out;
  EXPECT_NE(std::string::npos, out.find("Source name\t\t\t: Other Source")) << out;
  EXPECT_NE(std::string::npos, out.find("0xc1010001")) << out;
  EXPECT_NE(std::string::npos, out.find("first record text")) << out;
  EXPECT_NE(std::string::npos, out.find("second \xc3\xa9")) << out;  // UTF-8 output
  EXPECT_NE(std::string::npos, out.find("S-1-5-18")) << out;
  EXPECT_NE(std::string::npos, out.find("Warning event")) << out;
  std::string info = Shell("evtinfo '" + AppLog() + "' 2>&1");
  EXPECT_NE(std::string::npos, info.find("Number of records\t\t: 2")) << info;
  EXPECT_EQ(std::string::npos, info.find("corrupted")) << info;
}

// Checks a log written by many writers: every (writer, index) once, numbers consecutive.
void ExpectAllRecords(const std::vector<evtfile::Event> &ev, int writers, int perWriter) {
  ASSERT_EQ(size_t(writers * perWriter), ev.size());
  std::set<std::u16string> seen;
  for (size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(i + 1, ev[i].recordNumber);
    ASSERT_EQ(1u, ev[i].strings.size());
    EXPECT_TRUE(seen.insert(ev[i].strings[0]).second) << "duplicate record";
  }
  for (int w = 0; w < writers; ++w)
    for (int i = 0; i < perWriter; ++i) {
      std::string s = "writer " + std::to_string(w) + " record " + std::to_string(i);
      EXPECT_TRUE(seen.count(std::u16string(s.begin(), s.end()))) << s;
    }
}

TEST(EventLog, ParallelThreadsLoseNothing) {
  const int kThreads = 8, kPer = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kPer; ++i) {
        std::string s = "writer " + std::to_string(t) + " record " + std::to_string(i);
        if (!Report("Exceptions", {s.c_str()})) ++failures;
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  ExpectAllRecords(Events(AppLog()), kThreads, kPer);
}

TEST(EventLog, ParallelProcessesLoseNothing) {
  const int kProcs = 6, kPer = 120;
  std::vector<pid_t> pids;
  fflush(nullptr);
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < kPer; ++i) {
        std::string s = "writer " + std::to_string(p) + " record " + std::to_string(i);
        if (!Report("Exceptions", {s.c_str()})) ++bad;
      }
      _exit(bad ? 1 : 0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ExpectAllRecords(Events(AppLog()), kProcs, kPer);
}

TEST(EventLog, RecordSurvivesAbortAndKillRightAfterReport) {
  for (int sig : {SIGABRT, SIGKILL}) {
    int status = InChild([sig] {
      if (!Report("Exceptions", {sig == SIGABRT ? "then abort" : "then kill -9"})) return 3;
      if (sig == SIGABRT) abort();
      raise(SIGKILL);
      return 4;
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
  }
  std::vector<evtfile::Event> ev = Events(AppLog());
  ASSERT_EQ(2u, ev.size());
  EXPECT_EQ(u"then abort", ev[0].strings.at(0));
  EXPECT_EQ(u"then kill -9", ev[1].strings.at(0));
}

TEST(EventLog, WriterKilledMidRunLeavesAReadableLogThatTheNextWriterRepairs) {
  size_t acknowledged = 0;
  for (int round = 0; round < 4; ++round) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string big(3000, 'k');  // long records make a kill inside a write likely
      for (int i = 0;; ++i) {
        if (Report("Exceptions", {big.c_str()})) {
          char c = 'y';
          if (write(fds[1], &c, 1) != 1) _exit(2);
        }
      }
    }
    close(fds[1]);
    size_t got = 0;
    char c;
    while (got < size_t(20 + round * 7) && read(fds[0], &c, 1) == 1) ++got;
    usleep(useconds_t(round * 300));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    while (read(fds[0], &c, 1) == 1) ++got;  // acknowledgements sent before the kill
    close(fds[0]);
    acknowledged += got;

    evtfile::Scan s = ScanLog(AppLog());
    ASSERT_TRUE(s.headerValid);
    EXPECT_GE(s.records.size(), acknowledged) << "every record reported as written is there";
    HANDLE r = OpenEventLogA(nullptr, "Application");
    DWORD count = 0;
    ASSERT_TRUE(GetNumberOfEventLogRecords(r, &count));
    EXPECT_EQ(s.records.size(), count);
    CloseEventLog(r);

    ASSERT_TRUE(Report("Exceptions", {"after the kill"}));
    ++acknowledged;
    evtfile::Scan after = ScanLog(AppLog());
    EXPECT_TRUE(after.clean) << after.problem;
    for (size_t i = 0; i < after.records.size(); ++i) EXPECT_EQ(i + 1, after.records[i].number);
    acknowledged = after.records.size();  // a whole record the killed writer left unacknowledged is kept
  }
  if (HaveTool("evtinfo")) {
    std::string info = Shell("evtinfo '" + AppLog() + "' 2>&1");
    EXPECT_NE(std::string::npos, info.find("Number of records\t\t: " + std::to_string(acknowledged))) << info;
  }
}

std::vector<std::string> Archives() {
  std::vector<std::string> out;
  std::string dir = extest::InRoot("System32/config");
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::strncmp(e->d_name, "Archive-Application-", 20) == 0) out.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(EventLog, FullLogIsArchivedAndANewOneBegun) {
  SetRegistryValue("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", "MaxSize", 65536);
  std::string text(1000, 'a');
  const int kRecords = 80;  // about 2 KiB each: more than one 64 KiB log
  for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(Report("Exceptions", {text.c_str()}));
  std::vector<std::string> archives = Archives();
  ASSERT_FALSE(archives.empty());
  size_t total = 0;
  for (const auto &a : archives) {
    evtfile::Scan s = ScanLog(a);
    EXPECT_TRUE(s.clean) << a;
    EXPECT_LE(s.bytes.size(), 65536u);
    total += s.records.size();
  }
  evtfile::Scan cur = ScanLog(AppLog());
  EXPECT_LE(cur.bytes.size(), 65536u);
  total += cur.records.size();
  EXPECT_EQ(size_t(kRecords), total) << "nothing dropped";
  EXPECT_EQ(uint32_t(kRecords), cur.records.back().number);
}

TEST(EventLog, DefaultMaximumSizeWhenTheKeyHasNone) {
  // With no MaxSize, 1000 records of 2 KiB (2 MB) fit without archiving.
  std::string text(1000, 'b');
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(Report("Exceptions", {text.c_str()}));
  EXPECT_TRUE(Archives().empty());
  EXPECT_EQ(1000u, ScanLog(AppLog()).records.size());
}

TEST(EventLog, EveryLocalUserMayAppend) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  ASSERT_EQ(0, chmod(extest::SystemRootUnix().c_str(), 0755));
  ASSERT_TRUE(Report("Exceptions", {"by root"}));
  int status = InChild([] {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 10;
    if (!Report("Exceptions", {"by nobody"})) return 11;
    HANDLE r = OpenEventLogA(nullptr, "Application");
    DWORD n = 0;
    if (!r || !GetNumberOfEventLogRecords(r, &n) || n != 2) return 12;
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ASSERT_TRUE(Report("Exceptions", {"root again"}));
  std::vector<evtfile::Event> ev = Events(AppLog());
  ASSERT_EQ(3u, ev.size());
  EXPECT_EQ(u"by nobody", ev[1].strings.at(0));
}

TEST(EventLog, UnprivilegedUserCreatesTheLogWhenNoneExists) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  ASSERT_EQ(0, chmod(extest::SystemRootUnix().c_str(), 0755));
  // Root makes the directories (through the registry), nobody the log.
  SetRegistryValue("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", nullptr, 0);
  int status = InChild([] {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 10;
    return Report("Exceptions", {"first, by nobody"}) ? 0 : 11;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ASSERT_TRUE(Report("Exceptions", {"then root"}));
  EXPECT_EQ(2u, Events(AppLog()).size());
}

}  // namespace
