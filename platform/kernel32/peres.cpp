// Resources of PE (Windows) module files, read from the file as it lies on
// disk: the resource directory named by the optional header, three levels
// (type, name, language) of IMAGE_RESOURCE_DIRECTORY, and data entries whose
// RVAs are turned into file offsets through the section table.
#include <cstring>

#include "resimage.h"

namespace k32 {

namespace {

constexpr size_t kSectionHeader = 40;
constexpr DWORD kSubdirectory = 0x80000000u;

// File offset of `rva` and the bytes of the section's raw data behind it;
// false when no section holds it.
bool RvaToOffset(const Image &image, ULONGLONG rva, size_t *offset, size_t *avail) {
  for (size_t i = 0; i < image.secCount; ++i) {
    const BYTE *s = image.base + image.secOff + i * kSectionHeader;
    DWORD va = Rd32(s + 12), rawSize = Rd32(s + 16), rawPtr = Rd32(s + 20);
    if (rva < va || rva - va >= rawSize) continue;
    ULONGLONG at = static_cast<ULONGLONG>(rawPtr) + (rva - va);
    if (at >= image.size) continue;
    ULONGLONG rest = rawSize - (rva - va);
    ULONGLONG inFile = image.size - at;
    *offset = static_cast<size_t>(at);
    *avail = static_cast<size_t>(rest < inFile ? rest : inFile);
    return true;
  }
  return false;
}

bool NameMatches(const Image &image, DWORD nameOff, const std::string &wanted) {
  // IMAGE_RESOURCE_DIR_STRING_U: WORD length, then that many UTF-16 units.
  if (!InRange(nameOff, 2, image.rsrcSize)) return false;
  const BYTE *p = image.base + image.rsrcOff + nameOff;
  WORD length = Rd16(p);
  if (length != wanted.size() || !InRange(nameOff + 2ull, 2ull * length, image.rsrcSize)) return false;
  for (WORD i = 0; i < length; ++i) {
    WORD c = Rd16(p + 2 + 2 * i);
    if (c >= 'a' && c <= 'z') c = static_cast<WORD>(c - 'a' + 'A');
    if (c != static_cast<BYTE>(wanted[i])) return false;
  }
  return true;
}

struct Directory {
  size_t entries = 0;  // offset of the first entry, relative to the resource directory
  size_t count = 0;    // entries that lie inside the resource section
};

bool DirectoryAt(const Image &image, ULONGLONG rel, Directory *out) {
  if (!InRange(rel, 16, image.rsrcSize)) return false;
  const BYTE *d = image.base + image.rsrcOff + rel;
  size_t count = static_cast<size_t>(Rd16(d + 12)) + Rd16(d + 14);
  size_t room = (image.rsrcSize - static_cast<size_t>(rel) - 16) / 8;
  out->entries = static_cast<size_t>(rel) + 16;
  out->count = count < room ? count : room;
  return true;
}

// Finds the entry of `dir` that matches `key`; returns its OffsetToData.
bool FindEntry(const Image &image, const Directory &dir, const ResName &key, DWORD *target) {
  for (size_t i = 0; i < dir.count; ++i) {
    const BYTE *e = image.base + image.rsrcOff + dir.entries + 8 * i;
    DWORD name = Rd32(e), offset = Rd32(e + 4);
    bool match = (name & kSubdirectory) ? !key.isId && NameMatches(image, name & ~kSubdirectory, key.name)
                                        : key.isId && name == key.id;
    if (match) {
      *target = offset;
      return true;
    }
  }
  return false;
}

bool DataEntry(const Image &image, ULONGLONG rel, WORD lang, Resource *out) {
  if (!InRange(rel, 16, image.rsrcSize)) return false;
  const BYTE *e = image.base + image.rsrcOff + rel;
  DWORD rva = Rd32(e), size = Rd32(e + 4);
  size_t offset = 0, avail = 0;
  if (size == 0) {
    out->handle = e;
    out->data = image.base;  // an empty resource; never read
    out->size = 0;
    out->lang = lang;
    return true;
  }
  if (!RvaToOffset(image, rva, &offset, &avail) || size > avail) return false;
  out->handle = e;
  out->data = image.base + offset;
  out->size = size;
  out->lang = lang;
  return true;
}

}  // namespace

DWORD OpenPeImage(const BYTE *data, size_t size, Image *out) {
  if (size < 64 || data[0] != 'M' || data[1] != 'Z') return ERROR_BAD_EXE_FORMAT;
  DWORD lfanew = Rd32(data + 0x3C);
  if (!InRange(lfanew, 24, size) || std::memcmp(data + lfanew, "PE\0\0", 4) != 0) return ERROR_BAD_EXE_FORMAT;
  const BYTE *fileHeader = data + lfanew + 4;
  WORD sections = Rd16(fileHeader + 2), optSize = Rd16(fileHeader + 16);
  ULONGLONG optOff = lfanew + 24ull;
  if (optSize < 2 || !InRange(optOff, optSize, size)) return ERROR_BAD_EXE_FORMAT;
  const BYTE *opt = data + optOff;
  WORD magic = Rd16(opt);
  size_t countAt, dirsAt;
  if (magic == 0x10B) {
    countAt = 92;
    dirsAt = 96;
  } else if (magic == 0x20B) {
    countAt = 108;
    dirsAt = 112;
  } else {
    return ERROR_BAD_EXE_FORMAT;
  }
  if (optSize < dirsAt) return ERROR_BAD_EXE_FORMAT;
  ULONGLONG secOff = optOff + optSize;
  if (!InRange(secOff, sections * kSectionHeader, size)) return ERROR_BAD_EXE_FORMAT;
  Image image;
  image.base = data;
  image.size = size;
  image.kind = ImageKind::kPe;
  image.secOff = static_cast<size_t>(secOff);
  image.secCount = sections;
  DWORD dirs = Rd32(opt + countAt);
  const size_t kResourceDir = 2;
  if (dirs > kResourceDir && optSize >= dirsAt + 8 * (kResourceDir + 1)) {
    DWORD rva = Rd32(opt + dirsAt + 8 * kResourceDir), dirSize = Rd32(opt + dirsAt + 8 * kResourceDir + 4);
    size_t offset = 0, avail = 0;
    if (rva != 0 && RvaToOffset(image, rva, &offset, &avail)) {
      image.rsrcOff = offset;
      image.rsrcSize = (dirSize != 0 && dirSize < avail) ? dirSize : avail;
    }
  }
  *out = image;
  return ERROR_SUCCESS;
}

DWORD FindPeResource(const Image &image, const ResName &type, const ResName &name, const LangOrder &langs,
                     Resource *out) {
  Directory root, names, languages;
  if (image.rsrcSize == 0 || !DirectoryAt(image, 0, &root)) return ERROR_RESOURCE_DATA_NOT_FOUND;
  DWORD target = 0;
  if (!FindEntry(image, root, type, &target) || !(target & kSubdirectory) ||
      !DirectoryAt(image, target & ~kSubdirectory, &names)) {
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
  }
  if (!FindEntry(image, names, name, &target) || !(target & kSubdirectory) ||
      !DirectoryAt(image, target & ~kSubdirectory, &languages)) {
    return ERROR_RESOURCE_NAME_NOT_FOUND;
  }
  for (int k = 0; k < langs.count; ++k) {
    ResName lang;
    lang.id = langs.langs[k];
    if (FindEntry(image, languages, lang, &target) && !(target & kSubdirectory) &&
        DataEntry(image, target, lang.id, out)) {
      return ERROR_SUCCESS;
    }
  }
  if (langs.any) {
    for (size_t i = 0; i < languages.count; ++i) {
      const BYTE *e = image.base + image.rsrcOff + languages.entries + 8 * i;
      DWORD id = Rd32(e), offset = Rd32(e + 4);
      if (!(id & kSubdirectory) && id <= 0xFFFF && !(offset & kSubdirectory) &&
          DataEntry(image, offset, static_cast<WORD>(id), out)) {
        return ERROR_SUCCESS;
      }
    }
  }
  return ERROR_RESOURCE_LANG_NOT_FOUND;
}

bool PeResourceAt(const Image &image, const void *handle, Resource *out) {
  const BYTE *p = static_cast<const BYTE *>(handle);
  const BYTE *dir = image.base + image.rsrcOff;
  if (image.rsrcSize == 0 || p < dir || p >= dir + image.rsrcSize) return false;
  // The language is not recorded in the data entry; SizeofResource and
  // LoadResource do not need it.
  return DataEntry(image, static_cast<size_t>(p - dir), 0, out);
}

}  // namespace k32
