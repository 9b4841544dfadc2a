// The web view's API on logs written through the library: the same records
// and fields as --json, filters, sorting, paging, counts per interval,
// archives, a log that grows and is archived while it is watched, request
// parameters checked strictly, and the HTTP server refusing what it must.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>
#include <winhost.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "evtfile.h"
#include "evtmake.h"
#include "evtwriter.h"
#include "logsetup.h"
#include "query.h"
#include "records.h"
#include "serve.h"
#include "testroot.h"
#include "toolrun.h"
#include "webrun.h"

namespace {

using logsetup::kAppLogKey;
using logsetup::Report;
using logsetup::WindowsPath;

using nlohmann::json;

const std::string kViewer = EXEVT_PATH;
const std::string kModule = TEST_MODULE_PATH;
const char kHostile[] = "<script>document.title='owned'</script><img src=x onerror=alert(1)>";

void RegisterSource(const std::string &source) { logsetup::RegisterSource(source, kModule); }

std::string LogPath() { return extest::InRoot("System32/config/AppEvent.Evt"); }

void SetMaxSize(DWORD maxSize) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAppLogKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "MaxSize", 0, REG_DWORD, reinterpret_cast<BYTE *>(&maxSize), sizeof maxSize),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// The viewer's --json objects for the log (and archives, with "--archives").
std::vector<json> ViewerJson(const std::vector<std::string> &extra = {}) {
  std::vector<std::string> args = {"--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  toolrun::Result r = toolrun::Run(kViewer, args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<json> out;
  for (const std::string &line : toolrun::Lines(r.out))
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// An API answer parsed, with its status checked.
json Api(exevt::WebView &view, const std::string &path, const exevt::QueryParams &params, int status = 200) {
  exevt::ApiResponse r = view.Handle(path, params);
  EXPECT_EQ(r.status, status) << path << ": " << r.body;
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
  return json::parse(r.body);
}

std::vector<int> Numbers(const json &page) {
  std::vector<int> out;
  for (const json &r : page["records"]) out.push_back(r["record"].get<int>());
  return out;
}

// A small log: two sources with descriptions from the test module, one
// unregistered source with a hostile name and strings, several types.
void WriteSampleLog() {
  RegisterSource("Orders");
  RegisterSource("Billing");
  Report("Orders", EVENTLOG_ERROR_TYPE, 0xC3000001, {"order 17 failed"});                             // 1
  Report("Billing", EVENTLOG_WARNING_TYPE, 0x83000002, {"a", "b", "c"}, std::string("\x01\xff", 2));  // 2
  Report("Orders", EVENTLOG_INFORMATION_TYPE, 0xC3000001, {"shipped"});                               // 3
  Report(kHostile, EVENTLOG_ERROR_TYPE, 7, {kHostile, "second"});                                     // 4
  Report("Billing", EVENTLOG_AUDIT_FAILURE, 0xC3000001, {"denied"});                                  // 5
}

}  // namespace

TEST(WebViewQuery, ParametersAreCheckedStrictly) {
  using exevt::QueryKind;
  struct Case {
    exevt::QueryParams params;
    QueryKind kind;
    std::string error;  // empty: accepted
  };
  const std::string longText(2000, 'x');
  const Case cases[] = {
      {{}, QueryKind::kRecords, ""},
      {{{"source", "Orders, Billing"}, {"source", "x"}}, QueryKind::kRecords, ""},
      {{{"type", "error,audit-failure"}, {"id", "0xC3000001,7"}}, QueryKind::kHistogram, ""},
      {{{"since", "2024-01-01"}, {"until", "2024-01-02 10:00:00Z"}, {"q", "Order"}}, QueryKind::kRecords, ""},
      {{{"since", ""}, {"until", ""}}, QueryKind::kRecords, ""},
      {{{"sort", "source"}, {"order", "asc"}, {"offset", "100"}, {"limit", "1000"}}, QueryKind::kRecords, ""},
      {{{"record", "5"}, {"log", "Archive-Application-2024.evt"}}, QueryKind::kRecord, ""},
      {{{"buckets", "1"}}, QueryKind::kHistogram, ""},
      {{{"bogus", "1"}}, QueryKind::kRecords, "unknown parameter 'bogus'"},
      {{{"buckets", "10"}}, QueryKind::kRecords, "unknown parameter 'buckets'"},
      {{{"source", "x"}}, QueryKind::kState, "unknown parameter 'source'"},
      {{{"log", "a"}, {"log", "b"}}, QueryKind::kRecords, "given more than once"},
      {{{"sort", "record"}, {"sort", "type"}}, QueryKind::kRecords, "given more than once"},
      {{{"type", "fatal"}}, QueryKind::kRecords, "parameter 'type': 'fatal'"},
      {{{"id", "12abc"}}, QueryKind::kRecords, "parameter 'id'"},
      {{{"id", "4294967296"}}, QueryKind::kRecords, "parameter 'id'"},
      {{{"since", "last tuesday"}}, QueryKind::kRecords, "parameter 'since'"},
      {{{"since", "2024-02-01Z"}, {"until", "2024-01-01Z"}}, QueryKind::kRecords, "ends before it starts"},
      {{{"sort", "../../etc"}}, QueryKind::kRecords, "parameter 'sort'"},
      {{{"order", "up"}}, QueryKind::kRecords, "parameter 'order'"},
      {{{"limit", "0"}}, QueryKind::kRecords, "'limit' must be at least 1"},
      {{{"limit", "1001"}}, QueryKind::kRecords, "parameter 'limit'"},
      {{{"offset", "-1"}}, QueryKind::kRecords, "parameter 'offset'"},
      {{{"offset", "99999999999999999999"}}, QueryKind::kRecords, "parameter 'offset'"},
      {{{"buckets", "0"}}, QueryKind::kHistogram, "'buckets' must be at least 1"},
      {{{"q", longText}}, QueryKind::kRecords, "longer than"},
      {{{"q", std::string("a\0b", 3)}}, QueryKind::kRecords, "NUL"},
      {{}, QueryKind::kRecord, "'record' is missing"},
      {{{"record", "x"}}, QueryKind::kRecord, "parameter 'record'"},
  };
  for (const Case &c : cases) {
    exevt::RecordQuery q;
    std::string error;
    bool ok = exevt::ParseQuery(c.params, c.kind, &q, &error);
    std::string what = c.params.empty() ? "(none)" : c.params.begin()->first + "=" + c.params.begin()->second;
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << what << ": " << error;
    } else {
      EXPECT_FALSE(ok) << what;
      EXPECT_NE(error.find(c.error), std::string::npos) << what << ": " << error;
    }
  }

  exevt::RecordQuery q;
  std::string error;
  ASSERT_TRUE(exevt::ParseQuery({{"source", "Orders, billing"}, {"source", "x"}, {"type", "error,warning"}},
                                QueryKind::kRecords, &q, &error));
  EXPECT_EQ(q.filter.sources, (std::vector<std::string>{"ORDERS", "BILLING", "X"}));
  EXPECT_EQ(q.filter.types, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(q.sort, exevt::SortKey::kTimeGenerated);
  EXPECT_TRUE(q.descending);
  EXPECT_EQ(q.limit, 50u);
}

TEST(WebViewListen, AddressesAndLoopback) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080, true},
      {"127.8.9.10:0", true, "127.8.9.10", 0, true},
      {"localhost:1", true, "localhost", 1, true},
      {"[::1]:65535", true, "::1", 65535, true},
      {"0.0.0.0:80", true, "0.0.0.0", 80, false},
      {"192.168.1.5:8080", true, "192.168.1.5", 8080, false},
      {"[::]:8080", true, "::", 8080, false},
      {"127.0.0.1", false, "", 0, false},
      {":8080", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:-1", false, "", 0, false},
      {"127.0.0.1:80x", false, "", 0, false},
      {"::1:8080", false, "", 0, false},
      {"[::1:8080", false, "", 0, false},
  };
  for (const Case &c : cases) {
    std::string host;
    int port = -1;
    ASSERT_EQ(exevt::ParseListen(c.text, &host, &port), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    EXPECT_EQ(exevt::IsLoopback(host), c.loopback) << c.text;
  }
  // The command line.
  struct Line {
    std::vector<std::string> args;
    std::string error;
  };
  const Line lines[] = {
      {{"serve", "--listen", "nowhere"}, "is not HOST:PORT"},
      {{"serve", "a.evt", "b.evt"}, "unexpected argument 'b.evt'"},
      {{"serve", "a.evt", "--root", "/tmp"}, "either a log file or --root"},
      {{"serve", "--root"}, "--root"},
      {{"serve", "--bogus"}, "--bogus"},
      {{"--format", "html", "--follow"}, "does not go with --follow"},
  };
  for (const Line &l : lines) {
    toolrun::Result r = toolrun::Run(kViewer, l.args);
    EXPECT_EQ(r.status, 1) << l.args.back();
    EXPECT_NE(r.err.find(l.error), std::string::npos) << l.args.back() << ": " << r.err;
  }
}

