// exreg init --shared: makes the current system root one that several users
// share. The directories System32 and System32\config become the caller's
// (when new) with mode 0755, the registry is made and belongs to the caller,
// and nothing in them may be written by other users: they report events
// through the event-log service (exeventlogd) and read the registry.
#include "init.h"

#include <windows.h>

#include <iostream>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#include <winhost.h>

#include <vector>
#endif

namespace exreg {

#ifdef _WIN32

int InitShared() {
  std::cerr << "exreg: init --shared is for the hosted target; the registry of Windows has its own access "
               "control\n";
  return 1;
}

#else

namespace {

// A directory of the root: made when missing (0755); it must be a directory
// that no other user may write. One of the caller's that others may write is
// closed to them.
bool Prepare(const std::string &path) {
  if (mkdir(path.c_str(), 0755) == 0) chmod(path.c_str(), 0755);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::cerr << "exreg: " << path << " is not a directory\n";
    return false;
  }
  if (st.st_mode & 022) {
    if (st.st_uid != geteuid() && geteuid() != 0) {
      std::cerr << "exreg: " << path << " may be written by other users and is not yours\n";
      return false;
    }
    if (chmod(path.c_str(), 0755) != 0) {
      std::cerr << "exreg: cannot close " << path << " to other users\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int InitShared() {
  std::vector<char> buf(4096);
  DWORD n = HostSystemRootUnix(buf.data(), DWORD(buf.size()));
  if (n == 0 || n >= buf.size()) {
    std::cerr << "exreg: the system root is not known (set SystemRoot)\n";
    return 1;
  }
  std::string root(buf.data(), n);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  umask(022);
  for (size_t at = 1; (at = root.find('/', at)) != std::string::npos; ++at)
    mkdir(root.substr(0, at).c_str(), 0755);
  const std::string config = root + "/System32/config";
  if (!Prepare(root) || !Prepare(root + "/System32") || !Prepare(config)) return 1;
  // The registry's files: the caller's, readable by all, written by none else.
  for (const char *name : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
    std::string path = config + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || (st.st_uid != geteuid() && geteuid() != 0)) {
      std::cerr << "exreg: " << path << " is not a registry file of yours\n";
      return 1;
    }
    if (geteuid() == 0 && st.st_uid != 0 && chown(path.c_str(), 0, 0) != 0) return 1;
    chmod(path.c_str(), 0644);
  }
  HKEY k = nullptr;
  LSTATUS st =
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0,
                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (st != ERROR_SUCCESS) {
    std::cerr << "exreg: cannot make the registry of " << root << " (status " << st << ")\n";
    return 1;
  }
  RegCloseKey(k);
  std::cout << "Shared system root " << root << ": the registry belongs to uid " << geteuid()
            << "; other users read it and report events through exeventlogd.\n";
  return 0;
}

#endif

}  // namespace exreg
