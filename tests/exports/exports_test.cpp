// Every module exports exactly what its export list names: each defined
// symbol of its dynamic symbol table is on the list, and each entry of the
// list is there.
#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Module {
  const char *file;
  const char *list;
};

const Module kModules[] = {
#include "export_modules.inc"
};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names of the defined symbols of the module's dynamic symbol table.
std::vector<std::string> DynamicSymbols(const std::string &path) {
  const std::string image = ReadFile(path);
  std::vector<std::string> names;
  const char *base = image.data();
  if (image.size() < sizeof(Elf64_Ehdr)) {
    ADD_FAILURE() << path << ": not an ELF64 file";
    return names;
  }
  Elf64_Ehdr eh;
  memcpy(&eh, base, sizeof eh);
  EXPECT_EQ(memcmp(eh.e_ident, ELFMAG, SELFMAG), 0) << path;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    memcpy(&sh, base + eh.e_shoff + i * sizeof sh, sizeof sh);
    if (sh.sh_type != SHT_DYNSYM) continue;
    Elf64_Shdr strtab;
    memcpy(&strtab, base + eh.e_shoff + sh.sh_link * sizeof strtab, sizeof strtab);
    for (size_t at = sh.sh_offset + sizeof(Elf64_Sym); at + sizeof(Elf64_Sym) <= sh.sh_offset + sh.sh_size;
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      memcpy(&sym, base + at, sizeof sym);
      if (sym.st_shndx == SHN_UNDEF) continue;
      names.emplace_back(base + strtab.sh_offset + sym.st_name);
    }
  }
  return names;
}

std::string Demangled(const std::string &name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void *)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status),
                                               &std::free);
  return status == 0 ? std::string(text.get()) : name;
}

// The entries of an export list: exact symbols and classes.
struct ExportList {
  std::set<std::string> symbols;
  std::set<std::string> classes;
};

ExportList ReadList(const std::string &path) {
  ExportList list;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string first, second;
    if (!(words >> first)) continue;
    if (first == "class" && (words >> second)) {
      list.classes.insert(second);
    } else {
      list.symbols.insert(first);
    }
  }
  return list;
}

// The class of the list that a symbol belongs to ("" when none): a member,
// or the class's vtable, typeinfo or typeinfo name.
std::string ClassOf(const std::string &name, const ExportList &list) {
  const std::string text = Demangled(name);
  for (const std::string &c : list.classes) {
    for (const char *prefix : {"vtable for ", "typeinfo for ", "typeinfo name for "}) {
      if (text == prefix + c) return c;
    }
    if (text.compare(0, c.size() + 2, c + "::") == 0) return c;
  }
  return "";
}

class ExportsTest : public ::testing::TestWithParam<Module> {};

TEST_P(ExportsTest, DynamicSymbolsAreExactlyTheList) {
  const Module &m = GetParam();
  const ExportList list = ReadList(m.list);
  ASSERT_FALSE(list.symbols.empty() && list.classes.empty()) << m.list << " lists nothing";
  std::set<std::string> seenSymbols, seenClasses;
  for (const std::string &name : DynamicSymbols(m.file)) {
    if (list.symbols.count(name)) {
      seenSymbols.insert(name);
      continue;
    }
    const std::string c = ClassOf(name, list);
    if (!c.empty()) {
      seenClasses.insert(c);
      continue;
    }
    ADD_FAILURE() << m.file << " exports " << name << " (" << Demangled(name) << "), which " << m.list
                  << " does not list";
  }
  for (const std::string &name : list.symbols) {
    EXPECT_TRUE(seenSymbols.count(name))
        << m.list << " lists " << name << ", which " << m.file << " does not export";
  }
  for (const std::string &c : list.classes) {
    EXPECT_TRUE(seenClasses.count(c))
        << m.list << " lists class " << c << ", which " << m.file << " does not export";
  }
}

std::string ModuleName(const ::testing::TestParamInfo<Module> &info) {
  std::string name = info.param.file;
  name = name.substr(name.rfind('/') + 1);
  name = name.substr(0, name.find('.'));
  return name;
}

INSTANTIATE_TEST_SUITE_P(Modules, ExportsTest, ::testing::ValuesIn(kModules), ModuleName);

}  // namespace
