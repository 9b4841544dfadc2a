// A module loaded with dlopen: process attach after its statics, a thread
// that the module could not see starting attached before its first
// structured exception, process detach before the statics die at dlclose
// and at exit.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>
#include <winhost.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "probe_log.h"

namespace {

using Seq = std::vector<std::string>;

long Tid() { return static_cast<long>(syscall(SYS_gettid)); }

std::string Reserved(const std::vector<ProbeLine> &lines, long pid, int reason) {
  for (const ProbeLine &l : lines) {
    if (l.pid == pid && l.event == "dllmain" && l.Field("reason") == std::to_string(reason))
      return l.Field("reserved");
  }
  return "none";
}

TEST(DynamicModule, AttachAfterStaticsAndDetachBeforeThemAtDlclose) {
  void *h = dlopen(PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto lines = ReadProbeLog();
  ASSERT_EQ(Sequence(lines, getpid()), (Seq{"static-ctor", "dll1"}));
  EXPECT_EQ(lines[1].Field("static"), "1");
  EXPECT_EQ(Reserved(lines, getpid(), DLL_PROCESS_ATTACH), "0");
  char unixPath[PATH_MAX] = {}, real[PATH_MAX] = {};
  ASSERT_GT(HostPathToUnix(lines[1].Field("path").c_str(), unixPath, sizeof unixPath), 0u);
  ASSERT_NE(realpath(PROBE_PATH, real), nullptr);
  EXPECT_STREQ(unixPath, real);

  ASSERT_EQ(dlclose(h), 0);
  lines = ReadProbeLog();
  EXPECT_EQ(Sequence(lines, getpid()), (Seq{"static-ctor", "dll1", "dll0", "static-dtor"}));
  EXPECT_EQ(Reserved(lines, getpid(), DLL_PROCESS_DETACH), "0");
  for (const ProbeLine &l : lines) {
    if (l.event == "dllmain" && l.Field("reason") == "0") {
      EXPECT_EQ(l.Field("static"), "1");
    }
  }
}

__attribute__((noinline)) int LoadThrough(const volatile int *p) { return *p; }
volatile uintptr_t g_null = 0;

struct FirstEntry {
  const char *name;
  void (*enter)();
};

const FirstEntry kFirstEntries[] = {
    {"RaiseException", [] { RaiseException(0xE0000031, 0, 0, nullptr); }},
    {"Fault", [] { LoadThrough(reinterpret_cast<const int *>(g_null)); }},
};

class UnseenThread : public testing::TestWithParam<size_t> {};

TEST_P(UnseenThread, IsAttachedBeforeItsFirstStructuredExceptionAndDetachedAtItsEnd) {
  void *h = dlopen(PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  const FirstEntry &entry = kFirstEntries[GetParam()];
  long tid = 0;
  bool caught = false;
  std::thread([&] {
    tid = Tid();
    try {
      entry.enter();
    } catch (const std::runtime_error &e) {
      caught = std::string(e.what()).find("probe translator") != std::string::npos;
    }
  }).join();
  EXPECT_TRUE(caught);
  EXPECT_EQ(Sequence(ReadProbeLog(), getpid(), tid), (Seq{"dll2", "dll3"}));
  ASSERT_EQ(dlclose(h), 0);
}

INSTANTIATE_TEST_SUITE_P(All, UnseenThread, testing::Range<size_t>(0, 2),
                         [](const testing::TestParamInfo<size_t> &p) { return kFirstEntries[p.param].name; });

TEST(DynamicModule, ProcessDetachAtExitWhileLoaded) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (dlopen(PROBE_PATH, RTLD_NOW | RTLD_LOCAL) == nullptr) _exit(2);
    exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const auto lines = ReadProbeLog();
  EXPECT_EQ(Sequence(lines, child), (Seq{"static-ctor", "dll1", "dll0", "static-dtor"}));
  EXPECT_EQ(Reserved(lines, child, DLL_PROCESS_DETACH), "1");
}

// advapi32.so loaded with dlopen by a process that reports events at a
// sustained rate (so that the event log's writer starts a thread of its own
// in it), then closed: the process goes on, and ends, as before.
TEST(DynamicModule, AModuleThatStartedAThreadOfItsOwnOutlivesItsDlclose) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    void *h = dlopen(ADVAPI32_PATH, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) _exit(2);
    using Register = HANDLE(WINAPI *)(LPCSTR, LPCSTR);
    using Report = BOOL(WINAPI *)(HANDLE, WORD, WORD, DWORD, PSID, WORD, DWORD, LPCSTR *, LPVOID);
    using Deregister = BOOL(WINAPI *)(HANDLE);
    auto reg = reinterpret_cast<Register>(dlsym(h, "RegisterEventSourceA"));
    auto report = reinterpret_cast<Report>(dlsym(h, "ReportEventA"));
    auto dereg = reinterpret_cast<Deregister>(dlsym(h, "DeregisterEventSource"));
    if (reg == nullptr || report == nullptr || dereg == nullptr) _exit(3);
    HANDLE source = reg(nullptr, "LoaderTest");
    if (source == nullptr) _exit(4);
    LPCSTR strings[] = {"a record"};
    for (int i = 0; i < 2000; ++i)
      if (!report(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr)) _exit(5);
    dereg(source);
    if (dlclose(h) != 0) _exit(6);
    usleep(20000);  // the writer's thread has had its turns meanwhile
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DynamicModule, ReloadedModuleGetsTheNotificationsAgain) {
  for (int i = 0; i < 2; ++i) {
    void *h = dlopen(PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    ASSERT_EQ(dlclose(h), 0);
  }
  EXPECT_EQ(Sequence(ReadProbeLog(), getpid()), (Seq{"static-ctor", "dll1", "dll0", "static-dtor",
                                                     "static-ctor", "dll1", "dll0", "static-dtor"}));
}

}  // namespace
