// The Windows directory (the system root) and the system directory.
#include <pwd.h>
#include <unistd.h>
#include <winhost.h>

#include <cstdlib>
#include <string>

#include "hostpaths.h"

namespace k32 {

namespace {

std::string HomeDir() {
  const char *home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  struct passwd *pw = getpwuid(getuid());
  if (pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// SystemRoot in either form; when unset or without a Unix form, the
// per-user default $XDG_STATE_HOME/exceptions/Windows.
std::string SystemRootUnix() {
  const char *root = std::getenv("SystemRoot");
  std::string unixPath;
  DWORD status = ERROR_SUCCESS;
  if (root != nullptr && *root != '\0' && ToUnixPath(root, &unixPath, &status)) {
    return StripTrailingSlashes(unixPath);
  }
  const char *state = std::getenv("XDG_STATE_HOME");
  std::string base = (state != nullptr && *state == '/') ? std::string(state) : HomeDir() + "/.local/state";
  return StripTrailingSlashes(base) + "/exceptions/Windows";
}

std::string SystemDirUnix() { return SystemRootUnix() + "/System32"; }

}  // namespace k32

UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize) {
  return k32::CopyOut(k32::ToWindowsPath(k32::SystemRootUnix()), lpBuffer, uSize);
}

UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize) {
  return k32::CopyOut(k32::ToWindowsPath(k32::SystemDirUnix()), lpBuffer, uSize);
}

DWORD WINAPI HostSystemRootUnix(LPSTR buf, DWORD size) {
  // Through the Windows form, so that a relative SystemRoot comes out full.
  std::string unixPath;
  DWORD status = ERROR_SUCCESS;
  if (!k32::ToUnixPath(k32::ToWindowsPath(k32::SystemRootUnix()).c_str(), &unixPath, &status)) {
    SetLastError(status);
    return 0;
  }
  return k32::CopyOut(unixPath, buf, size);
}
