// The hosted target reading the Windows build's Exceptions.dll: its
// RT_MESSAGETABLE resource is the same table as the hosted module's, and once
// the DLL is registered the library resolves catalog messages from it.
#include <Exceptions.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include "testroot.h"

namespace {

// The Windows build's DLL, copied into the system root under another base
// name, so that resolution from it shows in the exception's source. The
// path is returned in Windows form (drive Z:).
std::string PeCopy() {
  const std::string unixCopy = extest::InRoot("ExceptionsPE.dll");
  std::ifstream in(EX_PE_DLL, std::ios::binary);
  std::ofstream out(unixCopy, std::ios::binary);
  out << in.rdbuf();
  if (!in || !out) return "";
  std::string windows = "Z:" + unixCopy;
  for (char &c : windows) c = c == '/' ? '\\' : c;
  return windows;
}

std::vector<BYTE> TableOf(HMODULE module) {
  HRSRC info = FindResourceExA(module, RT_MESSAGETABLE, MAKEINTRESOURCEA(1),
                               MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (!info) return {};
  const BYTE *data = static_cast<const BYTE *>(LockResource(LoadResource(module, info)));
  return data ? std::vector<BYTE>(data, data + SizeofResource(module, info)) : std::vector<BYTE>();
}

TEST(PeCatalog, SameTableAsTheHostedModule) {
  HMODULE pe = LoadLibraryExA(EX_PE_DLL, nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(pe, nullptr) << GetLastError();
  HMODULE hosted = GetModuleHandleA("Exceptions.so");
  ASSERT_NE(hosted, nullptr);
  const std::vector<BYTE> peTable = TableOf(pe);
  ASSERT_GT(peTable.size(), 4u);
  EXPECT_EQ(peTable, TableOf(hosted));
  // One language only.
  SetLastError(0);
  EXPECT_EQ(
      FindResourceExA(pe, RT_MESSAGETABLE, MAKEINTRESOURCEA(1), MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT)),
      nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));
  FreeLibrary(pe);
}

TEST(PeCatalog, FormatMessageFromThePeModule) {
  HMODULE pe = LoadLibraryExA(EX_PE_DLL, nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(pe, nullptr);
  struct Case {
    DWORD id;
    const char *text;  // empty: not in the catalog
    DWORD error;
  } cases[] = {
      {0x81010003, "%1 \r\n Object integrity has been compromised \r\n", 0},
      {0x81010011, "%1 \r\n A priviledged instruction was attempted\r\n", 0},
      {0x81010019, "%1 \r\n An unknown exception has occurred\r\n", 0},
      {0xC1010002, "%1 \r\n An unexpected exception has been detected\r\n", 0},
      {0x81010002, "", ERROR_MR_MID_NOT_FOUND},
      {0x8101001A, "", ERROR_MR_MID_NOT_FOUND},
      {0xC1010003, "", ERROR_MR_MID_NOT_FOUND},
  };
  for (const Case &c : cases) {
    char buffer[512] = {};
    SetLastError(0);
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, pe, c.id,
                             MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, sizeof buffer, nullptr);
    EXPECT_EQ(std::string(buffer, n), c.text) << std::hex << c.id;
    if (c.error) {
      EXPECT_EQ(GetLastError(), c.error) << std::hex << c.id;
    }
  }
  FreeLibrary(pe);
}

TEST(PeCatalog, RegisteredPeModuleResolvesCatalogMessages) {
  const std::string copy = PeCopy();
  ASSERT_FALSE(copy.empty());
  // The hosted module registered itself under 257 at load; the first
  // registration of an id serves, so it is withdrawn first.
  EXBase_c::UnRegister(257);
  ASSERT_TRUE(EXBase_c::Register(copy, 257));
  const struct {
    unsigned long id;
    const char *message;
  } rows[] = {
      {0x81010017, " \r\n The thread attempted to access a guard page\r\n"},
      {0x81010005,
       " \r\n The thread tried to read fromo a virtual address for which it does not have the appropriate "
       "access\r\n"},
      {0xC1010001, " \r\n This program will now be terminated\r\n"},
  };
  for (const auto &row : rows) {
    const EXSystem_c e(1, "f", static_cast<long>(row.id), "detail", EXBase_c::eSerious);
    EXPECT_EQ(e.Source(), "ExceptionsPE") << std::hex << row.id;
    EXPECT_EQ(e.Message(), row.message) << std::hex << row.id;
  }
  EXBase_c::UnRegister(257);
}

}  // namespace
