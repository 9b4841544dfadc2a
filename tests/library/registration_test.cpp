// Register and UnRegister: the event-source entries in the registry, the
// registered-sources table, and exceptions resolved from a registered module.
#include <Exceptions.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

const char kLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
const long kOrderRejected = static_cast<long>(static_cast<LONG>(0xC12C0001UL));  // facility 300
const long kBookClosed = static_cast<long>(static_cast<LONG>(0xC12C0002UL));
const long kOrderMissing = static_cast<long>(static_cast<LONG>(0xC12C0009UL));

struct Values {
  bool key = false;
  DWORD fileType = REG_NONE;
  std::string file;
  DWORD fileSize = 0;
  DWORD typesType = REG_NONE;
  DWORD types = 0;
  DWORD valueCount = 0;
};

Values SourceValues(const std::string &source) {
  Values v;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kLogKey) + "\\" + source).c_str(), 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return v;
  }
  v.key = true;
  char file[1024] = {};
  DWORD size = sizeof file;
  if (RegQueryValueExA(key, "EventMessageFile", nullptr, &v.fileType, reinterpret_cast<BYTE *>(file),
                       &size) == ERROR_SUCCESS) {
    v.file = file;
    v.fileSize = size;
  }
  size = sizeof v.types;
  RegQueryValueExA(key, "TypesSupported", nullptr, &v.typesType, reinterpret_cast<BYTE *>(&v.types), &size);
  RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &v.valueCount, nullptr, nullptr,
                   nullptr, nullptr);
  RegCloseKey(key);
  return v;
}

std::string FileNameOf(const std::string &path) {
  const HMODULE module = LoadLibraryExA(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  char name[1024] = {};
  const DWORD length = module ? GetModuleFileNameA(module, name, sizeof name) : 0;
  if (module) FreeLibrary(module);
  return std::string(name, length);
}

size_t Entries(int id) {
  size_t n = 0;
  for (const auto &entry : libtest::RegisteredApps()) n += entry.first == id;
  return n;
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Application log key, as every Windows installation has it.
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kLogKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    // Source keys of earlier cases go: the Windows target's registry is one
    // for every test process.
    for (const char *source : {"ex_test_orders", "ex_test_billing", "my.orders.mod", "ordersmodule"}) {
      RegDeleteKeyA(key, source);
    }
    RegCloseKey(key);
    m_orders = libtest::TestModulePath("ex_test_orders");
    m_billing = libtest::TestModulePath("ex_test_billing");
  }
  void TearDown() override {
    while (Entries(300)) EXBase_c::UnRegister(300);
    while (Entries(256)) EXBase_c::UnRegister(256);
    while (Entries(0)) EXBase_c::UnRegister(0);
  }
  std::string m_orders, m_billing;
};

TEST_F(Registration, WritesTheEventSourceAndAppendsTheEntry) {
  const size_t before = libtest::RegisteredApps().size();
  ASSERT_TRUE(EXBase_c::Register(m_orders, 300));
  ASSERT_EQ(libtest::RegisteredApps().size(), before + 1);
  EXPECT_EQ(libtest::RegisteredApps().back().first, 300);
  const Values v = SourceValues("ex_test_orders");
  ASSERT_TRUE(v.key);
  EXPECT_EQ(v.fileType, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(v.file, FileNameOf(m_orders));
  EXPECT_EQ(v.fileSize, v.file.size() + 1);
  EXPECT_EQ(v.typesType, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(v.types, 7u);
  EXPECT_EQ(v.valueCount, 2u);

  EXPECT_TRUE(EXBase_c::UnRegister(300));
  EXPECT_EQ(libtest::RegisteredApps().size(), before);
  EXPECT_TRUE(SourceValues("ex_test_orders").key);  // entries outlive the registration
}

TEST_F(Registration, ExistingValuesAreOverwrittenAndOthersKept) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kLogKey) + "\\ex_test_orders").c_str(), 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, "EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE *>("old"), 4);
  RegSetValueExA(key, "CategoryCount", 0, REG_SZ, reinterpret_cast<const BYTE *>("kept"), 5);
  RegCloseKey(key);
  ASSERT_TRUE(EXBase_c::Register(m_orders, 300));
  ASSERT_TRUE(EXBase_c::Register(m_orders, 300));
  const Values v = SourceValues("ex_test_orders");
  EXPECT_EQ(v.file, FileNameOf(m_orders));
  EXPECT_EQ(v.valueCount, 3u);
}

