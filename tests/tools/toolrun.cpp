#include "toolrun.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace toolrun {

namespace {

std::vector<std::string> ChildEnvironment(const Env &env) {
  std::vector<std::string> out;
  for (char **e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto &kv : env) replaced = replaced || kv.first == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto &kv : env) out.push_back(kv.first + "=" + kv.second);
  return out;
}

pid_t Spawn(const std::string &exe, const std::vector<std::string> &args, const Env &env, int outFd,
            int errFd) {
  std::vector<std::string> envStrings = ChildEnvironment(env);
  std::vector<char *> argv, envp;
  argv.push_back(const_cast<char *>(exe.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string &e : envStrings) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

int ExitStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

Result Run(const std::string &exe, const std::vector<std::string> &args, const Env &env) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = Spawn(exe, args, env, out[1], err[1]);
  close(out[1]);
  close(err[1]);
  Result r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (pollfd &f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = read(f.fd, buffer, sizeof buffer);
      if (n > 0) {
        (f.fd == out[0] ? r.out : r.err).append(buffer, static_cast<size_t>(n));
      } else {
        close(f.fd);
        f.fd = -1;
        --open;
      }
    }
  }
  int raw = 0;
  waitpid(pid, &raw, 0);
  r.status = ExitStatus(raw);
  return r;
}

Result RunOnTerminal(const std::string &exe, const std::vector<std::string> &args, const Env &env) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  pid_t pid = Spawn(exe, args, env, slave, slave);
  close(slave);
  Result r;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      r.out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child has closed the terminal
  }
  close(master);
  int raw = 0;
  waitpid(pid, &raw, 0);
  r.status = ExitStatus(raw);
  return r;
}

Background::Background(const std::string &exe, const std::vector<std::string> &args, const Env &env) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe failed");
  }
  m_Pid = Spawn(exe, args, env, out[1], err[1]);
  close(out[1]);
  close(err[1]);
  m_Fd = out[0];
  m_ErrFd = err[0];
}

Background::~Background() {
  if (m_Pid > 0) {
    kill(m_Pid, SIGTERM);
    int raw = 0;
    waitpid(m_Pid, &raw, 0);
  }
  if (m_Fd >= 0) close(m_Fd);
  if (m_ErrFd >= 0) close(m_ErrFd);
}

// Reads what is there on both pipes (both are drained, so that a tool that
// writes much to one never blocks on it), waiting up to `ms` for something.
void Background::Pump(int ms) {
  pollfd f[2] = {{m_Fd, POLLIN, 0}, {m_ErrFd, POLLIN, 0}};
  if (poll(f, 2, ms) <= 0) return;
  bool ended = true;
  for (int i = 0; i < 2; ++i) {
    if (!(f[i].revents & (POLLIN | POLLHUP))) continue;
    char buffer[4096];
    ssize_t n = read(f[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      (i == 0 ? m_Out : m_Err).append(buffer, static_cast<size_t>(n));
      ended = false;
    }
  }
  if (ended) usleep(static_cast<useconds_t>(ms) * 1000);  // the tool ended: nothing more will come
}

// ---- JSON (read with nlohmann-json, into the plain tree the tests use)

namespace {

Json FromLibrary(const nlohmann::ordered_json &j) {
  Json v;
  if (j.is_object()) {
    v.kind = Json::kObject;
    for (auto it = j.begin(); it != j.end(); ++it) {
      v.keys.push_back(it.key());
      v.object[it.key()] = FromLibrary(it.value());
    }
  } else if (j.is_array()) {
    v.kind = Json::kArray;
    for (const auto &item : j) v.array.push_back(FromLibrary(item));
  } else if (j.is_string()) {
    v.kind = Json::kString;
    v.string = j.get<std::string>();
  } else if (j.is_boolean()) {
    v.kind = Json::kBool;
    v.boolean = j.get<bool>();
  } else if (j.is_number()) {
    v.kind = Json::kNumber;
    v.number = j.get<double>();
  }
  return v;
}

}  // namespace

const Json &Json::operator[](const std::string &key) const {
  static const Json kNone;
  auto it = object.find(key);
  return it == object.end() ? kNone : it->second;
}

bool ParseJson(const std::string &text, Json *out) {
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return false;
  *out = FromLibrary(j);
  return true;
}

std::vector<Json> ParseJsonLines(const std::string &text) {
  std::vector<Json> out;
  for (const std::string &line : Lines(text)) {
    if (line.empty()) continue;
    Json j;
    if (!ParseJson(line, &j)) throw std::runtime_error("not a JSON line: " + line);
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace toolrun
