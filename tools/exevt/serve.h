// `exevt serve`: the event log in a browser. One page (see html.h) and the
// JSON API behind it, read-only:
//   GET /                 the page
//   GET /api/logs         the live log and its archives ("log" names one of them)
//   GET /api/records      one page of matching records, as --json objects
//   GET /api/record       one record (?record=N)
//   GET /api/histogram    matching records counted per interval and type
//   GET /api/sources      the event sources that occur in the log
//   GET /api/state        what changed: a generation that moves with every change
// Parameters are those of query.h; a bad request gets 400 with
// {"error": "..."}, an unknown path or record 404. No value of a request
// names a file: "log" is looked up among the names the server listed itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "query.h"

namespace exevt {

struct ServeOptions {
  std::string file;                       // a .evt file; empty: the Application log of the system root
  std::string root;                       // the system root to read (sets SystemRoot); empty: as set
  std::string listen = "127.0.0.1:8080";  // HOST:PORT (port 0: any free port)
};

// Checks options as given on the command line; false with a message.
bool CheckServeOptions(const ServeOptions &options, std::string *error);

// Splits HOST:PORT ("[v6]:PORT" for IPv6); false when it is not one.
bool ParseListen(const std::string &text, std::string *host, int *port);
// True when `host` is a loopback address or "localhost".
bool IsLoopback(const std::string &host);

struct ApiResponse {
  int status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
};

// What the server answers, without the HTTP around it: safe to call from
// several threads at once.
class WebView {
 public:
  // With `freshnessMs` 0 an answer holds every record written before the
  // request came; otherwise the index is brought up to date at most every
  // freshnessMs while the log is written (an answer may be that much
  // behind), so that a stream of records does not keep the answers waiting.
  explicit WebView(std::string logPath, unsigned freshnessMs = 0);
  ~WebView();
  WebView(const WebView &) = delete;
  WebView &operator=(const WebView &) = delete;
  // `path` is the request's path without its query.
  ApiResponse Handle(const std::string &path, const QueryParams &params);

  struct Impl;

 private:
  std::unique_ptr<Impl> m_Impl;
};

// The page as the server sends it (made in html.cpp): the script asks the
// server's /api/ for everything it shows.
std::string ServedPage();

// Serves until the process is ended. Returns the exit status (1: cannot
// listen or no log named).
int RunServe(const ServeOptions &options);

// The "serve" subcommand of the viewer (commands.h): its options on `sub`.
Runner DefineServe(CLI::App &sub, const Options &view);

}  // namespace exevt
