// The rules of a log's configuration and of a record's size, said once for
// every writer of logs (advapi32, the service, the appender): the registry
// key under which logs and their sources are, a log's MaxSize (its default
// when the key has none, and the bounds a value is clamped to), and how many
// strings and how much data one record may carry (as Windows' own
// ReportEvent allows).
#pragma once

#include <cstddef>
#include <cstdint>

namespace evtlimits {

// HKLM\<kEventLogKey>\<log>\<source>.
constexpr const char *kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog";

constexpr uint32_t kDefaultMaxSize = 20u * 1024 * 1024;
constexpr uint32_t kMinMaxSize = 64u * 1024;
constexpr uint32_t kMaxMaxSize = 0xFFFF0000u;

// A MaxSize value of the registry, within the bounds.
constexpr uint32_t ClampMaxSize(uint32_t v) {
  return v < kMinMaxSize ? kMinMaxSize : v > kMaxMaxSize ? kMaxMaxSize : v;
}

constexpr uint16_t kMaxStrings = 256;      // strings of one record
constexpr size_t kMaxStringChars = 31839;  // characters (UTF-16 units) of one string
constexpr uint32_t kMaxDataSize = 61440;   // bytes of raw data of one record

}  // namespace evtlimits
