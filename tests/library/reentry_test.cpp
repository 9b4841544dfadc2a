// A fault raised while a thread is inside its own report: an overflow of the
// thread's stack at every depth of the report's way (the library, message
// formatting, the source lookup and its registry, the event log's writer),
// and a fault raised inside each section of the event log that holds a lock.
// Every case ends in the fault's record and the process's abort, or (with
// stack enough) in the report's own record; never in a hang, which the wait
// below turns into a failure.
#include <Exceptions.h>
#include <alloca.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "records.h"
#include "testroot.h"

namespace {

using libtest::ReadApplicationLog;
using libtest::Record;

const DWORD kStackOverflowId = 0x81010015;
const DWORD kWriteViolationId = 0x81010004;
const char kEnded[] = " this process will be terminated";
const char kReportText[] = "reported from a thread about to fault";
const char kMarkerSource[] = "ReentryNextWriter";

// ---- Faults made inside the event log's sections: the calls below are
// taken by this program (the event log's modules call them through their
// import tables), and the n-th call on an armed thread faults right after
// the real call returned, with whatever locks its caller holds.
thread_local const char *t_armedCall = nullptr;
thread_local int t_callsLeft = 0;

void FaultIfArmed(const char *call) {
  if (t_armedCall == nullptr || std::strcmp(t_armedCall, call) != 0 || --t_callsLeft > 0) return;
  t_armedCall = nullptr;
  *static_cast<volatile int *>(nullptr) = 1;
}

template <typename F>
F Real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {
int sqlite3_step(sqlite3_stmt *statement) {
  static const auto real = Real<int (*)(sqlite3_stmt *)>("sqlite3_step");
  const int rc = real(statement);
  FaultIfArmed("sqlite3_step");
  return rc;
}
int flock(int fd, int operation) {
  static const auto real = Real<int (*)(int, int)>("flock");
  const int rc = real(fd, operation);
  FaultIfArmed("flock");
  return rc;
}
int pthread_mutex_trylock(pthread_mutex_t *mutex) {
  static const auto real = Real<int (*)(pthread_mutex_t *)>("pthread_mutex_trylock");
  const int rc = real(mutex);
  if (rc == 0) FaultIfArmed("pthread_mutex_trylock");  // inside the section it opens
  return rc;
}
ssize_t pread(int fd, void *buf, size_t n, off_t at) {
  static const auto real = Real<ssize_t (*)(int, void *, size_t, off_t)>("pread");
  const ssize_t rc = real(fd, buf, n, at);
  FaultIfArmed("pread");
  return rc;
}
ssize_t pread64(int fd, void *buf, size_t n, off_t at) { return pread(fd, buf, n, at); }
ssize_t pwrite(int fd, const void *buf, size_t n, off_t at) {
  static const auto real = Real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
  const ssize_t rc = real(fd, buf, n, at);
  FaultIfArmed("pwrite");
  return rc;
}
ssize_t pwrite64(int fd, const void *buf, size_t n, off_t at) { return pwrite(fd, buf, n, at); }
}

namespace {

// What a thread of the child does: a report, with `stackLeft` bytes of its
// stack left (0: as much as it has), or with a fault armed.
struct Job {
  size_t stackLeft = 0;
  const char *armedCall = nullptr;
  int nthCall = 1;
};

__attribute__((noinline)) void Report() {
  const EXApplication_c report(__LINE__, __FILE__, kReportText, EXBase_c::eWarning);
}

__attribute__((noinline)) void ReportWithStackLeft(size_t left) {
  pthread_attr_t attr;
  void *low = nullptr;
  size_t size = 0;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t bottom = reinterpret_cast<uintptr_t>(low);
  // What this frame and the alloca's own alignment take is small against
  // the steps of the table, and the same for every case.
  const size_t eat = here - bottom > left + 512 ? here - bottom - left - 512 : 0;
  char *volatile eaten = static_cast<char *>(alloca(eat));
  eaten[0] = 0;
  asm volatile("" : : "r"(eaten) : "memory");
  Report();
  asm volatile("" : : "r"(eaten) : "memory");
}

void *RunJob(void *arg) {
  const Job &job = *static_cast<const Job *>(arg);
  if (job.armedCall != nullptr) {
    t_callsLeft = job.nthCall;
    t_armedCall = job.armedCall;
    Report();
    return reinterpret_cast<void *>(t_armedCall == nullptr ? 0 : 3);  // 3: the call never came
  }
  ReportWithStackLeft(job.stackLeft);
  return nullptr;
}

// The child: a thread with a stack of its own size does the job. Exit 0
// when the report came back.
[[noreturn]] void Child(const Job &job) {
  const struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  if (pthread_create(&thread, &attr, &RunJob, const_cast<Job *>(&job)) != 0) _exit(4);
  void *result = nullptr;
  pthread_join(thread, &result);
  _exit(static_cast<int>(reinterpret_cast<uintptr_t>(result)));
}

// Runs the job in a child process; false when it had not ended after 30 s
// (it is killed then).
bool RunInChild(const Job &job, int *status) {
  const pid_t pid = fork();
  if (pid == 0) Child(job);
  if (pid < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(pid, status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The next writer of the log: a new process that appends one record.
void NextWriter() {
  const pid_t pid = fork();
  if (pid == 0) {
    const HANDLE source = RegisterEventSourceA(nullptr, kMarkerSource);
    LPCSTR strings[1] = {"the next writer"};
    const BOOL ok = ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Files left in the spools of the log's directory.
size_t SpooledFiles() {
  size_t n = 0;
  const std::string config = extest::InRoot("System32/config");
  DIR *d = opendir(config.c_str());
  if (d == nullptr) return 0;
  while (const dirent *e = readdir(d)) {
    if (std::strncmp(e->d_name, ".rescued-", 9) != 0) continue;
    DIR *spool = opendir((config + "/" + e->d_name).c_str());
    if (spool == nullptr) continue;
    while (const dirent *f = readdir(spool)) n += f->d_name[0] != '.';
    closedir(spool);
  }
  closedir(d);
  return n;
}

bool EndsWith(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The records a case added to the log, after the next writer's.
std::vector<Record> RecordsOfCase(size_t before) {
  NextWriter();
  std::vector<Record> log = ReadApplicationLog();
  EXPECT_GE(log.size(), before + 1);
  if (log.size() < before + 1) return {};
  EXPECT_EQ(log.back().source, kMarkerSource) << "the next writer's record is not the last";
  return std::vector<Record>(log.begin() + static_cast<long>(before), log.end() - 1);
}

size_t Count(const std::vector<Record> &records, DWORD id) {
  size_t n = 0;
  for (const Record &r : records) n += r.eventId == id;
  return n;
}

// One line for a failure message.
std::string Describe(const std::vector<Record> &records) {
  std::string out;
  for (const Record &r : records) {
    char id[16];
    std::snprintf(id, sizeof id, "%08lX", static_cast<unsigned long>(r.eventId));
    out += std::string(" [") + id + " " + r.source + ": " + (r.strings.empty() ? "" : r.strings[0]) + "]";
  }
  return out;
}

// Stack left when the report starts, in steps that land inside each section
// of its way (the frames of the formatter, of SQLite and of the writer are
// each larger than a step).
TEST(ReentryRecords, StackOverflowAtEveryDepthOfTheReport) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' run time takes the stack overflow for its own (and its frames are larger)";
#endif
  int overflowed = 0, completed = 0;
  for (size_t left = 1000; left <= 24000; left += 250) {
    SCOPED_TRACE("stack left: " + std::to_string(left));
    const size_t before = ReadApplicationLog().size();
    Job job;
    job.stackLeft = left;
    int status = 0;
    ASSERT_TRUE(RunInChild(job, &status)) << "the child hung (killed after 30 s)";
    const std::vector<Record> added = RecordsOfCase(before);
    if (WIFSIGNALED(status)) {
      ASSERT_EQ(WTERMSIG(status), SIGABRT) << Describe(added);
      ++overflowed;
      ASSERT_EQ(Count(added, kStackOverflowId), 1u) << Describe(added);
      for (const Record &r : added) {
        if (r.eventId == kStackOverflowId) {
          EXPECT_EQ(r.source, "Exceptions");
          ASSERT_EQ(r.strings.size(), 1u);
          EXPECT_TRUE(EndsWith(r.strings[0], kEnded)) << r.strings[0];
        }
      }
      EXPECT_LE(added.size(), 2u) << Describe(added);  // at most the report's own before it
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      ++completed;
      ASSERT_EQ(added.size(), 1u) << Describe(added);
      EXPECT_EQ(added[0].eventType, EVENTLOG_WARNING_TYPE);
    }
    EXPECT_EQ(SpooledFiles(), 0u) << "a spooled record was not appended by the next writer";
  }
  EXPECT_GT(overflowed, 0);
  EXPECT_GT(completed, 0) << "the table's largest stack never sufficed";
}

// A fault raised inside each lock-holding section: the source lookup with
// the registry's store (SQLite), the writer's file lock, its read of the
// log's end and its write of the header.
struct InjectedCase {
  const char *call;
  int nth;
};

class FaultInsideSection : public ::testing::TestWithParam<InjectedCase> {};

TEST_P(FaultInsideSection, EndsInItsRecordAndAnAbort) {
  const InjectedCase &c = GetParam();
  const size_t before = ReadApplicationLog().size();
  // A registry change makes the child's lookup of its source ask the store.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ReentryTest", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD value = static_cast<DWORD>(before);
  RegSetValueExA(key, "Case", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
  RegCloseKey(key);
  Job job;
  job.armedCall = c.call;
  job.nthCall = c.nth;
  int status = 0;
  ASSERT_TRUE(RunInChild(job, &status)) << "the child hung (killed after 30 s)";
  const std::vector<Record> added = RecordsOfCase(before);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status << Describe(added);
  ASSERT_EQ(Count(added, kWriteViolationId), 1u) << Describe(added);
  for (const Record &r : added) {
    if (r.eventId != kWriteViolationId) continue;
    ASSERT_EQ(r.strings.size(), 1u);
    EXPECT_TRUE(EndsWith(r.strings[0], kEnded)) << r.strings[0];
  }
  EXPECT_EQ(SpooledFiles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sections, FaultInsideSection,
                         ::testing::Values(InjectedCase{"sqlite3_step", 1}, InjectedCase{"sqlite3_step", 2},
                                           InjectedCase{"flock", 1}, InjectedCase{"pread", 1},
                                           InjectedCase{"pwrite", 1},
                                           InjectedCase{"pthread_mutex_trylock", 1},
                                           InjectedCase{"pthread_mutex_trylock", 2},
                                           InjectedCase{"pthread_mutex_trylock", 3}),
                         [](const ::testing::TestParamInfo<InjectedCase> &param) {
                           return std::string(param.param.call) + "_" + std::to_string(param.param.nth);
                         });

}  // namespace