TEST_F(Registration, ModuleThatCannotBeLoadedChangesNothing) {
  const size_t before = libtest::RegisteredApps().size();
  EXPECT_FALSE(EXBase_c::Register(libtest::ExecutableDir() + "no_such_module.dll", 300));
  EXPECT_FALSE(EXBase_c::Register("", 300));
  EXPECT_EQ(libtest::RegisteredApps().size(), before);
  EXPECT_FALSE(SourceValues("no_such_module").key);
}

TEST_F(Registration, ExceptionsResolveFromTheRegisteredModule) {
  ASSERT_TRUE(EXBase_c::Register(m_orders, 300));
  const EXApplication_c plain(1, "o.cpp", kOrderRejected, EXBase_c::eError);
  EXPECT_EQ(plain.Source(), "ex_test_orders");
  EXPECT_EQ(plain.Message(), "The order was rejected: %2.\r\n");
  const EXApplication_c detail(1, "o.cpp", kOrderRejected, "out of stock", EXBase_c::eError);
  EXPECT_EQ(detail.Message(), "The order was rejected: out of stock.\r\n");
  const EXApplication_c insert(1, "o.cpp", kBookClosed, "d", EXBase_c::eError);
  EXPECT_EQ(insert.Message(), " \r\n The order book is closed\r\n");
  // A message the module lacks: the source is set all the same, the fixed text follows.
  const EXApplication_c missing(1, "o.cpp", kOrderMissing, EXBase_c::eError);
  EXPECT_EQ(missing.Source(), "ex_test_orders");
  EXPECT_EQ(missing.Message(),
            "An unknown error has occurred - this is probably a bug in the component that threw");
}

TEST_F(Registration, FirstRegistrationOfAnIdServesUntilUnregistered) {
  ASSERT_TRUE(EXBase_c::Register(m_orders, 300));
  ASSERT_TRUE(EXBase_c::Register(m_billing, 300));
  EXPECT_EQ(Entries(300), 2u);
  EXPECT_EQ(EXApplication_c(1, "f", kOrderRejected, "x", EXBase_c::eError).Message(),
            "The order was rejected: x.\r\n");
  EXPECT_TRUE(EXBase_c::UnRegister(300));
  EXPECT_EQ(Entries(300), 1u);
  const EXApplication_c second(1, "f", kOrderRejected, "x", EXBase_c::eError);
  EXPECT_EQ(second.Message(), "The invoice was rejected: x.\r\n");
  EXPECT_EQ(second.Source(), "ex_test_billing");
  EXPECT_TRUE(EXBase_c::UnRegister(300));
  EXPECT_TRUE(EXBase_c::UnRegister(300));  // nothing left: still true
  EXPECT_EQ(Entries(300), 0u);
  EXPECT_EQ(EXApplication_c(1, "f", kOrderRejected, "x", EXBase_c::eError).Source(), "")
      << "no module serves the facility any more";
  ASSERT_TRUE(EXBase_c::Register(m_billing, 300));
  EXPECT_EQ(EXApplication_c(1, "f", kOrderRejected, "x", EXBase_c::eError).Source(), "ex_test_billing")
      << "registered again";
}

TEST_F(Registration, UnRegisterKeepsTheOrderOfTheOthers) {
  ASSERT_TRUE(EXBase_c::Register(m_orders, 300));
  ASSERT_TRUE(EXBase_c::Register(m_billing, 256));
  ASSERT_TRUE(EXBase_c::Register(m_billing, 300));
  const std::vector<std::pair<int, void *> > before = libtest::RegisteredApps();
  EXBase_c::UnRegister(256);
  std::vector<std::pair<int, void *> > expected = before;
  expected.erase(expected.end() - 2);
  EXPECT_EQ(libtest::RegisteredApps(), expected);
}

TEST_F(Registration, RegisteredFacility256WinsOverTheSystemCatalog) {
  ASSERT_TRUE(EXBase_c::Register(m_billing, 256));
  const EXSystem_c e(1, "f", static_cast<long>(static_cast<LONG>(0x81000005UL)), EXBase_c::eWarning);
  EXPECT_EQ(e.Message(), "Facility 256 text\r\n");
  EXPECT_EQ(e.Source(), "ex_test_billing");
}

