// Corrupt and truncated copies of real ELF and PE message modules: loading
// fails with the Windows status, or the module loads and every lookup either
// serves a message or fails with one; nothing crashes.
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>
#include <winhost.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Damages byte images of real message modules and checks how loading and message lookup report it.
// The fixtures read a good file and work out file offsets in it with `ElfOf` or `PeOf`; the tests
// patch a copy at those offsets, or cut it short, and pass it to `LoadCopy`, which goes through a
// real file on disk. Targeted tests compare exact texts and statuses, while the sweeps use
// `Exercise`, which accepts whatever status is in the two allowed sets. A module that loads
// belongs to the caller, who has to free it. The PE half is built only with `K32M_HAVE_PE`.
const std::string kDir = K32M_DIR;

using Bytes = std::vector<unsigned char>;

// A file that cannot be opened yields an empty vector, not an error, so the fixtures assert a
// minimum size before they parse the result.
Bytes ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Root() {
  // Zeroed, so the string is empty and terminated if the call writes nothing.
  char root[1024] = {};
  HostSystemRootUnix(root, sizeof root);
  return root;
}

// The put and get helpers use memcpy because the offsets need not be aligned. They copy in host
// byte order and do no bounds check: `at` plus the width must lie inside the vector.
void Put32(Bytes &b, size_t at, DWORD v) { std::memcpy(&b[at], &v, 4); }
void Put16(Bytes &b, size_t at, WORD v) { std::memcpy(&b[at], &v, 2); }
void Put64(Bytes &b, size_t at, ULONGLONG v) { std::memcpy(&b[at], &v, 8); }
DWORD Get32(const Bytes &b, size_t at) {
  DWORD v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
WORD Get16(const Bytes &b, size_t at) {
  WORD v;
  std::memcpy(&v, &b[at], 2);
  return v;
}
ULONGLONG Get64(const Bytes &b, size_t at) {
  ULONGLONG v;
  std::memcpy(&v, &b[at], 8);
  return v;
}

// Writes `bytes` to a fresh file and loads it for its resources.
struct Loaded {
  HMODULE module = nullptr;
  // Filled only when `module` is null; it stays 0 after a successful load.
  DWORD error = 0;
};
Loaded LoadCopy(const Bytes &bytes, const std::string &name) {
  // Numbers the copies, so no two in one run share a path: 1_elf.so, then 2_elf.so.
  static int serial = 0;
  std::string path = Root() + "/" + std::to_string(++serial) + "_" + name;
  {
    // The inner scope closes the stream, which flushes it. Without that the loader could see a
    // file shorter than `bytes`.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  Loaded l;
  SetLastError(0);
  l.module = LoadLibraryExA(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  // Read straight after the load, before another call can replace the status.
  if (l.module == nullptr) l.error = GetLastError();
  unlink(path.c_str());  // the mapping stays valid
  return l;
}

// FormatMessageA without inserts: the text, or "" with the status.
std::string Message(HMODULE module, DWORD id, DWORD language, DWORD *error) {
  char buf[512] = {};
  SetLastError(0);
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module, id, language,
                           buf, sizeof buf, nullptr);
  *error = n == 0 ? GetLastError() : 0;
  // Built from the returned length, so a zero byte inside a damaged text does not cut it short,
  // and a failure (n is 0) gives "".
  return std::string(buf, n);
}

// ERROR_FILE_INVALID is the status of an empty file; damaged content gives ERROR_BAD_EXE_FORMAT.
const std::set<DWORD> kLoadErrors = {ERROR_BAD_EXE_FORMAT, ERROR_FILE_INVALID};
// 0 is in the set because `Message` reports a served text as error 0.
const std::set<DWORD> kLookupErrors = {0,
                                       ERROR_MR_MID_NOT_FOUND,
                                       ERROR_RESOURCE_DATA_NOT_FOUND,
                                       ERROR_RESOURCE_TYPE_NOT_FOUND,
                                       ERROR_RESOURCE_NAME_NOT_FOUND,
                                       ERROR_RESOURCE_LANG_NOT_FOUND};

// Loads a damaged copy and runs every lookup on it; checks the statuses.
void Exercise(const Bytes &bytes, const std::string &name, const std::vector<DWORD> &ids,
              const std::string &what) {
  Loaded l = LoadCopy(bytes, name);
  if (l.module == nullptr) {
    // Refusing the file is a valid outcome for a sweep, as long as the status is an expected one.
    EXPECT_TRUE(kLoadErrors.count(l.error)) << what << ": load status " << l.error;
    return;
  }
  // Neutral, US English and German.
  for (DWORD language : {0, 0x409, 0x407}) {
    for (DWORD id : ids) {
      DWORD error = 0;
      // The text is ignored: a changed byte may sit in the text itself, so only the status can be
      // judged.
      Message(l.module, id, language, &error);
      EXPECT_TRUE(kLookupErrors.count(error)) << what << ": message status " << error;
    }
    HRSRC info = FindResourceExA(l.module, RT_MESSAGETABLE, MAKEINTRESOURCEA(1), static_cast<WORD>(language));
    if (info != nullptr) {
      EXPECT_NE(LoadResource(l.module, info), nullptr) << what;
      // The size is not compared with anything, since the damage may have changed it; the call
      // only has to return.
      SizeofResource(l.module, info);
    } else {
      EXPECT_TRUE(kLookupErrors.count(GetLastError())) << what;
    }
  }
  EXPECT_TRUE(FreeLibrary(l.module));
}

// ---- ELF

struct ElfLayout {
  size_t shoff, shentsize, shnum;
  size_t tableHeader = 0;  // the section header of .msgtable.0409
  size_t tableOff = 0, tableSize = 0;
};

// Reads the ELF64 header without bounds checks, so it is meant for the undamaged file only. Offset
// 40 holds the section table's position, 58 the entry size, 60 the entry count and 62 the index of
// the section that holds the names.
ElfLayout ElfOf(const Bytes &b) {
  ElfLayout e{static_cast<size_t>(Get64(b, 40)), Get16(b, 58), Get16(b, 60)};
  // Index times entry size gives the header of the name section; in a section header, +24 is the
  // file offset and +32 the size.
  size_t strHeader = e.shoff + Get16(b, 62) * e.shentsize;
  size_t strOff = static_cast<size_t>(Get64(b, strHeader + 24));
  for (size_t i = 0; i < e.shnum; ++i) {
    size_t h = e.shoff + i * e.shentsize;
    // The first field of a section header is the offset of its name inside the name section.
    if (std::strcmp(reinterpret_cast<const char *>(&b[strOff + Get32(b, h)]), ".msgtable.0409") == 0) {
      e.tableHeader = h;
      e.tableOff = static_cast<size_t>(Get64(b, h + 24));
      e.tableSize = static_cast<size_t>(Get64(b, h + 32));
    }
  }
  return e;
}

// The first three codes are neighbours in one block, 0xC1020020 lies in another block, and
// 0x81020100 is not in the table, so hits and misses are both exercised.
const std::vector<DWORD> kElfIds = {0x81020001, 0x81020002, 0x81020003, 0xC1020020, 0x81020100};

class ElfCorruption : public ::testing::Test {
 protected:
  void SetUp() override {
    m_good = ReadAll(kDir + "/k32m_msgs.so");
    // Must come before `ElfOf`, which reads the 64-byte header unchecked.
    ASSERT_GT(m_good.size(), 64u);
    m_elf = ElfOf(m_good);
    // 0 means the section was not found; the tests would then patch the file header instead of the
    // section header.
    ASSERT_NE(m_elf.tableHeader, 0u);
  }
  Bytes m_good;
  ElfLayout m_elf;
};

TEST_F(ElfCorruption, BrokenHeadersAreNotModules) {
  struct Case {
    const char *what;
    size_t at;
    int width;
    ULONGLONG value;
  } cases[] = {
      {"magic", 1, 1, 'X'},
      {"class", 4, 1, 7},
      {"big-endian", 5, 1, 2},
      {"relocatable object", 16, 2, 1},
      {"section table beyond the end", 40, 8, 0},  // value set below
      {"huge section table", 60, 2, 0xFFFE},
      {"short section entries", 58, 2, 8},
  };
  // Taken by value because one case gets its value only here, once the file size is known.
  for (Case c : cases) {
    Bytes b = m_good;
    // Leaves 10 bytes for a table whose entries take 64 bytes each in ELF64, so not even one fits.
    if (std::string(c.what) == "section table beyond the end") c.value = b.size() - 10;
    if (c.width == 1) b[c.at] = static_cast<unsigned char>(c.value);
    if (c.width == 2) Put16(b, c.at, static_cast<WORD>(c.value));
    if (c.width == 8) Put64(b, c.at, c.value);
    Loaded l = LoadCopy(b, "elf.so");
    EXPECT_EQ(l.module, nullptr) << c.what;
    EXPECT_EQ(l.error, static_cast<DWORD>(ERROR_BAD_EXE_FORMAT)) << c.what;
  }
}

// The ELF headers stay valid here, so the load has to succeed and only the resources are missing.
// The last case starts 2 bytes before the end of the file: its offset is inside but its data is
// not, so checking the start alone would not catch it.
TEST_F(ElfCorruption, TableSectionOutsideTheFileMeansNoResources) {
  struct Case {
    const char *what;
    size_t at;
    ULONGLONG value;
  } cases[] = {
      {"offset", m_elf.tableHeader + 24, 0xFFFFFFFFF0ull},
      {"size", m_elf.tableHeader + 32, 0x7FFFFFFFFFFFull},
      {"offset near the end", m_elf.tableHeader + 24, m_good.size() - 2},
  };
  for (const Case &c : cases) {
    Bytes b = m_good;
    Put64(b, c.at, c.value);
    Loaded l = LoadCopy(b, "elf.so");
    ASSERT_NE(l.module, nullptr) << c.what;
    DWORD error = 0;
    EXPECT_EQ(Message(l.module, 0x81020001, 0, &error), "") << c.what;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND)) << c.what;
    EXPECT_EQ(FindResourceA(l.module, MAKEINTRESOURCEA(1), RT_MESSAGETABLE), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
    FreeLibrary(l.module);
  }
}

// Offsets inside MESSAGE_RESOURCE_DATA: block count, then per block
// (low, high, offset); entries (length, flags, text).
TEST_F(ElfCorruption, TablesThatLieServeOnlyWhatLiesInside) {
  const size_t t = m_elf.tableOff;
  // Block 1 follows the 4-byte count: low at +4, high at +8, offset at +12. Entry offsets count
  // from the start of the table, hence the added `t` wherever one is patched.
  const size_t firstEntry = Get32(m_good, t + 12);
  // An entry's length leads to the next entry, so a bad length hides the entries behind it too.
  // With 0xFFFC in the second entry, code 1 is still served but 2 and 3 are lost.
  const size_t secondEntry = firstEntry + Get16(m_good, t + firstEntry);
  // With the high code raised to 0x8102FFFF, 0x81020100 falls into block 1, which starts at
  // 0x81020001. Reaching it takes 255 steps over entries, and the walk must end at the table's
  // edge with "not found". A huge block count still serves the real blocks, because they come
  // first.
  struct Case {
    const char *what;
    size_t at;
    int width;
    DWORD value;
    std::vector<std::pair<DWORD, std::string>> expected;  // "" means ERROR_MR_MID_NOT_FOUND
  } cases[] = {
      {"block count far too large",
       t,
       4,
       0xFFFFFFFF,
       {{0x81020001, "First %1 message\r\n"}, {0xC1020020, "Far message\r\n"}, {0x81020100, ""}}},
      {"no blocks", t, 4, 0, {{0x81020001, ""}, {0xC1020020, ""}}},
      {"entries of block 1 outside",
       t + 12,
       4,
       0x7FFFFFF0,
       {{0x81020001, ""}, {0x81020003, ""}, {0xC1020020, "Far message\r\n"}}},
      {"block 1 claims every code",
       t + 8,
       4,
       0x8102FFFF,
       {{0x81020002, "Second message\r\n"}, {0x81020100, ""}, {0x8102FFFF, ""}}},
      {"first entry length 0", t + firstEntry, 2, 0, {{0x81020001, ""}, {0x81020003, ""}}},
      {"first entry length 2", t + firstEntry, 2, 2, {{0x81020001, ""}, {0x81020002, ""}}},
      {"first entry beyond the table", t + firstEntry, 2, 0xFFFF, {{0x81020001, ""}, {0x81020003, ""}}},
      {"second entry beyond the table",
       t + secondEntry,
       2,
       0xFFFC,
       {{0x81020001, "First %1 message\r\n"}, {0x81020002, ""}, {0x81020003, ""}}},
  };
  for (const Case &c : cases) {
    Bytes b = m_good;
    if (c.width == 4) Put32(b, c.at, c.value);
    if (c.width == 2) Put16(b, c.at, static_cast<WORD>(c.value));
    Loaded l = LoadCopy(b, "elf.so");
    ASSERT_NE(l.module, nullptr) << c.what;
    for (const auto &e : c.expected) {
      DWORD error = 0;
      EXPECT_EQ(Message(l.module, e.first, 0, &error), e.second) << c.what << " " << std::hex << e.first;
      EXPECT_EQ(error, e.second.empty() ? static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND) : 0u) << c.what;
    }
    FreeLibrary(l.module);
  }
}

