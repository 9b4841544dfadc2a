// Registry calls and their statuses, in Win32 terms only: the same cases and
// expected values run on the hosted registry and on a real one (Wine).
// Every case works below HKEY_CURRENT_USER\Software\ExRegConformance, made
// fresh for each case and removed afterwards.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Each test process works below a key of its own: on the Windows target every
// process shares one registry, and test cases run in parallel.
const std::string kBaseKey = "Software\\ExRegConformance\\" + std::to_string(GetCurrentProcessId());
const char *const kBase = kBaseKey.c_str();

// Under Wine, whose registry differs from Windows' in a few known ways. A case
// accepts such a difference only where this is true, as Wine's own tests mark
// one with broken(): elsewhere (the hosted registry) only Windows' value passes.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Deletes a key and everything below it.
void DeleteTree(HKEY parent, const std::string &name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return;
  for (;;) {
    char child[256];
    DWORD n = sizeof child;
    if (RegEnumKeyExA(k, 0, child, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    DeleteTree(k, child);
  }
  RegCloseKey(k);
  RegDeleteKeyA(parent, name.c_str());
}

class RegistryConformance : public ::testing::Test {
 protected:
  void SetUp() override {
    DeleteTree(HKEY_CURRENT_USER, kBase);
    DWORD disp = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, kBase, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                             KEY_ALL_ACCESS, nullptr, &m_base, &disp));
  }
  void TearDown() override {
    if (m_base) RegCloseKey(m_base);
    DeleteTree(HKEY_CURRENT_USER, kBase);
  }

  HKEY Create(const char *path, DWORD options = REG_OPTION_NON_VOLATILE, DWORD *disp = nullptr,
              const char *cls = nullptr) {
    HKEY k = nullptr;
    DWORD d = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(m_base, path, 0, const_cast<LPSTR>(cls), options, KEY_ALL_ACCESS,
                                             nullptr, &k, &d))
        << path;
    if (disp) *disp = d;
    return k;
  }

  std::vector<std::string> SubKeys(HKEY k) {
    std::vector<std::string> names;
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD n = sizeof name;
      LSTATUS st = RegEnumKeyExA(k, i, name, &n, nullptr, nullptr, nullptr, nullptr);
      if (st == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(ERROR_SUCCESS, st);
      if (st != ERROR_SUCCESS) break;
      names.emplace_back(name, n);
    }
    return names;
  }

  HKEY m_base = nullptr;
};

TEST_F(RegistryConformance, CreateReportsDispositionAndMakesIntermediateKeys) {
  DWORD disp = 0;
  HKEY k = Create("A\\B\\C", REG_OPTION_NON_VOLATILE, &disp);
  EXPECT_EQ(DWORD(REG_CREATED_NEW_KEY), disp);
  RegCloseKey(k);
  k = Create("A\\B\\C", REG_OPTION_NON_VOLATILE, &disp);
  EXPECT_EQ(DWORD(REG_OPENED_EXISTING_KEY), disp);
  RegCloseKey(k);
  k = Create("A\\B", REG_OPTION_NON_VOLATILE, &disp);
  EXPECT_EQ(DWORD(REG_OPENED_EXISTING_KEY), disp) << "the intermediate key was made by the first call";
  RegCloseKey(k);

  HKEY opened = nullptr;
  EXPECT_EQ(ERROR_SUCCESS,
            RegOpenKeyExA(HKEY_CURRENT_USER, (kBaseKey + "\\A\\B\\C").c_str(), 0, KEY_ALL_ACCESS, &opened));
  EXPECT_NE(nullptr, opened);
  RegCloseKey(opened);
}

