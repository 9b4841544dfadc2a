// The shipper's configuration from the registry (see shipconfig.h).
#include "shipconfig.h"

#include <windows.h>

#include <cstring>

namespace evtship {
namespace {

// Builds the shipper's settings in one pass over the registry: ConfigFromRegistry fills in the
// paths and the computer name first, then opens each log's key under the event log key and has the
// helpers read its values. The helpers turn a missing, mistyped or oversized value into an empty
// result or a default, so one bad value doesn't stop the load. Only logs with at least one target
// end up in the list.
constexpr const char *kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
constexpr DWORD kDefaultMaxSize = 20u * 1024 * 1024;
constexpr DWORD kMinMaxSize = 64u * 1024;
constexpr DWORD kMaxMaxSize = 0xFFFF0000u;

std::string StringValue(HKEY key, const char *name) {
  char buf[4096];
  DWORD type = 0, size = sizeof buf - 2;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return "";
  // Registry strings may be stored without a terminator, so the length is bounded by the bytes
  // returned.
  return std::string(buf, strnlen(buf, size));
}

std::vector<std::string> Targets(HKEY key) {
  std::vector<std::string> out;
  char buf[8192];
  DWORD type = 0, size = sizeof buf - 2;
  if (RegQueryValueExA(key, "ForwardTo", nullptr, &type, reinterpret_cast<BYTE *>(buf), &size) !=
      ERROR_SUCCESS)
    return out;
  // The query was offered two bytes less than the buffer holds, so both terminators fit even when
  // it is full.
  buf[size] = buf[size + 1] = '\0';
  std::string text;
  if (type == REG_MULTI_SZ) {
    for (const char *p = buf; p < buf + size && *p; p += std::strlen(p) + 1) text += std::string(p) + " ";
  } else if (type == REG_SZ) {
    text.assign(buf, strnlen(buf, size));
  }
  std::string cur;
  // The added space ends the last target too. "a, b;a" gives a and b: empty pieces and repeats are
  // dropped, first-seen order is kept.
  for (char c : text + " ") {
    if (c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\n') {
      if (!cur.empty()) {
        bool dup = false;
        for (const std::string &t : out) dup = dup || t == cur;
        if (!dup) out.push_back(cur);
      }
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

DWORD MaxSizeOf(HKEY key) {
  DWORD type = 0, v = 0, size = sizeof v;
  if (RegQueryValueExA(key, "MaxSize", nullptr, &type, reinterpret_cast<BYTE *>(&v), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof v)
    return v < kMinMaxSize ? kMinMaxSize : v > kMaxMaxSize ? kMaxMaxSize : v;
  return kDefaultMaxSize;
}

}  // namespace

Config ConfigFromRegistry(const std::string &configDir, unsigned fileMode) {
  Config c;
  c.stateFile = configDir + "/Shipping.state";
  c.systemLogPath = configDir + "/" + evtfile::LogFileName("System");
  c.systemOptions.archivePrefix = evtfile::ArchivePrefix("System");
  c.systemOptions.fileMode = fileMode;
  char name[256];
  DWORD n = sizeof name;
  if (GetComputerNameA(name, &n))
    for (DWORD i = 0; i < n; ++i) c.computer += char16_t(static_cast<unsigned char>(name[i]));
  HKEY root = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEventLogKey, 0, KEY_READ, &root) != ERROR_SUCCESS) return c;
  char buf[256];
  for (DWORD i = 0;; ++i) {
    // The call overwrites the length, so it is set anew each round.
    DWORD len = sizeof buf;
    LSTATUS st = RegEnumKeyExA(root, i, buf, &len, nullptr, nullptr, nullptr, nullptr);
    if (st == ERROR_MORE_DATA) continue;
    if (st != ERROR_SUCCESS) break;
    HKEY logKey = nullptr;
    if (RegOpenKeyExA(root, buf, 0, KEY_READ, &logKey) != ERROR_SUCCESS) continue;
    LogConfig l;
    l.log.assign(buf, len);
    // Read before the check for targets, so System's size limit counts even when that log isn't
    // forwarded.
    if (strcasecmp(l.log.c_str(), "System") == 0) c.systemOptions.maxSize = MaxSizeOf(logKey);
    l.targets = Targets(logKey);
    l.tls.caFile = StringValue(logKey, "ForwardCAFile");
    l.tls.certFile = StringValue(logKey, "ForwardCertFile");
    l.tls.keyFile = StringValue(logKey, "ForwardKeyFile");
    RegCloseKey(logKey);
    if (l.targets.empty()) continue;
    l.path = configDir + "/" + evtfile::LogFileName(l.log);
    l.archivePrefix = evtfile::ArchivePrefix(l.log);
    c.logs.push_back(std::move(l));
  }
  RegCloseKey(root);
  return c;
}

}  // namespace evtship
