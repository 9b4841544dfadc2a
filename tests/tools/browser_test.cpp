// The web view in a real browser (headless Chromium over the DevTools
// protocol): the page served from a log written through the library shows
// its rows, filters them, shows one record's description, strings and data,
// shows hostile text as text, and shows a record written after it loaded;
// the HTML report does the same from the records inside it.
#include <gtest/gtest.h>
#include <windows.h>
#include <winhost.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "logsetup.h"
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
// Each part would run or show as markup if the page wrote it as HTML.
const char kHostile[] =
    "<script>document.title='owned'</script><img src=x onerror=\"document.title='owned'\">&amp;";

void RegisterSource(const std::string &source) { logsetup::RegisterSource(source, kModule); }

// Generous: a loaded machine may be slow to start a browser; the waits end
// as soon as their condition holds.
const int kWaitMs = 30000;

void WriteLog() {
  RegisterSource("Orders");
  RegisterSource("Billing");
  Report("Orders", EVENTLOG_ERROR_TYPE, 0xC3000001, {"order 17 failed"});                             // 1
  Report("Billing", EVENTLOG_WARNING_TYPE, 0x83000002, {"a", "b", "c"}, std::string("\x01\xff", 2));  // 2
  Report("Orders", EVENTLOG_INFORMATION_TYPE, 0xC3000001, {"shipped"});                               // 3
  Report(kHostile, EVENTLOG_ERROR_TYPE, 7, {kHostile, "second"});                                     // 4
}

// The --json object of record n.
json ViewerRecord(int n) {
  toolrun::Result r = toolrun::Run(kViewer, {"--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string &line : toolrun::Lines(r.out)) {
    if (line.empty()) continue;
    json j = json::parse(line);
    if (j["record"] == n) return j;
  }
  return json();
}

// Script expressions about the page.
const char kRows[] = "document.querySelectorAll('#rows tr').length";
std::string RowNumbers() {
  return "Array.from(document.querySelectorAll('#rows tr')).map(r => +r.dataset.record)";
}
std::string Cell(int record, int column) {
  return "document.querySelector('#rows tr[data-record=\"" + std::to_string(record) + "\"]').cells[" +
         std::to_string(column) + "].textContent";
}
// Nothing of a record became markup: one script element (the page's own),
// no image, the title unchanged.
const char kNothingRan[] =
    "document.scripts.length === 1 && document.images.length === 0 && document.title.indexOf('owned') < 0";

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Exe = webrun::Browser::Find();
    if (m_Exe.empty())
      GTEST_SKIP() << "no chromium on PATH (nor EXEVT_TEST_CHROMIUM): the browser tests need it";
  }
  std::string m_Exe;
};

// Selects record n and waits for its detail.
void Select(webrun::Browser &b, int n) {
  ASSERT_EQ(
      b.Eval("document.querySelector('#rows tr[data-record=\"" + std::to_string(n) + "\"]').click(), 1"), "1")
      << b.error();
  ASSERT_TRUE(
      b.WaitFor("document.getElementById('detail').dataset.record === '" + std::to_string(n) + "'", kWaitMs))
      << b.error();
}

}  // namespace