TEST(WebView, RecordsAreTheViewersJsonObjects) {
  WriteSampleLog();
  std::vector<json> viewer = ViewerJson();
  ASSERT_EQ(viewer.size(), 5u);
  exevt::WebView view(LogPath());
  json page = Api(view, "/api/records", {});
  EXPECT_EQ(page["total"], 5);
  ASSERT_EQ(page["records"].size(), 5u);
  // Newest first; each row is the very object --json writes.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(page["records"][i], viewer[4 - i]) << i;
  EXPECT_EQ(page["records"][4]["description"], "order 17 failed \n The second module speaks");
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(Api(view, "/api/record", {{"record", std::to_string(i + 1)}}), viewer[i]);
  // The hostile texts come back exactly as written: escaping is the page's business.
  json hostile = Api(view, "/api/record", {{"record", "4"}});
  EXPECT_EQ(hostile["source"], kHostile);
  EXPECT_EQ(hostile["strings"][0], kHostile);
  EXPECT_EQ(Api(view, "/api/record", {{"record", "2"}})["data"], "01ff");

  Api(view, "/api/record", {{"record", "6"}}, 404);
  Api(view, "/api/record", {{"record", "0"}}, 404);
  Api(view, "/api/nothing", {}, 404);
  Api(view, "/api/records", {{"limit", "x"}}, 400);
  Api(view, "/api/logs", {{"x", "1"}}, 400);
  json sources = Api(view, "/api/sources", {});
  EXPECT_EQ(sources["sources"], (json{kHostile, "Billing", "Orders"}));
}

