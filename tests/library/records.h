// Reads the Application event log back through the event-log calls.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace libtest {

struct Record {
  std::string source;
  DWORD eventId = 0;
  WORD eventType = 0;
  WORD category = 0;
  DWORD userSidLength = 0;
  DWORD dataLength = 0;
  std::vector<std::string> strings;
};

// Every record of the Application log, oldest first.
std::vector<Record> ReadApplicationLog();

}  // namespace libtest
