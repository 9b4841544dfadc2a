// Where advapi32 keeps its state: %SystemRoot%/System32/config.
#include <sys/stat.h>
#include <unistd.h>
#include <winhost.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rootpaths.h"

namespace adv {
namespace {

// mkdir that leaves an existing directory alone and sets the mode of a new one
// whatever the umask.
void MakeDir(const std::string &path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0) chmod(path.c_str(), mode);
}

}  // namespace

namespace {

// What the system root was resolved from: the variables kernel32 reads.
struct RootKey {
  std::string systemRoot, state, home;
  bool set[3] = {false, false, false};

  static RootKey Now() {
    RootKey k;
    const char *names[] = {"SystemRoot", "XDG_STATE_HOME", "HOME"};
    std::string *values[] = {&k.systemRoot, &k.state, &k.home};
    for (int i = 0; i < 3; ++i)
      if (const char *v = std::getenv(names[i])) {
        k.set[i] = true;
        *values[i] = v;
      }
    return k;
  }
  // Where the environment held them when it was last looked at: its array,
  // the number of its entries and the last one, and the entry of each that
  // was set (its index in the array).
  char **array = nullptr;
  size_t count = 0;
  const char *last = nullptr;
  size_t at[3] = {0, 0, 0};
  const char *entry[3] = {nullptr, nullptr, nullptr};

  // Whether the environment still holds these values (no allocation). The
  // environment is walked again (each variable's first entry counting, as for
  // getenv) unless it is the same array with the same number of entries,
  // ending in the same one, and each variable that was set is the same entry
  // at the same place with the same value: setenv, putenv and unsetenv
  // change one of these (a new name is added at the end, a removal moves the
  // entries after it, a changed value is a new entry or new text).
  bool Current() {
    static const char *const kNames[] = {"SystemRoot=", "XDG_STATE_HOME=", "HOME="};
    static const size_t kLengths[] = {11, 15, 5};
    const std::string *values[] = {&systemRoot, &state, &home};
    char **env = environ;
    if (env != nullptr && env == array && env[count] == nullptr && (count == 0 || env[count - 1] == last)) {
      bool same = true;
      for (int i = 0; i < 3 && same; ++i)
        same = !set[i] || (env[at[i]] == entry[i] && Holds(entry[i] + kLengths[i], *values[i]));
      if (same) return true;
    }
    const char *found[3] = {nullptr, nullptr, nullptr};
    size_t index[3] = {0, 0, 0};
    size_t n = 0;
    for (; env != nullptr && env[n] != nullptr; ++n) {
      const char first = *env[n];
      const int i = first == 'S' ? 0 : first == 'X' ? 1 : first == 'H' ? 2 : -1;
      if (i >= 0 && found[i] == nullptr && std::strncmp(env[n], kNames[i], kLengths[i]) == 0) {
        found[i] = env[n];
        index[i] = n;
      }
    }
    for (int i = 0; i < 3; ++i) {
      if ((found[i] != nullptr) != set[i] || (found[i] && values[i]->compare(found[i] + kLengths[i]) != 0))
        return false;
    }
    Remember(env, n, found, index);
    return true;
  }

  // Whether the NUL-terminated text is value (no pass to find its end first).
  static bool Holds(const char *text, const std::string &value) {
    return std::strncmp(text, value.c_str(), value.size()) == 0 && text[value.size()] == '\0';
  }

  void Remember(char **env, size_t n, const char *const found[3], const size_t index[3]) {
    array = env;
    count = n;
    last = n ? env[n - 1] : nullptr;
    for (int i = 0; i < 3; ++i) {
      entry[i] = found[i];
      at[i] = index[i];
    }
  }
};

std::string ResolveSystemRoot() {
  std::vector<char> buf(MAX_PATH);
  DWORD n = HostSystemRootUnix(buf.data(), DWORD(buf.size()));
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = HostSystemRootUnix(buf.data(), DWORD(buf.size()));
  }
  if (n == 0 || n >= buf.size()) return std::string();
  std::string root(buf.data(), n);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Per thread, so that no lock is needed (and none is held across fork()).
struct RootCache {
  bool valid = false;
  RootKey key;
  std::string root, config;
};

RootCache &Resolved() {
  thread_local RootCache t_cache;
  RootCache *held = &t_cache;
  asm("" : "+r"(held));  // kept, rather than worked out again at each use
  RootCache &cache = *held;
  if (!cache.valid || !cache.key.Current()) {
    cache.key = RootKey::Now();
    cache.root = ResolveSystemRoot();
    cache.config = cache.root.empty() ? std::string() : cache.root + "/System32/config";
    cache.valid = true;
  }
  return cache;
}

}  // namespace

std::string SystemRootUnix() { return Resolved().root; }

const std::string &ConfigDir(bool create) {
  RootCache &c = Resolved();
  if (c.root.empty() || !create) return c.config;
  const std::string &root = c.root;
  std::string sys = root + "/System32";
  const std::string &config = c.config;
  struct stat st;
  if (stat(config.c_str(), &st) != 0) {
    // The root itself (a per-user default may not exist yet), then the two levels.
    for (size_t at = 1; (at = root.find('/', at)) != std::string::npos; ++at)
      MakeDir(root.substr(0, at), 0755);
    MakeDir(root, 0755);
    MakeDir(sys, 0755);
    MakeDir(config, 01777);
  }
  return config;
}

}  // namespace adv