TEST(WebView, FiltersSortsPagesAndCounts) {
  WriteSampleLog();
  exevt::WebView view(LogPath());
  struct Case {
    exevt::QueryParams params;
    std::vector<int> records;
  };
  const Case cases[] = {
      {{{"source", "orders"}}, {3, 1}},
      {{{"source", "Orders,billing"}, {"order", "asc"}}, {1, 2, 3, 5}},
      {{{"type", "error"}}, {4, 1}},
      {{{"type", "audit-failure,warning"}}, {5, 2}},
      {{{"id", "1"}}, {5, 3, 1}},           // the code: low 16 bits
      {{{"id", "0xC3000001"}}, {5, 3, 1}},  // the whole identifier
      {{{"id", "0x83000002,7"}}, {4, 2}},
      {{{"q", "second module"}}, {5, 3, 1}},  // in the description
      {{{"q", "SHIPPED"}}, {3}},              // in a string, any case
      {{{"q", "<script>"}}, {4}},
      {{{"q", "nothing like it"}}, {}},
      {{{"sort", "record"}, {"order", "asc"}, {"offset", "1"}, {"limit", "2"}}, {2, 3}},
      {{{"sort", "source"}, {"order", "asc"}}, {4, 2, 5, 1, 3}},  // ties in record order
      {{{"sort", "source"}, {"order", "desc"}}, {3, 1, 5, 2, 4}},
      {{{"sort", "type"}, {"order", "asc"}}, {1, 4, 2, 3, 5}},
      // By the event ID the list shows (low 16 bits): 7, then 2, then the 1s.
      {{{"sort", "event_id"}, {"order", "desc"}}, {4, 2, 5, 3, 1}},
      {{{"sort", "event_id"}, {"order", "asc"}, {"limit", "2"}}, {1, 3}},
      {{{"offset", "10"}}, {}},
      {{{"since", "@0"}, {"until", "@1"}}, {}},
  };
  for (const Case &c : cases) {
    json page = Api(view, "/api/records", c.params);
    EXPECT_EQ(Numbers(page), c.records) << json(c.params).dump();
  }
  EXPECT_EQ(Api(view, "/api/records", {{"limit", "2"}})["total"], 5);
  EXPECT_EQ(Api(view, "/api/records", {{"type", "error"}, {"limit", "1"}})["total"], 2);

  // Counts per interval: every record once, per type, in intervals that start
  // on a multiple of their length.
  json h = Api(view, "/api/histogram", {});
  EXPECT_EQ(h["total"], 5);
  EXPECT_EQ(h["types"], (json{"error", "warning", "information", "audit-failure"}));
  int64_t sum = 0;
  for (const json &b : h["buckets"])
    for (const json &c : b["counts"]) sum += c.get<int64_t>();
  EXPECT_EQ(sum, 5);
  EXPECT_GE(h["interval"].get<int>(), 1);
  json errors = Api(view, "/api/histogram", {{"type", "error"}, {"buckets", "5"}});
  EXPECT_EQ(errors["total"], 2);
  EXPECT_EQ(errors["types"], (json{"error"}));
  EXPECT_LE(errors["buckets"].size(), 6u);
  // A fixed range: the intervals cover it, records outside are not counted.
  json day = Api(view, "/api/histogram", {{"since", "@86400"}, {"until", "@172799"}, {"buckets", "24"}});
  EXPECT_EQ(day["total"], 0);
  EXPECT_EQ(day["interval"], 3600);
  EXPECT_EQ(day["buckets"].size(), 24u);
  EXPECT_EQ(day["buckets"][0]["start"], "1970-01-02T00:00:00Z");
}

