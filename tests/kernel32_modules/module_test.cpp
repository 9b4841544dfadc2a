// Hosted modules: ELF message modules and shared objects loaded as code,
// the same-handle rules across both, reference counts, the search order of
// bare names, and module paths in Windows form.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>
#include <winhost.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The paths below are built from this one, so it has to stay first: constants of one source file
// are initialized in the order they are written.
const std::string kDir = K32M_DIR;
const std::string kMsgs = kDir + "/k32m_msgs.so";
const std::string kCode = kDir + "/k32m_code.so";

// NULL asks for the executable's path. A failed call returns 0 and so gives an empty string.
std::string ModulePath(HMODULE module) {
  char buf[1024] = {};
  DWORD n = GetModuleFileNameA(module, buf, sizeof buf);
  return std::string(buf, n);
}

// The expected paths in these tests come from the same host conversion, so they hold wherever the
// build directory is. A path that cannot be converted gives an empty string.
std::string Windows(const std::string &unixPath) {
  char buf[1024] = {};
  DWORD n = HostPathToWindows(unixPath.c_str(), buf, sizeof buf);
  return std::string(buf, n);
}

// FormatMessageA of a module's message without inserts; "" and the status
// in *error when it fails.
std::string Message(HMODULE module, DWORD id, DWORD language = 0, DWORD *error = nullptr) {
  char buf[512] = {};
  // Cleared so that an error read after a failure belongs to FormatMessageA.
  SetLastError(0);
  // Ignoring inserts leaves "%1" in the text as it stands, so no argument list is needed and the
  // tests can compare the raw message.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module, id, language,
                           buf, sizeof buf, nullptr);
  // On success the caller gets 0 whatever the last error holds, so one table can list both
  // outcomes.
  if (error != nullptr) *error = n == 0 ? GetLastError() : 0;
  return std::string(buf, n);
}

// Replaces an existing target. A missing or empty source also fails the check, because inserting
// no characters sets the stream's fail bit. The assertion leaves only this helper; the calling
// test goes on.
void CopyFile(const std::string &from, const std::string &to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  ASSERT_TRUE(out.good()) << to;
}