TEST_F(ElfCorruption, EveryTruncationAndEveryByte) {
  // Tested apart from the loop because an empty file has a status of its own.
  Loaded empty = LoadCopy(Bytes(), "elf.so");
  EXPECT_EQ(empty.error, static_cast<DWORD>(ERROR_FILE_INVALID));
  // Each length up to 128 is tried, which covers cuts inside the file header; after that the odd
  // step of 61 (128, 189, 250) keeps the cuts from sharing one alignment.
  for (size_t length = 1; length < m_good.size(); length += (length < 128 ? 1 : 61)) {
    Exercise(Bytes(m_good.begin(), m_good.begin() + static_cast<long>(length)), "elf.so", kElfIds,
             "truncated to " + std::to_string(length));
  }
  // Every byte of the headers, the section table and the message table.
  std::vector<std::pair<size_t, size_t>> ranges = {{0, 64},
                                                   {m_elf.shoff, m_elf.shoff + m_elf.shnum * m_elf.shentsize},
                                                   {m_elf.tableOff, m_elf.tableOff + m_elf.tableSize}};
  for (const auto &range : ranges) {
    for (size_t at = range.first; at < range.second && at < m_good.size(); ++at) {
      // A fresh copy each time, so exactly one byte is wrong per run.
      Bytes b = m_good;
      // Inverting all bits changes whatever value was there: 0x00 becomes 0xFF, 0x7F becomes 0x80.
      b[at] ^= 0xFF;
      Exercise(b, "elf.so", kElfIds, "byte " + std::to_string(at));
    }
  }
}