TEST(WebView, FollowsTheLogAsItGrowsAndIsArchived) {
  SetMaxSize(64 * 1024);
  exevt::WebView view(LogPath());
  // No log yet: an empty live view, not an error.
  json state = Api(view, "/api/state", {});
  EXPECT_EQ(state["count"], 0);
  EXPECT_EQ(Api(view, "/api/records", {})["total"], 0);

  Report("Grower", EVENTLOG_INFORMATION_TYPE, 1, {"first"});
  state = Api(view, "/api/state", {});
  EXPECT_EQ(state["count"], 1);
  uint64_t generation = state["generation"];
  EXPECT_EQ(Api(view, "/api/state", {})["generation"], generation);  // nothing changed

  // Enough large records to archive the log several times.
  const std::string big(1500, 'x');
  int written = 1;
  std::vector<uint64_t> generations = {generation};
  for (int i = 2; i <= 150; ++i) {
    Report("Grower", EVENTLOG_INFORMATION_TYPE, 1, {big.c_str()});
    ++written;
    if (i % 10 == 0) {
      json s = Api(view, "/api/state", {});
      generations.push_back(s["generation"]);
      EXPECT_EQ(s["last"], written);
      EXPECT_EQ(Api(view, "/api/records", {{"limit", "1"}})["records"][0]["record"], written);
      // The view of every record goes on growing across archiving.
      json every = Api(view, "/api/records", {{"log", "all"}, {"limit", "1"}});
      EXPECT_EQ(every["total"], written);
      EXPECT_EQ(every["records"][0]["record"], written);
      EXPECT_EQ(Api(view, "/api/state", {{"log", "all"}})["count"], written);
    }
  }
  for (size_t i = 1; i < generations.size(); ++i) EXPECT_NE(generations[i], generations[i - 1]);

  // The archives are listed, newest first, and each one can be read; all
  // together with the live log they hold every record once.
  std::vector<std::string> archives = exevt::ListArchives(LogPath());
  ASSERT_GE(archives.size(), 2u);
  json logs = Api(view, "/api/logs", {});
  ASSERT_EQ(logs["logs"].size(), archives.size() + 2);
  EXPECT_EQ(logs["logs"][0]["name"], "");
  EXPECT_EQ(logs["logs"][0]["live"], true);
  EXPECT_EQ(logs["logs"][1]["name"], "all");
  std::vector<int> all =
      Numbers(Api(view, "/api/records", {{"sort", "record"}, {"order", "asc"}, {"limit", "1000"}}));
  for (size_t i = 2; i < logs["logs"].size(); ++i) {
    std::string name = logs["logs"][i]["name"];
    const std::string &path = archives[archives.size() - (i - 1)];
    EXPECT_EQ(name, path.substr(path.rfind('/') + 1));
    std::vector<int> numbers = Numbers(
        Api(view, "/api/records", {{"log", name}, {"sort", "record"}, {"order", "asc"}, {"limit", "1000"}}));
    all.insert(all.end(), numbers.begin(), numbers.end());
    EXPECT_EQ(Api(view, "/api/state", {{"log", name}})["live"], false);
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(written));
  for (int i = 0; i < written; ++i) EXPECT_EQ(all[i], i + 1);
  // The same, in one view: every record once, in order, each readable.
  std::vector<int> every = Numbers(
      Api(view, "/api/records", {{"log", "all"}, {"sort", "record"}, {"order", "asc"}, {"limit", "1000"}}));
  EXPECT_EQ(every, all);
  EXPECT_EQ(Api(view, "/api/record", {{"log", "all"}, {"record", "1"}})["strings"][0], "first");
  EXPECT_EQ(Api(view, "/api/histogram", {{"log", "all"}})["total"], written);
  EXPECT_EQ(Api(view, "/api/records", {{"log", "all"}, {"q", "first"}})["total"], 1);

  // Only names the server listed name a log: no path, no other file.
  for (const char *name : {"AppEvent.Evt", "../config/AppEvent.Evt", "/etc/passwd", "..", ".",
                           "Archive-Application-*.evt", "registry.db"})
    Api(view, "/api/records", {{"log", name}}, 404);
}

