// The hosted registry on its real store: where it lives, what outlives a
// process and what a reboot removes, many processes at once, the
// unprivileged user, and handles and arguments that are not what they should be.
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testroot.h"

namespace {

std::string Db() { return extest::InRoot("System32/config/registry.db"); }

// Runs `body` in a child process; its text result comes back through a pipe.
std::string InChild(const std::function<std::string()> &body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string r = body();
    if (write(fds[1], r.data(), r.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child status " + std::to_string(status) + "]";
  return out;
}

HKEY CreateKey(HKEY root, const char *path, DWORD options = 0, DWORD *disp = nullptr) {
  HKEY k = nullptr;
  EXPECT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(root, path, 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &k, disp))
      << path;
  return k;
}

bool KeyExists(HKEY root, const char *path) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

void SetDword(HKEY k, const char *name, DWORD v) {
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, name, 0, REG_DWORD, (const BYTE *)&v, sizeof v));
}

// "" when `got` is `want`, else a note for the parent.
std::string Check(const char *what, LSTATUS got, LSTATUS want) {
  return got == want ? ""
                     : std::string(what) + ": " + std::to_string(got) + " not " + std::to_string(want) + "; ";
}

TEST(Registry, StoreIsOneWalDatabaseUnderConfig) {
  RegCloseKey(CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test"));
  struct stat st;
  ASSERT_EQ(0, stat(Db().c_str(), &st));
  sqlite3 *db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(Db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  sqlite3_stmt *q = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &q, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
  EXPECT_STREQ("wal", reinterpret_cast<const char *>(sqlite3_column_text(q, 0)));
  sqlite3_finalize(q);
  sqlite3_close(db);
}

TEST(Registry, KeysAndValuesOutliveTheProcess) {
  std::string r = InChild([] {
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Persist", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                        nullptr) != ERROR_SUCCESS)
      return std::string("create failed");
    DWORD v = 77;
    RegSetValueExA(k, "Value", 0, REG_DWORD, (const BYTE *)&v, 4);
    return std::string();
  });
  ASSERT_EQ("", r);
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\persist", 0, KEY_READ, &k));
  DWORD v = 0, size = 4;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(k, "Value", nullptr, nullptr, (BYTE *)&v, &size));
  EXPECT_EQ(77u, v);
  RegCloseKey(k);
}

TEST(Registry, VolatileKeysVanishAtTheNextBoot) {
  RegCloseKey(CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Boot"));
  RegCloseKey(CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Boot\\Volatile", REG_OPTION_VOLATILE));
  RegCloseKey(CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Boot\\Volatile\\Child", REG_OPTION_VOLATILE));
  HKEY p = CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Boot\\Persistent");
  SetDword(p, "Kept", 1);
  RegCloseKey(p);
  EXPECT_EQ("", InChild([] {
              return KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Boot\\Volatile\\Child")
                         ? ""
                         : "gone in the same boot";
            }));
  EXPECT_EQ("", InChild([] {
              setenv("EX_BOOT_ID", "a-later-boot", 1);
              std::string r;
              if (KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Boot\\Volatile")) r += "volatile key survived; ";
              if (!KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Boot\\Persistent")) r += "persistent key lost; ";
              // The name is free again, for a non-volatile key too.
              HKEY k = nullptr;
              r += Check("re-create",
                         RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Boot\\Volatile\\Child", 0, nullptr, 0,
                                         KEY_ALL_ACCESS, nullptr, &k, nullptr),
                         ERROR_SUCCESS);
              return r;
            }));
}

TEST(Registry, HandleFromAFailedOpenIsNullAndUnusable) {
  // As a key object does it: the output is the variable that held the key.
  HKEY k = HKEY_LOCAL_MACHINE;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(k, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\NoSuchLog",
                                                0, KEY_ALL_ACCESS, &k));
  EXPECT_EQ(nullptr, k);
  HKEY out = nullptr;
  EXPECT_EQ(ERROR_INVALID_HANDLE,
            RegCreateKeyExA(k, "Src", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegSetValueExA(k, "x", 0, REG_SZ, (const BYTE *)"", 1));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(k));

  RegCloseKey(CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application"));
  k = HKEY_LOCAL_MACHINE;
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(k, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0,
                                         KEY_ALL_ACCESS, &k))
      << "five levels in one call";
  EXPECT_NE(HKEY_LOCAL_MACHINE, k);
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
}

TEST(Registry, GarbageHandlesNeverCrash) {
  const uintptr_t garbage[] = {0,
                               1,
                               4,
                               0x10000,
                               0x10004,
                               uintptr_t(intptr_t(int32_t(0x80000004))),
                               uintptr_t(intptr_t(int32_t(0x80000006))),
                               0x80000002,
                               0x7fffffff,
                               ~uintptr_t(0),
                               uintptr_t(&garbage)};
  for (uintptr_t g : garbage) {
    HKEY h = reinterpret_cast<HKEY>(g), out = nullptr;
    char name[16];
    DWORD n = sizeof name, size = 0;
    SCOPED_TRACE(g);
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExA(h, "x", 0, KEY_READ, &out));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegEnumKeyExA(h, 0, name, &n, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegEnumValueA(h, 0, name, &n, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExA(h, "x", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegDeleteValueA(h, "x"));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegDeleteKeyA(h, "x"));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr, nullptr, nullptr));
    if (g != uintptr_t(intptr_t(int32_t(0x80000004)))) {  // predefined: closing it succeeds
      EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(h));
    }
  }
}

TEST(Registry, BadArguments) {
  HKEY k = CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Args");
  HKEY out = nullptr;
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegOpenKeyExA(k, "x", 0, KEY_READ, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegCreateKeyExA(k, "x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyExA(k, std::string(256, 'n').c_str(), 0, nullptr, 0,
                                                     KEY_ALL_ACCESS, nullptr, &out, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(k, std::string(255, 'n').c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &out, nullptr));
  RegCloseKey(out);
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""));
  RegCloseKey(k);
}

