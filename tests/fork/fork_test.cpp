// A program that forks again and again while its threads start and end: the
// run time's locks may be held by one of those threads at the moment of the
// fork, and a child must not inherit them held. Every child throws and
// catches an exception of the family (a record in the event log) and starts
// and joins threads of its own.
#include <Exceptions.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace {

// What a child does; its exit status says how far it got.
int ChildBody() {
  try {
    throw EXApplication_c(__LINE__, __FILE__, "thrown in a child", EXBase_c::eWarning);
  } catch (const EXApplication_c &e) {
    if (e.Message().empty()) return 11;
  } catch (...) {
    return 12;
  }
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&ran] { ran.fetch_add(1); });
  for (std::thread &t : threads) t.join();
  return ran.load() == 3 ? 0 : 13;
}

// Waits for the child; one that has not ended after a generous while is
// stuck (its work takes milliseconds) and is killed.
int WaitForChild(pid_t pid, bool *stuck) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      *stuck = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status;
}

TEST(ForkUnderThreads, EveryChildThrowsStartsThreadsAndEnds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP()
      << "the sanitizer's run time (g++ 12) does not hold its allocator lock across fork: a child of a "
         "program whose threads allocate hangs in it";
#endif
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 4; ++i) {
    churn.emplace_back([&stop] {
      while (!stop.load()) std::thread([] {}).join();
    });
  }
  const int kChildren = 400;
  int stuck = 0;
  std::string failures;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(ChildBody());
    bool hung = false;
    const int status = WaitForChild(pid, &hung);
    if (hung) {
      ++stuck;
      break;  // one is enough: the others would wait as long
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failures += " child " + std::to_string(i) + ": status " + std::to_string(status) + ";";
    }
  }
  stop.store(true);
  for (std::thread &t : churn) t.join();
  EXPECT_EQ(stuck, 0) << "a child was stuck (killed after 20 s)";
  EXPECT_EQ(failures, "");
}

// The library's own module file, registered again and again by the threads.
std::string LibraryPath() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&EXBase_c::Register), &info) == 0 || info.dli_fname == nullptr)
    return "";
  return info.dli_fname;
}

// An exception whose identifier names no registered module: its lookup only
// walks the registered-sources table, under the table's lock.
class EXLookup_c : public EXApplication_c {
 public:
  EXLookup_c()
      : EXApplication_c(__LINE__, __FILE__, static_cast<long>(0x8FFF0001), EXBase_c::eTrace,
                        typeid(EXLookup_c)) {}
  using EXBase_c::IsAppError;
};

// A child of a process whose threads report and register modules: it reports
// an identifier of a registered module (the registered-sources table, the
// message module, the event log) and ends.
int ReportingChildBody() {
  try {
    throw EXSystem_c(__LINE__, __FILE__, static_cast<long>(0x81010015), "in a child", EXBase_c::eWarning);
  } catch (const EXSystem_c &e) {
    if (e.Message().empty()) return 11;
  } catch (...) {
    return 12;
  }
  return 0;
}

TEST(ForkUnderThreads, ChildrenOfReportingAndRegisteringThreads) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP()
      << "the sanitizer's run time (g++ 12) does not hold its allocator lock across fork: a child of a "
         "program whose threads allocate hangs in it";
#endif
  const std::string library = LibraryPath();
  ASSERT_FALSE(library.empty());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Four threads report (two of them looking their identifier up again and
  // again, which holds the table's lock most often), four register and
  // unregister the library's module.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&stop, i] {
      if (i % 2 == 0) {
        EXLookup_c lookup;
        while (!stop.load()) lookup.IsAppError();
        return;
      }
      while (!stop.load()) {
        try {
          throw EXSystem_c(__LINE__, __FILE__, static_cast<long>(0x81010004), "in the parent",
                           EXBase_c::eTrace);
        } catch (const EXSystem_c &) {
        }
      }
    });
    threads.emplace_back([&stop, &library, i] {
      const unsigned long id = 600 + static_cast<unsigned long>(i);
      while (!stop.load()) {
        EXBase_c::Register(library, id);
        EXBase_c::UnRegister(id);
      }
    });
  }
  const int kChildren = 3000;
  int stuck = 0;
  std::string failures;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(ReportingChildBody());
    bool hung = false;
    const int status = WaitForChild(pid, &hung);
    if (hung) {
      ++stuck;
      break;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failures += " child " + std::to_string(i) + ": status " + std::to_string(status) + ";";
    }
  }
  stop.store(true);
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(stuck, 0) << "a child was stuck (killed after 20 s)";
  EXPECT_EQ(failures, "");
}

}  // namespace