TEST(WebView, TextSearchSeesRecordsAppendedAndALogBegunAnew) {
  WriteSampleLog();
  exevt::WebView view(LogPath());
  EXPECT_EQ(Numbers(Api(view, "/api/records", {{"q", "shipped"}})), (std::vector<int>{3}));
  // Enough records that the search is spread over threads; every one found.
  for (int i = 0; i < 9000; ++i)
    Report("Orders", EVENTLOG_INFORMATION_TYPE, 0xC3000001, {i % 1000 ? "ok" : "shipped"});
  json page = Api(view, "/api/records", {{"q", "shipped"}, {"order", "asc"}, {"limit", "20"}});
  EXPECT_EQ(page["total"], 10);
  std::vector<int> expected = {3};
  for (int i = 0; i < 9000; i += 1000) expected.push_back(6 + i);
  EXPECT_EQ(Numbers(page), expected);
  EXPECT_EQ(Api(view, "/api/histogram", {{"q", "shipped"}, {"type", "information"}})["total"], 10);
  // The same search with another filter, then a log deleted and made again.
  EXPECT_EQ(Api(view, "/api/records", {{"q", "shipped"}, {"source", "billing"}})["total"], 0);
  ASSERT_EQ(unlink(LogPath().c_str()), 0);
  Report("Orders", EVENTLOG_INFORMATION_TYPE, 0xC3000001, {"ok"});
  Report("Orders", EVENTLOG_INFORMATION_TYPE, 0xC3000001, {"shipped again"});
  EXPECT_EQ(Numbers(Api(view, "/api/records", {{"q", "shipped"}})), (std::vector<int>{2}));
}

TEST(WebView, ALogWrittenAnewInTheSameFileIsIndexedAnew) {
  WriteSampleLog();
  exevt::WebView view(LogPath());
  EXPECT_EQ(Api(view, "/api/state", {})["count"], 5);
  // Another log, larger, copied over the first in place (same file, same inode).
  std::string other = extest::InRoot("Other.evt");
  evtfile::Event e;
  e.source = u"Elsewhere";
  e.computer = u"PC";
  e.strings = {u"moved"};
  evtfile::AppendOptions options;
  for (int i = 0; i < 20; ++i) {
    uint32_t number = 0;
    ASSERT_EQ(evtfile::AppendRecord(other, e, options, &number), 0);
  }
  std::string bytes = toolrun::ReadFile(other);
  ASSERT_GT(bytes.size(), toolrun::ReadFile(LogPath()).size());
  std::ofstream(LogPath(), std::ios::binary | std::ios::in | std::ios::out) << bytes;
  json state = Api(view, "/api/state", {});
  EXPECT_EQ(state["count"], 20);
  EXPECT_EQ(state["damaged"], false);
  json page = Api(view, "/api/records", {{"limit", "1"}});
  EXPECT_EQ(page["records"][0]["source"], "Elsewhere");
  EXPECT_EQ(page["records"][0]["record"], 20);
}