TEST(Registry, NamesAreDataNeverSql) {
  const char *names[] = {"'; DROP TABLE keys; --", "a\"b", "%s%n", "caf\xe9", "with/slash"};
  HKEY k = CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Names");
  for (const char *n : names) {
    HKEY c = CreateKey(k, n);
    SetDword(c, n, 5);
    RegCloseKey(c);
    EXPECT_TRUE(KeyExists(k, n)) << n;
  }
  EXPECT_TRUE(KeyExists(k, "CAF\xc9")) << "case folding of Windows-1252 letters";
  DWORD subKeys = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(5u, subKeys);
  RegCloseKey(k);
}

TEST(Registry, PredefinedAliases) {
  HKEY k = CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.exfile");
  RegCloseKey(k);
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, ".exfile"));
  RegCloseKey(CreateKey(HKEY_CURRENT_USER, "Software\\Mine"));
  std::string sid = "S-1-5-21-0-0-0-" + std::to_string(geteuid()) + "\\Software\\Mine";
  EXPECT_TRUE(KeyExists(HKEY_USERS, sid.c_str())) << "HKEY_CURRENT_USER is the user's key under HKEY_USERS";
}

TEST(Registry, ConcurrentCreatesMakeOneKeyAndLoseNoValue) {
  const int kProcs = 8, kValues = 40;
  RegCloseKey(CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race"));
  std::vector<pid_t> pids;
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  fflush(nullptr);
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      HKEY k = nullptr;
      DWORD disp = 0;
      LSTATUS st = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race\\Shared\\Deep", 0, nullptr, 0,
                                   KEY_ALL_ACCESS, nullptr, &k, &disp);
      char c = st != ERROR_SUCCESS ? 'E' : disp == REG_CREATED_NEW_KEY ? 'C' : 'O';
      if (write(fds[1], &c, 1) != 1) _exit(3);
      int bad = 0;
      for (int i = 0; i < kValues; ++i) {
        std::string name = "p" + std::to_string(p) + "v" + std::to_string(i);
        DWORD v = DWORD(p * 1000 + i);
        if (RegSetValueExA(k, name.c_str(), 0, REG_DWORD, (const BYTE *)&v, 4) != ERROR_SUCCESS) ++bad;
        HKEY sub = nullptr;
        if (RegCreateKeyExA(k, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr) !=
            ERROR_SUCCESS)
          ++bad;
        RegCloseKey(sub);
      }
      _exit(bad ? 1 : 0);
    }
    pids.push_back(pid);
  }
  close(fds[1]);
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::string disps;
  char c;
  while (read(fds[0], &c, 1) == 1) disps += c;
  close(fds[0]);
  EXPECT_EQ(1, std::count(disps.begin(), disps.end(), 'C')) << disps;
  EXPECT_EQ(kProcs - 1, std::count(disps.begin(), disps.end(), 'O')) << disps;

  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race\\Shared\\Deep", 0, KEY_READ, &k));
  DWORD subKeys = 0, values = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                                            nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(DWORD(kProcs * kValues), values);
  EXPECT_EQ(DWORD(kProcs * kValues), subKeys);
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kValues; ++i) {
      std::string name = "p" + std::to_string(p) + "v" + std::to_string(i);
      DWORD v = 0, size = 4;
      ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(k, name.c_str(), nullptr, nullptr, (BYTE *)&v, &size));
      EXPECT_EQ(DWORD(p * 1000 + i), v);
    }
  RegCloseKey(k);
}

