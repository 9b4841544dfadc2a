// Fuzz target: MESSAGE_RESOURCE_DATA on its own, looked up for the
// identifiers its blocks claim.
#include <cstddef>
#include <cstdint>

#include "resimage.h"

namespace {
volatile unsigned g_sink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  DWORD ids[] = {0, 1, 2, 0x81020001, 0xFFFFFFFF, 0, 0, 0, 0};
  if (size >= 16) {
    DWORD low = k32::Rd32(data + 4), high = k32::Rd32(data + 8);
    ids[5] = low;
    ids[6] = high;
    ids[7] = low + 1;
    ids[8] = high - 1;
  }
  for (DWORD id : ids) {
    k32::Message message;
    if (k32::FindMessageInTable(data, size, id, &message) == ERROR_SUCCESS) {
      unsigned sum = message.flags;
      for (DWORD i = 0; i < message.bytes; ++i) sum += message.text[i];
      g_sink = sum;
    }
  }
  return 0;
}
