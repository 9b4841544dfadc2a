#include "records.h"

#include <cstring>

namespace libtest {

namespace {

// Windows converts the record's texts to the ANSI code page; the hosted log
// hands them out as stored (UTF-16LE). Both are read here; a UTF-16 code unit
// above 0xFF is kept as '?' so that a comparison fails.
bool Wide(const char *source) { return source[0] != '\0' && source[1] == '\0'; }

std::string Text(const char *at, bool wide, size_t *bytes) {
  std::string text;
  if (!wide) {
    text = at;
    *bytes = text.size() + 1;
    return text;
  }
  size_t i = 0;
  for (;; i += 2) {
    const unsigned unit = static_cast<unsigned char>(at[i]) | static_cast<unsigned char>(at[i + 1]) << 8;
    if (unit == 0) break;
    text.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
  }
  *bytes = i + 2;
  return text;
}

}  // namespace

std::vector<Record> ReadApplicationLog() {
  std::vector<Record> records;
  const HANDLE log = OpenEventLogA(nullptr, "Application");
  if (log == nullptr) return records;
  std::vector<BYTE> buffer(0x10000);
  for (;;) {
    DWORD read = 0;
    DWORD needed = 0;
    if (!ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &read, &needed)) {
      if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > buffer.size()) {
        buffer.resize(needed);
        continue;
      }
      break;
    }
    for (DWORD offset = 0; offset + sizeof(EVENTLOGRECORD) <= read;) {
      EVENTLOGRECORD head;
      std::memcpy(&head, buffer.data() + offset, sizeof head);
      if (head.Length < sizeof head || offset + head.Length > read) break;
      const char *base = reinterpret_cast<const char *>(buffer.data() + offset);
      Record record;
      const bool wide = Wide(base + sizeof(EVENTLOGRECORD));
      size_t bytes = 0;
      record.source = Text(base + sizeof(EVENTLOGRECORD), wide, &bytes);
      record.eventId = head.EventID;
      record.eventType = head.EventType;
      record.category = head.EventCategory;
      record.userSidLength = head.UserSidLength;
      record.dataLength = head.DataLength;
      const char *text = base + head.StringOffset;
      for (WORD i = 0; i < head.NumStrings; ++i) {
        record.strings.push_back(Text(text, wide, &bytes));
        text += bytes;
      }
      records.push_back(record);
      offset += head.Length;
    }
  }
  CloseEventLog(log);
  return records;
}

}  // namespace libtest
