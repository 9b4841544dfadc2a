#include "records.h"

#include <cstring>

namespace libtest {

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
      // The ANSI call hands out every text in the ANSI code page.
      record.source = base + sizeof(EVENTLOGRECORD);
      record.eventId = head.EventID;
      record.eventType = head.EventType;
      record.category = head.EventCategory;
      record.userSidLength = head.UserSidLength;
      record.dataLength = head.DataLength;
      const char *text = base + head.StringOffset;
      for (WORD i = 0; i < head.NumStrings; ++i) {
        record.strings.emplace_back(text);
        text += record.strings.back().size() + 1;
      }
      records.push_back(record);
      offset += head.Length;
    }
  }
  CloseEventLog(log);
  return records;
}

}  // namespace libtest
