// Readers of the resources of a module file held in memory: ELF modules of
// this project (message tables in sections ".msgtable.<language in hex>")
// and PE modules (the .rsrc directory). They depend on nothing but the bytes
// they are given and never read outside them.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace k32 {

// One message-table entry as stored in the module (MESSAGE_RESOURCE_ENTRY).
struct Message {
  const BYTE *text;  // first byte of the entry's text
  DWORD bytes;       // Length - 4: text plus its NUL padding
  WORD flags;        // 0 single-byte (CP_ACP), MESSAGE_RESOURCE_UNICODE UTF-16LE, MESSAGE_RESOURCE_UTF8
};

enum class ImageKind { kElf, kPe };

struct Image {
  const BYTE *base = nullptr;
  size_t size = 0;
  ImageKind kind = ImageKind::kElf;
  // ELF: the section header table and the section-name string table.
  bool elf64 = true;
  size_t shoff = 0, shnum = 0, shentsize = 0;
  size_t strOff = 0, strSize = 0;
  // PE: the section table and the resource directory (file offset and the
  // bytes available behind it); rsrcSize 0 when the module has none.
  size_t secOff = 0, secCount = 0;
  size_t rsrcOff = 0, rsrcSize = 0;
};

// A resource type or name argument: an integer resource (MAKEINTRESOURCE or
// "#123") or a name, compared without regard to ASCII case.
struct ResName {
  bool isId = true;
  WORD id = 0;
  std::string name;  // upper case
};
ResName ParseResName(LPCSTR text);

// Languages to try, in order, and whether any language serves at the end.
struct LangOrder {
  WORD langs[4] = {};
  int count = 0;
  bool any = false;
};
// 0 (neutral): neutral, the default language (US English on this host),
// then any language. LANG_USER_DEFAULT / LANG_SYSTEM_DEFAULT stand for the
// default language. An explicit language: itself, its primary language with
// SUBLANG_NEUTRAL, then LANG_NEUTRAL.
LangOrder LanguagesFor(DWORD languageId);

struct Resource {
  const BYTE *handle = nullptr;  // what HRSRC points at inside the image
  const BYTE *data = nullptr;
  DWORD size = 0;
  WORD lang = 0;
};

// Validates the headers of an ELF or PE file: ERROR_SUCCESS or
// ERROR_BAD_EXE_FORMAT.
[[nodiscard]] DWORD OpenImage(const BYTE *data, size_t size, Image *out);
[[nodiscard]] DWORD OpenElfImage(const BYTE *data, size_t size, Image *out);
[[nodiscard]] DWORD OpenPeImage(const BYTE *data, size_t size, Image *out);

// Finds a resource: ERROR_SUCCESS, ERROR_RESOURCE_DATA_NOT_FOUND (no
// resources at all), ERROR_RESOURCE_TYPE_NOT_FOUND, _NAME_NOT_FOUND or
// _LANG_NOT_FOUND.
[[nodiscard]] DWORD FindImageResource(const Image &image, const ResName &type, const ResName &name,
                                      const LangOrder &langs, Resource *out);
[[nodiscard]] DWORD FindElfResource(const Image &image, const ResName &type, const ResName &name,
                                    const LangOrder &langs, Resource *out);
[[nodiscard]] DWORD FindPeResource(const Image &image, const ResName &type, const ResName &name,
                                   const LangOrder &langs, Resource *out);

// Decodes a handle that FindImageResource gave for this image; false when it
// is not one.
[[nodiscard]] bool ResourceAt(const Image &image, const void *handle, Resource *out);
[[nodiscard]] bool ElfResourceAt(const Image &image, const void *handle, Resource *out);
[[nodiscard]] bool PeResourceAt(const Image &image, const void *handle, Resource *out);

// Looks up message `id` in MESSAGE_RESOURCE_DATA of `size` bytes:
// ERROR_SUCCESS or ERROR_MR_MID_NOT_FOUND (also for blocks and entries that
// lie outside the data).
[[nodiscard]] DWORD FindMessageInTable(const BYTE *table, size_t size, DWORD id, Message *out);

// Little-endian reads; the caller has checked the range.
inline WORD Rd16(const BYTE *p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline DWORD Rd32(const BYTE *p) {
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}
inline ULONGLONG Rd64(const BYTE *p) {
  return static_cast<ULONGLONG>(Rd32(p)) | (static_cast<ULONGLONG>(Rd32(p + 4)) << 32);
}
// True when [offset, offset + length) lies inside `size` bytes.
inline bool InRange(ULONGLONG offset, ULONGLONG length, size_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace k32
