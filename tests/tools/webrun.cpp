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
  if (!m_Run->WaitFor(
          [&](const std::string &o) {
            size_t at = o.find(marker);
            return at != std::string::npos && o.find('\n', at) != std::string::npos;
          },
          20000))
    return;
  m_Port = std::atoi(m_Run->out().c_str() + m_Run->out().find(marker) + marker.size());
}

}  // namespace webrun
