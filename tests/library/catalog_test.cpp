// The library's message catalog: the message-table resource read back out of
// the built module file, and identifiers of facility 257 resolved from it.
#include <Exceptions.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace {

// Holds the expected message catalog as rows of identifier and text, and checks the library
// against it from several sides. One test rebuilds the binary message table from the rows and
// compares it with the resource in the loaded module's file. Others construct EXSystem_c objects
// from the identifiers and compare the resolved message and source, with and without detail text,
// and for identifiers just outside the table. The rest check the registration of facility 257 and
// the registry entry, which must name the same path that LibraryPath finds.
struct CatalogRow {
  DWORD id;
  // Begins with "%1" and contains "%n"; the resolution tests cut off the first two characters and
  // search for "%n", so a new row must keep both.
  const char *text;
};

// Row order matters: ExpectedTable writes entries in this order and takes the first 23 rows as the
// block 0x81010003 to 0x81010019 and the rest as 0xC1010001 to 0xC1010002. Identifiers must run
// without gaps inside a block, since a block stores only its bounds. Texts are compared byte for
// byte.
const CatalogRow kCatalog[] = {
    {0x81010003, "%1 %n Object integrity has been compromised \r\n"},
    {0x81010004,
     "%1 %n The thread tried to write to a virtual address for which it does not have the appropriate "
     "access\r\n"},
    {0x81010005,
     "%1 %n The thread tried to read fromo a virtual address for which it does not have the appropriate "
     "access\r\n"},
    {0x81010006,
     "%1 %n The thread tried to read or write data that is misaligned on hardware that does not provide "
     "alignment\r\n"},
    {0x81010007, "%1 %n The thread tried to access an array element that is out of bounds\r\n"},
    {0x81010008, "%1 %n One of the operands in a floating-point operation is denormal\r\n"},
    {0x81010009, "%1 %n A floating point divide by zero exception occurred\r\n"},
    {0x8101000A, "%1 %n An invalid floating point operation was performed\r\n"},
    {0x8101000B, "%1 %n A floating point overflow was detected\r\n"},
    {0x8101000C, "%1 %n A floating point underflow was detected\r\n"},
    {0x8101000D, "%1 %n The stack overflowed or underflowed as the result of a floating-point operation\r\n"},
    {0x8101000E, "%1 %n A interger based divide by zero exception occurred\r\n"},
    {0x8101000F, "%1 %n An integer overflow was detected\r\n"},
    {0x81010010, "%1 %n A priviledged instruction was attempted\r\n"},
    {0x81010011, "%1 %n A priviledged instruction was attempted\r\n"},
    {0x81010012, "%1 %n A inbound paging operation failed\r\n"},
    {0x81010013, "%1 %n An illegal instruction was attempted\r\n"},
    {0x81010014,
     "%1 %n The thread tried to continue execution after a noncontinuable exception occurred\r\n"},
    {0x81010015, "%1 %n A Stack overflow was detected\r\n"},
    {0x81010016,
     "%1 %n An exception handler returned an invalid disposition to the exception dispatcher\r\n"},
    {0x81010017, "%1 %n The thread attempted to access a guard page\r\n"},
    {0x81010018, "%1 %n An invalid handle was dereferenced\r\n"},
    {0x81010019, "%1 %n An unknown exception has occurred\r\n"},
    {0xC1010001, "%1 %n This program will now be terminated\r\n"},
    {0xC1010002, "%1 %n An unexpected exception has been detected\r\n"},
};

std::string LibraryPath() {
  const HMODULE library = GetModuleHandleA("Exceptions" EX_MODULE_SUFFIX);
  char path[1024] = {};
  // Stays 0 when the library is not loaded, so the function returns an empty string, which the
  // module test rejects before going on.
  const DWORD length = library ? GetModuleFileNameA(library, path, sizeof path) : 0;
  return std::string(path, length);
}

// The bytes that the table must hold: block count, two blocks, then every
// entry with its length, flags 0, text and NUL padding.
std::vector<BYTE> ExpectedTable() {
  std::vector<BYTE> data;
  // Appends the low byte first, so 0x81010003 becomes 03 00 01 81.
  auto put32 = [&](DWORD v) {
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<BYTE>(v >> (8 * i)));
  };
  auto put16 = [&](WORD v) {
    data.push_back(static_cast<BYTE>(v));
    data.push_back(static_cast<BYTE>(v >> 8));
  };
  std::vector<BYTE> entries;
  std::vector<DWORD> offsets;
  // The count takes 4 bytes and each of the two blocks 12 (first identifier, last identifier,
  // offset), so the entries start at byte 28.
  const DWORD head = 4 + 2 * 12;
  for (size_t i = 0; i < sizeof kCatalog / sizeof kCatalog[0]; ++i) {
    // Row 23 is 0xC1010001, the start of the second block. Offsets count from the start of the
    // table, hence the added header size; a row added to the first block moves this index.
    if (i == 0 || i == 23) offsets.push_back(head + static_cast<DWORD>(entries.size()));
    const size_t textLength = std::strlen(kCatalog[i].text);
    // Rounds the text and at least one NUL up to a multiple of 4: 3 characters take 4 bytes, while
    // 4 characters take 8.
    const size_t padded = (textLength + 1 + 3) / 4 * 4;
    // The stored length covers the entry's own 4 bytes of length and flags as well as the padded
    // text.
    const WORD length = static_cast<WORD>(padded + 4);
    entries.push_back(static_cast<BYTE>(length));
    entries.push_back(static_cast<BYTE>(length >> 8));
    entries.push_back(0);
    entries.push_back(0);
    entries.insert(entries.end(), kCatalog[i].text, kCatalog[i].text + textLength);
    entries.insert(entries.end(), padded - textLength, 0);
  }
  put32(2);
  put32(0x81010003);
  put32(0x81010019);
  put32(offsets[0]);
  put32(0xC1010001);
  put32(0xC1010002);
  put32(offsets[1]);
  (void)put16;
  // The seven 32-bit values written above fill exactly the 28 bytes that the offsets assume, so
  // the entries must follow directly.
  data.insert(data.end(), entries.begin(), entries.end());
  return data;
}

