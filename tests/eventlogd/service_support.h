// Helpers of the event-log service tests: the service in a process of its
// own (optionally as another user), throwaway users, children that report as
// another user, and the records of a log file.
#pragma once

#include <sys/types.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "evtfile.h"

namespace svctest {

// A local user made for one test (useradd) and removed with it (userdel).
class ThrowawayUser {
 public:
  ThrowawayUser();
  ~ThrowawayUser();
  ThrowawayUser(const ThrowawayUser &) = delete;
  ThrowawayUser &operator=(const ThrowawayUser &) = delete;
  bool ok() const { return m_ok; }
  uid_t uid() const { return m_uid; }
  gid_t gid() const { return m_gid; }
  const std::string &name() const { return m_name; }

 private:
  std::string m_name;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  bool m_ok = false;
};

// Why tests with real users cannot run here, or empty when they can.
std::string UsersUnavailable();

// exeventlogd serving `root`, run as `uid`/`gid` (as the test's user when
// uid is -1), with extra command-line options. Its stderr goes to a file.
class Service {
 public:
  Service(const std::string &root, uid_t uid = uid_t(-1), gid_t gid = gid_t(-1),
          std::vector<std::string> options = {});
  ~Service();
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;
  // Starts it and waits until it listens; false (with its messages) when it
  // did not come up. With listenFd, the service is handed that listening
  // socket as systemd's socket activation hands it (descriptor 3, LISTEN_PID,
  // LISTEN_FDS).
  bool Start(int listenFd = -1);
  void Kill(int sig);  // signals it and waits for its end
  bool Running();
  pid_t pid() const { return m_pid; }
  int status() const { return m_status; }
  // What it wrote on stderr.
  std::string Messages() const;
  std::string socketPath() const { return m_root + "/System32/config/eventlog.sock"; }

 private:
  std::string m_root;
  uid_t m_uid;
  gid_t m_gid;
  std::vector<std::string> m_options;
  std::string m_messages;
  pid_t m_pid = -1;
  int m_status = 0;
};

// Runs `body` in a child process, switched to uid/gid when given, with
// SystemRoot set to `root` when given; its exit status (as waitpid gives it).
int InChild(const std::function<int()> &body, uid_t uid = uid_t(-1), gid_t gid = gid_t(-1),
            const std::string &root = "");

// Reports one record from source `source`; the last error is kept.
bool Report(const char *source, const std::vector<const char *> &strings, PSID sid = nullptr);

// A directory for a shared root, owned by `uid` with mode 0755, that every
// user can reach (under /tmp); removed by the destructor.
class SharedDir {
 public:
  explicit SharedDir(uid_t owner = 0, gid_t group = 0);
  ~SharedDir();
  const std::string &path() const { return m_path; }
  std::string config() const { return m_path + "/System32/config"; }

 private:
  std::string m_path;
};

std::vector<evtfile::Event> Events(const std::string &path);
std::string Utf8(const std::u16string &s);

// How many channels to a service this process has mapped.
int ChannelsMapped();

// A connection of the test's own to the service, that asks for its channel
// and drives the slot by hand (as a hostile client could).
class RawChannel {
 public:
  explicit RawChannel(const std::string &socketPath);
  ~RawChannel();
  RawChannel(const RawChannel &) = delete;
  RawChannel &operator=(const RawChannel &) = delete;
  bool connected() const { return m_fd >= 0; }
  bool ok() const { return m_channel != nullptr; }
  uint32_t status() const { return m_status; }  // the service's answer to the request
  int socket() const { return m_fd; }
  int memfd() const { return m_memfd; }  // the descriptor it handed over
  uint8_t *channel() const { return m_channel; }
  uint32_t Get(size_t at) const;
  void Set(size_t at, uint32_t v);
  // The payload of a whole kReport frame into the slot, then its sequence,
  // length and state kSlotReady.
  void Ready(const std::vector<uint8_t> &frame, uint32_t sequence);
  bool Wake();  // a kWake frame
  // Until the slot is answered (true), or the connection ends or `ms` pass.
  bool WaitAnswered(int ms);
  // Until the service closes the connection (true) or `ms` pass.
  bool WaitClosed(int ms);

 private:
  int m_fd = -1;
  int m_memfd = -1;
  uint8_t *m_channel = nullptr;
  uint32_t m_status = 0xFFFFFFFF;
};

// A whole kReport frame of a record from "Exceptions" with one string.
std::vector<uint8_t> ReportFrame(const std::string &text, uint32_t sequence = 1);

}  // namespace svctest
