// The format-neutral side of resource lookup: names, language order, dispatch
// to the ELF and PE readers, and message-table entries.
#include <cstdlib>

#include "resimage.h"

namespace k32 {

ResName ParseResName(LPCSTR text) {
  ResName out;
  if (IS_INTRESOURCE(text)) {
    out.id = LOWORD(reinterpret_cast<ULONG_PTR>(text));
    return out;
  }
  if (text[0] == '#') {
    // "#123": decimal digits only, as Windows parses it.
    unsigned long value = 0;
    const char *p = text + 1;
    while (*p >= '0' && *p <= '9' && value <= 0xFFFF)
      value = value * 10 + static_cast<unsigned long>(*p++ - '0');
    if (*p == '\0' && p != text + 1) {
      out.id = static_cast<WORD>(value);
      return out;
    }
  }
  out.isId = false;
  for (const char *p = text; *p != '\0'; ++p) {
    char c = *p;
    out.name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

LangOrder LanguagesFor(DWORD languageId) {
  const WORD kDefault = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  LangOrder order;
  auto add = [&order](WORD lang) {
    for (int i = 0; i < order.count; ++i) {
      if (order.langs[i] == lang) return;
    }
    order.langs[order.count++] = lang;
  };
  WORD lang = static_cast<WORD>(languageId);
  if (lang == 0) {
    add(0);
    add(kDefault);  // thread, user and system default, then US English
    order.any = true;
    return order;
  }
  if (PRIMARYLANGID(lang) == LANG_NEUTRAL &&
      (SUBLANGID(lang) == SUBLANG_DEFAULT || SUBLANGID(lang) == SUBLANG_SYS_DEFAULT)) {
    lang = kDefault;
  }
  add(lang);
  add(MAKELANGID(PRIMARYLANGID(lang), SUBLANG_NEUTRAL));
  add(0);
  return order;
}

DWORD OpenImage(const BYTE *data, size_t size, Image *out) {
  if (size >= 4 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F') {
    return OpenElfImage(data, size, out);
  }
  return OpenPeImage(data, size, out);
}

DWORD FindImageResource(const Image &image, const ResName &type, const ResName &name, const LangOrder &langs,
                        Resource *out) {
  return image.kind == ImageKind::kElf ? FindElfResource(image, type, name, langs, out)
                                       : FindPeResource(image, type, name, langs, out);
}

bool ResourceAt(const Image &image, const void *handle, Resource *out) {
  return image.kind == ImageKind::kElf ? ElfResourceAt(image, handle, out) : PeResourceAt(image, handle, out);
}

DWORD FindMessageInTable(const BYTE *table, size_t size, DWORD id, Message *out) {
  if (size < 4) return ERROR_MR_MID_NOT_FOUND;
  // Blocks that do not fit are not there.
  ULONGLONG blocks = Rd32(table);
  ULONGLONG room = (size - 4) / 12;
  if (blocks > room) blocks = room;
  for (ULONGLONG b = 0; b < blocks; ++b) {
    const BYTE *block = table + 4 + 12 * b;
    DWORD low = Rd32(block), high = Rd32(block + 4), offset = Rd32(block + 8);
    if (id < low || id > high) continue;
    // Walk the entries up to `id`; each one advances at least 4 bytes, so
    // the walk ends at the end of the data whatever the block claims.
    size_t at = offset;
    for (DWORD current = low;; ++current) {
      if (!InRange(at, 4, size)) return ERROR_MR_MID_NOT_FOUND;
      WORD length = Rd16(table + at);
      if (length < 4 || !InRange(at, length, size)) return ERROR_MR_MID_NOT_FOUND;
      if (current == id) {
        out->text = table + at + 4;
        out->bytes = length - 4u;
        out->flags = Rd16(table + at + 2);
        return ERROR_SUCCESS;
      }
      at += length;
    }
  }
  return ERROR_MR_MID_NOT_FOUND;
}

}  // namespace k32
