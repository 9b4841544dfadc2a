// Message tables of ELF modules: sections named ".msgtable.<LLLL>", LLLL the
// language identifier in hex, each holding one MESSAGE_RESOURCE_DATA. They
// stand for the RT_MESSAGETABLE resource with name 1 of that language.
#include <cstring>

#include "resimage.h"

namespace k32 {

namespace {

constexpr char kPrefix[] = ".msgtable.";
constexpr size_t kPrefixLen = sizeof(kPrefix) - 1;
constexpr WORD kMessageTable = 11;

struct Section {
  const BYTE *header;
  DWORD type;
  ULONGLONG offset, size;
  DWORD nameOff;
};

Section SectionAt(const Image &image, size_t index) {
  const BYTE *h = image.base + image.shoff + index * image.shentsize;
  Section s{h, Rd32(h + 4), 0, 0, Rd32(h)};
  if (image.elf64) {
    s.offset = Rd64(h + 24);
    s.size = Rd64(h + 32);
  } else {
    s.offset = Rd32(h + 16);
    s.size = Rd32(h + 20);
  }
  return s;
}

// The language of a message-table section, or -1 when it is none.
int TableLanguage(const Image &image, const Section &s) {
  if (image.strSize == 0 || s.nameOff >= image.strSize) return -1;
  const char *name = reinterpret_cast<const char *>(image.base + image.strOff + s.nameOff);
  size_t room = image.strSize - s.nameOff;
  if (room < kPrefixLen + 5 || std::memcmp(name, kPrefix, kPrefixLen) != 0) return -1;
  int lang = 0;
  for (size_t i = 0; i < 4; ++i) {
    char c = name[kPrefixLen + i];
    int digit = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
    if (digit < 0) return -1;
    lang = lang * 16 + digit;
  }
  if (name[kPrefixLen + 4] != '\0') return -1;
  return lang;
}

// A usable table section: named as one, with contents inside the file.
bool UsableTable(const Image &image, const Section &s, int *lang) {
  const DWORD kNoBits = 8;
  *lang = TableLanguage(image, s);
  return *lang >= 0 && s.type != kNoBits && InRange(s.offset, s.size, image.size) && s.size <= 0xFFFFFFFFu;
}

void Fill(const Image &image, const Section &s, int lang, Resource *out) {
  out->handle = s.header;
  out->data = image.base + s.offset;
  out->size = static_cast<DWORD>(s.size);
  out->lang = static_cast<WORD>(lang);
}

}  // namespace

DWORD OpenElfImage(const BYTE *data, size_t size, Image *out) {
  if (size < 16 || std::memcmp(data,
                               "\x7f"
                               "ELF",
                               4) != 0)
    return ERROR_BAD_EXE_FORMAT;
  BYTE cls = data[4];
  if ((cls != 1 && cls != 2) || data[5] != 1) return ERROR_BAD_EXE_FORMAT;  // 32/64 bits, little-endian
  Image image;
  image.base = data;
  image.size = size;
  image.kind = ImageKind::kElf;
  image.elf64 = cls == 2;
  size_t headerSize = image.elf64 ? 64 : 52;
  if (size < headerSize) return ERROR_BAD_EXE_FORMAT;
  WORD type = Rd16(data + 16);
  if (type != 2 && type != 3) return ERROR_BAD_EXE_FORMAT;  // an executable or a shared object
  ULONGLONG shoff = image.elf64 ? Rd64(data + 40) : Rd32(data + 32);
  size_t at = image.elf64 ? 58 : 46;
  WORD shentsize = Rd16(data + at), shnum = Rd16(data + at + 2), shstrndx = Rd16(data + at + 4);
  *out = image;
  if (shoff == 0) return ERROR_SUCCESS;  // no section table: a module without resources
  size_t minEntry = image.elf64 ? 64 : 40;
  if (shentsize < minEntry || !InRange(shoff, shentsize, size)) return ERROR_BAD_EXE_FORMAT;
  image.shoff = static_cast<size_t>(shoff);
  image.shentsize = shentsize;
  image.shnum = 1;
  Section first = SectionAt(image, 0);
  ULONGLONG count = shnum;
  if (count == 0) count = first.size;  // extended numbering
  DWORD strIndex = shstrndx == 0xFFFF ? Rd32(first.header + (image.elf64 ? 40 : 24)) : shstrndx;
  if (count == 0 || count > size / shentsize || !InRange(shoff, count * shentsize, size)) {
    return ERROR_BAD_EXE_FORMAT;
  }
  image.shnum = static_cast<size_t>(count);
  if (strIndex != 0 && strIndex < image.shnum) {
    Section strings = SectionAt(image, strIndex);
    if (InRange(strings.offset, strings.size, size)) {
      image.strOff = static_cast<size_t>(strings.offset);
      image.strSize = static_cast<size_t>(strings.size);
    }
  }
  *out = image;
  return ERROR_SUCCESS;
}

DWORD FindElfResource(const Image &image, const ResName &type, const ResName &name, const LangOrder &langs,
                      Resource *out) {
  bool anyTable = false;
  for (size_t i = 0; i < image.shnum && !anyTable; ++i) {
    int lang;
    anyTable = UsableTable(image, SectionAt(image, i), &lang);
  }
  if (!anyTable) return ERROR_RESOURCE_DATA_NOT_FOUND;
  if (!type.isId || type.id != kMessageTable) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  if (!name.isId || name.id != 1) return ERROR_RESOURCE_NAME_NOT_FOUND;
  for (int k = 0; k < langs.count; ++k) {
    for (size_t i = 0; i < image.shnum; ++i) {
      Section s = SectionAt(image, i);
      int lang;
      if (UsableTable(image, s, &lang) && lang == langs.langs[k]) {
        Fill(image, s, lang, out);
        return ERROR_SUCCESS;
      }
    }
  }
  if (langs.any) {
    for (size_t i = 0; i < image.shnum; ++i) {
      Section s = SectionAt(image, i);
      int lang;
      if (UsableTable(image, s, &lang)) {
        Fill(image, s, lang, out);
        return ERROR_SUCCESS;
      }
    }
  }
  return ERROR_RESOURCE_LANG_NOT_FOUND;
}

bool ElfResourceAt(const Image &image, const void *handle, Resource *out) {
  const BYTE *p = static_cast<const BYTE *>(handle);
  const BYTE *table = image.base + image.shoff;
  if (image.shnum == 0 || p < table || p >= table + image.shnum * image.shentsize) return false;
  size_t delta = static_cast<size_t>(p - table);
  if (delta % image.shentsize != 0) return false;
  Section s = SectionAt(image, delta / image.shentsize);
  int lang;
  if (!UsableTable(image, s, &lang)) return false;
  Fill(image, s, lang, out);
  return true;
}

}  // namespace k32
