// The event-log calls of a thread that is inside them already (rescue.h).
#include "rescue.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "evtfile.h"
#include "evtrescue.h"
#include "rootpaths.h"

namespace adv {
namespace {

constexpr size_t kMaxSourceChars = 256;
constexpr WORD kMaxStrings = 256;
constexpr size_t kMaxStringChars = 31839;
constexpr DWORD kMaxDataSize = 61440;

// The thread's rescue source: its handle is the address of this object.
struct RescueSource {
  bool open = false;
  char name[kMaxSourceChars + 1];
};
thread_local RescueSource t_source;

BOOL Fail(DWORD status) {
  SetLastError(status);
  return FALSE;
}

bool Widen(const char *s, std::u16string *out) {
  const size_t length = std::strlen(s);
  out->assign(length, u'\0');
  if (length == 0) return true;
  const int n = MultiByteToWideChar(CP_ACP, 0, s, int(length), &(*out)[0], int(length));
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return true;
}

// One line on standard error when not even the spool can take the record:
// the strings as they are, with one write.
void SayUnspooled(const char *source, DWORD eventId, WORD numStrings, LPCSTR *strings, int err) {
  std::string line = "event log: record of source ";
  line += source;
  line += " (event ID " + std::to_string(eventId) + ") could not be spooled (" + std::strerror(err) + "):";
  for (WORD i = 0; i < numStrings; ++i) {
    line += i == 0 ? " " : " | ";
    for (const char *p = strings[i]; *p; ++p) {
      if (*p == '\r') {
        line += "\\r";
      } else if (*p == '\n') {
        line += "\\n";
      } else {
        line += *p;
      }
    }
  }
  line += '\n';
  ssize_t done = write(2, line.data(), line.size());
  (void)done;
}

}  // namespace

HANDLE RescueRegisterEventSource(LPCSTR server, LPCSTR source) {
  if ((server != nullptr && *server != '\0') || source == nullptr || t_source.open) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const size_t n = strnlen(source, kMaxSourceChars + 1);
  if (n > kMaxSourceChars) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::memcpy(t_source.name, source, n);
  t_source.name[n] = '\0';
  t_source.open = true;
  return &t_source;
}

BOOL RescueDeregisterEventSource(HANDLE handle) {
  if (handle != &t_source || !t_source.open) return Fail(ERROR_INVALID_HANDLE);
  t_source.open = false;
  return TRUE;
}

BOOL RescueReportEvent(HANDLE handle, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                       DWORD dataSize, LPCSTR *strings, LPVOID rawData) {
  if (handle != &t_source || !t_source.open) return Fail(ERROR_INVALID_HANDLE);
  if (numStrings > kMaxStrings || (numStrings && !strings) || (dataSize && !rawData))
    return Fail(ERROR_INVALID_PARAMETER);
  if (dataSize > kMaxDataSize) return Fail(RPC_S_INVALID_BOUND);
  evtfile::Event e;
  e.strings.resize(numStrings);
  for (WORD i = 0; i < numStrings; ++i) {
    if (!strings[i]) return Fail(ERROR_INVALID_PARAMETER);
    if (!Widen(strings[i], &e.strings[i])) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    if (e.strings[i].size() > kMaxStringChars) return Fail(RPC_S_INVALID_BOUND);
  }
  if (userSid) {
    // A SID: revision 1, at most 15 sub-authorities, 8 + 4 per sub-authority bytes.
    const BYTE *sid = static_cast<const BYTE *>(userSid);
    if (sid[0] != 1 || sid[1] > 15) return Fail(ERROR_INVALID_PARAMETER);
    e.userSid.assign(sid, sid + 8 + 4 * size_t(sid[1]));
  }
  if (dataSize) {
    const BYTE *d = static_cast<const BYTE *>(rawData);
    e.data.assign(d, d + dataSize);
  }
  char computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD computerLength = sizeof computer;
  if (!GetComputerNameA(computer, &computerLength)) computer[0] = '\0';
  if (!Widen(t_source.name, &e.source) || !Widen(computer, &e.computer))
    return Fail(ERROR_NO_UNICODE_TRANSLATION);
  e.eventType = type;
  e.eventCategory = category;
  e.eventId = eventId;
  e.timeGenerated = e.timeWritten = uint32_t(time(nullptr));
  const std::vector<uint8_t> bytes = evtfile::EncodeRecord(e);

  const std::string &config = ConfigDir(false);
  const int err = config.empty()
                      ? ENOENT
                      : evtfile::SpoolRecord((config + "/" + evtfile::LogFileName("Application")).c_str(),
                                             bytes.data(), bytes.size());
  if (err != 0) {
    SayUnspooled(t_source.name, eventId, numStrings, strings, err);
    return Fail(StatusFromErrno(err));
  }
  return TRUE;
}

}  // namespace adv
