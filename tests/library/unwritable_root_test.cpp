// A system root whose event log cannot be written: the construction still
// succeeds; the process says once on standard error what cannot be written,
// where and why, and puts each record there instead; once the log can be
// written again, records go to the log and standard error is quiet.
// The roots are made unwritable for real: a read-only mount, a small full
// tmpfs, a file in place of the directory, a user who may not write there.
#include <Exceptions.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "records.h"
#include "support.h"

namespace {

using libtest::ReadApplicationLog;

std::string Root() {
  const char *root = std::getenv("SystemRoot");
  return root ? root : "";
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  return text;
}

// Standard error of this process, into a file outside the system root.
class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/ex-stderr-XXXXXX";
    m_file = mkstemp(name);
    unlink(name);
    m_saved = dup(STDERR_FILENO);
    dup2(m_file, STDERR_FILENO);
  }
  ~StderrCapture() { Stop(); }
  std::string Stop() {
    if (m_saved >= 0) {
      dup2(m_saved, STDERR_FILENO);
      close(m_saved);
      m_saved = -1;
      m_text = ReadAll(m_file);
      close(m_file);
    }
    return m_text;
  }

 private:
  int m_file = -1;
  int m_saved = -1;
  std::string m_text;
};

void Raise(const std::string &text) { const EXApplication_c e(1, "a.cpp", text, EXBase_c::eError); }

// The lines of a process whose log could not be written while it reported
// `texts`: the one diagnostic (with `why`) first, then one line per record.
void ExpectDiagnosticAndRecords(const std::string &err, const std::string &why,
                                const std::vector<std::string> &texts) {
  const std::vector<std::string> lines = Lines(err);
  ASSERT_EQ(lines.size(), texts.size() + 1) << err;
  EXPECT_EQ(lines[0].rfind("exceptions: cannot write the event log ", 0), 0u) << lines[0];
  const std::string tail = "\\System32\\config\\AppEvent.Evt: " + why + " (records go to standard error)";
  EXPECT_NE(lines[0].find(tail), std::string::npos) << lines[0];
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string &line = lines[i + 1];
    EXPECT_EQ(line.rfind("exceptions: record not stored: source Exceptions, type Error, event ID 0x00000000: "
                         "An 'EXApplication_c' exception, indicating an eror, was detected at line 1 of file "
                         "'a.cpp'  The message is : " +
                             texts[i] + " ",
                         0),
              0u)
        << line;
  }
}

// Reports made while the log can be written again: in the log, nothing said.
void ExpectLoggedQuietly(const std::vector<std::string> &texts) {
  StderrCapture capture;
  for (const std::string &text : texts) Raise(text);
  EXPECT_EQ(capture.Stop(), "");
  const std::vector<libtest::Record> log = ReadApplicationLog();
  ASSERT_EQ(log.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(log[i].strings.size(), 1u);
    EXPECT_NE(log[i].strings[0].find("The message is : " + texts[i] + " "), std::string::npos);
  }
}

// A tmpfs mounted on the system root for the length of a case.
class MountedRoot : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_mounted) umount2(Root().c_str(), MNT_DETACH);
  }
  // False (the case skips) when this process may not mount.
  bool Mount(const char *options) {
    if (geteuid() != 0) return false;
    if (mount("none", Root().c_str(), "tmpfs", 0, options) != 0) return false;
    m_mounted = true;
    return true;
  }
  bool m_mounted = false;
};

