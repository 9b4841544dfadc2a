// Module loading for resources, module names and paths, and message-table
// resources of a PE message DLL (k32m_pe.dll beside the test executable),
// with the values Windows gives.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A bare name on purpose: loading it exercises the module search, and the tests compare reported
// base names with this exact spelling.
const char kDll[] = "k32m_pe.dll";

std::string ModulePath(HMODULE module) {
  char buf[1024] = {};
  // The return value is the length without the NUL, so a failed call (0) gives an empty string,
  // and a path that does not fit in 1024 bytes comes back cut.
  DWORD n = GetModuleFileNameA(module, buf, sizeof buf);
  return std::string(buf, n);
}

// Splits only at a backslash, the separator Windows reports: "C:\t\a.dll" gives "a.dll", and a
// name without a backslash is returned whole.
std::string BaseOf(const std::string &path) {
  size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text of message `id` in MESSAGE_RESOURCE_DATA, or "<none>".
std::string MessageText(const BYTE *table, DWORD size, DWORD id) {
  const MESSAGE_RESOURCE_DATA *data = reinterpret_cast<const MESSAGE_RESOURCE_DATA *>(table);
  for (DWORD b = 0; b < data->NumberOfBlocks; ++b) {
    const MESSAGE_RESOURCE_BLOCK &block = data->Blocks[b];
    if (id < block.LowId || id > block.HighId) continue;
    DWORD at = block.OffsetToEntries;
    // Entries vary in length and have no index, so the wanted one is reached by adding up the
    // lengths before it. In a block that starts at 0x81040001, id 0x81040002 takes one step.
    for (DWORD current = block.LowId; current < id; ++current) {
      at += reinterpret_cast<const MESSAGE_RESOURCE_ENTRY *>(table + at)->Length;
    }
    const MESSAGE_RESOURCE_ENTRY *entry = reinterpret_cast<const MESSAGE_RESOURCE_ENTRY *>(table + at);
    // Length covers the entry's header, text and padding, and offsets count from the start of the
    // table, so the sum is the end of the entry; ending exactly at size is still inside.
    if (at + entry->Length > size) return "<outside>";
    // Stops at the first NUL, which leaves out the padding that Length includes.
    return std::string(reinterpret_cast<const char *>(entry->Text));
  }
  return "<none>";
}

// Holds one reference to the DLL for the length of each test. A test may take more references but
// must release them itself, and one that releases the fixture's own must set m_module to NULL.
class DllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This flag maps the DLL without running its entry point or loading its imports, yet unlike a
    // data file load it registers the module, so GetModuleHandleA can find it.
    m_module = LoadLibraryExA(kDll, NULL, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(m_module, nullptr) << GetLastError();
  }
  void TearDown() override {
    // The handle is NULL when SetUp failed, since gtest still calls TearDown then, or when the
    // test has already released it.
    if (m_module != NULL) FreeLibrary(m_module);
  }
  HMODULE m_module = NULL;
};

TEST_F(DllTest, FoundBesideTheExecutableWithItsFullPath) {
  std::string exe = ModulePath(NULL);
  std::string dll = ModulePath(m_module);
  // Guards the three indexed reads of the drive prefix below.
  ASSERT_GT(dll.size(), 3u);
  EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(dll[0])) && dll[1] == ':' && dll[2] == '\\') << dll;
  EXPECT_EQ(BaseOf(dll), kDll);
  // Both directory parts keep their last backslash, and the comparison is case-sensitive.
  EXPECT_EQ(dll.substr(0, dll.size() - BaseOf(dll).size()), exe.substr(0, exe.size() - BaseOf(exe).size()));
}

