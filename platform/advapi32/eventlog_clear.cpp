// Saving and clearing an event log: BackupEventLogA and ClearEventLogA.
//
// A backup is a log file of its own holding every whole record of the log,
// numbered as they were, with a header and an EOF record made for them (a
// torn tail is left out): OpenBackupEventLogA and the viewer read it.
//
// Clearing follows the writers' protocol (writer.cpp): under the log's
// exclusive flock, which no writer holds while it writes, the records are
// saved to the backup when one is asked for, then an empty log made under a
// temporary name is renamed over the log's name. Every writer finds out that
// the path names another file before its next append and reopens it, so a
// record is either in the backup (and the cleared log) or in the new log,
// never lost. Then the record Windows writes when a log is cleared goes into
// the System log: source "EventLog", event 104, the caller's user SID, and
// the strings user name, computer, log name, backup file.
//
// On a root shared through the event-log service (its socket in the config
// directory) the logs are the service's: the service clears them, for root
// only, and keeps the cleared records under a name that this call copies to
// the backup file (with the caller's own rights) and then removes.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>
#include <winhost.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "evtclear.h"
#include "evtclient.h"
#include "evtfile.h"
#include "evtwriter.h"
#include "proto.h"
#include "rootpaths.h"

namespace {

BOOL Fail(DWORD status) {
  SetLastError(status);
  return FALSE;
}

DWORD StatusOf(int err) {
  return err == EEXIST  ? ERROR_ALREADY_EXISTS
         : err == EBUSY ? ERROR_SHARING_VIOLATION
                        : adv::StatusFromErrno(err);
}

// The Unix path of a Windows file name given to the calls.
bool UnixPath(LPCSTR name, std::string *out) {
  char buf[4096];
  DWORD n = HostPathToUnix(name, buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) {
    SetLastError(n >= sizeof buf ? ERROR_FILENAME_EXCED_RANGE : ERROR_PATH_NOT_FOUND);
    return false;
  }
  out->assign(buf, n);
  return true;
}

std::u16string Wide(const std::string &s) {
  std::u16string out;
  int n = MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), nullptr, 0);
  if (n > 0) {
    out.resize(size_t(n));
    MultiByteToWideChar(CP_ACP, 0, s.data(), int(s.size()), reinterpret_cast<LPWSTR>(&out[0]), n);
  }
  return out;
}

std::string UserName() {
  struct passwd pw {};
  struct passwd *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
    return found->pw_name;
  return std::to_string(geteuid());
}

std::string ComputerName() {
  char buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = sizeof buf;
  return GetComputerNameA(buf, &n) ? std::string(buf, n) : std::string();
}

// The record of a log cleared, in the System log.
void NoteCleared(const std::string &log, const std::string &backup) {
  std::string path;
  evtfile::AppendOptions options;
  if (!adv::LogFileOf("System", &path, &options)) return;
  const std::u16string computer = Wide(ComputerName());
  const evtfile::Event e =
      evtfile::ClearedRecord(Wide(UserName()), computer, Wide(log), Wide(backup), uint32_t(geteuid()));
  uint32_t number = 0;
  (void)evtfile::AppendRecord(path, e, options, &number);
}

// Asks the service of a shared root to clear the log; with `keep`, the
// cleared records stay in *kept (a file of the service's, to copy and remove).
DWORD ClearThroughService(const std::string &config, const std::string &log, bool keep, std::string *kept) {
  const int fd = adv::ConnectToService(config);
  if (fd < 0) return RPC_S_SERVER_UNAVAILABLE;  // a shared root's logs are written by its service alone
  const uint32_t sequence = 1;
  std::vector<uint8_t> frame = evtproto::EncodeClear(log, keep, sequence);
  DWORD status = RPC_S_CALL_FAILED;
  if (adv::SendFrame(fd, frame) == frame.size()) {
    uint8_t answer[evtproto::kHeaderSize + 8];
    size_t got = 0;
    while (got < sizeof answer) {
      ssize_t n = read(fd, answer + got, sizeof answer - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    evtproto::Header h;
    if (got == sizeof answer && evtproto::GetHeader(answer, &h) == evtproto::Fault::kNone &&
        h.type == evtproto::kAck && h.sequence == sequence) {
      std::memcpy(&status, answer + evtproto::kHeaderSize, 4);
    }
  }
  close(fd);
  *kept = evtproto::ClearedName(config, log, getpid(), sequence);
  return status;
}

}  // namespace

BOOL WINAPI BackupEventLogA(HANDLE hEventLog, LPCSTR lpBackupFileName) {
  std::string log, path, backup;
  if (!adv::EventLogOfHandle(hEventLog, &log, &path)) return Fail(ERROR_INVALID_HANDLE);
  if (!lpBackupFileName || !*lpBackupFileName) return Fail(ERROR_INVALID_PARAMETER);
  if (!UnixPath(lpBackupFileName, &backup)) return FALSE;
  // Readers need no lock: every whole record there is now is saved.
  std::vector<uint8_t> bytes;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) return Fail(StatusOf(errno));
  if (fd >= 0) {
    int rc = evtfile::ReadWhole(fd, &bytes);
    close(fd);
    if (rc != 0) return Fail(StatusOf(rc));
  }
  int rc = evtfile::WriteNewFile(backup, evtfile::CleanLog(std::move(bytes)));
  return rc == 0 ? TRUE : Fail(StatusOf(rc));
}

BOOL WINAPI ClearEventLogA(HANDLE hEventLog, LPCSTR lpBackupFileName) {
  std::string log, path, backup;
  if (!adv::EventLogOfHandle(hEventLog, &log, &path)) return Fail(ERROR_INVALID_HANDLE);
  if (lpBackupFileName && *lpBackupFileName && !UnixPath(lpBackupFileName, &backup)) return FALSE;
  // The backup file must not exist yet (checked again when it is made).
  struct stat st;
  if (!backup.empty() && lstat(backup.c_str(), &st) == 0) return Fail(ERROR_ALREADY_EXISTS);
  const std::string config = path.substr(0, path.rfind('/'));
  if (lstat((config + "/" + evtproto::kSocketName).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    std::string kept;
    DWORD status = ClearThroughService(config, log, !backup.empty(), &kept);
    if (status != ERROR_SUCCESS) return Fail(status);
    if (!backup.empty()) {
      int kfd = open(kept.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      std::vector<uint8_t> bytes;
      int rc = kfd < 0 ? errno : evtfile::ReadWhole(kfd, &bytes);
      if (kfd >= 0) close(kfd);
      if (rc == 0) rc = evtfile::WriteNewFile(backup, evtfile::CleanLog(std::move(bytes)));
      unlink(kept.c_str());
      if (rc != 0) return Fail(StatusOf(rc));
    }
    return TRUE;
  }
  int rc = evtfile::ClearLog(path, backup);
  if (rc != 0) return Fail(StatusOf(rc));
  NoteCleared(log, lpBackupFileName && *lpBackupFileName ? lpBackupFileName : "");
  return TRUE;
}