TEST(Registry, WriterWaitsForAnotherProcessHoldingTheStore) {
  RegCloseKey(CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locked"));
  sqlite3 *db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(Db().c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr));
  std::thread release([db] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  });
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locked", 0, KEY_ALL_ACCESS, &k));
  const DWORD v = 1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(k, "AfterWait", 0, REG_DWORD, (const BYTE *)&v, 4));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300)) << "it did wait";
  release.join();
  sqlite3_close(db);
  RegCloseKey(k);
}

TEST(Registry, UnprivilegedUserReadsButMayNotWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  ASSERT_EQ(0, chmod(extest::SystemRootUnix().c_str(), 0755));
  HKEY k = CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Src");
  SetDword(k, "TypesSupported", 7);
  RegCloseKey(k);
  std::string r = InChild([] {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return std::string("setuid");
    const char *path = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
    std::string out;
    HKEY app = reinterpret_cast<HKEY>(uintptr_t(1));
    out += Check("open KEY_ALL_ACCESS", RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &app),
                 ERROR_ACCESS_DENIED);
    if (app != nullptr) out += "output not NULL; ";
    out += Check("open KEY_WRITE", RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_WRITE, &app),
                 ERROR_ACCESS_DENIED);
    out += Check("open KEY_READ", RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &app), ERROR_SUCCESS);
    char name[64];
    DWORD n = sizeof name;
    out += Check("enum", RegEnumKeyExA(app, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    HKEY src = nullptr;
    out += Check("open source", RegOpenKeyExA(app, "Src", 0, KEY_READ, &src), ERROR_SUCCESS);
    DWORD v = 0, size = 4;
    out += Check("query", RegQueryValueExA(src, "TypesSupported", nullptr, nullptr, (BYTE *)&v, &size),
                 ERROR_SUCCESS);
    if (v != 7) out += "value not 7; ";
    const DWORD one = 1;
    out += Check("set on read handle", RegSetValueExA(src, "x", 0, REG_DWORD, (const BYTE *)&one, 4),
                 ERROR_ACCESS_DENIED);
    out += Check("set on HKLM", RegSetValueExA(HKEY_LOCAL_MACHINE, "x", 0, REG_DWORD, (const BYTE *)&one, 4),
                 ERROR_ACCESS_DENIED);
    HKEY made = nullptr;
    out += Check("create new", RegCreateKeyExA(app, "New", 0, nullptr, 0, KEY_READ, nullptr, &made, nullptr),
                 ERROR_ACCESS_DENIED);
    out += Check("create existing KEY_ALL_ACCESS",
                 RegCreateKeyExA(app, "Src", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr),
                 ERROR_ACCESS_DENIED);
    out +=
        Check("create existing KEY_READ",
              RegCreateKeyExA(app, "Src", 0, nullptr, 0, KEY_READ, nullptr, &made, nullptr), ERROR_SUCCESS);
    out += Check("delete key", RegDeleteKeyA(app, "Src"), ERROR_ACCESS_DENIED);
    out += Check("delete value", RegDeleteValueA(HKEY_LOCAL_MACHINE, "x"), ERROR_ACCESS_DENIED);
    HKEY cu = nullptr;
    out += Check("own HKCU key absent", RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &cu),
                 ERROR_FILE_NOT_FOUND);
    return out;
  });
  EXPECT_EQ("", r);
  // Nothing changed, and root still writes.
  HKEY src = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                                         "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Src", 0,
                                         KEY_ALL_ACCESS, &src));
  DWORD size = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(src, "x", nullptr, nullptr, nullptr, &size));
  SetDword(src, "x", 2);
  RegCloseKey(src);
}

