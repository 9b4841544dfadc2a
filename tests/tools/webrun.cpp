#include "webrun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>

namespace webrun {

HttpResult Raw(int port, const std::string &request, int timeoutMs) {
  HttpResult r;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return r;
  }
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<size_t>(n));
    // A whole answer read: the connection may be kept open for the next.
    size_t head = raw.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    std::string lower = raw.substr(0, head);
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t len = lower.find("\r\ncontent-length:");
    if (len != std::string::npos && raw.size() >= head + 4 + std::stoul(lower.substr(len + 17))) break;
  }
  close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    size_t next = raw.find("\r\n", line);
    std::string h = raw.substr(line, next - line);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string name = h.substr(0, colon);
      for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = h.find_first_not_of(' ', colon + 1);
      r.headers[name] = v == std::string::npos ? "" : h.substr(v);
    }
    line = next + 2;
  }
  r.body = raw.substr(end + 4);
  // Chunked bodies are not used by the server for these answers; a
  // Content-Length cuts what follows.
  auto len = r.headers.find("content-length");
  if (len != r.headers.end()) r.body = r.body.substr(0, std::stoul(len->second));
  return r;
}

HttpResult Get(int port, const std::string &target) {
  return Raw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nConnection: close\r\n\r\n");
}

std::string Encode(const std::string &value) {
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

Server::Server(const std::string &exevt, const std::vector<std::string> &args, const toolrun::Env &env) {
  std::vector<std::string> all = {"serve", "--listen", "127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  m_Run = std::make_unique<toolrun::Background>(exevt, all, env);
  const std::string marker = "at http://127.0.0.1:";
  if (!m_Run->WaitForError(
          [&](const std::string &o) {
            size_t at = o.find(marker);
            return at != std::string::npos && o.find('\n', at) != std::string::npos;
          },
          20000))
    return;
  m_Port = std::atoi(m_Run->err().c_str() + m_Run->err().find(marker) + marker.size());
}

}  // namespace webrun

// ---- Browser

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

extern char **environ;

namespace webrun {

namespace {

bool Executable(const std::string &path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

void RemoveTree(const std::string &dir) {
  if (dir.empty()) return;
  pid_t pid = fork();
  if (pid == 0) {
    execlp("rm", "rm", "-rf", "--", dir.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
}

}  // namespace

std::string Browser::Find() {
  if (const char *set = std::getenv("EXEVT_TEST_CHROMIUM")) return Executable(set) ? set : "";
  const char *path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t pos = 0;
  for (;;) {
    size_t colon = dirs.find(':', pos);
    std::string dir = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    for (const char *name : {"chromium", "chromium-browser"}) {
      std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (Executable(candidate)) return candidate;
    }
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return "";
}

Browser::Browser(const std::string &exe) {
  const char *tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/exevt-chromium-XXXXXX";
  std::vector<char> dir(templ.begin(), templ.end());
  dir.push_back('\0');
  if (!mkdtemp(dir.data())) {
    m_Error = "cannot make a profile directory";
    return;
  }
  m_Profile = dir.data();
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) {
    m_Error = "pipe failed";
    return;
  }
  std::vector<std::string> args = {exe,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + m_Profile};
  // Chromium's sandbox refuses to run as root.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("about:blank");
  // Its home, caches and settings inside the profile too: nothing is written
  // to the user's own, and a machine without HOME is no different.
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("HOME=", 0) != 0 && v.rfind("XDG_CONFIG_HOME=", 0) != 0 && v.rfind("XDG_CACHE_HOME=", 0) != 0)
      env.push_back(v);
  }
  env.push_back("HOME=" + m_Profile);
  env.push_back("XDG_CONFIG_HOME=" + m_Profile + "/config");
  env.push_back("XDG_CACHE_HOME=" + m_Profile + "/cache");
  std::vector<char *> argv, envp;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  m_Pid = fork();
  if (m_Pid == 0) {
    setpgid(0, 0);  // its helper processes go with it
    // Copies above 4 first, so that neither is overwritten by the other.
    int in = fcntl(to[0], F_DUPFD, 10), out = fcntl(from[1], F_DUPFD, 10);
    dup2(in, 3);
    dup2(out, 4);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  m_To = to[1];
  m_From = from[0];
  if (m_Pid < 0) m_Error = "fork failed";
}

Browser::~Browser() {
  if (m_Pid > 0) {
    if (m_To >= 0) Call("Browser.close", "{}", false);
    // Closed in good time, or ended with its helpers.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(m_Pid, nullptr, WNOHANG) == m_Pid) {
        m_Pid = -1;
        break;
      }
      usleep(50000);
    }
    if (m_Pid > 0) {
      kill(-m_Pid, SIGKILL);
      waitpid(m_Pid, nullptr, 0);
    }
  }
  if (m_To >= 0) close(m_To);
  if (m_From >= 0) close(m_From);
  RemoveTree(m_Profile);
}

std::string Browser::Call(const std::string &method, const std::string &params, bool session) {
  int id = m_NextId++;
  std::string message =
      "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
  if (session) message += ",\"sessionId\":\"" + m_Session + "\"";
  message += "}";
  message.push_back('\0');
  for (size_t sent = 0; sent < message.size();) {
    ssize_t n = write(m_To, message.data() + sent, message.size() - sent);
    if (n <= 0) {
      m_Error = "the browser's pipe is closed";
      return "";
    }
    sent += static_cast<size_t>(n);
  }
  // Answers come in order with events between them; only ours counts.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    size_t end;
    while ((end = m_Pending.find('\0')) != std::string::npos) {
      std::string one = m_Pending.substr(0, end);
      m_Pending.erase(0, end + 1);
      nlohmann::json j = nlohmann::json::parse(one, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == id) {
        if (j.contains("error")) {
          m_Error = method + ": " + j["error"].dump();
          return "";
        }
        return j["result"].dump();
      }
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())
            .count());
    if (left <= 0) {
      m_Error = method + ": no answer from the browser";
      return "";
    }
    pollfd p{m_From, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char buffer[65536];
    ssize_t n = read(m_From, buffer, sizeof buffer);
    if (n <= 0) {
      m_Error = method + ": the browser ended";
      return "";
    }
    m_Pending.append(buffer, static_cast<size_t>(n));
  }
}

bool Browser::Open(const std::string &url) {
  if (m_Pid <= 0) return false;
  std::string target = Call("Target.createTarget", nlohmann::json{{"url", url}}.dump(), false);
  if (target.empty()) return false;
  std::string targetId = nlohmann::json::parse(target)["targetId"];
  std::string attached =
      Call("Target.attachToTarget", nlohmann::json{{"targetId", targetId}, {"flatten", true}}.dump(), false);
  if (attached.empty()) return false;
  m_Session = nlohmann::json::parse(attached)["sessionId"];
  return true;
}

std::string Browser::Eval(const std::string &expression) {
  std::string r =
      Call("Runtime.evaluate",
           nlohmann::json{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}.dump(),
           true);
  if (r.empty()) return "";
  nlohmann::json j = nlohmann::json::parse(r);
  if (j.contains("exceptionDetails")) {
    m_Error = "script threw: " + j["exceptionDetails"].dump();
    return "";
  }
  return j["result"].contains("value") ? j["result"]["value"].dump() : "null";
}

bool Browser::WaitFor(const std::string &expression, int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (Eval("!!(" + expression + ")") == "true") return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace webrun
