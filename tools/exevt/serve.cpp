// The HTTP side of `exevt serve` (cpp-httplib): GET only, the page and the
// API of WebView, requests checked for the host they were meant for.
#include "serve.h"

#include <httplib.h>
#include <malloc.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>

#include "records.h"

namespace exevt {

namespace {

const size_t kServeThreads = 160;
// How far the answers may be behind a log that is being written.
const unsigned kFreshnessMs = 50;

// Headers on every answer: nothing is cached, sniffed into another type,
// framed by another site or sent on as a referrer.
void Harden(httplib::Response &res) {
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
                 "connect-src 'self'; frame-ancestors 'none'");
}

void JsonError(httplib::Response &res, int status, const std::string &message) {
  res.status = status;
  std::string body = "{\"error\":\"";
  for (char c : message) body += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  res.set_content(body + "\"}", "application/json; charset=utf-8");
}

}  // namespace

int RunServe(const ServeOptions &o) {
  if (!o.root.empty()) setenv("SystemRoot", o.root.c_str(), 1);
  std::string log = o.file, error;
  if (log.empty() && !DefaultLogPath(&log, &error)) {
    std::cerr << "exevt: " << error << "\n";
    return 1;
  }
  std::string host;
  int port = 0;
  if (!CheckServeOptions(o, &error) || !ParseListen(o.listen, &host, &port)) {
    std::cerr << "exevt: " << error << "\n";
    return 1;
  }

  // Memory stays bounded with many answering threads: a few malloc arenas
  // (not one per thread, each keeping what its answers freed), and large
  // blocks given back to the system when freed.
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  WebView view(log, kFreshnessMs);
  const std::string page = ServedPage();
  httplib::Server server;
  server.set_payload_max_length(64 * 1024);
  server.set_keep_alive_max_count(100);
  // A connection holds its thread while it is kept alive: enough threads
  // that a hundred viewers at once are each answered at once (they spend
  // their time waiting on the network or on a shared hold of the index).
  server.new_task_queue = [] { return new httplib::ThreadPool(kServeThreads); };
  // Answers go out as soon as they are written (no wait for the client's
  // acknowledgement of the previous segment).
  server.set_tcp_nodelay(true);

  // The names this server answers to. A page of another site that has its
  // own name resolve to this address (DNS rebinding) sends its own name as
  // the Host, and is refused.
  // Listening beyond loopback, the names are not known here: any is taken.
  std::vector<std::string> hosts;
  const bool checkHost = IsLoopback(host);
  server.set_pre_routing_handler([&](const httplib::Request &req, httplib::Response &res) {
    Harden(res);
    std::string h = req.get_header_value("Host");
    bool known = !checkHost;
    for (const std::string &allowed : hosts) known = known || h == allowed;
    if (!known) {
      JsonError(res, 403, "this server answers only to " + hosts.front());
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      JsonError(res, 405, "the event viewer is read-only: GET only");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get("/", [&](const httplib::Request &req, httplib::Response &res) {
    if (!req.params.empty()) {
      JsonError(res, 400, "the page takes no parameters");
      return;
    }
    res.set_content(page, "text/html; charset=utf-8");
  });
  server.Get(R"(/api/[a-z]+)", [&](const httplib::Request &req, httplib::Response &res) {
    QueryParams params(req.params.begin(), req.params.end());
    ApiResponse a = view.Handle(req.path, params);
    res.status = a.status;
    res.set_content(a.body, a.contentType.c_str());
  });
  server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
    if (res.body.empty()) JsonError(res, res.status, res.status == 404 ? "no such page" : "bad request");
  });
  server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
    JsonError(res, 500, "internal error");
  });

  if (port == 0) {
    port = server.bind_to_any_port(host);
    if (port < 0) port = 0;
  } else if (!server.bind_to_port(host, port)) {
    port = 0;
  }
  if (port == 0) {
    std::cerr << "exevt: cannot listen on " << o.listen << "\n";
    return 1;
  }
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string where = shown + ":" + std::to_string(port);
  hosts = {where, "localhost:" + std::to_string(port)};
  if (host == "127.0.0.1" || host == "localhost") hosts.push_back("127.0.0.1:" + std::to_string(port));
  if (host == "::1") hosts.push_back("[::1]:" + std::to_string(port));
  // What the server says of itself goes to standard error, as every other
  // line of its own; standard output stays free for what was asked for.
  // Both lines in one write: whoever reads the first has the second too.
  std::string said = "exevt: serving " + log + " at http://" + where + "/\n";
  if (IsLoopback(host))
    said += "exevt: listening on loopback only: other machines cannot connect\n";
  else
    said += "exevt: warning: listening on " + host +
            ", not loopback: anyone who can reach this address can read the log\n";
  std::cerr << said;
  std::cerr.flush();
  return server.listen_after_bind() ? 0 : 1;
}

Runner DefineServe(CLI::App &sub, const Options &) {
  auto o = std::make_shared<ServeOptions>();
  sub.add_option("file", o->file, "an .evt file instead of the Application log")->type_name("");
  sub.add_option("--root", o->root, "the system root whose log to show\n(as SystemRoot=<dir>)")
      ->type_name("<dir>");
  sub.add_option(
         "--listen", o->listen,
         "the address to listen on (default\n127.0.0.1:8080: this machine only;\nport 0: any free port)")
      ->type_name("<host:port>");
  sub.footer(
      "The page lists, filters, sorts and counts the records, shows each one's\n"
      "description, strings and data, and follows the log as it grows.");
  return [o]() { return RunServe(*o); };
}

}  // namespace exevt