TEST_F(DllTest, EveryLoadIsOneReferenceToTheSameHandle) {
  HMODULE again = LoadLibraryExA(kDll, NULL, DONT_RESOLVE_DLL_REFERENCES);
  EXPECT_EQ(again, m_module);
  std::string full = ModulePath(m_module);
  // The third reference, this time by full path: with SetUp's and the one by bare name the count
  // is now three.
  HMODULE byPath = LoadLibraryExA(full.c_str(), NULL, DONT_RESOLVE_DLL_REFERENCES);
  EXPECT_EQ(byPath, m_module);
  EXPECT_TRUE(FreeLibrary(byPath));
  EXPECT_TRUE(FreeLibrary(again));
  // The reference of SetUp still holds the module.
  EXPECT_EQ(GetModuleHandleA(kDll), m_module);
  EXPECT_EQ(ModulePath(m_module), full);
  EXPECT_TRUE(FreeLibrary(m_module));
  // The last reference is gone, so TearDown must not free the handle again.
  m_module = NULL;
  // Cleared first, so that the code checked below can only come from the lookup itself.
  SetLastError(0);
  EXPECT_EQ(GetModuleHandleA(kDll), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(DllTest, NameWithoutExtensionGetsTheDefaultOne) {
  // Also for a full path; a trailing full stop asks for the name without any
  // extension, which is not there.
  const std::string full = ModulePath(m_module);
  // Cuts the four characters of ".dll", so "C:\t\k32m_pe.dll" becomes "C:\t\k32m_pe".
  const std::string stem = full.substr(0, full.size() - 4);
  HMODULE byStem = LoadLibraryExA(stem.c_str(), NULL, DONT_RESOLVE_DLL_REFERENCES);
  EXPECT_EQ(byStem, m_module) << stem;
  if (byStem != NULL) FreeLibrary(byStem);
  SetLastError(0);
  EXPECT_EQ(LoadLibraryExA((stem + ".").c_str(), NULL, DONT_RESOLVE_DLL_REFERENCES), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// The lookup ignores case and adds ".dll" to a name without an extension. It takes no reference,
// so nothing is freed here.
TEST_F(DllTest, ModuleHandleByBaseName) {
  struct Case {
    const char *name;
  } cases[] = {{"k32m_pe.dll"}, {"K32M_PE.DLL"}, {"k32m_pe"}};
  for (const Case &c : cases) EXPECT_EQ(GetModuleHandleA(c.name), m_module) << c.name;
}

TEST_F(DllTest, ModuleFileNameTruncation) {
  std::string full = ModulePath(m_module);
  const DWORD length = static_cast<DWORD>(full.size());
  // The NUL needs room too: a size equal to the length is still too small and returns the size
  // itself, while length + 1 fits exactly and returns the length.
  struct Case {
    DWORD size;
    DWORD result;
    bool truncated;
  } cases[] = {{1, 1, true}, {5, 5, true}, {length, length, true}, {length + 1, length, false}};
  for (const Case &c : cases) {
    char buf[1024];
    // The fill makes a write past the given size visible at buf[c.size].
    std::memset(buf, 'x', sizeof buf);
    SetLastError(0);
    DWORD n = GetModuleFileNameA(m_module, buf, c.size);
    EXPECT_EQ(n, c.result) << c.size;
    // Whether the last character gives way to a NUL and which error is set
    // differ between Windows releases (and Wine); both keep the text before.
    DWORD kept = c.truncated ? c.size - 1 : length;
    // With size 5 the call returns 5 but only the first 4 characters are compared, because the
    // fifth may be a NUL.
    EXPECT_EQ(std::string(buf, kept), full.substr(0, kept)) << c.size;
    if (!c.truncated) {
      EXPECT_EQ(buf[kept], '\0') << c.size;
    }
    EXPECT_EQ(buf[c.size], 'x') << c.size;
  }
}

TEST_F(DllTest, MessageTableByLanguage) {
  struct Case {
    WORD language;
    DWORD id;
    const char *text;
  } cases[] = {
      {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0x81040001, "First %1 message\r\n"},
      {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0x81040002, "Second message\r\n"},
      {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0xC1040020, "Far message\r\n"},
      {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0x81040003, "<none>"},
      {MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT), 0x81040001, "Erste %1 Nachricht\r\n"},
      {MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT), 0xC1040020, "Ferne Nachricht\r\n"},
  };
  for (const Case &c : cases) {
    // FindResourceExA takes the type before the name; FindResourceA, used in the next test, takes
    // them the other way round.
    HRSRC info = FindResourceExA(m_module, RT_MESSAGETABLE, MAKEINTRESOURCEA(1), c.language);
    ASSERT_NE(info, nullptr) << c.language << " " << GetLastError();
    HGLOBAL loaded = LoadResource(m_module, info);
    ASSERT_NE(loaded, nullptr);
    // The pointer leads into the mapped module, so it is valid while m_module is loaded and needs
    // no release.
    const BYTE *table = static_cast<const BYTE *>(LockResource(loaded));
    DWORD size = SizeofResource(m_module, info);
    // The first 4 bytes are the block count, so a usable table must be larger.
    ASSERT_GT(size, 4u);
    EXPECT_EQ(MessageText(table, size, c.id), c.text) << std::hex << c.id;
  }
}

TEST_F(DllTest, ResourceLookupFailures) {
  // Resources are looked up by type, then name, then language, and the error tells which level
  // failed. French fails at the last one because the table exists under that type and name, only
  // in other languages.
  struct Case {
    LPCSTR type;
    LPCSTR name;
    WORD language;
    DWORD error;
  } cases[] = {
      {RT_MESSAGETABLE, MAKEINTRESOURCEA(2), 0, ERROR_RESOURCE_NAME_NOT_FOUND},
      {RT_STRING, MAKEINTRESOURCEA(1), 0, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {RT_MESSAGETABLE, MAKEINTRESOURCEA(1), MAKELANGID(LANG_FRENCH, SUBLANG_DEFAULT),
       ERROR_RESOURCE_LANG_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SetLastError(0);
    EXPECT_EQ(FindResourceExA(m_module, c.type, c.name, c.language), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Without a language some table is found; "#1" names the integer resource.
  EXPECT_NE(FindResourceA(m_module, MAKEINTRESOURCEA(1), RT_MESSAGETABLE), nullptr);
  // In a resource name "#" followed by decimal digits stands for the integer id.
  EXPECT_NE(FindResourceA(m_module, "#1", RT_MESSAGETABLE), nullptr);
}

TEST(ModuleLoad, FailuresCarryTheWindowsStatus) {
  const char kText[] = "k32m_not_a_module.dll";
  std::FILE *f = std::fopen(kText, "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("This is a text file, not a module. It is long enough to hold the headers of one.\n", f);
  // Brings the file to 81 + 8 * 56 = 529 bytes, so it is refused for its content and not for being
  // too short. Binary mode keeps each line end at one byte.
  for (int i = 0; i < 8; ++i) std::fputs("padding padding padding padding padding padding padding\n", f);
  std::fclose(f);
  // The flags decide how an absent file is reported: ERROR_MOD_NOT_FOUND for a load as a module,
  // ERROR_FILE_NOT_FOUND for a load as data or image resource. A file that exists but is no module
  // gives ERROR_BAD_EXE_FORMAT either way.
  struct Case {
    const char *name;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {"k32m_missing_module.dll", DONT_RESOLVE_DLL_REFERENCES, ERROR_MOD_NOT_FOUND},
      {"k32m_missing_module.dll", LOAD_LIBRARY_AS_DATAFILE, ERROR_FILE_NOT_FOUND},
      {"k32m_missing_module.dll", LOAD_LIBRARY_AS_IMAGE_RESOURCE, ERROR_FILE_NOT_FOUND},
      {".\\k32m_not_a_module.dll", LOAD_LIBRARY_AS_DATAFILE, ERROR_BAD_EXE_FORMAT},
      {".\\k32m_missing_module.dll", DONT_RESOLVE_DLL_REFERENCES, ERROR_MOD_NOT_FOUND},
      {".\\k32m_not_a_module.dll", DONT_RESOLVE_DLL_REFERENCES, ERROR_BAD_EXE_FORMAT},
      {".\\k32m_not_a_module.dll", 0, ERROR_BAD_EXE_FORMAT},
  };
  for (const Case &c : cases) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExA(c.name, NULL, c.flags), nullptr) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name << " flags " << c.flags;
  }
  // The loop uses only EXPECT checks, so a failed case still reaches this cleanup.
  std::remove(kText);
}

TEST(ModuleHandle, NullIsTheExecutable) {
  HMODULE exe = GetModuleHandleA(NULL);
  ASSERT_NE(exe, nullptr);
  std::string path = ModulePath(NULL);
  EXPECT_EQ(ModulePath(exe), path);
  std::string base = BaseOf(path);
  EXPECT_EQ(GetModuleHandleA(base.c_str()), exe);
  // Upper-cases the name in place, to show that the lookup of the executable ignores case as well.
  for (char &c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(GetModuleHandleA(base.c_str()), exe);
  SetLastError(0);
  EXPECT_EQ(GetModuleHandleA("k32m_no_such_module.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

}  // namespace
