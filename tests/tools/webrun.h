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

 private:
  std::unique_ptr<toolrun::Background> m_Run;
  int m_Port = 0;
};

}  // namespace webrun
