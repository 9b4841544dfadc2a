// The root the service serves: its directories made and checked, its files
// checked, its registry made.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "service.h"

namespace eventlogd {
namespace {

bool EndsWithNoCase(const std::string &s, const char *suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// A directory of the root's path: made when missing; it must be a directory
// (not a link), owned by this user or root, and writable by nobody else (one
// that others may write is refused: what they may have put in it is not to
// be trusted).
bool PrepareDir(const std::string &path) {
  if (Sys().mkdir(path.c_str(), 0755) == 0) Sys().chmod(path.c_str(), 0755);
  struct stat st;
  if (Sys().lstat(path.c_str(), &st) != 0) {
    Say("cannot make %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    Say("%s is not a directory", path.c_str());
    return false;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    Say("%s belongs to uid %u, not to this service (uid %u)", path.c_str(), unsigned(st.st_uid),
        unsigned(geteuid()));
    return false;
  }
  if (st.st_mode & 022) {
    // Others may have planted anything in it already: its owner looks, then
    // closes it (exreg init --shared does).
    Say("%s may be written by other users: refusing to serve this root (check what is in it, then close it "
        "to them: chmod go-w, or exreg init --shared)",
        path.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool PrepareRoot(const Options &o, std::string *config) {
  std::string root = o.root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  for (size_t at = 1; (at = root.find('/', at)) != std::string::npos; ++at) {
    std::string dir = root.substr(0, at);
    if (Sys().mkdir(dir.c_str(), 0755) == 0) Sys().chmod(dir.c_str(), 0755);
  }
  if (!PrepareDir(root) || !PrepareDir(root + "/System32") || !PrepareDir(root + "/System32/config"))
    return false;
  *config = root + "/System32/config";
  DIR *d = opendir(config->c_str());
  if (!d) return false;
  bool ok = true;
  while (struct dirent *ent = readdir(d)) {
    std::string name = ent->d_name;
    bool isLog = EndsWithNoCase(name, ".evt");
    bool isRegistry = name.rfind("registry.db", 0) == 0;
    if (!isLog && !isRegistry) continue;
    std::string path = *config + "/" + name;
    struct stat st;
    if (Sys().lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      Say("%s is not a regular file: refusing to serve this root", path.c_str());
      ok = false;
      continue;
    }
    bool mine = st.st_uid == geteuid();
    if (isLog && !mine) {
      Say("%s belongs to uid %u, not to this service: refusing to serve this root", path.c_str(),
          unsigned(st.st_uid));
      ok = false;
    } else if (st.st_mode & 022) {
      if (!mine || Sys().chmod(path.c_str(), 0644) != 0) {
        Say("%s may be written by other users: refusing to serve this root", path.c_str());
        ok = false;
      }
    }
  }
  closedir(d);
  return ok;
}

bool PrepareRegistry() {
  HKEY k = nullptr;
  LSTATUS st =
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0,
                      nullptr, 0, KEY_READ, nullptr, &k, nullptr);
  if (st == ERROR_SUCCESS) {
    RegCloseKey(k);
    return true;
  }
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &k) == ERROR_SUCCESS) {
    RegCloseKey(k);
    return true;  // someone else's registry, readable
  }
  Say("cannot read or make the registry (status %u)", unsigned(st));
  return false;
}

}  // namespace eventlogd