TEST_F(RegistryConformance, NamesAreCaseInsensitiveAndCasePreserving) {
  RegCloseKey(Create("MixedCase"));
  HKEY k = nullptr;
  for (const char *spelling : {"mixedcase", "MIXEDCASE", "MixedCase", "mIXEDcASE"}) {
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(m_base, spelling, 0, KEY_READ, &k)) << spelling;
    RegCloseKey(k);
  }
  DWORD disp = 0;
  RegCloseKey(Create("MIXEDCASE", REG_OPTION_NON_VOLATILE, &disp));
  EXPECT_EQ(DWORD(REG_OPENED_EXISTING_KEY), disp);
  EXPECT_EQ(std::vector<std::string>{"MixedCase"}, SubKeys(m_base));

  const DWORD v = 42;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(m_base, "ValueName", 0, REG_DWORD, (const BYTE *)&v, sizeof v));
  DWORD got = 0, size = sizeof got, type = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(m_base, "VALUENAME", nullptr, &type, (BYTE *)&got, &size));
  EXPECT_EQ(42u, got);
  char name[64];
  DWORD n = sizeof name;
  ASSERT_EQ(ERROR_SUCCESS, RegEnumValueA(m_base, 0, name, &n, nullptr, nullptr, nullptr, nullptr));
  EXPECT_STREQ("ValueName", name);
}

TEST_F(RegistryConformance, OpenOfMissingKeyFailsAndWritesNull) {
  const char *missing[] = {"Nope", "Nope\\Deeper", "A\\Nope"};
  RegCloseKey(Create("A"));
  for (const char *path : missing) {
    HKEY k = reinterpret_cast<HKEY>(uintptr_t(0x1234));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(m_base, path, 0, KEY_READ, &k)) << path;
    EXPECT_EQ(nullptr, k) << path;
  }
}

TEST_F(RegistryConformance, OpenWithEmptySubKeyGivesANewHandleToTheSameKey) {
  const DWORD v = 7;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(m_base, "Seven", 0, REG_DWORD, (const BYTE *)&v, sizeof v));
  HKEY same = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(m_base, "", 0, KEY_READ, &same));
  DWORD got = 0, size = sizeof got;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(same, "Seven", nullptr, nullptr, (BYTE *)&got, &size));
  EXPECT_EQ(7u, got);
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(same));
}

TEST_F(RegistryConformance, PathSpellings) {
  HKEY k = nullptr;
  EXPECT_EQ(ERROR_BAD_PATHNAME, RegOpenKeyExA(m_base, "\\Leading", 0, KEY_READ, &k));
  EXPECT_EQ(ERROR_BAD_PATHNAME,
            RegCreateKeyExA(m_base, "\\Leading", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
  RegCloseKey(Create("Trailing\\"));
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(m_base, "Trailing", 0, KEY_READ, &k));
  RegCloseKey(k);
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(m_base, "Trailing\\", 0, KEY_READ, &k));
  RegCloseKey(k);
  RegCloseKey(Create("Doubled\\\\Inner"));  // the empty component is skipped
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(m_base, "Doubled\\Inner", 0, KEY_READ, &k));
  RegCloseKey(k);
}

TEST_F(RegistryConformance, DeleteKeyWithEmptyNameDeletesTheKeyItself) {
  HKEY k = Create("Self");
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(k, ""));
  HKEY again = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(m_base, "Self", 0, KEY_READ, &again));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CURRENT_USER, "")) << "a predefined key stays";
}

TEST_F(RegistryConformance, VolatileOptionAppliesToIntermediateKeysToo) {
  RegCloseKey(Create("V1\\V2", REG_OPTION_VOLATILE));
  HKEY k = nullptr;
  EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE,
            RegCreateKeyExA(m_base, "V1\\NonVolatile", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr));
}

TEST_F(RegistryConformance, ValueArgumentsThatCannotBeUsed) {
  EXPECT_EQ(ERROR_NOACCESS, RegSetValueExA(m_base, "v", 0, REG_BINARY, nullptr, 4));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(m_base, "v", 0, REG_BINARY, (const BYTE *)"abcd", 4));
  BYTE buf[8];
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExA(m_base, "v", nullptr, nullptr, buf, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(m_base, "v", nullptr, nullptr, nullptr, nullptr))
      << "existence only";
  char name[1];
  DWORD n = sizeof name, size = sizeof buf;
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(m_base, 0, name, &n, nullptr, nullptr, buf, &size));
  EXPECT_EQ(4u, size) << "the data size is reported with a short name buffer";
}