// ---- PE

#ifdef K32M_HAVE_PE
struct PeLayout {
  size_t lfanew = 0, opt = 0, sections = 0, rsrc = 0;  // file offsets
  size_t rsrcDirEntry = 0;                             // the data-directory entry of the resources
  size_t typeEntry = 0;                                // root entry of RT_MESSAGETABLE
  size_t englishData = 0;                              // IMAGE_RESOURCE_DATA_ENTRY of 0x409
};

// Like `ElfOf`, does no bounds checks and expects the good file, with a message table of name 1
// and an English entry.
PeLayout PeOf(const Bytes &b) {
  PeLayout p;
  p.lfanew = Get32(b, 0x3C);
  // The 4-byte signature and the 20-byte file header come before the optional header.
  p.opt = p.lfanew + 24;
  WORD optSize = Get16(b, p.lfanew + 20);
  p.sections = p.opt + optSize;
  // In PE32 the data directories start 96 bytes into the optional header, 8 bytes each; resources
  // are index 2, so 96 + 16 = 112.
  p.rsrcDirEntry = p.opt + 96 + 8 * 2;  // PE32
  DWORD rva = Get32(b, p.rsrcDirEntry);
  for (WORD i = 0; i < Get16(b, p.lfanew + 6); ++i) {
    size_t s = p.sections + 40 * i;
    DWORD va = Get32(b, s + 12), raw = Get32(b, s + 16), ptr = Get32(b, s + 20);
    // Turns the virtual address into a file offset. With va 0x3000, ptr 0x800 and rva 0x3010 the
    // result is 0x810. The raw size is the limit because only bytes present in the file can be
    // patched.
    if (rva >= va && rva < va + raw) p.rsrc = ptr + (rva - va);
  }
  // Returns the file offset of the entry with this id, or 0 if there is none. A directory has a
  // 16-byte header, with the counts of named and numbered entries at +12 and +14, followed by
  // 8-byte entries.
  auto find = [&](size_t dir, DWORD id) -> size_t {
    size_t count = Get16(b, p.rsrc + dir + 12) + Get16(b, p.rsrc + dir + 14);
    for (size_t i = 0; i < count; ++i) {
      size_t e = p.rsrc + dir + 16 + 8 * i;
      if (Get32(b, e) == id) return e;
    }
    return 0;
  };
  p.typeEntry = find(0, 11);
  // The top bit marks a subdirectory; the remaining bits are an offset from the start of the
  // resources.
  size_t names = Get32(b, p.typeEntry + 4) & 0x7FFFFFFF;
  size_t langs = Get32(b, find(names, 1) + 4) & 0x7FFFFFFF;
  // The language level points to a data entry, so there is no top bit to mask off.
  p.englishData = p.rsrc + Get32(b, find(langs, 0x409) + 4);
  return p;
}