TEST(WebView, DamageStopsTheIndexAtTheLastWholeRecord) {
  Report("Damaged", EVENTLOG_INFORMATION_TYPE, 1, {"one"});
  Report("Damaged", EVENTLOG_INFORMATION_TYPE, 2, {"two"});
  std::string bytes = toolrun::ReadFile(LogPath());
  ASSERT_GT(bytes.size(), 0x30u + 0x28u);
  // Cut into the EOF record and the second record: a writer killed mid-append.
  toolrun::WriteFile(LogPath(), bytes.substr(0, bytes.size() - 0x28 - 20));
  exevt::WebView view(LogPath());
  json state = Api(view, "/api/state", {});
  EXPECT_EQ(state["count"], 1);
  EXPECT_EQ(state["damaged"], true);
  EXPECT_EQ(Numbers(Api(view, "/api/records", {})), (std::vector<int>{1}));
  // The next writer repairs the tail; the view goes on from there.
  Report("Damaged", EVENTLOG_INFORMATION_TYPE, 3, {"three"});
  state = Api(view, "/api/state", {});
  EXPECT_EQ(state["damaged"], false);
  EXPECT_EQ(Numbers(Api(view, "/api/records", {})), (std::vector<int>{2, 1}));
}

TEST(WebViewServer, ServesThePageAndRefusesWhatItMust) {
  WriteSampleLog();
  webrun::Server server(kViewer, {});
  ASSERT_NE(server.port(), 0) << server.err();
  EXPECT_NE(server.err().find("loopback only"), std::string::npos) << server.err();
  EXPECT_EQ(server.out(), "") << "standard output is for what was asked for";
  int port = server.port();

  webrun::HttpResult page = webrun::Get(port, "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.headers["content-security-policy"].find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
  EXPECT_NE(page.body.find("<table id=\"list\">"), std::string::npos);
  // Nothing on the page comes from elsewhere (the one address is the SVG
  // namespace, which is a name, not a fetch).
  std::string rest = page.body;
  for (size_t at; (at = rest.find("http://www.w3.org/2000/svg")) != std::string::npos;) rest.erase(at, 26);
  for (const char *fetch : {"http://", "https://", "src=", "href=", "url(", "@import"})
    EXPECT_EQ(rest.find(fetch), std::string::npos) << fetch;

  webrun::HttpResult records = webrun::Get(port, "/api/records?source=" + webrun::Encode(kHostile));
  ASSERT_EQ(records.status, 200) << records.body;
  json j = json::parse(records.body);
  EXPECT_EQ(j["total"], 1);
  EXPECT_EQ(j["records"][0]["strings"][0], kHostile);

  struct Case {
    std::string request;
    int status;
  };
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const Case cases[] = {
      {"GET /api/records?limit=0 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET /api/records?bogus HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET /api/records?%zz=1 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"GET /api/record?record=99 HTTP/1.1\r\n" + host + "\r\n", 404},
      {"GET /api/records?log=..%2F..%2Fetc%2Fpasswd HTTP/1.1\r\n" + host + "\r\n", 404},
      {"GET /../../etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404},
      {"GET /System32/config/AppEvent.Evt HTTP/1.1\r\n" + host + "\r\n", 404},
      {"GET /?x=1 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"POST /api/records HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", 405},
      {"DELETE /api/records HTTP/1.1\r\n" + host + "\r\n", 405},
      // Another name for this address: a page of another site (DNS rebinding).
      {"GET /api/records HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n", 403},
      {"GET /api/records HTTP/1.1\r\n\r\n", 403},
      {"GARBAGE\r\n\r\n", 400},
      {"GET /api/records HTTP/1.1\r\n" + host + "X: " + std::string(100000, 'a') + "\r\n\r\n", 400},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
  };
  for (const Case &c : cases) {
    webrun::HttpResult r = webrun::Raw(port, c.request);
    std::string shown = c.request.substr(0, std::min<size_t>(60, c.request.find('\r')));
    if (c.status == 414) {
      EXPECT_GE(r.status, 400) << shown;
      EXPECT_LT(r.status, 500) << shown;
    } else {
      EXPECT_EQ(r.status, c.status) << shown << ": " << r.body;
    }
  }
  // Still there, and still answering.
  EXPECT_EQ(webrun::Get(port, "/api/state").status, 200);
}

TEST(WebViewServer, AnswersManyRequestsAtOnceWhileTheLogGrows) {
  WriteSampleLog();
  webrun::Server server(kViewer, {});
  ASSERT_NE(server.port(), 0) << server.err();
  const int port = server.port();
  const char *targets[] = {"/api/records",
                           "/api/records?q=order&sort=source",
                           "/api/histogram?type=error",
                           "/api/state",
                           "/api/record?record=1",
                           "/api/sources",
                           "/api/records?q=later",
                           "/"};
  std::atomic<bool> writing{true};
  std::atomic<int> answered{0}, failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; writing || i < 10; ++i) {
        webrun::HttpResult r = webrun::Get(port, targets[(t + i) % 8]);
        (r.status == 200 ? answered : failed)++;
      }
    });
  for (int i = 0; i < 300; ++i) Report("Orders", EVENTLOG_INFORMATION_TYPE, 0xC3000001, {"later"});
  writing = false;
  for (std::thread &c : clients) c.join();
  EXPECT_EQ(failed, 0);
  EXPECT_GE(answered, 80);  // at least ten each
  // The server's answers may be a moment behind a log being written, never more.
  json state;
  for (int waited = 0; waited < 1000; waited += 10) {
    state = json::parse(webrun::Get(port, "/api/state").body);
    if (state["count"] == 305) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(state["count"], 305);
  EXPECT_EQ(json::parse(webrun::Get(port, "/api/records?q=later").body)["total"], 300);
}

TEST(WebView, LinksAmongTheArchivesAreNotFollowed) {
  WriteSampleLog();
  std::string dir = LogPath().substr(0, LogPath().rfind('/'));
  // A planted link that looks like an archive, and a real log reached
  // through a link the user names.
  std::string planted = dir + "/Archive-Application-2099-01-01-00-00-00-000.evt";
  ASSERT_EQ(symlink(LogPath().c_str(), planted.c_str()), 0);
  exevt::WebView view(LogPath());
  json logs = Api(view, "/api/logs", {});
  ASSERT_EQ(logs["logs"].size(), 3u);
  Api(view, "/api/records", {{"log", "Archive-Application-2099-01-01-00-00-00-000.evt"}}, 403);
  EXPECT_EQ(Api(view, "/api/records", {{"log", "all"}})["total"], 5);  // the log alone, once

  std::string link = extest::InRoot("mine.evt");
  ASSERT_EQ(symlink(LogPath().c_str(), link.c_str()), 0);
  exevt::WebView named(link);
  EXPECT_EQ(Api(named, "/api/records", {})["total"], 5);
}

TEST(WebView, ArbitraryParametersGetAnAnswerNeverAFailure) {
  WriteSampleLog();
  exevt::WebView view(LogPath());
  const char *paths[] = {"/api/records", "/api/histogram", "/api/record", "/api/state",
                         "/api/sources", "/api/logs",      "/api/",       "/api/records/x"};
  const char *names[] = {"log",   "source", "type",  "id",      "since",  "until", "q", "sort",
                         "order", "offset", "limit", "buckets", "record", "",      "x", "LOG"};
  const std::vector<std::string> values = {"",
                                           "0",
                                           "1",
                                           "-1",
                                           "4294967295",
                                           "99999999999999999999",
                                           "0x",
                                           "0xC3000001",
                                           "error,",
                                           ",,",
                                           "all",
                                           "..",
                                           "../AppEvent.Evt",
                                           "@",
                                           "@1",
                                           "2024-13-45",
                                           "desc",
                                           "asc",
                                           "source",
                                           "record",
                                           std::string("\0", 1),
                                           "\xff\xfe",
                                           "<script>",
                                           std::string(1100, 'a'),
                                           "Orders",
                                           "%",
                                           "1e9",
                                           " 7 "};
  uint32_t seed = 2024;
  auto next = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  for (int i = 0; i < 3000; ++i) {
    exevt::QueryParams params;
    for (uint32_t n = next() % 4; n > 0; --n)
      params.emplace(names[next() % (sizeof names / sizeof *names)], values[next() % values.size()]);
    std::string path = paths[next() % (sizeof paths / sizeof *paths)];
    exevt::ApiResponse r = view.Handle(path, params);
    ASSERT_TRUE(r.status == 200 || r.status == 400 || r.status == 404)
        << path << " " << json(params).dump() << ": " << r.status << " " << r.body;
    ASSERT_TRUE(json::accept(r.body)) << r.body;
    if (r.status != 200) {
      ASSERT_TRUE(json::parse(r.body).contains("error")) << r.body;
    }
  }
}

namespace {

// `count` archives of three records each, then the live log's three, record
// numbers going on from one file to the next; returns the count of records.
int WriteArchives(int count) {
  std::string dir = LogPath().substr(0, LogPath().rfind('/'));
  std::filesystem::create_directories(dir);
  uint32_t number = 1;
  for (int i = 0; i <= count; ++i) {
    std::vector<evtfile::Event> events;
    for (int k = 0; k < 3; ++k)
      events.push_back(evtmake::Event(u"Archived", {u"record"}, 1700000000 + number + uint32_t(k)));
    char name[96];
    std::snprintf(name, sizeof name, "/Archive-Application-2026-01-01-00-%02d-%02d-%03d.evt", i / 60000,
                  i / 1000 % 60, i % 1000);
    toolrun::WriteFile(i == count ? LogPath() : dir + name, evtmake::LogBytes(events, number));
    number += 3;
  }
  return int(number - 1);
}

}  // namespace

TEST(WebView, EveryArchiveIsCountedWhateverTheLimitOnOpenFiles) {
  const int written = WriteArchives(300);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 64;  // far fewer than the archives
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    exevt::WebView view(LogPath());
    for (int round = 0; round < 3; ++round) {
      json page = Api(view, "/api/records",
                      {{"log", "all"}, {"sort", "record"}, {"order", "asc"}, {"limit", "1000"}});
      EXPECT_EQ(page["total"], written) << round;
      EXPECT_EQ(page["complete"], true);
      std::vector<int> numbers = Numbers(page);
      ASSERT_EQ(numbers.size(), 903u);
      for (int i = 0; i < 903; ++i) ASSERT_EQ(numbers[size_t(i)], i + 1);
      EXPECT_EQ(Api(view, "/api/histogram", {{"log", "all"}})["total"], written);
      EXPECT_EQ(Api(view, "/api/records", {{"log", "all"}, {"q", "record"}})["total"], written);
      EXPECT_EQ(Api(view, "/api/record", {{"log", "all"}, {"record", "2"}})["record"], 2);
    }
    // What cannot be read is said, and the counts say they leave it out.
    std::string dir = LogPath().substr(0, LogPath().rfind('/'));
    ASSERT_EQ(mkdir((dir + "/Archive-Application-2026-01-01-23-59-59-999.evt").c_str(), 0700), 0);
    json page = Api(view, "/api/records", {{"log", "all"}});
    EXPECT_EQ(page["total"], written);
    EXPECT_EQ(page["complete"], false);
    ASSERT_EQ(page["unreadable"].size(), 1u);
    EXPECT_EQ(page["unreadable"][0]["log"], "Archive-Application-2026-01-01-23-59-59-999.evt");
    json state = Api(view, "/api/state", {{"log", "all"}});
    EXPECT_EQ(state["complete"], false);
    EXPECT_NE(state["problem"].get<std::string>().find("1 archive(s) could not be read"), std::string::npos)
        << state;
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}

TEST(WebView, AFileUnderTwoNamesIsReadOnce) {
  // A writer killed while archiving can leave the live log and the newest
  // archive as one file with two names.
  const int written = WriteArchives(2);
  std::string dir = LogPath().substr(0, LogPath().rfind('/'));
  ASSERT_EQ(link(LogPath().c_str(), (dir + "/Archive-Application-2026-01-01-01-00-00-000.evt").c_str()), 0);
  // And an older archive linked again under a later name.
  ASSERT_EQ(link((dir + "/Archive-Application-2026-01-01-00-00-00-000.evt").c_str(),
                 (dir + "/Archive-Application-2026-01-01-00-30-00-000.evt").c_str()),
            0);
  exevt::WebView view(LogPath());
  json page = Api(view, "/api/records", {{"log", "all"}, {"sort", "record"}, {"order", "asc"}});
  EXPECT_EQ(page["total"], written);
  std::vector<int> numbers = Numbers(page);
  ASSERT_EQ(numbers.size(), size_t(written));
  for (int i = 0; i < written; ++i) EXPECT_EQ(numbers[size_t(i)], i + 1);
  // The viewer's --archives reads each file once too.
  std::vector<json> shown = ViewerJson({"--archives"});
  ASSERT_EQ(shown.size(), size_t(written));
  for (int i = 0; i < written; ++i) EXPECT_EQ(shown[size_t(i)]["record"], i + 1);
}