TEST_F(RegistryConformance, DeleteKeyRefusesKeysWithSubKeys) {
  RegCloseKey(Create("Parent\\Child"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(m_base, "Parent"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(m_base, "Parent\\Child"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyA(m_base, "Parent\\Child"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(m_base, "PARENT"));
  HKEY k = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(m_base, "Parent", 0, KEY_READ, &k));
  EXPECT_TRUE(SubKeys(m_base).empty());
}

TEST_F(RegistryConformance, DeletedKeyIsReportedThroughHandlesStillOpen) {
  HKEY k = Create("Doomed");
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(m_base, "Doomed"));
  const DWORD v = 1;
  EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(k, "x", 0, REG_DWORD, (const BYTE *)&v, sizeof v));
  HKEY child = nullptr;
  EXPECT_EQ(ERROR_KEY_DELETED,
            RegCreateKeyExA(k, "Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
}

TEST_F(RegistryConformance, EnumKeysInStableSortedOrder) {
  for (const char *name : {"beta", "Alpha", "gamma", "Delta"}) RegCloseKey(Create(name));
  const std::vector<std::string> expected = {"Alpha", "beta", "Delta", "gamma"};
  EXPECT_EQ(expected, SubKeys(m_base));
  EXPECT_EQ(expected, SubKeys(m_base)) << "a second walk gives the same order";

  char name[256];
  DWORD n = sizeof name;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExA(m_base, 4, name, &n, nullptr, nullptr, nullptr, nullptr));
  n = 3;  // "Alpha" needs 6 with its NUL
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExA(m_base, 0, name, &n, nullptr, nullptr, nullptr, nullptr));
  n = 6;
  EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyExA(m_base, 0, name, &n, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(5u, n);
  EXPECT_STREQ("Alpha", name);
}

struct ValueCase {
  const char *name;
  DWORD type;
  std::vector<BYTE> bytes;
};

class RegistryValues : public RegistryConformance, public ::testing::WithParamInterface<ValueCase> {};

std::vector<BYTE> Bytes(const char *s, size_t n) { return std::vector<BYTE>(s, s + n); }

TEST_P(RegistryValues, KeepExactBytesAndType) {
  const ValueCase &c = GetParam();
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(m_base, c.name, 0, c.type, c.bytes.data(), DWORD(c.bytes.size())));

  DWORD type = 0xdead, size = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(m_base, c.name, nullptr, &type, nullptr, &size)) << "size query";
  EXPECT_EQ(c.type, type);
  EXPECT_EQ(c.bytes.size(), size);

  std::vector<BYTE> buf(c.bytes.size() + 8, 0xCC);
  size = DWORD(buf.size());
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(m_base, c.name, nullptr, &type, buf.data(), &size));
  EXPECT_EQ(c.bytes.size(), size);
  EXPECT_EQ(c.bytes, std::vector<BYTE>(buf.begin(), buf.begin() + size));

  if (!c.bytes.empty()) {
    size = DWORD(c.bytes.size() - 1);
    type = 0;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(m_base, c.name, nullptr, &type, buf.data(), &size));
    EXPECT_EQ(c.bytes.size(), size) << "the size needed";
    EXPECT_EQ(c.type, type);
  }

  char name[64];
  DWORD n = sizeof name;
  size = DWORD(buf.size());
  ASSERT_EQ(ERROR_SUCCESS, RegEnumValueA(m_base, 0, name, &n, nullptr, &type, buf.data(), &size));
  EXPECT_STREQ(c.name, name);
  EXPECT_EQ(c.type, type);
  EXPECT_EQ(c.bytes, std::vector<BYTE>(buf.begin(), buf.begin() + size));
}

