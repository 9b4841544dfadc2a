// Helpers of the web view's tests: `exevt serve` running in the background
// on a port of its own choosing, and plain HTTP requests to it over a socket
// (written out byte for byte, so that malformed ones can be sent too).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "toolrun.h"

namespace webrun {

struct HttpResult {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends `request` as it stands to 127.0.0.1:port and reads the answer until
// the server closes the connection.
HttpResult Raw(int port, const std::string &request, int timeoutMs = 10000);
// GET of `target` ("/api/records?..."), with the Host header the server answers to.
HttpResult Get(int port, const std::string &target);

// Percent-encodes a query value.
std::string Encode(const std::string &value);

// `exevt serve` on 127.0.0.1 and a free port, with extra arguments.
class Server {
 public:
  Server(const std::string &exevt, const std::vector<std::string> &args, const toolrun::Env &env = {});
  int port() const { return m_Port; }  // 0: it did not start (see out())
  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_Port) + "/"; }
  const std::string &out() const { return m_Run->out(); }
  // What it said of itself ("serving ... at http://...").
  const std::string &err() const { return m_Run->err(); }

 private:
  std::unique_ptr<toolrun::Background> m_Run;
  int m_Port = 0;
};

}  // namespace webrun

namespace webrun {

// Chromium without a window, driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: commands on its fd 3, answers on its fd 4, each
// message a JSON text ended by a NUL).
class Browser {
 public:
  // The browser to use: $EXEVT_TEST_CHROMIUM, or chromium on PATH; empty
  // when there is none.
  static std::string Find();

  explicit Browser(const std::string &exe);
  ~Browser();
  Browser(const Browser &) = delete;
  Browser &operator=(const Browser &) = delete;

  // Opens `url` in a new page and attaches to it; false with a message in
  // error() when the browser does not answer.
  bool Open(const std::string &url);
  // The value of a script expression in the page (promises awaited), as
  // JSON text; empty when it threw or the browser did not answer.
  std::string Eval(const std::string &expression);
  // Evaluates `expression` until it is true or `timeoutMs` passes.
  bool WaitFor(const std::string &expression, int timeoutMs);
  const std::string &error() const { return m_Error; }

 private:
  std::string Call(const std::string &method, const std::string &params, bool session);

  int m_Pid = -1;
  int m_To = -1, m_From = -1;
  int m_NextId = 1;
  std::string m_Session;
  std::string m_Pending;  // bytes read past the last whole message
  std::string m_Profile;  // the empty --user-data-dir made for this browser
  std::string m_Error;
};

}  // namespace webrun
