#include "clear.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "evtclear.h"
#include "evtwriter.h"
#include "proto.h"

namespace eventlogd {

namespace {

std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

std::string UserName(uid_t uid) {
  struct passwd pw {};
  struct passwd *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return std::to_string(uid);
}

std::string ComputerName() {
  char buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = sizeof buf;
  return GetComputerNameA(buf, &n) ? std::string(buf, n) : std::string();
}

}  // namespace

DWORD ClearForClient(const std::string &config, uid_t uid, pid_t pid, uint32_t sequence,
                     const std::string &log, bool keep) {
  // Clearing a shared log is an administrator's act.
  if (uid != 0) return ERROR_ACCESS_DENIED;
  std::string kept = keep ? evtproto::ClearedName(config, log, int(pid), sequence) : std::string();
  int rc = evtfile::ClearLog(config + "/" + evtfile::LogFileName(log), kept);
  if (rc != 0)
    return rc == EEXIST                  ? ERROR_ALREADY_EXISTS
           : rc == EACCES || rc == EPERM ? ERROR_ACCESS_DENIED
           : rc == ENOSPC                ? ERROR_DISK_FULL
                                         : ERROR_WRITE_FAULT;
  const evtfile::Event e =
      evtfile::ClearedRecord(Wide(UserName(uid)), Wide(ComputerName()), Wide(log), u"", uint32_t(uid));
  evtfile::AppendOptions opt;
  opt.archivePrefix = evtfile::ArchivePrefix("System");
  opt.fileMode = 0644;
  uint32_t number = 0;
  (void)evtfile::AppendRecord(config + "/" + evtfile::LogFileName("System"), e, opt, &number);
  return ERROR_SUCCESS;
}

}  // namespace eventlogd