INSTANTIATE_TEST_SUITE_P(Types, RegistryValues,
                         ::testing::Values(ValueCase{"Sz", REG_SZ, Bytes("abc", 4)},
                                           ValueCase{"EmptySz", REG_SZ, Bytes("", 1)},
                                           ValueCase{"Expand", REG_EXPAND_SZ, Bytes("%SystemRoot%\\x", 15)},
                                           ValueCase{"Dword", REG_DWORD, {7, 0, 0, 0}},
                                           ValueCase{"Binary", REG_BINARY, {0, 1, 0, 0xFF, 0x80, 0}},
                                           ValueCase{"Multi", REG_MULTI_SZ, Bytes("one\0two\0", 9)},
                                           ValueCase{"None", REG_NONE, {}},
                                           ValueCase{"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
                                           ValueCase{"", REG_SZ, Bytes("default value", 14)}),
                         [](const ::testing::TestParamInfo<ValueCase> &i) {
                           return *i.param.name ? std::string(i.param.name) : "Default";
                         });

TEST_F(RegistryConformance, QueryAndDeleteOfMissingValues) {
  DWORD size = 0, type = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(m_base, "Missing", nullptr, &type, nullptr, &size));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(m_base, "Missing"));
  const DWORD v = 5;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(m_base, "Present", 0, REG_DWORD, (const BYTE *)&v, sizeof v));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(m_base, "PRESENT"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(m_base, "Present", nullptr, &type, nullptr, &size));
  char name[16];
  DWORD n = sizeof name;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumValueA(m_base, 0, name, &n, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(RegistryConformance, OverwriteReplacesTypeAndData) {
  const DWORD v = 9;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(m_base, "V", 0, REG_DWORD, (const BYTE *)&v, sizeof v));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(m_base, "v", 0, REG_SZ, (const BYTE *)"text", 5));
  char buf[16];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(m_base, "V", nullptr, &type, (BYTE *)buf, &size));
  EXPECT_EQ(DWORD(REG_SZ), type);
  EXPECT_EQ(5u, size);
  EXPECT_STREQ("text", buf);
  DWORD values = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(m_base, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            &values, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(1u, values);
}

TEST_F(RegistryConformance, StringStoredWithoutItsNulReadsBackTerminated) {
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(m_base, "NoNul", 0, REG_SZ, (const BYTE *)"abc", 3));
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(m_base, "NoNul", nullptr, &type, (BYTE *)buf, &size));
  EXPECT_STREQ("abc", buf);
  // Windows reports the bytes stored (3); Wine counts the NUL it adds (4).
  EXPECT_TRUE(size == 3 || (UnderWine() && size == 4)) << size;
}

TEST_F(RegistryConformance, VolatileKeysTakeOnlyVolatileChildren) {
  DWORD disp = 0;
  HKEY v = Create("Volatile", REG_OPTION_VOLATILE, &disp);
  EXPECT_EQ(DWORD(REG_CREATED_NEW_KEY), disp);
  HKEY k = reinterpret_cast<HKEY>(uintptr_t(0x1234));
  EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE,
            RegCreateKeyExA(v, "Persistent", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr));
  EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE,
            RegCreateKeyExA(m_base, "Volatile\\Persistent", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr));
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(v, "AlsoVolatile", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                           nullptr, &k, nullptr));
  RegCloseKey(k);
  // Opening an existing volatile key with the non-volatile option is fine.
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(m_base, "Volatile", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS, nullptr, &k, &disp));
  EXPECT_EQ(DWORD(REG_OPENED_EXISTING_KEY), disp);
  RegCloseKey(k);
  RegCloseKey(v);
}

TEST_F(RegistryConformance, ClassIsKeptAndReported) {
  HKEY k = Create("WithClass", REG_OPTION_NON_VOLATILE, nullptr, "MyClass");
  const DWORD v = 1;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, "LongerValueName", 0, REG_BINARY, (const BYTE *)"123456", 6));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, "V", 0, REG_DWORD, (const BYTE *)&v, sizeof v));
  RegCloseKey(Create("WithClass\\Sub1"));
  RegCloseKey(Create("WithClass\\LongerSub"));

  char cls[32];
  DWORD cch = sizeof cls, subKeys = 0, maxSub = 0, maxClass = 0, values = 0, maxName = 0, maxData = 0;
  FILETIME ft{};
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(k, cls, &cch, nullptr, &subKeys, &maxSub, &maxClass, &values,
                                            &maxName, &maxData, nullptr, &ft));
  EXPECT_STREQ("MyClass", cls);
  EXPECT_EQ(7u, cch);
  EXPECT_EQ(2u, subKeys);
  EXPECT_EQ(9u, maxSub);  // "LongerSub"
  EXPECT_EQ(2u, values);
  EXPECT_EQ(15u, maxName);  // "LongerValueName"
  EXPECT_EQ(6u, maxData);
  EXPECT_NE(0u, ft.dwHighDateTime);

  char name[64];
  DWORD n = sizeof name;
  cch = sizeof cls;
  ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExA(m_base, 0, name, &n, nullptr, cls, &cch, nullptr));
  EXPECT_STREQ("WithClass", name);
  EXPECT_STREQ("MyClass", cls);
  RegCloseKey(k);
}