TEST(ElfMessageModule, LoadedForResourcesUnderEveryNameOfItsFile) {
  HMODULE module = LoadLibraryExA(kMsgs.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_EQ(ModulePath(module), Windows(kMsgs));
  // The Unix root appears as drive Z:.
  EXPECT_EQ(ModulePath(module).substr(0, 3), "Z:\\");
  // Different spellings of one file: Unix and Windows form, mixed slashes, a "." component, and
  // bare names with and without the extension or in capitals. The load flags vary too and must not
  // lead to a second handle.
  struct Case {
    std::string name;
    DWORD flags;
  } cases[] = {
      {kMsgs, DONT_RESOLVE_DLL_REFERENCES},
      {Windows(kMsgs), DONT_RESOLVE_DLL_REFERENCES},
      {"Z:" + kMsgs, LOAD_LIBRARY_AS_DATAFILE},  // forward slashes after the drive
      {kDir + "/./k32m_msgs.so", LOAD_LIBRARY_AS_IMAGE_RESOURCE},
      {"k32m_msgs.so", DONT_RESOLVE_DLL_REFERENCES},  // loaded already: found by its base name
      {"K32M_MSGS", DONT_RESOLVE_DLL_REFERENCES},
  };
  for (const Case &c : cases) {
    HMODULE again = LoadLibraryExA(c.name.c_str(), nullptr, c.flags);
    EXPECT_EQ(again, module) << c.name;
    // Gives back only the reference of this round. The first load keeps the module in memory,
    // which the bare names rely on.
    EXPECT_TRUE(FreeLibrary(again)) << c.name;
  }
  // Lookup by base name, by name without extension and by full Windows path; none of them takes a
  // reference.
  EXPECT_EQ(GetModuleHandleA("k32m_msgs.so"), module);
  EXPECT_EQ(GetModuleHandleA("k32m_msgs"), module);
  EXPECT_EQ(GetModuleHandleA(Windows(kMsgs).c_str()), module);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(ElfMessageModule, MessagesAndResources) {
  HMODULE module = LoadLibraryExA(kMsgs.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(module, nullptr);
  // The two missing ids lie just outside the block 0x81020001 to 0x81020003, one on each side. The
  // German case asks for an id that exists, so its different error shows that the language is what
  // failed.
  struct Case {
    DWORD id;
    DWORD language;
    std::string text;
    DWORD error;
  } cases[] = {
      {0x81020001, 0, "First %1 message\r\n", 0},
      {0x81020002, LANG_USER_DEFAULT, "Second message\r\n", 0},
      {0x81020003, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), "Third message\r\n", 0},
      {0xC1020020, 0, "Far message\r\n", 0},
      {0x81020004, 0, "", ERROR_MR_MID_NOT_FOUND},
      {0x81020000, 0, "", ERROR_MR_MID_NOT_FOUND},
      {0x81020001, MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT), "", ERROR_RESOURCE_LANG_NOT_FOUND},
  };
  for (const Case &c : cases) {
    DWORD error = 0;
    EXPECT_EQ(Message(module, c.id, c.language, &error), c.text) << std::hex << c.id;
    EXPECT_EQ(error, c.error) << std::hex << c.id;
  }
  HRSRC info = FindResourceA(module, MAKEINTRESOURCEA(1), RT_MESSAGETABLE);
  ASSERT_NE(info, nullptr);
  const BYTE *table = static_cast<const BYTE *>(LockResource(LoadResource(module, info)));
  ASSERT_NE(table, nullptr);
  // The table starts with its block count. Ids 0x81020001 to 0x81020003 are consecutive and form
  // one block; 0xC1020020 is far away and needs its own.
  EXPECT_EQ(*reinterpret_cast<const DWORD *>(table), 2u);  // two blocks
  // The count takes 4 bytes and each block header three DWORDs, so 4 + 2 * 12 = 28 bytes come
  // before the first entry, and the messages must make the resource larger.
  EXPECT_GT(SizeofResource(module, info), 4u + 2 * 12);
  // The table lies in the module's own mapping, so an address inside it leads back to the handle.
  EXPECT_EQ(HostModuleFromAddress(table), module);
  SetLastError(0);
  EXPECT_EQ(FindResourceA(module, MAKEINTRESOURCEA(2), RT_MESSAGETABLE), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(FindResourceA(module, MAKEINTRESOURCEA(1), RT_RCDATA), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(ElfMessageModule, ReferencesAreCountedPerCall) {
  HMODULE first = LoadLibraryExA(kMsgs.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  HMODULE second = LoadLibraryExA(kMsgs.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  // A load as data file counts on the same handle as the other two, which makes three references.
  HMODULE third = LoadLibraryExA(kMsgs.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(second, first);
  EXPECT_EQ(third, first);
  // Each round checks the module before it drops a reference, so the last round, with one
  // reference left, still has to find the name and the message.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(GetModuleHandleA("k32m_msgs.so"), first) << i;
    EXPECT_EQ(Message(first, 0x81020002), "Second message\r\n") << i;
    EXPECT_TRUE(FreeLibrary(first)) << i;
  }
  SetLastError(0);
  EXPECT_EQ(GetModuleHandleA("k32m_msgs.so"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // From here on the handle is only a stale value: freeing it once more must fail and not disturb
  // anything.
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(GetModuleFileNameA(first, nullptr, 0), 0u);
}

TEST(CodeModule, ResourceLoadsRunNoCodeAndShareTheCodeHandle) {
  // The variable shows whether the module's code has run, so a value inherited from the
  // environment has to go first.
  unsetenv("K32M_CODE_RAN");
  HMODULE data = LoadLibraryExA(kCode.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(data, nullptr) << GetLastError();
  EXPECT_EQ(std::getenv("K32M_CODE_RAN"), nullptr);
  EXPECT_EQ(Message(data, 0x81030001), "Code module message\r\n");
  SetLastError(0);
  // A module loaded for its resources offers no functions, even for a name that the code load
  // below does find.
  EXPECT_EQ(GetProcAddress(data, "K32mAnswer"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  // This load runs the module's code, which the variable checked next makes visible.
  HMODULE code = LoadLibraryA(kCode.c_str());
  ASSERT_NE(code, nullptr) << GetLastError();
  ASSERT_NE(std::getenv("K32M_CODE_RAN"), nullptr);
  auto answer = reinterpret_cast<int (*)()>(GetProcAddress(code, "K32mAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // An address inside the code leads back to the handle, as a resource address does for a message
  // module.
  EXPECT_EQ(HostModuleFromAddress(reinterpret_cast<LPCVOID>(answer)), code);
  EXPECT_EQ(ModulePath(code), Windows(kCode));
  // Only the module's own exports: not those of the objects it depends on.
  EXPECT_EQ(GetProcAddress(code, "getenv"), nullptr);
  EXPECT_EQ(GetProcAddress(code, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  // Now that the file is loaded as code, a resource load gives the code handle.
  HMODULE again = LoadLibraryExA(Windows(kCode).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  EXPECT_EQ(again, code);
  EXPECT_EQ(Message(code, 0x81030001), "Code module message\r\n");
  EXPECT_EQ(LoadLibraryA("k32m_code"), code);  // by base name, loaded already
  // Three references are on the code handle, from the first LoadLibraryA, the resource load and
  // the load by base name, so it is freed three times. The earlier resource handle is released on
  // its own; the test does not compare the two.
  EXPECT_TRUE(FreeLibrary(again));
  EXPECT_TRUE(FreeLibrary(code));
  EXPECT_TRUE(FreeLibrary(code));
  EXPECT_TRUE(FreeLibrary(data));
  // Only when both the code and the resource references are gone does the name stop being found.
  EXPECT_EQ(GetModuleHandleA("k32m_code.so"), nullptr);
}

// The executable and kernel32 were mapped by the dynamic linker before any LoadLibrary call, yet
// they must have handles that lookups by name, address and path agree on.
TEST(CodeModule, ObjectsLoadedByTheLinkerShareTheirHandle) {
  HMODULE exe = GetModuleHandleA(nullptr);
  HMODULE kernel32 = GetModuleHandleA("kernel32");
  ASSERT_NE(exe, nullptr);
  ASSERT_NE(kernel32, nullptr);
  EXPECT_EQ(GetModuleHandleA("kernel32.dll"), kernel32);
  // ModulePath is compiled into the test executable, so its address identifies that module; the
  // address of an API function identifies kernel32.
  EXPECT_EQ(HostModuleFromAddress(reinterpret_cast<LPCVOID>(&ModulePath)), exe);
  EXPECT_EQ(HostModuleFromAddress(reinterpret_cast<LPCVOID>(&GetModuleFileNameA)), kernel32);

  char self[1024] = {};
  // readlink writes no NUL. The zeroed buffer and the byte held back keep the result a terminated
  // string.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(ModulePath(nullptr), Windows(self));
  EXPECT_EQ(ModulePath(exe), Windows(self));
  // The executable is named in both Windows and Unix form; each must give the existing handle and
  // not load the file anew.
  struct Case {
    std::string path;
    HMODULE expected;
  } cases[] = {{ModulePath(exe), exe}, {self, exe}, {ModulePath(kernel32), kernel32}};
  for (const Case &c : cases) {
    HMODULE module = LoadLibraryExA(c.path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    EXPECT_EQ(module, c.expected) << c.path;
    EXPECT_TRUE(FreeLibrary(module)) << c.path;
  }
  EXPECT_EQ(LoadLibraryA(ModulePath(exe).c_str()), exe);
  // The system catalog lives in kernel32's module.
  EXPECT_NE(FindResourceA(kernel32, MAKEINTRESOURCEA(1), RT_MESSAGETABLE), nullptr);
  // A stack address belongs to no module.
  int local = 0;
  SetLastError(0);
  EXPECT_EQ(HostModuleFromAddress(&local), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// A copy of a module file whose one occurrence of `from` (single-byte text)
// reads `to` (as long): the same layout, another message.
void PatchedCopy(const std::string &file, const std::string &copy, const std::string &from,
                 const std::string &to) {
  // A replacement of another length would shift everything behind it and break the offsets stored
  // in the module file.
  ASSERT_EQ(from.size(), to.size());
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string image = bytes.str();
  const size_t at = image.find(from);
  // Has to come before the uniqueness check: with at equal to npos, at + 1 would wrap to 0 and
  // search from the start again.
  ASSERT_NE(at, std::string::npos) << file;
  // A second occurrence would leave it open which one is the message, so the copy is refused.
  ASSERT_EQ(image.find(from, at + 1), std::string::npos) << file;
  image.replace(at, to.size(), to);
  std::ofstream out(copy, std::ios::binary | std::ios::trunc);
  out << image;
  ASSERT_TRUE(out.good()) << copy;
}

// What kernel32 keeps of a loaded module (its file name, its message table)
// is the module's: once it is unloaded, a module that another load puts at
// the same address is seen as that other module, however either was loaded
// and unloaded. Files of the same size are placed where the last one was
// freed, so every round below (but perhaps the first) reuses the address.
TEST(ModuleReuse, AnotherModuleAtTheSameHandleIsSeenAsItself) {
  char root[1024] = {};
  ASSERT_GT(HostSystemRootUnix(root, sizeof root), 0u);
  // Each case pairs a way to load with the way that undoes it. The unload must drop the last
  // reference, because the address becomes free for the next module only then.
  struct Case {
    const char *how;
    std::string file;  // copied twice, the second copy's message changed
    DWORD id;
    std::string text, changed;
    std::function<HMODULE(const std::string &)> load;
    std::function<void(HMODULE)> unload;
  } cases[] = {
      {"as data with LoadLibraryExA and FreeLibrary", kMsgs, 0x81020001, "First %1 message",
       "Other %1 message",
       [](const std::string &path) {
         return LoadLibraryExA(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
       },
       [](HMODULE module) { EXPECT_TRUE(FreeLibrary(module)); }},
      {"as code with LoadLibraryA and FreeLibrary", kCode, 0x81030001, "Code module message",
       "Code module MESSAGE", [](const std::string &path) { return LoadLibraryA(path.c_str()); },
       [](HMODULE module) { EXPECT_TRUE(FreeLibrary(module)); }},
      // Loaded and unloaded by the dynamic linker alone: kernel32 hears of
      // neither.
      {"as code with dlopen and dlclose", kCode, 0x81030001, "Code module message", "Code module MESSAGE",
       [](const std::string &path) {
         // The handle from dlopen is not kept, so the matching unload has to get it back from the
         // module handle alone.
         void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
         void *symbol = dl != nullptr ? dlsym(dl, "K32mAnswer") : nullptr;
         // Asks for the module by the address of one of its symbols, which is how kernel32 first
         // meets a module it did not load.
         return symbol != nullptr ? HostModuleFromAddress(symbol) : nullptr;
       },
       [](HMODULE module) {
         Dl_info info;
         // Uses the module handle as an address within the mapping to learn which file it came
         // from.
         ASSERT_NE(dladdr(module, &info), 0);
         // RTLD_NOLOAD never maps the file; it returns the handle of the object already loaded and
         // adds a reference. That is why two dlclose calls follow.
         void *dl = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
         ASSERT_NE(dl, nullptr);
         dlclose(dl);  // the reference just taken
         // Drops the reference taken by the load function, which lets the linker unmap the module.
         EXPECT_EQ(dlclose(dl), 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    const std::string first = std::string(root) + "/first.so", second = std::string(root) + "/second.so";
    CopyFile(c.file, first);
    PatchedCopy(c.file, second, c.text, c.changed);
    int reused = 0;
    for (int round = 0; round < 4; ++round) {
      HMODULE a = c.load(first);
      ASSERT_NE(a, nullptr) << GetLastError();
      EXPECT_EQ(ModulePath(a), Windows(first));
      // Reading the path and the message before the unload gives kernel32 the chance to remember
      // them, which is what the second module at this address must not inherit.
      EXPECT_EQ(Message(a, c.id), c.text + "\r\n");
      c.unload(a);
      SetLastError(0);
      // The handle is stale now and must be unknown, also when the linker unloaded the module
      // without telling kernel32.
      EXPECT_EQ(GetModuleFileNameA(a, nullptr, 0), 0u);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
      HMODULE b = c.load(second);
      ASSERT_NE(b, nullptr) << GetLastError();
      // Counted and not required in every round, since the choice of address is the system's.
      if (b == a) ++reused;
      EXPECT_EQ(ModulePath(b), Windows(second));
      EXPECT_EQ(Message(b, c.id), c.changed + "\r\n");
      // Frees the place again, so the first module of the next round can land there too.
      c.unload(b);
    }
    // Without any reuse the checks above would pass without testing what a reused address shows.
    EXPECT_GT(reused, 0) << "no round put the second module where the first had been";
    std::remove(first.c_str());
    std::remove(second.c_str());
  }
}

// Bare names are searched in the executable's directory, the current
// directory, the system directory, the Windows directory, then PATH.
TEST(SearchOrder, FirstPlaceThatHoldsTheFileWins) {
  // Values index dirs, so both must keep the same order; kPlaces is the number of places.
  enum Place { kExe, kCwd, kSystem, kWindows, kPath, kPlaces };
  char root[1024] = {};
  ASSERT_GT(HostSystemRootUnix(root, sizeof root), 0u);
  const std::string work = std::string(root) + "/work";
  const std::string pathDir = std::string(root) + "/bin";
  const std::string dirs[kPlaces] = {kDir, work, std::string(root) + "/System32", root, pathDir};
  // The result is not looked at because a directory that already exists serves as well.
  for (const std::string &dir : dirs) mkdir(dir.c_str(), 0755);
  // The current directory and PATH belong to the whole process and are not put back, so later
  // tests that depend on them set their own.
  ASSERT_EQ(chdir(work.c_str()), 0);
  // The first entry does not exist, so the search must pass over it to reach the directory that
  // counts.
  setenv("PATH", ("/nonexistent:" + pathDir + ":/usr/bin").c_str(), 1);
  // The process id keeps the name apart from files of other test runs that use the same
  // directories.
  const std::string name = "k32m_search_" + std::to_string(getpid()) + ".so";

  // Each case leaves out the winner of the one before. In the third, copies lie in the system
  // directory, the Windows directory and PATH, and the system directory must win.
  struct Case {
    std::vector<Place> places;
    Place winner;
  } cases[] = {
      {{kExe, kCwd, kSystem, kWindows, kPath}, kExe},
      {{kCwd, kSystem, kWindows, kPath}, kCwd},
      {{kSystem, kWindows, kPath}, kSystem},
      {{kWindows, kPath}, kWindows},
      {{kPath}, kPath},
  };
  for (const Case &c : cases) {
    for (Place place : c.places) CopyFile(kMsgs, dirs[place] + "/" + name);
    HMODULE module = LoadLibraryExA(name.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    EXPECT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(ModulePath(module), Windows(dirs[c.winner] + "/" + name)) << c.winner;
    EXPECT_EQ(Message(module, 0x81020001), "First %1 message\r\n");
    // The module must be gone before the next case, or the bare name would find it as already
    // loaded and the search would not take place.
    FreeLibrary(module);
    for (Place place : c.places) std::remove((dirs[place] + "/" + name).c_str());
  }
  SetLastError(0);
  // All copies are removed by now, so the same name must fail in every place.
  EXPECT_EQ(LoadLibraryExA(name.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(SearchOrder, ExtensionRules) {
  char root[1024] = {};
  ASSERT_GT(HostSystemRootUnix(root, sizeof root), 0u);
  // Puts the two copies made below in reach of a bare name through the current directory.
  ASSERT_EQ(chdir(root), 0);
  CopyFile(kMsgs, std::string(root) + "/plain");
  CopyFile(kMsgs, std::string(root) + "/winmod.dll");
  struct Case {
    const char *name;
    const char *file;  // "" when it must not be found
  } cases[] = {
      {"plain.", "plain"},            // a trailing dot: no extension added
      {"plain", ""},                  // ".so" or ".dll" is added
      {"winmod", "winmod.dll"},       // a Windows module file without its extension
      {"k32m_msgs", "k32m_msgs.so"},  // beside the executable
      {"k32m_msgs.dll", "k32m_msgs.so"},
  };
  for (const Case &c : cases) {
    HMODULE module = LoadLibraryExA(c.name, nullptr, DONT_RESOLVE_DLL_REFERENCES);
    // An empty file name marks a case that must fail; there is no module to free then.
    if (*c.file == '\0') {
      EXPECT_EQ(module, nullptr) << c.name;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << c.name;
      continue;
    }
    ASSERT_NE(module, nullptr) << c.name << " " << GetLastError();
    std::string path = ModulePath(module);
    // Only the base name is compared, because the cases come from different directories. The last
    // one shows a ".dll" name answered by the ".so" file.
    EXPECT_EQ(path.substr(path.rfind('\\') + 1), c.file) << c.name;
    FreeLibrary(module);
  }
}

TEST(ModuleFileName, TruncatedToTheBufferWithItsNul) {
  HMODULE module = LoadLibraryExA(kMsgs.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(module, nullptr);
  const std::string full = Windows(kMsgs);
  const DWORD length = static_cast<DWORD>(full.size());
  // Truncation returns the size given and sets an error. A size equal to the length has no room
  // for the NUL and counts as truncated; length + 1 is the smallest that fits.
  struct Case {
    DWORD size;
    DWORD result;
    DWORD error;
  } cases[] = {{0, 0, ERROR_INSUFFICIENT_BUFFER}, {1, 1, ERROR_INSUFFICIENT_BUFFER},
               {3, 3, ERROR_INSUFFICIENT_BUFFER}, {length, length, ERROR_INSUFFICIENT_BUFFER},
               {length + 1, length, 0},           {length + 50, length, 0}};
  for (const Case &c : cases) {
    // Larger than the largest size passed, length + 50, so that buf[c.size] exists in every case.
    std::vector<char> buf(length + 60, 'x');
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameA(module, buf.data(), c.size), c.result) << c.size;
    EXPECT_EQ(GetLastError(), c.error) << c.size;
    if (c.size == 0) {
      // With no room at all not even a NUL may be written.
      EXPECT_EQ(buf[0], 'x');
      continue;
    }
    // A result equal to the size means one character gave way to the NUL. Size 3 returns 3 and
    // keeps 2: "Z:", the NUL at index 2, and the fill untouched at index 3.
    DWORD kept = c.result < c.size ? c.result : c.size - 1;
    EXPECT_EQ(std::string(buf.data(), kept), full.substr(0, kept));
    EXPECT_EQ(buf[kept], '\0');
    EXPECT_EQ(buf[c.size], 'x');
  }
  FreeLibrary(module);
}

TEST(ModuleLoad, FilesThatAreNotModules) {
  char root[1024] = {};
  ASSERT_GT(HostSystemRootUnix(root, sizeof root), 0u);
  const std::string dir = root;
  { std::ofstream(dir + "/empty.so"); }
  { std::ofstream(dir + "/text.so") << "just some text, long enough to look like a header of something\n"; }
  // A directory with a module's name, which must be reported like a file that is not there.
  mkdir((dir + "/folder.so").c_str(), 0755);
  // Absent files, empty files and files with other content each have their own error, and the
  // cases run with and without the resource flag get the same one.
  struct Case {
    std::string name;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {dir + "/missing.so", DONT_RESOLVE_DLL_REFERENCES, ERROR_MOD_NOT_FOUND},
      {dir + "/missing.so", 0, ERROR_MOD_NOT_FOUND},
      {dir + "/folder.so", DONT_RESOLVE_DLL_REFERENCES, ERROR_MOD_NOT_FOUND},
      {dir + "/empty.so", DONT_RESOLVE_DLL_REFERENCES, ERROR_FILE_INVALID},
      {dir + "/text.so", DONT_RESOLVE_DLL_REFERENCES, ERROR_BAD_EXE_FORMAT},
      {dir + "/text.so", 0, ERROR_BAD_EXE_FORMAT},
      {"C:\\Windows\\System32\\kernel32.dll", DONT_RESOLVE_DLL_REFERENCES, ERROR_MOD_NOT_FOUND},
#ifdef K32M_HAVE_PE
      {kDir + "/k32m_pe.dll", 0, ERROR_BAD_EXE_FORMAT},  // a Windows module cannot run here
#endif
  };
  for (const Case &c : cases) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExA(c.name.c_str(), nullptr, c.flags), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  // A null name is refused as a bad argument before any search.
  EXPECT_EQ(LoadLibraryExA(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

#ifdef K32M_HAVE_PE
// Reads the same ids and texts as the conformance test of the PE file, here through FormatMessageA
// and the host's own loader.
TEST(PeMessageModule, ReadOnTheHostedTarget) {
  HMODULE module = LoadLibraryExA((kDir + "/k32m_pe.dll").c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(module, nullptr) << GetLastError();
  // Without a language, or with the user default, the English text is chosen. An absent id and an
  // absent language fail with different errors.
  struct Case {
    DWORD id;
    DWORD language;
    std::string text;
    DWORD error;
  } cases[] = {
      {0x81040001, 0, "First %1 message\r\n", 0},
      {0x81040001, LANG_USER_DEFAULT, "First %1 message\r\n", 0},
      {0x81040001, MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT), "Erste %1 Nachricht\r\n", 0},
      {0xC1040020, MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT), "Ferne Nachricht\r\n", 0},
      {0x81040003, 0, "", ERROR_MR_MID_NOT_FOUND},
      {0x81040001, MAKELANGID(LANG_FRENCH, SUBLANG_DEFAULT), "", ERROR_RESOURCE_LANG_NOT_FOUND},
  };
  for (const Case &c : cases) {
    DWORD error = 0;
    EXPECT_EQ(Message(module, c.id, c.language, &error), c.text) << std::hex << c.id;
    EXPECT_EQ(error, c.error) << std::hex << c.id;
  }
  EXPECT_TRUE(FreeLibrary(module));
}
#endif

}  // namespace

namespace {

TEST(MessageModule, EveryLanguageOfTheSourceIsEmbedded) {
  HMODULE module = LoadLibraryExA((kDir + "/k32m_langs.so").c_str(), NULL, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << GetLastError();
  // Message 1 exists in two languages, and the user default picks the English one. Message 2 is
  // requested in German to show that a text found there is embedded too.
  struct Case {
    DWORD id;
    DWORD language;
    const char *text;
  } cases[] = {{1, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), "Good morning\r\n"},
               {1, MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT), "Guten Morgen\r\n"},
               {1, LANG_USER_DEFAULT, "Good morning\r\n"},
               {2, MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT), "Nur auf Deutsch\r\n"}};
  for (const Case &c : cases) {
    char buf[64] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module, c.id,
                             c.language, buf, sizeof buf, nullptr);
    EXPECT_EQ(std::string(buf, n), c.text) << c.id << " " << c.language;
  }
  EXPECT_NE(
      FindResourceExA(module, RT_MESSAGETABLE, MAKEINTRESOURCEA(1), MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT)),
      nullptr);
  SetLastError(0);
  char buf[64];
  // A language named explicitly is not replaced by another: French fails although message 1 exists
  // in English and German.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, module, 1, MAKELANGID(LANG_FRENCH, SUBLANG_DEFAULT),
                           buf, sizeof buf, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));
  FreeLibrary(module);
}

}  // namespace
