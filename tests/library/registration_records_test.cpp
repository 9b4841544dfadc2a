// Records of exceptions resolved from a registered module.
#include <Exceptions.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "anyuser.h"
#include "records.h"
#include "support.h"

namespace {

using libtest::ReadApplicationLog;

const long kOrderRejected = static_cast<long>(static_cast<LONG>(0xC12C0001UL));
const long kOrderMissing = static_cast<long>(static_cast<LONG>(0xC12C0009UL));

std::string Header(int line) {
  return "An 'EXApplication_c' exception, indicating an eror, was detected at line " + std::to_string(line) +
         " of file 'o.cpp' ";
}

class RegisteredRecords : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(EXBase_c::Register(libtest::TestModulePath("ex_test_orders"), 300)); }
  void TearDown() override { EXBase_c::UnRegister(300); }
};

TEST_F(RegisteredRecords, NoMessagePartUnderTheModulesSource) {
  EXApplication_c(1, "o.cpp", kOrderRejected, EXBase_c::eError);
  EXApplication_c(2, "o.cpp", kOrderRejected, "out of stock", EXBase_c::eError);
  EXApplication_c(3, "o.cpp", kOrderMissing, EXBase_c::eError);
  const auto log = ReadApplicationLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].source, "ex_test_orders");
  EXPECT_EQ(log[0].eventId, 0xC12C0001u);
  EXPECT_EQ(log[0].strings.at(0), Header(1));
  EXPECT_EQ(log[1].strings.at(0), Header(2) + "out of stock");
  // Lookup failed after a match: the fixed text in the message part, the module's source.
  EXPECT_EQ(log[2].source, "ex_test_orders");
  EXPECT_EQ(
      log[2].strings.at(0),
      Header(3) +
          " The message is : An unknown error has occurred - this is probably a bug in the component that "
          "threw ");
}

TEST(RegisteredRecordsIdZero, SourceChosenBeforeTheOnlyLookup) {
  ASSERT_TRUE(EXBase_c::Register(libtest::TestModulePath("ex_test_orders"), 0));
  const EXApplication_c e(4, "o.cpp", "own", EXBase_c::eError);
  EXPECT_EQ(e.Source(), "ex_test_orders");
  const auto log = ReadApplicationLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].source, "Exceptions");
  EXPECT_EQ(log[0].strings.at(0), Header(4) + " The message is : own ");
  EXBase_c::UnRegister(0);
}

// A process that may not write the registry: Register still succeeds and the
// lookup works; only the event-source entries are missing. The child starts
// unprivileged, so the registry is opened without write access from the
// first. It is a copy of this program started as nobody with
// EX_UNPRIVILEGED_CHILD set: it makes its checks before any test runs and
// ends with their outcome (0 when all held), saying on standard error which
// failed.
int UnprivilegedChild() {
  int failed = 0;
  const auto check = [&failed](bool held, const std::string &what) {
    if (held) return;
    std::fprintf(stderr, "unprivileged child: %s\n", what.c_str());
    failed = 1;
  };
  check(geteuid() == 65534u, "runs as 65534, not " + std::to_string(geteuid()));
  check(getgroups(0, nullptr) == 0, "has no supplementary groups");
  if (!EXBase_c::Register(libtest::TestModulePath("ex_test_orders"), 300)) {
    check(false, "Register failed");
    return failed;
  }
  const EXApplication_c e(1, "o.cpp", kOrderRejected, "x", EXBase_c::eError);
  check(e.Message() == "The order was rejected: x.\r\n", "Message() is \"" + e.Message() + "\"");
  check(e.Source() == "ex_test_orders", "Source() is \"" + e.Source() + "\"");
  return failed;
}

[[maybe_unused]] const bool g_unprivilegedChild = [] {
  if (std::getenv("EX_UNPRIVILEGED_CHILD") != nullptr) std::exit(UnprivilegedChild());
  return false;
}();

TEST(UnprivilegedRegistration, RegistryWritesFailButTheLookupWorks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start an unprivileged child";
  const extest::ProgramCopy copy;
  if (!copy.Ok()) GTEST_SKIP() << "the unprivileged child cannot be started: " << copy.Why();
  const char kLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, kLogKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  RegCloseKey(key);
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("EX_UNPRIVILEGED_CHILD", "1", 1);
    const char *const arguments[] = {nullptr};
    copy.ExecAsNobody(arguments);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kLogKey) + "\\ex_test_orders").c_str(), 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
}

// Deletes a key and everything below it.
void DeleteTree(HKEY parent, const std::string &name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  char child[256];
  DWORD size = sizeof child;
  while (RegEnumKeyExA(key, 0, child, &size, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
    DeleteTree(key, child);
    size = sizeof child;
  }
  RegCloseKey(key);
  RegDeleteKeyA(parent, name.c_str());
}

const char kApplicationLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

// Changes the machine's own keys: hosted only (a fresh root per test).
TEST(RegistrationWithoutLogKey, FailedOpenWritesNowhereButTheLookupWorks) {
  // A registry without the Application log key: the walk fails at its first
  // step and neither the source key nor its values appear anywhere.
  DeleteTree(HKEY_LOCAL_MACHINE, kApplicationLogKey);
  HKEY key = nullptr;
  ASSERT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kApplicationLogKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  ASSERT_TRUE(EXBase_c::Register(libtest::TestModulePath("ex_test_orders"), 300));
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "ex_test_orders", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kApplicationLogKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = 0;
  EXPECT_NE(RegQueryValueExA(HKEY_LOCAL_MACHINE, "EventMessageFile", nullptr, &type, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(EXApplication_c(1, "f", kOrderRejected, "x", EXBase_c::eError).Message(),
            "The order was rejected: x.\r\n");
  EXBase_c::UnRegister(300);
}

}  // namespace