const std::vector<DWORD> kPeIds = {0x81040001, 0x81040002, 0xC1040020, 0x81040100};

class PeCorruption : public ::testing::Test {
 protected:
  void SetUp() override {
    m_good = ReadAll(kDir + "/k32m_pe.dll");
    ASSERT_GT(m_good.size(), 512u);
    m_pe = PeOf(m_good);
    ASSERT_NE(m_pe.rsrc, 0u);
    // Equal values would mean offset 0, which is the root directory and not a data entry.
    ASSERT_NE(m_pe.englishData, m_pe.rsrc);
  }
  Bytes m_good;
  PeLayout m_pe;
};

TEST_F(PeCorruption, BrokenHeadersAreNotModules) {
  struct Case {
    const char *what;
    size_t at;
    int width;
    DWORD value;
  } cases[] = {
      {"MZ", 1, 1, 'X'},
      {"e_lfanew beyond the end", 0x3C, 4, 0xFFFFFF00},
      {"PE signature", m_pe.lfanew + 1, 1, 'X'},
      {"optional header magic", m_pe.opt, 2, 0x1234},
      {"section table beyond the end", m_pe.lfanew + 6, 2, 0xFFFF},
      {"optional header beyond the end", m_pe.lfanew + 20, 2, 0xFFFF},
  };
  for (const Case &c : cases) {
    Bytes b = m_good;
    if (c.width == 1) b[c.at] = static_cast<unsigned char>(c.value);
    if (c.width == 2) Put16(b, c.at, static_cast<WORD>(c.value));
    if (c.width == 4) Put32(b, c.at, c.value);
    Loaded l = LoadCopy(b, "pe.dll");
    EXPECT_EQ(l.module, nullptr) << c.what;
    EXPECT_EQ(l.error, static_cast<DWORD>(ERROR_BAD_EXE_FORMAT)) << c.what;
  }
}