TEST_F(MountedRoot, ReadOnlyRoot) {
  std::string why = "read-only file system";
  if (!Mount("size=1m,mode=0755")) {
    if (geteuid() == 0) GTEST_SKIP() << "this root may not mount a tmpfs";
    // Without root: a root this user may not write.
    ASSERT_EQ(chmod(Root().c_str(), 0555), 0);
    why = "permission denied";
  } else {
    ASSERT_EQ(mount("none", Root().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=1m"), 0) << errno;
  }
  {
    StderrCapture capture;
    Raise("first");
    Raise("second");
    ExpectDiagnosticAndRecords(capture.Stop(), why, {"first", "second"});
  }
  if (m_mounted) {
    ASSERT_EQ(mount("none", Root().c_str(), nullptr, MS_REMOUNT, "size=1m"), 0) << errno;
  } else {
    ASSERT_EQ(chmod(Root().c_str(), 0755), 0);
  }
  ExpectLoggedQuietly({"third", "fourth"});
}

// The registry of a root that became read-only: registration still works in
// the process, the one diagnostic names the store, and once the root can be
// written again the event-source entries are made without a word. The store
// is made and used by child processes started after the mount (this process
// may have opened the store of the root below the mount already).
TEST_F(MountedRoot, RegistryOfAReadOnlyRoot) {
  if (!Mount("size=1m,mode=0755")) GTEST_SKIP() << "needs root to mount a tmpfs";
  const char kLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
  const std::string sourceKey = std::string(kLogKey) + "\\ex_test_orders";
  const pid_t maker = fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    HKEY made = nullptr;
    _exit(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kLogKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr));
  }
  int status = -1;
  ASSERT_EQ(waitpid(maker, &status, 0), maker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(mount("none", Root().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=1m"), 0) << errno;

  char name[] = "/tmp/ex-stderr-XXXXXX";
  const int err = mkstemp(name);
  ASSERT_GE(err, 0);
  unlink(name);
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit status: 0, or the step that went wrong.
    const std::string module = libtest::TestModulePath("ex_test_orders");
    const int saved = dup(STDERR_FILENO);
    dup2(err, STDERR_FILENO);
    if (!EXBase_c::Register(module, 300) || !EXBase_c::Register(module, 300)) _exit(10);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sourceKey.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) _exit(11);
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(12);
    dup2(saved, STDERR_FILENO);  // quiet from here: any line would show in the case's output
    if (!EXBase_c::Register(module, 300)) _exit(13);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sourceKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) _exit(14);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  const std::vector<std::string> lines = Lines(ReadAll(err));
  ASSERT_EQ(mount("none", Root().c_str(), nullptr, MS_REMOUNT, "size=1m"), 0) << errno;
  ASSERT_EQ(write(go[1], &byte, 1), 1);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("exceptions: cannot write the registry ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("\\System32\\config\\registry.db: read-only file system (changes are not kept)"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(Lines(ReadAll(err)).size(), 1u);
  close(err);
}

TEST_F(MountedRoot, FullRoot) {
  if (!Mount("size=256k,mode=0755")) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string filler = Root() + "/filler";
  {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
  }
  {
    StderrCapture capture;
    Raise("first");
    Raise(std::string(20000, 'x'));
    ExpectDiagnosticAndRecords(capture.Stop(), "no space left on device", {"first", std::string(20000, 'x')});
  }
  ASSERT_EQ(unlink(filler.c_str()), 0);
  ExpectLoggedQuietly({"third", "fourth"});
}

TEST(UnwritableRoot, RootIsAFile) {
  const std::string root = Root();
  std::filesystem::remove_all(root);
  {
    const int fd = open(root.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  {
    StderrCapture capture;
    Raise("first");
    Raise("second");
    ExpectDiagnosticAndRecords(capture.Stop(), "not a directory", {"first", "second"});
  }
  ASSERT_EQ(unlink(root.c_str()), 0);
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ExpectLoggedQuietly({"third"});
}

// A user who may not write the root (owned by root, mode 0700): the child
// switches to that user, reports once, waits until the root is opened to
// every user, and reports again.
TEST(UnwritableRoot, UserWhoMayNotWriteTheRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  const std::string root = Root();
  ASSERT_EQ(chmod(root.c_str(), 0700), 0);
  char name[] = "/tmp/ex-stderr-XXXXXX";
  const int err = mkstemp(name);
  ASSERT_GE(err, 0);
  unlink(name);
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    dup2(err, STDERR_FILENO);
    Raise("first");
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(3);
    Raise("second");
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(chmod(root.c_str(), 0777), 0);
  ASSERT_EQ(write(go[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectDiagnosticAndRecords(ReadAll(err), "permission denied", {"first"});
  close(err);
  const std::vector<libtest::Record> log = ReadApplicationLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].strings.at(0).find("The message is : second "), std::string::npos);
}

}  // namespace