TEST_F(RegistryConformance, ClosedAndGarbageHandlesAreInvalid) {
  HKEY k = Create("Handles");
  ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(k));
  const HKEY bad[] = {k, reinterpret_cast<HKEY>(uintptr_t(0x3FFFFFF0)), nullptr};
  for (HKEY h : bad) {
    DWORD size = 0;
    HKEY out = nullptr;
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegQueryValueExA(h, "x", nullptr, nullptr, nullptr, &size));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegSetValueExA(h, "x", 0, REG_SZ, (const BYTE *)"", 1));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExA(h, "x", 0, KEY_READ, &out));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(h));
  }
}

TEST_F(RegistryConformance, ClosingAPredefinedKeySucceeds) {
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_CURRENT_USER));
  HKEY k = nullptr;
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, kBase, 0, KEY_READ, &k)) << "still usable";
  RegCloseKey(k);
}

TEST_F(RegistryConformance, HandlesOnlyAllowTheAccessGranted) {
  RegCloseKey(Create("Access"));
  HKEY ro = nullptr, wo = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(m_base, "Access", 0, KEY_READ, &ro));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(m_base, "Access", 0, KEY_SET_VALUE, &wo));
  const DWORD v = 3;
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExA(ro, "v", 0, REG_DWORD, (const BYTE *)&v, sizeof v));
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(wo, "v", 0, REG_DWORD, (const BYTE *)&v, sizeof v));
  DWORD got = 0, size = sizeof got;
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegQueryValueExA(wo, "v", nullptr, nullptr, (BYTE *)&got, &size));
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(ro, "v", nullptr, nullptr, (BYTE *)&got, &size));
  EXPECT_EQ(3u, got);
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteValueA(ro, "v"));
  RegCloseKey(ro);
  RegCloseKey(wo);
}

TEST_F(RegistryConformance, EventSourceEntriesOfTheLibrary) {
  // What message-source registration writes, read back the way a reader does.
  HKEY src = Create("EventLog\\Application\\Exceptions");
  const char file[] = "C:\\Program Files\\Exceptions\\Exceptions.dll";
  const DWORD types = 7;
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExA(src, "EventMessageFile", 0, REG_SZ, (const BYTE *)file, sizeof file));
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(src, "TypesSupported", 0, REG_DWORD, (const BYTE *)&types, 4));
  RegCloseKey(src);
  HKEY app = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(m_base, "EventLog\\Application", 0, KEY_ALL_ACCESS, &app));
  EXPECT_EQ(std::vector<std::string>{"Exceptions"}, SubKeys(app));
  HKEY k = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(app, "Exceptions", 0, KEY_ALL_ACCESS, &k));
  char buf[512];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(k, "EventMessageFile", nullptr, &type, (BYTE *)buf, &size));
  EXPECT_EQ(DWORD(REG_SZ), type);
  EXPECT_EQ(sizeof file, size);
  EXPECT_STREQ(file, buf);
  RegCloseKey(k);
  RegCloseKey(app);
}

TEST(RegistryInstallation, EventLogServiceKeysExist) {
  // Every installation has the event-log service's logs, so event sources can
  // be declared under them from the first run on. (A fresh Wine prefix lacks
  // the Security log's key, which Windows and the hosted store have.)
  for (const char *log : {"Application", "System"}) {
    const std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\") + log;
    HKEY k = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k)) << path;
    if (k) RegCloseKey(k);
  }
}

}  // namespace