// Each case breaks one level of the type, name and language tree, and the status tells which level
// failed. For the type entry, 0xFFFFFFF0 has the top bit set and points far outside, while 0x10
// has it clear and so claims to be data where a directory is needed.
TEST_F(PeCorruption, ResourceDirectoriesThatLie) {
  struct Case {
    const char *what;
    size_t at;
    DWORD value;
    DWORD englishError;  // status of an English lookup; German is checked when it is 0 or a lang error
  } cases[] = {
      {"resource directory nowhere", m_pe.rsrcDirEntry, 0x7FFF0000, ERROR_RESOURCE_DATA_NOT_FOUND},
      {"type subdirectory outside", m_pe.typeEntry + 4, 0xFFFFFFF0, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"type entry is data", m_pe.typeEntry + 4, 0x10, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"English data nowhere", m_pe.englishData, 0xFFFFFF00, ERROR_RESOURCE_LANG_NOT_FOUND},
      {"English data too long", m_pe.englishData + 4, 0x7FFFFFFF, ERROR_RESOURCE_LANG_NOT_FOUND},
      {"root claims many entries", m_pe.rsrc + 14, 0xFFFF0000, 0},
  };
  for (const Case &c : cases) {
    Bytes b = m_good;
    if (std::string(c.what) == "root claims many entries") {
      // The count is a 16-bit field; a 32-bit write would also overwrite the id of the first
      // entry. The value in the case table is therefore not used.
      Put16(b, m_pe.rsrc + 14, 0xFFFF);
    } else {
      Put32(b, c.at, c.value);
    }
    Loaded l = LoadCopy(b, "pe.dll");
    ASSERT_NE(l.module, nullptr) << c.what;
    DWORD error = 0;
    std::string english = Message(l.module, 0x81040001, 0x409, &error);
    EXPECT_EQ(error, c.englishError) << c.what;
    EXPECT_EQ(english, c.englishError == 0 ? "First %1 message\r\n" : "") << c.what;
    // Damage to the English data must not affect German, which has its own data entry.
    if (c.englishError == 0 || c.englishError == ERROR_RESOURCE_LANG_NOT_FOUND) {
      EXPECT_EQ(Message(l.module, 0x81040001, 0x407, &error), "Erste %1 Nachricht\r\n") << c.what;
    }
    FreeLibrary(l.module);
  }
}

TEST_F(PeCorruption, EveryTruncationAndEveryByte) {
  // Steps of 7 through the headers, then every single length from 1030 on.
  for (size_t length = 1; length < m_good.size(); length += (length < 1024 ? 7 : 1)) {
    Exercise(Bytes(m_good.begin(), m_good.begin() + static_cast<long>(length)), "pe.dll", kPeIds,
             "truncated to " + std::to_string(length));
  }
  // The second range allows for eight 40-byte section headers whatever the real count is; the
  // third runs from the resources to the end of the file.
  std::vector<std::pair<size_t, size_t>> ranges = {
      {0, 0x40}, {m_pe.lfanew, m_pe.sections + 40 * 8}, {m_pe.rsrc, m_good.size()}};
  for (const auto &range : ranges) {
    for (size_t at = range.first; at < range.second && at < m_good.size(); ++at) {
      Bytes b = m_good;
      b[at] ^= 0xFF;
      Exercise(b, "pe.dll", kPeIds, "byte " + std::to_string(at));
    }
  }
}
#endif

}  // namespace
