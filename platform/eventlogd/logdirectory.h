// Where a source's records go, as the service looks it up: the log, its
// MaxSize and its archives' budget, as advapi32 finds them for
// RegisterEventSourceA (HostEventSourceLog, from advapi32's cache of lookups,
// which sees every change of the registry).
#pragma once

#include <windows.h>
#include <winhost.h>

#include <memory>
#include <string>

#include "archives.h"
#include "evtfile.h"
#include "evtlimits.h"
#include "evtwriter.h"

namespace eventlogd {

void Say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

struct LogInfo {
  std::string log;
  std::string path;
  DWORD maxSize = evtlimits::kDefaultMaxSize;
  uint64_t archiveBudget = evtfile::kDefaultArchiveBudget;
};

class LogDirectory {
 public:
  explicit LogDirectory(std::string config)
      : m_config(std::move(config)), m_found(new HOST_EVENT_SOURCE_LOG) {}

  // The log of `source`. A source that cannot be looked up (a name with no
  // form in the code page) writes to the Application log, with its defaults.
  // The file is the log's in the root this service serves.
  LogInfo For(const std::string &source) {
    LogInfo info;
    HOST_EVENT_SOURCE_LOG &f = *m_found;
    if (!HostEventSourceLog(source.c_str(), &f)) {
      info.log = "Application";
    } else {
      info.log = f.LogName;
      info.maxSize = f.MaxSize;
      info.archiveBudget = f.MaxArchiveSize;
    }
    info.path = m_config + "/" + evtfile::LogFileName(info.log);
    return info;
  }

 private:
  std::string m_config;
  std::unique_ptr<HOST_EVENT_SOURCE_LOG> m_found;  // 5 KiB: not on the stack of each lookup
};

}  // namespace eventlogd
