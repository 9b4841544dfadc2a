// libFuzzer entry for the viewer's description path: a message taken as
// written (FormatMessage with IGNORE_INSERTS, as the viewer asks for it), then
// the record's strings put in by exevt::FillInserts.
//
// Input: one byte giving the number of record strings (0 to 99; each string
// is its own heap block, so the sanitizer checks every read of it), then the
// message text.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "format_engine.h"
#include "inserts.h"
#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t count = data[0] % 100;
  std::string message(reinterpret_cast<const char *>(data + 1), size - 1);

  k32::FormatRequest request;
  request.text = message.data();
  request.length = message.size();
  request.ignoreInserts = true;
  request.limit = 64 * 1024;
  std::string written;
  if (k32::FormatMessageText(request, &written) != ERROR_SUCCESS) return 0;

  std::vector<std::string> strings;
  for (size_t i = 0; i < count; ++i) strings.push_back("s" + std::to_string(i + 1));
  const std::string out = exevt::FillInserts(written, strings);
  // Nothing but the strings and the message's own characters: a text without
  // '%' comes out as it went in.
  if (written.find('%') == std::string::npos) Require(out == written);
  return 0;
}
