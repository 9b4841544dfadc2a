// Paths in Windows and Unix form, and the Windows and system directories
// derived from SystemRoot.
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>
#include <winhost.h>

#include <cstdlib>
#include <string>

namespace {

// Returns an empty string when the path has no Windows form, because the conversion then reports
// length 0.
std::string Windows(const std::string &path) {
  char buf[1024] = {};
  DWORD n = HostPathToWindows(path.c_str(), buf, sizeof buf);
  return std::string(buf, n);
}

// The counterpart for the Unix form, with the same meaning of an empty result.
std::string Unix(const std::string &path) {
  char buf[1024] = {};
  DWORD n = HostPathToUnix(path.c_str(), buf, sizeof buf);
  return std::string(buf, n);
}

TEST(Paths, BothWays) {
  char cwd[1024] = {};
  // Relative input becomes absolute in Windows form, so the expected value of that case depends on
  // where the test runs.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The Unix form only drops the drive and turns the slashes, keeping "." and ".."; the Windows
  // form also resolves them. In "/a//b/../../.." the first two ".." remove b and a, and the third
  // stays at the root, giving "Z:\". Drives other than Z: and network shares have neither form.
  struct Case {
    std::string in;
    std::string unixForm;     // "" when it has none
    std::string windowsForm;  // "" when it has none
  } cases[] = {
      {"/home/u/app/Exceptions.so", "/home/u/app/Exceptions.so", "Z:\\home\\u\\app\\Exceptions.so"},
      {"Z:\\home\\u\\app\\Exceptions.so", "/home/u/app/Exceptions.so", "Z:\\home\\u\\app\\Exceptions.so"},
      {"z:/home/u/./x/../a.so", "/home/u/./x/../a.so", "Z:\\home\\u\\a.so"},
      {"/a//b/../../..", "/a//b/../../..", "Z:\\"},
      {"Z:", "/", "Z:\\"},
      {"/", "/", "Z:\\"},
      {"\\tmp\\x", "/tmp/x", "Z:\\tmp\\x"},
      {"rel\\file.so", "rel/file.so", Windows(std::string(cwd) + "/rel/file.so")},
      {"C:\\Windows", "", ""},
      {"D:", "", ""},
      {"\\\\server\\share", "", ""},
  };
  for (const Case &c : cases) {
    SetLastError(0);
    EXPECT_EQ(Unix(c.in), c.unixForm) << c.in;
    // Checked before the Windows conversion runs, as that call may set the last error itself.
    if (c.unixForm.empty()) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND)) << c.in;
    }
    EXPECT_EQ(Windows(c.in), c.windowsForm) << c.in;
  }
  EXPECT_EQ(HostPathToUnix(nullptr, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Paths, SizeRulesOfGetFullPathName) {
  // "Z:\abc" has 6 characters and needs 7 bytes. Size 7 fits and returns 6; size 6 writes nothing
  // and returns 7. A caller therefore knows it succeeded when the result is below the size it
  // gave.
  struct Case {
    const char *path;
    DWORD size;
    DWORD result;      // length, or the size needed with the NUL
    const char *text;  // what the buffer holds afterwards
  } cases[] = {
      {"/abc", 8, 6, "Z:\\abc"},
      {"/abc", 7, 6, "Z:\\abc"},
      {"/abc", 6, 7, "xxxxxxx"},
      {"/abc", 0, 7, "xxxxxxx"},
  };
  for (const Case &c : cases) {
    char buf[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(HostPathToWindows(c.path, buf, c.size), c.result) << c.size;
    // Compares as many characters as the case lists, so the fill is checked where nothing may be
    // written.
    EXPECT_EQ(std::string(buf, std::string(c.text).size()), c.text) << c.size;
  }
  EXPECT_EQ(HostPathToWindows("/abc", nullptr, 0), 7u);
}

struct DirCase {
  const char *systemRoot;  // nullptr: unset
  const char *xdgState;    // nullptr: unset
  const char *home;
  std::string windows;
  std::string unixRoot;
};

// SystemRoot wins when it is set and not empty, then an absolute XDG_STATE_HOME, then a directory
// under HOME. A trailing slash is dropped, and a Windows path is accepted.
TEST(SystemDirectories, FromSystemRootOrThePerUserDefault) {
  DirCase cases[] = {
      {"/srv/root", nullptr, "/home/u", "Z:\\srv\\root", "/srv/root"},
      {"/srv/root/", nullptr, "/home/u", "Z:\\srv\\root", "/srv/root"},
      {"Z:\\srv\\win", nullptr, "/home/u", "Z:\\srv\\win", "/srv/win"},
      {nullptr, "/state", "/home/u", "Z:\\state\\exceptions\\Windows", "/state/exceptions/Windows"},
      {nullptr, nullptr, "/home/u", "Z:\\home\\u\\.local\\state\\exceptions\\Windows",
       "/home/u/.local/state/exceptions/Windows"},
      {"", "relative/ignored", "/home/v", "Z:\\home\\v\\.local\\state\\exceptions\\Windows",
       "/home/v/.local/state/exceptions/Windows"},
  };
  for (const DirCase &c : cases) {
    // Unset and empty are different inputs here, and setenv cannot express the first, so a null
    // value removes the variable.
    auto set = [](const char *name, const char *value) {
      if (value == nullptr) {
        unsetenv(name);
      } else {
        setenv(name, value, 1);
      }
    };
    set("SystemRoot", c.systemRoot);
    set("XDG_STATE_HOME", c.xdgState);
    set("HOME", c.home);
    char buf[512] = {};
    UINT n = GetWindowsDirectoryA(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), c.windows);
    n = GetSystemDirectoryA(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), c.windows + "\\System32");
    DWORD m = HostSystemRootUnix(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, m), c.unixRoot);
    // Too small: the size needed, NUL counted, and the buffer untouched.
    char small[4] = {'x', 'x', 'x', 'x'};
    // Four bytes are too few for every expected directory.
    EXPECT_EQ(GetWindowsDirectoryA(small, sizeof small), c.windows.size() + 1);
    EXPECT_EQ(small[0], 'x');
  }
}

}  // namespace