TEST(Catalog, ModuleFileHoldsExactlyTheTable) {
  const std::string path = LibraryPath();
  ASSERT_FALSE(path.empty());
  // This flag maps the module without running its entry point or loading its imports; reading a
  // resource needs neither.
  const HMODULE module = LoadLibraryExA(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  ASSERT_NE(module, nullptr);
  const HRSRC resource = FindResourceExA(module, RT_MESSAGETABLE, MAKEINTRESOURCEA(1),
                                         MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  ASSERT_NE(resource, nullptr);
  const BYTE *data = static_cast<const BYTE *>(LockResource(LoadResource(module, resource)));
  ASSERT_NE(data, nullptr);
  const DWORD size = SizeofResource(module, resource);
  const std::vector<BYTE> expected = ExpectedTable();
  // Guards the read below. The resource may be larger than the table, and bytes past the expected
  // end are not compared.
  ASSERT_GE(size, expected.size());
  EXPECT_EQ(std::vector<BYTE>(data, data + expected.size()), expected);
  // Comes last because data points into the mapped module, not to a copy.
  FreeLibrary(module);
}

TEST(Catalog, LibraryRegistersItsOwnModuleAtLoad) {
  bool found = false;
  // 257 is 0x101, the facility bits of both 0x8101xxxx and 0xC101xxxx, so one registration serves
  // both blocks.
  for (const auto &entry : libtest::RegisteredApps()) found = found || entry.first == 257;
  EXPECT_TRUE(found);
}

// Facility 257 resolves from the catalog registered at load, under the
// source "Exceptions".
TEST(Catalog, ResolvedWithoutDetailKeepsTheInsert) {
  for (const CatalogRow &row : kCatalog) {
    SCOPED_TRACE(row.id);
    // Going through the 32-bit LONG makes the value negative, as 0x81010003 becomes -2130640893,
    // even where long has 64 bits.
    const EXSystem_c e(1, "f", static_cast<long>(static_cast<LONG>(row.id)), EXBase_c::eSerious);
    std::string expected(row.text);
    // Only "%n" is turned into a line break; "%1" stays in the expected text because there is no
    // detail to insert.
    expected.replace(expected.find("%n"), 2, "\r\n");
    EXPECT_EQ(e.Message(), expected);
    EXPECT_EQ(e.Source(), "Exceptions");
  }
}

TEST(Catalog, ResolvedWithDetailStartsWithABlankAndALineBreak) {
  for (const CatalogRow &row : kCatalog) {
    SCOPED_TRACE(row.id);
    const EXSystem_c e(1, "f", static_cast<long>(static_cast<LONG>(row.id)), "detail", EXBase_c::eSerious);
    // Skips "%1" and puts nothing in its place: the word "detail" is not expected in the message,
    // which therefore begins with the blank that followed the insert.
    std::string expected(row.text + 2);
    expected.replace(expected.find("%n"), 2, "\r\n");
    EXPECT_EQ(e.Message(), expected);
    EXPECT_EQ(e.Message().substr(0, 3), " \r\n");
  }
}

TEST(Catalog, IdentifiersNextToTheBlocksAreAbsent) {
  // Probes both edges of each block. The facility is still served, so the source stays
  // "Exceptions" although the text is the fixed fallback.
  for (DWORD id : {0x81010000u, 0x81010001u, 0x81010002u, 0x8101001Au, 0xC1010000u, 0xC1010003u}) {
    SCOPED_TRACE(id);
    const EXSystem_c e(1, "f", static_cast<long>(static_cast<LONG>(id)), EXBase_c::eError);
    EXPECT_EQ(e.Message(),
              "An unknown error has occurred - this is probably a bug in the component that threw");
    EXPECT_EQ(e.Source(), "Exceptions");
  }
}

TEST(Catalog, TheRegistrySourceNamesTheLibraryFile) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                          "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Exceptions", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  char file[1024] = {};
  DWORD type = 0, size = sizeof file;
  EXPECT_EQ(RegQueryValueExA(key, "EventMessageFile", nullptr, &type, reinterpret_cast<BYTE *>(file), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::string(file), LibraryPath());
  // The size of a registry string counts its NUL.
  EXPECT_EQ(size, LibraryPath().size() + 1);
  DWORD types = 0;
  // The previous query left the string's size here, so it must be reset to the size of the DWORD
  // buffer.
  size = sizeof types;
  EXPECT_EQ(RegQueryValueExA(key, "TypesSupported", nullptr, &type, reinterpret_cast<BYTE *>(&types), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  // 7 is 1 + 2 + 4, the event log's error, warning and information types.
  EXPECT_EQ(types, 7u);
  RegCloseKey(key);
}

}  // namespace
