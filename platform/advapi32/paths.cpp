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
  // SystemRoot alone decides: it is set, not empty and has a Unix form, and
  // then kernel32 reads neither of the others.
  bool rootDecides = false;

  static RootKey Now() {
    RootKey k;
    const char *names[] = {"SystemRoot", "XDG_STATE_HOME", "HOME"};
    std::string *values[] = {&k.systemRoot, &k.state, &k.home};
    for (int i = 0; i < 3; ++i)
      if (const char *v = std::getenv(names[i])) {
        k.set[i] = true;
        *values[i] = v;
      }
    char unixForm[4096];
    k.rootDecides = k.set[0] && !k.systemRoot.empty() &&
                    HostPathToUnix(k.systemRoot.c_str(), unixForm, sizeof unixForm) != 0;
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

  // Whether the environment still holds these values (no allocation; the
  // two others only when SystemRoot does not decide). The environment is
  // walked again (each variable's first entry counting, as for
  // getenv) unless it is the same array with the same number of entries,
  // ending in the same one, and each variable that was set is the same entry
  // at the same place with the same value: setenv, putenv and unsetenv
  // change one of these (a new name is added at the end, a removal moves the
  // entries after it, a changed value is a new entry or new text).
  bool Current() { return Unchanged(environ) || Walk(environ); }

  // The names' lengths with their '='.
  static constexpr size_t kLengths[] = {11, 15, 5};

  // The first test of Current: the same array, entries and values.
  bool Unchanged(char **env) const {
    return env != nullptr && env == array && env[count] == nullptr &&
           (count == 0 || env[count - 1] == last) && Kept(env, 0, systemRoot) &&
           (rootDecides || (Kept(env, 1, state) && Kept(env, 2, home)));
  }
  bool Kept(char **env, int i, const std::string &value) const {
    return !set[i] || (env[at[i]] == entry[i] && Holds(entry[i] + kLengths[i], value));
  }

  // The rest of Current: the environment walked again.
  __attribute__((noinline)) bool Walk(char **env) {
    static const char *const kNames[] = {"SystemRoot=", "XDG_STATE_HOME=", "HOME="};
    const std::string *values[] = {&systemRoot, &state, &home};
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

  // Whether the text of an entry still holds the value it held when it was
  // looked at (no pass to find its end first). Compared as bytes: the entry
  // is where it was, so the value's length of bytes from text is its own
  // (a text freed while the environment holds it would be the program's
  // fault).
  static bool Holds(const char *text, const std::string &value) {
    return std::memcmp(text, value.data(), value.size()) == 0 && text[value.size()] == '\0';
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
  uint64_t resolution = 0;  // counts the thread's resolutions
  RootKey key;
  std::string root, config;
};

// Reached through a pointer in the static TLS block (one load; 8 bytes, which
// a module loaded late finds room for as well) once it is made; the cache
// itself is a thread_local of its own, destroyed as the thread ends.
__attribute__((tls_model("initial-exec"))) thread_local RootCache *t_root = nullptr;

__attribute__((noinline)) RootCache &MakeRootCache() {
  thread_local RootCache t_cache;
  t_root = &t_cache;
  return t_cache;
}

__attribute__((noinline)) void Resolve(RootCache &cache) {
  cache.key = RootKey::Now();
  cache.root = ResolveSystemRoot();
  cache.config = cache.root.empty() ? std::string() : cache.root + "/System32/config";
  cache.valid = true;
  ++cache.resolution;
}

RootCache &Resolved() {
  RootCache *const held = t_root;
  RootCache &cache = __builtin_expect(held != nullptr, 1) ? *held : MakeRootCache();
  if (__builtin_expect(!cache.valid || !cache.key.Current(), 0)) Resolve(cache);
  return cache;
}

}  // namespace

std::string SystemRootUnix() { return Resolved().root; }

const std::string &ConfigDirCounted(uint64_t *resolution) {
  RootCache &c = Resolved();
  *resolution = c.resolution;
  return c.config;
}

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