TEST(Registry, LastWriteTimeMovesWithChanges) {
  HKEY k = CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Times");
  FILETIME a{}, b{};
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, &a));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  SetDword(k, "v", 1);
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, nullptr, nullptr, &b));
  uint64_t ta = (uint64_t(a.dwHighDateTime) << 32) | a.dwLowDateTime;
  uint64_t tb = (uint64_t(b.dwHighDateTime) << 32) | b.dwLowDateTime;
  EXPECT_GT(tb, ta);
  RegCloseKey(k);
}

}  // namespace

// Enumeration in any order of indices, with writes in between: every call
// gives the entry at that index of the key as it is then, whether it goes on
// from the last call or not.
TEST(RegistryEnumeration, AnyIndexInAnyOrderWithWritesInBetween) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Enum", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  for (const char *name : {"e", "d", "c", "b", "a"}) {
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(name), 2), ERROR_SUCCESS);
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyExA(key, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);
  }
  auto value = [&](DWORD index) {
    char name[16];
    DWORD length = sizeof name;
    LSTATUS st = RegEnumValueA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    return st == ERROR_SUCCESS ? std::string(name, length) : "status " + std::to_string(st);
  };
  auto subKey = [&](DWORD index) {
    char name[16];
    DWORD length = sizeof name;
    LSTATUS st = RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    return st == ERROR_SUCCESS ? std::string(name, length) : "status " + std::to_string(st);
  };
  const std::string none = "status " + std::to_string(ERROR_NO_MORE_ITEMS);
  // Values in the order first set, sub-keys by name.
  const std::vector<std::pair<DWORD, std::vector<std::string>>> steps = {
      {0, {"e", "a"}}, {1, {"d", "b"}}, {1, {"d", "b"}},   {2, {"c", "c"}}, {4, {"a", "e"}},
      {3, {"b", "d"}}, {0, {"e", "a"}}, {5, {none, none}}, {2, {"c", "c"}},
  };
  for (const auto &[index, expected] : steps) {
    SCOPED_TRACE(index);
    EXPECT_EQ(value(index), expected[0]);
    EXPECT_EQ(subKey(index), expected[1]);
  }
  // Written between two calls: the next index is taken from the key as it is now.
  EXPECT_EQ(value(1), "d");
  EXPECT_EQ(subKey(1), "b");
  ASSERT_EQ(RegDeleteValueA(key, "e"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteKeyA(key, "a"), ERROR_SUCCESS);
  EXPECT_EQ(value(2), "b");
  EXPECT_EQ(subKey(2), "d");
  // A second handle on the same key enumerates on its own.
  HKEY other = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Enum", 0, KEY_READ, &other), ERROR_SUCCESS);
  char name[16];
  DWORD length = sizeof name;
  ASSERT_EQ(RegEnumValueA(other, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::string(name, length), "d");
  EXPECT_EQ(value(3), "a");
  RegCloseKey(other);
  RegCloseKey(key);
}