TEST_F(BrowserTest, ServedPageListsFiltersShowsDetailsAndFollowsTheLog) {
  WriteLog();
  webrun::Server server(kViewer, {});
  ASSERT_NE(server.port(), 0) << server.err();
  webrun::Browser b(m_Exe);
  ASSERT_TRUE(b.Open(server.url())) << b.error();

  // The rows, newest first, with the first line of each description.
  ASSERT_TRUE(b.WaitFor(std::string(kRows) + " === 4", kWaitMs)) << b.error() << " " << b.Eval(kRows);
  EXPECT_EQ(b.Eval(RowNumbers()), "[4,3,2,1]");
  EXPECT_EQ(b.Eval(Cell(1, 2)), "\"Orders\"");
  EXPECT_EQ(b.Eval(Cell(1, 5)), "\"order 17 failed \"");
  EXPECT_EQ(b.Eval(Cell(2, 1)), "\"Warning\"");
  EXPECT_EQ(b.Eval("document.getElementById('total').textContent"), "\"1\u20134 of 4\"");
  // The menu of logs: the live log, then every record (no archives yet).
  EXPECT_EQ(b.Eval("Array.from(document.querySelectorAll('#log option')).map(o => o.value)"),
            "[\"\",\"all\"]");
  // The timeline: one bar part per type and interval, four records in all.
  EXPECT_EQ(b.Eval("Array.from(document.querySelectorAll('#timeline rect')).reduce((s, r) => s + "
                   "+r.dataset.count, 0)"),
            "4");

  // A record without a description shows its strings in the list, marked
  // as what was included with the event.
  EXPECT_EQ(b.Eval(Cell(4, 5)),
            json("Included with the event: " + std::string(kHostile) + " \u00b7 second").dump());
  EXPECT_EQ(b.Eval("document.querySelector('#rows tr[data-record=\"4\"] .mark').textContent"),
            "\"Included with the event:\"");
  // The hostile source and string are text, in the list and in the detail.
  EXPECT_EQ(b.Eval(Cell(4, 2)), json(kHostile).dump());
  EXPECT_EQ(b.Eval(kNothingRan), "true");
  Select(b, 4);
  EXPECT_EQ(b.Eval("document.querySelector('#detail-strings li').textContent"), json(kHostile).dump());
  EXPECT_EQ(b.Eval(kNothingRan), "true");

  // The arrow keys move the selection: record 3 is the next row below 4.
  ASSERT_EQ(b.Eval("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowDown'})), 1"), "1");
  ASSERT_TRUE(b.WaitFor("document.getElementById('detail').dataset.record === '3'", kWaitMs));
  EXPECT_EQ(b.Eval("document.querySelector('#rows tr.selected').dataset.record"), "\"3\"");

  // The detail: the description exactly as the viewer's, strings, data, times.
  Select(b, 2);
  json two = ViewerRecord(2);
  EXPECT_EQ(b.Eval("document.getElementById('detail-description').textContent"), two["description"].dump());
  EXPECT_EQ(b.Eval("Array.from(document.querySelectorAll('#detail-strings li')).map(l => l.textContent)"),
            "[\"a\",\"b\",\"c\"]");
  EXPECT_NE(b.Eval("document.getElementById('detail-data').textContent").find("01 ff"), std::string::npos);
  std::string detail = b.Eval("document.getElementById('detail').textContent");
  EXPECT_NE(detail.find(two["time_generated"].get<std::string>()), std::string::npos) << detail;
  EXPECT_NE(detail.find(two["time_written"].get<std::string>()), std::string::npos) << detail;

  // A filter: the source, as typed into the form.
  ASSERT_EQ(b.Eval("document.getElementById('f-source').value = 'orders'; "
                   "document.getElementById('apply').click(); 1"),
            "1");
  ASSERT_TRUE(b.WaitFor(RowNumbers() + ".join() === '3,1'", kWaitMs)) << b.Eval(RowNumbers());
  EXPECT_EQ(b.Eval("document.getElementById('total').textContent"), "\"1\u20132 of 2\"");
  // Sorting by a column: ascending record numbers on the second click.
  ASSERT_EQ(b.Eval("document.querySelector('th[data-sort=record]').click(), 1"), "1");
  ASSERT_TRUE(
      b.WaitFor("document.querySelector('th[data-sort=record]').className === 'sorted desc'", kWaitMs));
  ASSERT_EQ(b.Eval("document.querySelector('th[data-sort=record]').click(), 1"), "1");
  ASSERT_TRUE(b.WaitFor(RowNumbers() + ".join() === '1,3'", kWaitMs)) << b.Eval(RowNumbers());

  // A record written after the page loaded appears without a reload, in the
  // filtered list and in the counts.
  Report("Orders", EVENTLOG_INFORMATION_TYPE, 0xC3000001, {"arrived later"});
  ASSERT_TRUE(b.WaitFor(RowNumbers() + ".join() === '1,3,5'", kWaitMs)) << b.Eval(RowNumbers());
  EXPECT_EQ(b.Eval(Cell(5, 5)), "\"arrived later \"");
  ASSERT_TRUE(
      b.WaitFor("document.getElementById('axis-interval').textContent.indexOf('3 records') === 0", kWaitMs))
      << b.Eval("document.getElementById('axis-interval').textContent");
  EXPECT_EQ(b.Eval(kNothingRan), "true");
}