TEST_F(Registration, IdZeroServesExceptionsWithoutIdentifier) {
  ASSERT_TRUE(EXBase_c::Register(m_orders, 0));
  const EXApplication_c e(1, "f", "own text", EXBase_c::eError);
  // Message 0 is not in the module: the own text stays, the source is the module's.
  EXPECT_EQ(e.Message(), "own text");
  EXPECT_EQ(e.Source(), "ex_test_orders");
}

TEST_F(Registration, BareFileNameFoundBySearch) {
  // The executable's directory is searched first: the values name the full path.
  ASSERT_TRUE(EXBase_c::Register("ex_test_orders" EX_MODULE_SUFFIX, 300));
  const Values v = SourceValues("ex_test_orders");
  ASSERT_TRUE(v.key);
  EXPECT_EQ(v.file, FileNameOf(m_orders));
  EXPECT_EQ(EXApplication_c(1, "f", kOrderRejected, EXBase_c::eError).Source(), "ex_test_orders");
}

TEST_F(Registration, ForwardSlashesAreOrdinaryCharacters) {
  std::string path = m_orders;
  for (char &c : path) c = c == '\\' ? '/' : c;
  ASSERT_TRUE(EXBase_c::Register(path, 300));
  const std::string source = path.substr(0, path.rfind('.'));
  const Values v = SourceValues(source);
  EXPECT_TRUE(v.key) << source;
  EXPECT_EQ(v.file, FileNameOf(m_orders));
}

// A path holding a NUL is the text before it, for the module and its source
// alike.
TEST_F(Registration, PathWithNulIsTheTextBeforeIt) {
  const std::string path = m_orders + std::string("\0.other.dll", 11);
  ASSERT_TRUE(EXBase_c::Register(path, 300));
  const Values v = SourceValues("ex_test_orders");
  EXPECT_TRUE(v.key);
  EXPECT_EQ(v.file, FileNameOf(m_orders));
  EXPECT_EQ(EXApplication_c(1, "f", kOrderRejected, EXBase_c::eError).Source(), "ex_test_orders");
}

TEST_F(Registration, SeveralFullStopsAndNone) {
  // Copies of the test module under other names, made beside the tests by the build.
  const std::string dir = libtest::ExecutableDir();
  const struct {
    const char *name;  // as registered
    const char *source;
    const char *file;  // as found on disk
  } rows[] = {{"my.orders.mod.dll", "my.orders.mod", "my.orders.mod.dll"},
              // No full stop: the whole base name is the source; the platform
              // loads the file with its default extension added.
              {"ordersmodule", "ordersmodule", "ordersmodule" EX_MODULE_SUFFIX}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(EXBase_c::Register(dir + row.name, 300));
    const Values v = SourceValues(row.source);
    EXPECT_TRUE(v.key);
    EXPECT_EQ(v.file, FileNameOf(dir + row.file));
    const EXApplication_c e(1, "f", kOrderRejected, EXBase_c::eError);
    EXPECT_EQ(e.Source(), row.source);
    EXPECT_EQ(e.Message(), "The order was rejected: %2.\r\n");
    EXBase_c::UnRegister(300);
  }
}

TEST_F(Registration, EmptySourceNameWritesNothing) {
  const std::string copy = libtest::ExecutableDir() + ".hidden";
  HKEY log = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLogKey, 0, KEY_READ, &log), ERROR_SUCCESS);
  DWORD valuesBefore = 0, keysBefore = 0;
  RegQueryInfoKeyA(log, nullptr, nullptr, nullptr, &keysBefore, nullptr, nullptr, &valuesBefore, nullptr,
                   nullptr, nullptr, nullptr);
  EXPECT_TRUE(EXBase_c::Register(copy, 300));
  EXPECT_EQ(Entries(300), 1u);
  DWORD valuesAfter = 0, keysAfter = 0;
  RegQueryInfoKeyA(log, nullptr, nullptr, nullptr, &keysAfter, nullptr, nullptr, &valuesAfter, nullptr,
                   nullptr, nullptr, nullptr);
  EXPECT_EQ(valuesAfter, valuesBefore);
  EXPECT_EQ(keysAfter, keysBefore);
  RegCloseKey(log);
  // The lookup finds the module all the same, under the empty source name.
  const EXApplication_c e(1, "f", kOrderRejected, EXBase_c::eError);
  EXPECT_EQ(e.Source(), "");
  EXPECT_EQ(e.Message(), "The order was rejected: %2.\r\n");
}

}  // namespace
