// A module linked into the executable: DllMain sees the process attach
// after the module's static objects exist, thread attach and detach around
// every thread that starts, and the process detach at exit before the
// static objects are destroyed.
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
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

extern "C" void probe_mark(const char *what);

namespace {

using Seq = std::vector<std::string>;

long Tid() { return static_cast<long>(syscall(SYS_gettid)); }

std::string RealProbePath() {
  char buf[PATH_MAX];
  return realpath(PROBE_PATH, buf) != nullptr ? buf : "";
}

TEST(LinkedModule, ProcessAttachComesAfterItsStaticsWithItsOwnHandle) {
  const auto lines = ReadProbeLog();
  ASSERT_EQ(Sequence(lines, getpid()), (Seq{"static-ctor", "dll1"}));
  const ProbeLine &attach = lines[1];
  EXPECT_EQ(attach.Field("static"), "1");
  char unixPath[PATH_MAX] = {};
  ASSERT_GT(HostPathToUnix(attach.Field("path").c_str(), unixPath, sizeof unixPath), 0u);
  EXPECT_EQ(std::string(unixPath), RealProbePath());
  EXPECT_EQ(attach.tid, static_cast<long>(getpid()));  // the main thread loaded it
}

struct ThreadKind {
  const char *name;
  void (*run)(void *(*)(void *));
};

const ThreadKind kThreadKinds[] = {
    {"StdThread", [](void *(*body)(void *)) { std::thread([body] { body(nullptr); }).join(); }},
    {"PthreadCreate",
     [](void *(*body)(void *)) {
       pthread_t t;
       ASSERT_EQ(pthread_create(&t, nullptr, body, nullptr), 0);
       pthread_join(t, nullptr);
     }},
};

class LinkedThreads : public testing::TestWithParam<size_t> {};

long g_threadTid = 0;
bool g_caught = false;

TEST_P(LinkedThreads, ThreadAttachBeforeTheStartRoutineAndDetachAtItsEnd) {
  kThreadKinds[GetParam()].run([](void *) -> void * {
    g_threadTid = Tid();
    probe_mark("start");
    return nullptr;
  });
  EXPECT_EQ(Sequence(ReadProbeLog(), getpid(), g_threadTid), (Seq{"dll2", "mark", "dll3"}));
}

TEST_P(LinkedThreads, ThreadAttachInstalledTheModulesTranslator) {
  kThreadKinds[GetParam()].run([](void *) -> void * {
    try {
      RaiseException(0xE0000021, 0, 0, nullptr);
    } catch (const std::runtime_error &e) {
      g_caught = std::string(e.what()).find("probe translator") != std::string::npos;
    }
    return nullptr;
  });
  EXPECT_TRUE(g_caught);
}

INSTANTIATE_TEST_SUITE_P(All, LinkedThreads, testing::Range<size_t>(0, 2),
                         [](const testing::TestParamInfo<size_t> &p) { return kThreadKinds[p.param].name; });

TEST(LinkedModule, ProcessDetachAtExitComesBeforeTheStaticsDie) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const auto lines = ReadProbeLog();
  ASSERT_EQ(Sequence(lines, child), (Seq{"dll0", "static-dtor"}));
  for (const ProbeLine &l : lines) {
    if (l.pid == child && l.event == "dllmain") {
      EXPECT_EQ(l.Field("reserved"), "1");  // process exit
      EXPECT_EQ(l.Field("static"), "1");
    }
  }
}

}  // namespace