TEST_F(BrowserTest, ReportShowsTheSameWithoutAServer) {
  WriteLog();
  toolrun::Result r = toolrun::Run(kViewer, {"--format", "html"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The hostile text is inside the embedded data only in escaped form.
  EXPECT_EQ(r.out.find("<script>document"), std::string::npos);
  EXPECT_EQ(r.out.find("<img"), std::string::npos);
  std::string file = extest::InRoot("report.html");
  toolrun::WriteFile(file, r.out);

  webrun::Browser b(m_Exe);
  ASSERT_TRUE(b.Open("file://" + file)) << b.error();
  ASSERT_TRUE(b.WaitFor(std::string(kRows) + " === 4", kWaitMs)) << b.error();
  EXPECT_EQ(b.Eval(RowNumbers()), "[4,3,2,1]");
  EXPECT_EQ(b.Eval(Cell(4, 2)), json(kHostile).dump());
  EXPECT_EQ(b.Eval(kNothingRan), "true");
  Select(b, 1);
  EXPECT_EQ(b.Eval("document.getElementById('detail-description').textContent"),
            ViewerRecord(1)["description"].dump());
  ASSERT_EQ(b.Eval("document.getElementById('f-type').value = 'error'; "
                   "document.getElementById('f-type').dispatchEvent(new Event('change')); 1"),
            "1");
  ASSERT_TRUE(b.WaitFor(RowNumbers() + ".join() === '4,1'", kWaitMs)) << b.Eval(RowNumbers());
  EXPECT_EQ(b.Eval("Array.from(document.querySelectorAll('#timeline rect')).reduce((s, r) => s + "
                   "+r.dataset.count, 0)"),
            "2");
  // Times as the command line takes them, relative ones too.
  ASSERT_EQ(
      b.Eval("document.getElementById('f-until').value = '@1'; document.getElementById('apply').click(); 1"),
      "1");
  ASSERT_TRUE(b.WaitFor("document.getElementById('total').textContent === 'no matching records'", kWaitMs))
      << b.Eval("document.getElementById('total').textContent");
  ASSERT_EQ(
      b.Eval("document.getElementById('f-until').value = ''; document.getElementById('f-since').value = "
             "'1w'; document.getElementById('apply').click(); 1"),
      "1");
  ASSERT_TRUE(b.WaitFor(RowNumbers() + ".join() === '4,1'", kWaitMs)) << b.Eval(RowNumbers());
  EXPECT_EQ(b.Eval("document.getElementById('error').textContent"), "\"\"");
}

// One rule for which records a filter keeps: the viewer's command line, the
// server's API and the page (served, and the report's own script) agree,
// ID ranges and exclusions included.
TEST_F(BrowserTest, EveryViewFiltersEventIdsAlike) {
  WriteLog();  // IDs: 1 0xC3000001, 2 0x83000002, 3 0xC3000001, 4 7
  struct Case {
    const char *ids;
    const char *rows;  // newest first
  };
  const Case cases[] = {
      {"1", "3,1"},    {"0x83000002", "2"}, {"1-2", "3,2,1"},
      {"-1", "4,2"},   {"1-7,-2", "4,3,1"}, {"0xC3000000-0xC3FFFFFF", "3,1"},
      {"7, 2", "4,2"},
  };
  webrun::Server server(kViewer, {});
  ASSERT_NE(server.port(), 0) << server.err();
  toolrun::Result report = toolrun::Run(kViewer, {"--format", "html"});
  ASSERT_EQ(report.status, 0) << report.err;
  std::string file = extest::InRoot("report.html");
  toolrun::WriteFile(file, report.out);
  for (const std::string &url : {server.url(), "file://" + file}) {
    webrun::Browser b(m_Exe);
    ASSERT_TRUE(b.Open(url)) << b.error();
    ASSERT_TRUE(b.WaitFor(std::string(kRows) + " === 4", kWaitMs)) << url << b.error();
    for (const Case &c : cases) {
      ASSERT_EQ(b.Eval("document.getElementById('f-id').value = " + json(c.ids).dump() +
                       "; document.getElementById('apply').click(); 1"),
                "1");
      EXPECT_TRUE(b.WaitFor(RowNumbers() + ".join() === '" + c.rows + "'", kWaitMs))
          << url << " --id " << c.ids << ": " << b.Eval(RowNumbers()) << " "
          << b.Eval("document.getElementById('error').textContent");
      // What is shown is in the address.
      EXPECT_NE(b.Eval("location.hash").find("id=" + webrun::Encode(c.ids)), std::string::npos)
          << b.Eval("location.hash");
    }
  }
  for (const Case &c : cases) {
    toolrun::Result r = toolrun::Run(kViewer, {"--json", "--reverse", std::string("--id=") + c.ids});
    ASSERT_EQ(r.status, 0) << c.ids << ": " << r.err;
    std::string rows;
    for (const std::string &line : toolrun::Lines(r.out))
      if (!line.empty())
        rows += (rows.empty() ? "" : ",") + std::to_string(json::parse(line)["record"].get<int>());
    EXPECT_EQ(rows, c.rows) << "exevt --id " << c.ids;
    json page = json::parse(webrun::Get(server.port(), "/api/records?id=" + webrun::Encode(c.ids)).body);
    std::string api;
    for (const json &rec : page["records"])
      api += (api.empty() ? "" : ",") + std::to_string(rec["record"].get<int>());
    EXPECT_EQ(api, c.rows) << "/api/records?id=" << c.ids;
  }
}

// The page keeps what it shows in its address, opens it again from there,
// sorts the Event ID column by the code it shows, fills From and To with
// dates from a bar, and names the user of a record.
TEST_F(BrowserTest, TheAddressTheColumnsTheBarsAndTheUser) {
  WriteLog();
  webrun::Server server(kViewer, {});
  ASSERT_NE(server.port(), 0) << server.err();
  {
    webrun::Browser b(m_Exe);
    ASSERT_TRUE(b.Open(server.url())) << b.error();
    ASSERT_TRUE(b.WaitFor(std::string(kRows) + " === 4", kWaitMs)) << b.error();
    // The Event ID column: by the code (7, 2, 1, 1), not the whole identifier.
    ASSERT_EQ(b.Eval("document.querySelector('th[data-sort=event_id]').click(), 1"), "1");
    ASSERT_TRUE(b.WaitFor(RowNumbers() + ".join() === '4,2,3,1'", kWaitMs)) << b.Eval(RowNumbers());
    Select(b, 2);
    // The user: who wrote the record, as the viewer names them.
    std::string detail = b.Eval("document.getElementById('detail').textContent");
    json two = ViewerRecord(2);
    std::string user =
        two["user"].get<std::string>().empty()
            ? "N/A"
            : (two["user_name"].get<std::string>().empty()
                   ? two["user"].get<std::string>()
                   : two["user_name"].get<std::string>() + " (" + two["user"].get<std::string>() + ")");
    EXPECT_NE(detail.find("User" + user), std::string::npos) << detail;
    std::string hash = b.Eval("location.hash");
    EXPECT_NE(hash.find("sort=event_id"), std::string::npos) << hash;
    EXPECT_NE(hash.find("select=2"), std::string::npos) << hash;
    // A bar: From and To become the dates of its interval.
    ASSERT_EQ(b.Eval("document.querySelector('#timeline rect').dispatchEvent(new MouseEvent('click')), 1"),
              "1");
    ASSERT_TRUE(b.WaitFor("document.getElementById('f-since').value !== ''", kWaitMs));
    for (const char *field : {"f-since", "f-until"}) {
      std::string value = b.Eval(std::string("document.getElementById('") + field + "').value");
      EXPECT_TRUE(value.size() == 21 && value[5] == '-' && value[11] == ' ' && value[14] == ':' &&
                  value.find('@') == std::string::npos)
          << field << " " << value;
    }
    ASSERT_TRUE(b.WaitFor("location.hash.indexOf('since=') >= 0", kWaitMs)) << b.Eval("location.hash");
    ASSERT_TRUE(b.WaitFor(
        "document.getElementById('error').textContent === '' && " + std::string(kRows) + " > 0", kWaitMs))
        << b.Eval("document.getElementById('error').textContent");
  }
  // The address opens the same view again.
  webrun::Browser again(m_Exe);
  ASSERT_TRUE(again.Open(server.url() + "#source=Orders&sort=record&order=asc&select=3")) << again.error();
  ASSERT_TRUE(again.WaitFor(RowNumbers() + ".join() === '1,3'", kWaitMs)) << again.Eval(RowNumbers());
  ASSERT_TRUE(again.WaitFor("document.getElementById('detail').dataset.record === '3'", kWaitMs));
  EXPECT_EQ(again.Eval("document.getElementById('f-source').value"), "\"Orders\"");
}
