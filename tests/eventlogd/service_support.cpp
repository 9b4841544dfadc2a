#include "service_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "server.h"

extern char **environ;

namespace svctest {
namespace {

// Runs a program with arguments (no shell); its exit status, or -1.
int Run(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(const char *name) {
  for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

std::atomic<int> g_userCounter{0};

}  // namespace

std::string UsersUnavailable() {
  if (geteuid() != 0) return "needs root to create throwaway users";
  if (!HaveProgram("useradd") || !HaveProgram("userdel")) return "useradd/userdel not installed";
  return "";
}

ThrowawayUser::ThrowawayUser() {
  m_name = "exsvc" + std::to_string(getpid()) + "u" + std::to_string(g_userCounter++);
  // /etc/passwd is locked per change; tests running side by side may wait.
  for (int attempt = 0; attempt < 5 && !m_ok; ++attempt) {
    int rc = Run(
        {"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "--user-group", m_name});
    if (rc == 0 || rc == 9 /* exists */) m_ok = true;
    if (!m_ok) usleep(200000);
  }
  if (!m_ok) return;
  struct passwd *pw = getpwnam(m_name.c_str());
  if (!pw) {
    m_ok = false;
    return;
  }
  m_uid = pw->pw_uid;
  m_gid = pw->pw_gid;
}

ThrowawayUser::~ThrowawayUser() {
  if (!m_ok) return;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Run({"userdel", m_name}) == 0) break;
    usleep(200000);
  }
}

Service::Service(const std::string &root, uid_t uid, gid_t gid, std::vector<std::string> options)
    : m_root(root), m_uid(uid), m_gid(gid), m_options(std::move(options)) {
  char path[] = "/tmp/exeventlogd-messages.XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) {
    fchmod(fd, 0666);
    close(fd);
    m_messages = path;
  }
}

Service::~Service() {
  if (m_pid > 0) Kill(SIGTERM);
  if (!m_messages.empty()) unlink(m_messages.c_str());
}

bool Service::Start(int listenFd) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  std::fflush(nullptr);
  m_pid = fork();
  if (m_pid == 0) {
    close(ready[0]);
    int err = open(m_messages.c_str(), O_WRONLY | O_APPEND);
    if (err >= 0) dup2(err, 2);
    if (listenFd >= 0) {
      // Out of the way of descriptor 3 first, then the socket onto it.
      ready[1] = fcntl(ready[1], F_DUPFD, 100);
      int s = fcntl(listenFd, F_DUPFD, 100);
      if (ready[1] < 0 || s < 0 || dup2(s, 3) != 3) _exit(121);
      close(s);
      setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
      setenv("LISTEN_FDS", "1", 1);
    }
    if (m_uid != uid_t(-1)) {
      if (setgroups(0, nullptr) != 0 || setgid(m_gid) != 0 || setuid(m_uid) != 0) _exit(120);
    }
    // The notify descriptor must survive into the service (no exec: it is
    // the same program), so only the flag changes.
    std::vector<std::string> args = {"exeventlogd", "--root", m_root, "--notify-fd",
                                     std::to_string(ready[1])};
    for (const auto &o : m_options) args.push_back(o);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    _exit(EventLogServiceMain(int(args.size()), argv.data()));
  }
  close(ready[1]);
  if (m_pid < 0) {
    close(ready[0]);
    return false;
  }
  struct pollfd p = {ready[0], POLLIN, 0};
  char buf[8] = {};
  bool up = poll(&p, 1, 20000) == 1 && read(ready[0], buf, sizeof buf) > 0;
  close(ready[0]);
  if (!up) {
    Kill(SIGKILL);
    return false;
  }
  return true;
}

void Service::Kill(int sig) {
  if (m_pid <= 0) return;
  kill(m_pid, sig);
  waitpid(m_pid, &m_status, 0);
  m_pid = -1;
}

bool Service::Running() {
  if (m_pid <= 0) return false;
  int status = 0;
  pid_t r = waitpid(m_pid, &status, WNOHANG);
  if (r == m_pid) {
    m_status = status;
    m_pid = -1;
    return false;
  }
  return true;
}

std::string Service::Messages() const {
  std::ifstream in(m_messages);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int InChild(const std::function<int()> &body, uid_t uid, gid_t gid, const std::string &root) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (uid != uid_t(-1)) {
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(120);
    }
    if (!root.empty()) setenv("SystemRoot", root.c_str(), 1);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

bool Report(const char *source, const std::vector<const char *> &strings, PSID sid) {
  HANDLE h = RegisterEventSourceA(nullptr, source);
  if (!h) return false;
  BOOL ok = ReportEventA(h, EVENTLOG_ERROR_TYPE, 3, 0xC1010001, sid, WORD(strings.size()), 0,
                         const_cast<LPCSTR *>(strings.data()), nullptr);
  DWORD err = GetLastError();
  DeregisterEventSource(h);
  SetLastError(err);
  return ok != FALSE;
}

SharedDir::SharedDir(uid_t owner, gid_t group) {
  char path[] = "/tmp/exshared.XXXXXX";
  if (!mkdtemp(path)) return;
  m_path = path;
  if (chown(path, owner, group) != 0 || chmod(path, 0755) != 0) m_path.clear();
}

SharedDir::~SharedDir() {
  if (m_path.empty() || m_path.rfind("/tmp/exshared.", 0) != 0) return;
  if (!std::getenv("EX_KEEP_ROOT")) Run({"rm", "-rf", "--", m_path});
}

std::vector<evtfile::Event> Events(const std::string &path) {
  evtfile::Scan s;
  std::vector<evtfile::Event> out;
  if (evtfile::ScanFile(path, &s) != 0) return out;
  for (const auto &r : s.records) {
    evtfile::Event e;
    if (evtfile::DecodeRecord(s.bytes.data() + r.offset, r.length, &e)) out.push_back(std::move(e));
  }
  return out;
}

std::string Utf8(const std::u16string &s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace svctest
