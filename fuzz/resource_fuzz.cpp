// Fuzz target: a module file as it lies on disk, through the ELF or the PE
// resource reader, the resource handles it gives, and the message tables it
// finds.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "resimage.h"

namespace {

volatile unsigned g_sink;

void ReadMessages(const k32::Resource &table) {
  // The identifiers the table claims, and a few around them.
  std::vector<DWORD> ids = {0, 1, 0x81020001, 0xFFFFFFFF};
  if (table.size >= 16) {
    DWORD blocks = k32::Rd32(table.data);
    for (DWORD b = 0; b < blocks && b < 8 && 4 + 12 * (b + 1) <= table.size; ++b) {
      DWORD low = k32::Rd32(table.data + 4 + 12 * b), high = k32::Rd32(table.data + 8 + 12 * b);
      ids.insert(ids.end(), {low, low + 1, high, high + 1, low + (high - low) / 2});
    }
  }
  for (DWORD id : ids) {
    k32::Message message;
    if (k32::FindMessageInTable(table.data, table.size, id, &message) == ERROR_SUCCESS) {
      unsigned sum = message.flags;
      for (DWORD i = 0; i < message.bytes; ++i) sum += message.text[i];
      g_sink = sum;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  k32::Image image;
#ifdef EX_FUZZ_ELF
  if (k32::OpenElfImage(data, size, &image) != ERROR_SUCCESS) return 0;
#else
  if (k32::OpenPeImage(data, size, &image) != ERROR_SUCCESS) return 0;
#endif
  const char *names[] = {MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(2), "#1", "NAME"};
  const char *types[] = {RT_MESSAGETABLE, RT_STRING, "#11", "TYPE"};
  for (const char *type : types) {
    for (const char *name : names) {
      for (DWORD language : {0, 0x400, 0x409, 0x407, 0x40C}) {
        k32::Resource found;
        if (k32::FindImageResource(image, k32::ParseResName(type), k32::ParseResName(name),
                                   k32::LanguagesFor(language), &found) != ERROR_SUCCESS) {
          continue;
        }
        k32::Resource again;
        if (k32::ResourceAt(image, found.handle, &again) && again.size > 0)
          g_sink = again.data[again.size - 1];
        if (type == RT_MESSAGETABLE) ReadMessages(found);
      }
    }
  }
  return 0;
}
