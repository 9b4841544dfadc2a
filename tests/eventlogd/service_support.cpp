/*
 * Gives event log tests their surroundings: throwaway users, a running service, children under
 * another identity, shared directories, and direct access to the service's shared memory channel.
 * Service forks and calls EventLogServiceMain inside the child, with a pipe telling the parent
 * when it is ready and a temporary file collecting its stderr. RawChannel asks for a channel over
 * the socket and maps the descriptor it receives; a test then fills the slot with Ready, calls
 * Wake if needed, and waits for the answer or for the connection to close. Most helpers report
 * failure through a return value or an empty member, so tests check those first.
 */
#include "service_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "proto.h"
#include "server.h"

extern char **environ;

namespace svctest {
namespace {

// Runs a program with arguments (no shell); its exit status, or -1.
int Run(const std::vector<std::string> &argv) {
  // The pointers borrow from argv's strings, which outlive the spawn; the null entry ends the
  // list.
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
  // Death by a signal gives -1, the same as a program that could not be started.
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

// Pid and counter keep names apart between processes and within one: pid 4242 makes exsvc4242u0,
// then exsvc4242u1. Five attempts with 200 ms pauses bound the wait for the lock to about a second
// of sleeping.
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

// Kill waits for the child to end, so the messages file is removed only after its writer is gone.
Service::~Service() {
  if (m_pid > 0) Kill(SIGTERM);
  if (!m_messages.empty()) unlink(m_messages.c_str());
}

bool Service::Start(int listenFd) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  // Pending stdio output would otherwise be copied into the child and could be printed twice.
  std::fflush(nullptr);
  m_pid = fork();
  if (m_pid == 0) {
    close(ready[0]);
    int err = open(m_messages.c_str(), O_WRONLY | O_APPEND);
    if (err >= 0) dup2(err, 2);
    // F_DUPFD with 100 picks a free descriptor from 100 up. If the pipe's write end happened to be
    // 3, the dup2 onto 3 would close it and readiness could never be reported.
    if (listenFd >= 0) {
      // Out of the way of descriptor 3 first, then the socket onto it.
      ready[1] = fcntl(ready[1], F_DUPFD, 100);
      int s = fcntl(listenFd, F_DUPFD, 100);
      if (ready[1] < 0 || s < 0 || dup2(s, 3) != 3) _exit(121);
      close(s);
      // Socket activation hands over descriptors starting at 3 and names the receiving process, so
      // LISTEN_PID has to be set after the fork, with the child's own pid.
      setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
      setenv("LISTEN_FDS", "1", 1);
    }
    if (m_uid != uid_t(-1)) {
      // Groups and gid go first: once setuid has given up root, the process may no longer change
      // them.
      if (setgroups(0, nullptr) != 0 || setgid(m_gid) != 0 || setuid(m_uid) != 0) _exit(120);
    }
    // The notify descriptor must survive into the service (no exec: it is
    // the same program), so only the flag changes.
    std::vector<std::string> args = {"exeventlogd", "--root", m_root, "--notify-fd",
                                     std::to_string(ready[1])};
    for (const auto &o : m_options) args.push_back(o);
    // These pointers reach into args, which must not grow from here on. The closing null is not
    // counted in the argc passed below.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    _exit(EventLogServiceMain(int(args.size()), argv.data()));
  }
  // With the parent's copy of the write end closed, a child that dies early leaves the pipe at end
  // of file instead of keeping the parent waiting the full 20 seconds.
  close(ready[1]);
  if (m_pid < 0) {
    close(ready[0]);
    return false;
  }
  struct pollfd p = {ready[0], POLLIN, 0};
  char buf[8] = {};
  // poll also returns 1 on a hangup, so only a read of at least one byte means ready; a dead child
  // gives 0.
  bool up = poll(&p, 1, 20000) == 1 && read(ready[0], buf, sizeof buf) > 0;
  close(ready[0]);
  if (!up) {
    Kill(SIGKILL);
    return false;
  }
  return true;
}

// Blocks until the child has ended, with no time limit. Clearing m_pid makes later calls do
// nothing, so a reused pid is never signalled.
void Service::Kill(int sig) {
  if (m_pid <= 0) return;
  kill(m_pid, sig);
  waitpid(m_pid, &m_status, 0);
  m_pid = -1;
}

// Reaps the child if it has ended and keeps its status, after which Kill has nothing left to do.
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

// Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS. An exit status of 120
// can also mean that switching to the given user failed before body ran.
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
  // Kept across DeregisterEventSource, which may change the last error, so the caller sees the one
  // from ReportEventA.
  DWORD err = GetLastError();
  DeregisterEventSource(h);
  SetLastError(err);
  return ok != FALSE;
}

SharedDir::SharedDir(uid_t owner, gid_t group) {
  char path[] = "/tmp/exshared.XXXXXX";
  if (!mkdtemp(path)) return;
  m_path = path;
  // mkdtemp creates the directory with mode 0700; 0755 lets other users enter and list it.
  if (chown(path, owner, group) != 0 || chmod(path, 0755) != 0) m_path.clear();
}

SharedDir::~SharedDir() {
  // The prefix check keeps the recursive removal to directories made by the constructor. Setting
  // EX_KEEP_ROOT leaves them in place for inspection.
  if (m_path.empty() || m_path.rfind("/tmp/exshared.", 0) != 0) return;
  if (!std::getenv("EX_KEEP_ROOT")) Run({"rm", "-rf", "--", m_path});
}

// A failed scan gives an empty list and records that do not decode are left out, so the result can
// be shorter than the scan.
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
      // For example 0x20AC, the euro sign, becomes E2 82 AC.
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

int ChannelsMapped() {
  std::ifstream in("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.find("exeventlog-channel") != std::string::npos;
  return n;
}

// Each failure returns early and leaves m_channel null, which a test must rule out before using
// Get, Set or Ready.
RawChannel::RawChannel(const std::string &socketPath) {
  m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
  if (connect(m_fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
    close(m_fd);
    m_fd = -1;
    return;
  }
  std::vector<uint8_t> ask = evtproto::EncodeEmpty(evtproto::kChannel, 7);
  if (send(m_fd, ask.data(), ask.size(), MSG_NOSIGNAL) != ssize_t(ask.size())) return;
  uint8_t answer[evtproto::kHeaderSize + 8];
  // The union gives the byte buffer the alignment a cmsghdr needs.
  union {
    char buf[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control;
  struct iovec iov = {answer, sizeof answer};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof control.buf;
  struct pollfd p = {m_fd, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return;
  ssize_t n = recvmsg(m_fd, &msg, MSG_WAITALL | MSG_CMSG_CLOEXEC);
  // The descriptor is stored before the answer is judged, so the destructor closes it even when
  // the answer is refused.
  struct cmsghdr *cm = CMSG_FIRSTHDR(&msg);
  if (cm && cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS)
    std::memcpy(&m_memfd, CMSG_DATA(cm), 4);
  uint32_t size = 0;
  if (n != ssize_t(sizeof answer) ||
      evtproto::DecodeChannelAnswer(answer + evtproto::kHeaderSize, 8, &m_status, &size) !=
          evtproto::Fault::kNone)
    return;
  if (m_status != 0 || m_memfd < 0) return;
  // MAP_SHARED makes writes on either side visible to the other.
  void *mapped = mmap(nullptr, evtproto::kChannelSize, PROT_READ | PROT_WRITE, MAP_SHARED, m_memfd, 0);
  if (mapped != MAP_FAILED) m_channel = static_cast<uint8_t *>(mapped);
}

RawChannel::~RawChannel() {
  if (m_channel) munmap(m_channel, evtproto::kChannelSize);
  if (m_memfd >= 0) close(m_memfd);
  if (m_fd >= 0) close(m_fd);
}

uint32_t RawChannel::Get(size_t at) const { return evtproto::LoadWord(m_channel, at); }
void RawChannel::Set(size_t at, uint32_t v) { evtproto::StoreWord(m_channel, at, v); }

// The frame must hold at least a header, or the length wraps around. The copy is capped at the
// payload area while the stored length is not, so an oversized length can be announced without
// writing past that area. State is set last because it marks the slot as filled.
void RawChannel::Ready(const std::vector<uint8_t> &frame, uint32_t sequence) {
  const size_t length = frame.size() - evtproto::kHeaderSize;
  std::memcpy(m_channel + evtproto::kChannelPayloadAt, frame.data() + evtproto::kHeaderSize,
              std::min(length, evtproto::kChannelPayloadMax));
  Set(evtproto::kChSequence, sequence);
  Set(evtproto::kChLength, uint32_t(length));
  Set(evtproto::kChState, evtproto::kSlotReady);
}

bool RawChannel::Wake() {
  std::vector<uint8_t> wake = evtproto::EncodeEmpty(evtproto::kWake, 0);
  return send(m_fd, wake.data(), wake.size(), MSG_NOSIGNAL) == ssize_t(wake.size());
}

// Each round sleeps 100 microseconds, so 50 ms means 500 rounds, plus the time of the calls. The
// slot is read once more at the end, to catch an answer written just before the peer hung up.
bool RawChannel::WaitAnswered(int ms) {
  for (int waited = 0; waited < ms * 10; ++waited) {
    if (Get(evtproto::kChState) == evtproto::kSlotAnswered) return true;
    struct pollfd p = {m_fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP))) break;
    usleep(100);
  }
  return Get(evtproto::kChState) == evtproto::kSlotAnswered;
}

// The limit applies to each wait, so every frame that arrives starts it anew. A connection reset
// counts as closed.
bool RawChannel::WaitClosed(int ms) {
  // kWake frames the service sends on are read and dropped.
  for (;;) {
    struct pollfd p = {m_fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char buf[256];
    ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// Characters are widened one by one, so text should be ASCII.
std::vector<uint8_t> ReportFrame(const std::string &text, uint32_t sequence) {
  evtfile::Event e;
  e.source = u"Exceptions";
  e.strings.push_back(std::u16string(text.begin(), text.end()));
  e.eventType = EVENTLOG_ERROR_TYPE;
  return evtproto::EncodeReport(e, sequence);
}

}  // namespace svctest
