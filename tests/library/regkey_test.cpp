// RegKey_c against the registry of the test's fresh system root.
#include "regkey.h"

#include <Exceptions.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

const char kTestKey[] = "SOFTWARE\\RegKeyTest";
const char kLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

class RegKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &m_key, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override { RegCloseKey(m_key); }

  void Put(const char *name, DWORD type, const void *data, DWORD size) {
    ASSERT_EQ(RegSetValueExA(m_key, name, 0, type, static_cast<const BYTE *>(data), size), ERROR_SUCCESS);
  }
  // Type and bytes of a value of the test key; type REG_NONE and no bytes when absent.
  std::pair<DWORD, std::vector<BYTE> > Get(HKEY key, const char *name) {
    std::vector<BYTE> data(4096);
    DWORD type = REG_NONE, size = static_cast<DWORD>(data.size());
    if (RegQueryValueExA(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
      return {REG_NONE, {}};
    data.resize(size);
    return {type, data};
  }
  bool KeyExists(HKEY parent, const char *name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(parent, name, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  HKEY m_key = nullptr;
};

TEST_F(RegKeyTest, OpenDescendsSeveralLevelsInOneCall) {
  HKEY log = nullptr;
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, kLogKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &log, nullptr),
      ERROR_SUCCESS);
  {
    RegKey_c key(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(key.Open(kLogKey));
    EXPECT_TRUE(key.SetValue("probe", "here"));
  }
  EXPECT_EQ(Get(log, "probe").first, static_cast<DWORD>(REG_SZ));
  RegCloseKey(log);
}

TEST_F(RegKeyTest, FailedOpenLeavesNothingUsableAndWritesNowhere) {
  {
    RegKey_c key(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(key.Open(kTestKey));
    EXPECT_FALSE(key.Open("Missing"));
    EXPECT_FALSE(key.SetValue("stray", "x"));
    EXPECT_FALSE(key.Create("Stray", 1));
  }
  EXPECT_EQ(Get(m_key, "stray").first, static_cast<DWORD>(REG_NONE));
  EXPECT_FALSE(KeyExists(m_key, "Stray"));
}

TEST_F(RegKeyTest, OpenClosesTheHandleItGivesUpAndTheDestructorTheOneItHolds) {
  HKEY first = nullptr, second = nullptr, third = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_ALL_ACCESS, &first), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_ALL_ACCESS, &second), ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyExA(m_key, "Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &third, nullptr),
            ERROR_SUCCESS);
  DWORD subKeys = 0;
  {
    RegKey_c key(first);
    ASSERT_TRUE(key.Open("Child"));
    EXPECT_EQ(RegQueryInfoKeyA(first, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
  }
  {
    RegKey_c key(second);  // never moved: the destructor closes the handle it was built on
  }
  EXPECT_EQ(RegQueryInfoKeyA(second, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_INVALID_HANDLE);
  {
    RegKey_c key(HKEY_LOCAL_MACHINE);  // a predefined root stays usable
  }
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kTestKey));
  RegCloseKey(third);
}

TEST_F(RegKeyTest, CreateKeepsAnExistingKeyAndDoesNotMove) {
  HKEY child = nullptr;
  ASSERT_EQ(RegCreateKeyExA(m_key, "Existing", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(child, "kept", 0, REG_SZ, reinterpret_cast<const BYTE *>("v"), 2), ERROR_SUCCESS);
  {
    RegKey_c key(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(key.Open(kTestKey));
    EXPECT_TRUE(key.Create("Existing", 1));
    EXPECT_TRUE(key.Create("Fresh", 1));
    EXPECT_TRUE(key.SetValue("onParent", "p"));
  }
  EXPECT_EQ(Get(child, "kept").second, std::vector<BYTE>({'v', 0}));
  EXPECT_TRUE(KeyExists(m_key, "Fresh"));
  EXPECT_EQ(Get(m_key, "onParent").first, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(Get(child, "onParent").first, static_cast<DWORD>(REG_NONE));
  RegCloseKey(child);
}

TEST_F(RegKeyTest, CreateIsNonVolatileOnlyForPersistentOne) {
  const struct {
    const char *name;
    int persistent;
    bool volatileKey;
  } rows[] = {{"P1", 1, false}, {"P0", 0, true}, {"P2", 2, true}, {"Pm1", -1, true}};
  RegKey_c key(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(key.Open(kTestKey));
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(key.Create(row.name, row.persistent));
    HKEY parent = nullptr, child = nullptr;
    ASSERT_EQ(RegOpenKeyExA(m_key, row.name, 0, KEY_ALL_ACCESS, &parent), ERROR_SUCCESS);
    // A non-volatile key cannot live under a volatile one.
    const LSTATUS status = RegCreateKeyExA(parent, "NonVolatileChild", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS, nullptr, &child, nullptr);
    EXPECT_EQ(status, row.volatileKey ? ERROR_CHILD_MUST_BE_VOLATILE : ERROR_SUCCESS);
    if (status == ERROR_SUCCESS) RegCloseKey(child);
    RegCloseKey(parent);
  }
}

TEST_F(RegKeyTest, SetValueStoresTextWithItsNulAndNumbersAsFourBytes) {
  RegKey_c key(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(key.Open(kTestKey));
  EXPECT_TRUE(key.SetValue("empty", std::string()));
  EXPECT_TRUE(key.SetValue("text", std::string("abc")));
  EXPECT_TRUE(key.SetValue("seven", static_cast<DWORD>(7)));
  EXPECT_TRUE(key.SetValue("high", static_cast<DWORD>(0xC0001000)));
  EXPECT_EQ(Get(m_key, "empty"), std::make_pair(static_cast<DWORD>(REG_SZ), std::vector<BYTE>({0})));
  EXPECT_EQ(Get(m_key, "text"),
            std::make_pair(static_cast<DWORD>(REG_SZ), std::vector<BYTE>({'a', 'b', 'c', 0})));
  EXPECT_EQ(Get(m_key, "seven"),
            std::make_pair(static_cast<DWORD>(REG_DWORD), std::vector<BYTE>({7, 0, 0, 0})));
  EXPECT_EQ(Get(m_key, "high"),
            std::make_pair(static_cast<DWORD>(REG_DWORD), std::vector<BYTE>({0x00, 0x10, 0x00, 0xC0})));
}

TEST_F(RegKeyTest, QueryValueByType) {
  const BYTE binary[3] = {1, 2, 3};
  const DWORD seven = 7, negative = 0xFFFFFFFE;
  Put("sz", REG_SZ, "abc", 4);
  Put("szNoNul", REG_SZ, "xyz", 3);
  Put("dword", REG_DWORD, &seven, 4);
  Put("negative", REG_DWORD, &negative, 4);
  Put("binary", REG_BINARY, binary, 3);
  Put("multi", REG_MULTI_SZ, "a\0b\0", 5);
  Put("expand", REG_EXPAND_SZ, "%SystemRoot%\\x", 15);
  char expanded[1024] = {};
  ExpandEnvironmentStringsA("%SystemRoot%\\x", expanded, sizeof expanded);

  RegKey_c key(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(key.Open(kTestKey));
  _variant_t value = key.QueryValue("sz");
  EXPECT_EQ(V_VT(&value), VT_BSTR);
  EXPECT_TRUE(value == _variant_t("abc"));
  EXPECT_FALSE(value == _variant_t("ABC"));
  EXPECT_TRUE(key.QueryValue("szNoNul") == _variant_t("xyz"));
  value = key.QueryValue("dword");
  EXPECT_EQ(V_VT(&value), VT_I4);
  EXPECT_EQ(V_I4(&value), 7);
  EXPECT_EQ(V_I4(&key.QueryValue("negative").GetVARIANT()), -2);
  EXPECT_EQ(V_VT(&key.QueryValue("binary").GetVARIANT()), VT_EMPTY);
  EXPECT_EQ(V_VT(&key.QueryValue("multi").GetVARIANT()), VT_EMPTY);
  EXPECT_TRUE(key.QueryValue("expand") == _variant_t(expanded));
}

TEST_F(RegKeyTest, QueryValueRaisesForWhatCannotBeRead) {
  const std::string big(600, 'x');
  Put("big", REG_SZ, big.c_str(), static_cast<DWORD>(big.size() + 1));
  RegKey_c key(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(key.Open(kTestKey));
  const struct {
    const char *name;
    DWORD status;
  } rows[] = {{"missing", ERROR_FILE_NOT_FOUND}, {"big", ERROR_MORE_DATA}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    try {
      key.QueryValue(row.name);
      ADD_FAILURE() << "no exception";
    } catch (const EXRegistry_c &e) {
      EXPECT_EQ(e.Error(), row.status);
    }
    EXPECT_THROW(key.HasValue(row.name), EXRegistry_c);
  }
}

TEST_F(RegKeyTest, HasValueIsFalseOnlyForAnEmptyText) {
  const DWORD zero = 0;
  const BYTE binary[1] = {0};
  Put("emptySz", REG_SZ, "", 1);
  Put("text", REG_SZ, "a", 2);
  Put("zero", REG_DWORD, &zero, 4);
  Put("binary", REG_BINARY, binary, 1);
  Put("emptyExpand", REG_EXPAND_SZ, "", 1);
  RegKey_c key(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(key.Open(kTestKey));
  EXPECT_FALSE(key.HasValue("emptySz"));
  EXPECT_FALSE(key.HasValue("emptyExpand"));
  EXPECT_TRUE(key.HasValue("text"));
  EXPECT_TRUE(key.HasValue("zero"));
  EXPECT_TRUE(key.HasValue("binary"));
}

TEST_F(RegKeyTest, FindKeyMatchesExactlyAndMovesOnlyWhenAsked) {
  HKEY child = nullptr;
  for (const char *name : {"Alpha", "Beta", "Gamma"}) {
    ASSERT_EQ(RegCreateKeyExA(m_key, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(child);
  }
  RegKey_c key(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(key.Open(kTestKey));
  EXPECT_FALSE(key.FindKey("beta", true));
  EXPECT_FALSE(key.FindKey("Delta", false));
  EXPECT_TRUE(key.FindKey("Gamma", false));
  EXPECT_TRUE(key.SetValue("stillOnParent", "1"));
  EXPECT_TRUE(key.FindKey("Beta", true));
  EXPECT_TRUE(key.SetValue("inBeta", "1"));
  EXPECT_EQ(Get(m_key, "stillOnParent").first, static_cast<DWORD>(REG_SZ));
  ASSERT_EQ(RegOpenKeyExA(m_key, "Beta", 0, KEY_READ, &child), ERROR_SUCCESS);
  EXPECT_EQ(Get(child, "inBeta").first, static_cast<DWORD>(REG_SZ));
  RegCloseKey(child);
}

TEST_F(RegKeyTest, FindKeyEndsOnAFailingEnumeration) {
  RegKey_c key(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(key.Open(kTestKey));
  EXPECT_FALSE(key.Open("Missing"));  // the object now holds no usable key
  EXPECT_FALSE(key.FindKey("Anything", false));
}

TEST_F(RegKeyTest, DeleteKeyAndDeleteValue) {
  HKEY child = nullptr;
  ASSERT_EQ(RegCreateKeyExA(m_key, "Doomed", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(child);
  Put("doomed", REG_SZ, "x", 2);
  RegKey_c key(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(key.Open(kTestKey));
  EXPECT_TRUE(key.DeleteKey("Doomed"));
  EXPECT_FALSE(key.DeleteKey("Doomed"));
  EXPECT_TRUE(key.DeleteValue("doomed"));
  EXPECT_FALSE(key.DeleteValue("doomed"));
  EXPECT_FALSE(KeyExists(m_key, "Doomed"));
  EXPECT_EQ(Get(m_key, "doomed").first, static_cast<DWORD>(REG_NONE));
}

}  // namespace
