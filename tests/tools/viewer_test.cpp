// The event-log viewer on logs written by the library: descriptions from the
// library's catalog and from a second module, the sentence for a missing
// description, filters, JSON, colour, --follow across archiving, damaged files.
#include <Exceptions.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>
#include <winhost.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "evtfile.h"
#include "evtmake.h"
#include "evtwriter.h"
#include "logsetup.h"
#include "options.h"
#include "records.h"
#include "testroot.h"
#include "toolrun.h"

namespace {

using logsetup::kAppLogKey;
using logsetup::Report;
using logsetup::WindowsPath;
using toolrun::ReadFile;
using toolrun::WriteFile;

const std::string kViewer = EXEVT_PATH;
const std::string kModule = TEST_MODULE_PATH;  // Unix path of ToolsTestMessages.so
const unsigned long kTestAppId = 0x300;

std::string LogPath() { return extest::InRoot("System32/config/AppEvent.Evt"); }

void SetSourceValue(const std::string &source, const char *name, DWORD type, const std::string &text) {
  HKEY key = nullptr;
  std::string path = std::string(kAppLogKey) + "\\" + source;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (name) {
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE *>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1)),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

// Constructing an exception is what writes its record.
template <class E, class... A>
void Raise(A... args) {
  try {
    throw E(args...);
  } catch (const EXBase_c &) {
  }
}

std::vector<toolrun::Json> Json(const std::vector<std::string> &args, const toolrun::Env &env = {},
                                int expectStatus = 0) {
  std::vector<std::string> all = {"--json"};
  all.insert(all.end(), args.begin(), args.end());
  toolrun::Result r = toolrun::Run(kViewer, all, env);
  EXPECT_EQ(r.status, expectStatus) << r.err;
  return toolrun::ParseJsonLines(r.out);
}

std::vector<int> Numbers(const std::vector<toolrun::Json> &records) {
  std::vector<int> out;
  for (const toolrun::Json &j : records) out.push_back(static_cast<int>(j["record"].number));
  return out;
}

class ViewerTest : public ::testing::Test {
 protected:
  void RegisterTestModule() { ASSERT_TRUE(EXBase_c::Register(WindowsPath(kModule), kTestAppId)); }
  void TearDown() override { EXBase_c::UnRegister(kTestAppId); }
};

}  // namespace

TEST_F(ViewerTest, DescriptionsComeFromTheLibraryCatalogAndFromASecondModule) {
  Raise<EXSystem_c>(42, std::string("app.cpp"), static_cast<long>(0x81010017), EXBase_c::eSerious);
  RegisterTestModule();
  Raise<EXApplication_c>(7, std::string("orders.cpp"), static_cast<long>(0xC3000001),
                         std::string("(order 1)"), EXBase_c::eError);

  std::vector<toolrun::Json> records = Json({});
  ASSERT_EQ(records.size(), 2u);
  const toolrun::Json &catalog = records[0], &second = records[1];
  std::string header =
      "An 'EXSystem_c' exception, indicating a serious eror, was detected at line 42 of file 'app.cpp' ";
  ASSERT_EQ(catalog["strings"].array.size(), 1u);
  EXPECT_EQ(catalog["strings"].array[0].string, header);
  EXPECT_EQ(catalog["source"].string, "Exceptions");
  EXPECT_EQ(catalog["event_id"].number, 0x81010017);
  EXPECT_TRUE(catalog["description_found"].boolean);
  EXPECT_EQ(catalog["description"].string, header + " \n The thread attempted to access a guard page");

  EXPECT_EQ(second["source"].string, "ToolsTestMessages");
  EXPECT_EQ(second["event_code"].number, 1);
  EXPECT_TRUE(second["description_found"].boolean);
  std::string report = second["strings"].array[0].string;
  EXPECT_EQ(report,
            "An 'EXApplication_c' exception, indicating an eror, was detected at line 7 of file 'orders.cpp' "
            "(order 1)");
  EXPECT_EQ(second["description"].string, report + " \n The second module speaks");

  // The same records as text, the way an event viewer lays them out.
  toolrun::Result text = toolrun::Run(kViewer, {});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Record:      2\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Type:        Error\nSource:      ToolsTestMessages\nEvent ID:    1 (0xC3000001)\n"
                          "Category:    None\nUser:        N/A\nComputer:    "),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Description:\n" + header + " \n The thread attempted to access a guard page\n\n"),
            std::string::npos)
      << text.out;
}

#ifdef TEST_PE_MODULE_PATH
TEST_F(ViewerTest, DescriptionsComeFromAPeMessageModule) {
  const unsigned long kPeAppId = 0x302;
  ASSERT_TRUE(EXBase_c::Register(WindowsPath(TEST_PE_MODULE_PATH), kPeAppId));
  Raise<EXApplication_c>(9, std::string("pe.cpp"), static_cast<long>(0xC3020001), EXBase_c::eError);
  EXBase_c::UnRegister(kPeAppId);
  Report("ToolsTestPe", EVENTLOG_WARNING_TYPE, 0x83020002, {"x", "y", "z"});

  std::vector<toolrun::Json> records = Json({});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["source"].string, "ToolsTestPe");
  EXPECT_TRUE(records[0]["description_found"].boolean) << records[0]["description"].string;
  EXPECT_EQ(records[0]["description"].string,
            records[0]["strings"].array[0].string + " \n The PE module speaks");
  EXPECT_EQ(records[1]["description"].string, "First [x], second [y], third [z]");
}
#endif

TEST_F(ViewerTest, ExpandsMessageFileListsAndFillsEveryInsert) {
  RegisterTestModule();
  std::string dir = WindowsPath(kModule.substr(0, kModule.rfind('/')));
  std::string file = kModule.substr(kModule.rfind('/') + 1);
  SetSourceValue("ToolsTestMessages", "EventMessageFile", REG_EXPAND_SZ,
                 "%TOOLS_TEST_DIR%\\no-such-module.so ; %TOOLS_TEST_DIR%\\" + file);
  Report("ToolsTestMessages", EVENTLOG_WARNING_TYPE, 0x83000002, {"a", "b"});
  Raise<EXApplication_c>(1, std::string("x.cpp"), static_cast<long>(0xC3000001), EXBase_c::eError);

  std::vector<toolrun::Json> records = Json({}, {{"TOOLS_TEST_DIR", dir}});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0]["description_found"].boolean) << records[0]["description"].string;
  // A message that names more inserts than the record carries keeps the missing ones as they are.
  EXPECT_EQ(records[0]["description"].string, "First [a], second [b], third [%3]");
  EXPECT_TRUE(records[1]["description_found"].boolean) << records[1]["description"].string;
}

// Event-log inserts are strings: whatever printf form the message gives an
// insert, the record's string is put in (never read as a wide string, a
// number or an address), and a missing one shows its own name.
TEST_F(ViewerTest, InsertsAreFilledAsStringsWhateverTheirPrintfForm) {
  RegisterTestModule();
  Report("ToolsTestMessages", EVENTLOG_WARNING_TYPE, 0x83000003, {"a", "b", "c", "d"});
  Report("ToolsTestMessages", EVENTLOG_WARNING_TYPE, 0x83000003, {"odd"});
  std::vector<toolrun::Json> records = Json({});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0]["description_found"].boolean) << records[0]["description"].string;
  EXPECT_EQ(records[0]["description"].string,
            "Wide [a], hex [b], pointer [c], number [d], padded [a], star [b], missing [%5], [%99], %1 .!");
  EXPECT_EQ(
      records[1]["description"].string,
      "Wide [odd], hex [%2], pointer [%3], number [%4], padded [odd], star [%2], missing [%5], [%99], %1 .!");
}

TEST_F(ViewerTest, SaysWhyThereIsNoDescriptionAndShowsTheStrings) {
  // A library record whose facility nobody registered: the library's catalog lacks the identifier.
  Raise<EXApplication_c>(3, std::string("a.cpp"), static_cast<long>(0xC3010005), EXBase_c::eError);
  Report("Unregistered", EVENTLOG_ERROR_TYPE, 9, {"alpha", "beta"});
  SetSourceValue("Missing", "EventMessageFile", REG_SZ, WindowsPath(extest::InRoot("gone.so")));
  Report("Missing", EVENTLOG_WARNING_TYPE, 10, {"gamma"});
  SetSourceValue("Bare", nullptr, REG_SZ, "");
  Report("Bare", EVENTLOG_INFORMATION_TYPE, 11, {});

  std::vector<toolrun::Json> records = Json({});
  ASSERT_EQ(records.size(), 4u);
  struct Case {
    const char *start;
    std::string strings;
  };
  const Case cases[] = {
      {"There is no description for event ID 5 (0xC3010005): no message file of the event source "
       "'Exceptions' "
       "holds it (",
       ").\nThe event carries this string:\n"},
      {"There is no description for event ID 9 (0x00000009): the event source 'Unregistered' is not "
       "registered "
       "for the Application log.",
       ".\nThe event carries these strings:\nalpha\nbeta"},
      {"There is no description for event ID 10 (0x0000000A): the message file of the event source 'Missing' "
       "cannot be loaded (",
       ").\nThe event carries this string:\ngamma"},
      {"There is no description for event ID 11 (0x0000000B): the event source 'Bare' names no message file "
       "(EventMessageFile).",
       ".\nThe event carries no strings."},
  };
  for (size_t i = 0; i < 4; ++i) {
    const std::string &d = records[i]["description"].string;
    EXPECT_FALSE(records[i]["description_found"].boolean) << d;
    EXPECT_EQ(d.rfind(cases[i].start, 0), 0u) << d;
    EXPECT_NE(d.find(cases[i].strings), std::string::npos) << d;
  }
  EXPECT_NE(records[0]["description"].string.find(records[0]["strings"].array[0].string), std::string::npos);

  // The text view says it in one line and shows the strings as they are.
  toolrun::Result text = toolrun::Run(kViewer, {});
  ASSERT_EQ(text.status, 0) << text.err;
  const char *lines[] = {
      "Description: none (the event source 'Unregistered' is not registered); the strings:\nalpha\nbeta\n\n",
      "Description: none (the message file of the event source 'Missing' cannot be loaded: ",
      "Description: none (the event source 'Bare' names no message file); no strings\n\n",
  };
  for (const char *line : lines)
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\nin\n" << text.out;
  EXPECT_EQ(text.out.find("There is no description"), std::string::npos) << text.out;
  // A file that cannot be loaded is named, with the reason.
  const std::string gone =
      WindowsPath(extest::InRoot("gone.so")) + ": The file was not found); the strings:\ngamma\n\n";
  EXPECT_NE(text.out.find(gone), std::string::npos) << gone << "\nin\n" << text.out;
}

TEST_F(ViewerTest, TableCsvAndXmlViewsNewestFirstOnRequest) {
  Report("Alpha", EVENTLOG_ERROR_TYPE, 0xC0010007, {"first line\nsecond line", "x<&>\"y"});
  Report("Beta", EVENTLOG_WARNING_TYPE, 8, {});
  Report("Gamma", EVENTLOG_AUDIT_FAILURE, 9, {"g"});

  // Table: a header, then one line per record, the first line of the description.
  toolrun::Result table = toolrun::Run(kViewer, {"--format", "table"});
  ASSERT_EQ(table.status, 0) << table.err;
  std::vector<std::string> rows;
  std::istringstream in(table.out);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 4u) << table.out;
  EXPECT_EQ(rows[0].rfind("Time ", 0), 0u) << rows[0];
  EXPECT_NE(rows[0].find("Type"), std::string::npos);
  EXPECT_NE(rows[1].find("  Error         Alpha                7  first line"), std::string::npos) << rows[1];
  EXPECT_EQ(rows[1].find("second line"), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find("  Warning       Beta                 8  "), std::string::npos) << rows[2];
  EXPECT_NE(rows[3].find("  Failure Audit Gamma                9  "), std::string::npos) << rows[3];

  // --reverse: newest first, also with --last.
  toolrun::Result reversed = toolrun::Run(kViewer, {"--format", "table", "--reverse"});
  EXPECT_LT(reversed.out.find("Gamma"), reversed.out.find("Alpha")) << reversed.out;
  std::vector<toolrun::Json> lastTwo = Json({"--last", "2", "--reverse"});
  ASSERT_EQ(lastTwo.size(), 2u);
  EXPECT_EQ(lastTwo[0]["source"].string, "Gamma");
  EXPECT_EQ(lastTwo[1]["source"].string, "Beta");

  // CSV: RFC 4180 quoting, line breaks kept inside the quotes.
  toolrun::Result csv = toolrun::Run(kViewer, {"--format", "csv", "--source", "alpha"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(
      csv.out.rfind(
          "Record,Level,Date and Time,Source,Event ID,Task Category,Computer,Description\r\n1,Error,", 0),
      0u)
      << csv.out;
  EXPECT_NE(csv.out.find(",Alpha,7,None,"), std::string::npos) << csv.out;
  EXPECT_NE(csv.out.find("first line\nsecond line\nx<&>\"\"y\"\r\n"), std::string::npos) << csv.out;

  // XML: one Windows event element per line, with its field names.
  toolrun::Result xml = toolrun::Run(kViewer, {"--format", "xml"});
  ASSERT_EQ(xml.status, 0) << xml.err;
  EXPECT_EQ(std::count(xml.out.begin(), xml.out.end(), '\n'), 3) << xml.out;
  const char *parts[] = {
      "<Event xmlns=\"http://schemas.microsoft.com/win/2004/08/events/event\"><System><Provider "
      "Name=\"Alpha\"/>"
      "<EventID Qualifiers=\"49153\">7</EventID><Level>2</Level><Task>0</Task>",
      "<EventRecordID>1</EventRecordID><Channel>Application</Channel><Computer>",
      "<EventData><Data>first line&#10;second line</Data><Data>x&lt;&amp;&gt;&quot;y</Data></EventData>",
      "<Provider Name=\"Beta\"/><EventID Qualifiers=\"0\">8</EventID><Level>3</Level>",
      "<Keywords>0x8010000000000000</Keywords>",
      "<RenderingInfo Culture=\"en-US\"><Message>",
      "<Level>Failure Audit</Level></RenderingInfo></Event>\n",
  };
  for (const char *part : parts)
    EXPECT_NE(xml.out.find(part), std::string::npos) << part << "\nin\n" << xml.out;
  EXPECT_NE(xml.out.find("SystemTime=\""), std::string::npos);

  // Relative times: everything was written within the last hour, nothing since now + 0.
  EXPECT_EQ(Json({"--since", "1h"}).size(), 3u);
  EXPECT_EQ(Json({"--since", "10m ago"}).size(), 3u);
  EXPECT_EQ(Json({"--since", "today"}).size(), 3u);
  EXPECT_EQ(Json({"--since", "yesterday"}).size(), 3u);
  EXPECT_EQ(Json({"--until", "2d"}).size(), 0u);
}

TEST_F(ViewerTest, FiltersBySourceIdTypeTimeAndCount) {
  time_t start = time(nullptr);
  Raise<EXTrace_c>(1, std::string("f.cpp"), std::string("trace"), EXBase_c::eTrace);         // 1: information
  Raise<EXApplication_c>(2, std::string("f.cpp"), std::string("warn"), EXBase_c::eWarning);  // 2: warning
  Raise<EXSystem_c>(3, std::string("f.cpp"), static_cast<long>(ERROR_ACCESS_DENIED), EXBase_c::eError);  // 3
  Raise<EXSystem_c>(4, std::string("f.cpp"), static_cast<long>(0x81010017), EXBase_c::eSerious);         // 4
  RegisterTestModule();
  Raise<EXApplication_c>(5, std::string("f.cpp"), static_cast<long>(0xC3000001), EXBase_c::eError);  // 5
  Raise<EXSocket_c>(6, std::string("f.cpp"), std::string("odd"),
                    static_cast<EXBase_c::Severity_e>(7));  // 6: success
  time_t end = time(nullptr);

  struct Case {
    std::vector<std::string> args;
    std::vector<int> records;
  };
  const Case cases[] = {
      {{}, {1, 2, 3, 4, 5, 6}},
      {{"--source", "ToolsTestMessages"}, {5}},
      {{"--source", "exceptions"}, {1, 2, 3, 4, 6}},
      {{"--source", "Nobody"}, {}},
      {{"--id", "5"}, {3}},
      {{"--id", "0x81010017"}, {4}},
      {{"--id", "0x17"}, {4}},
      {{"--id", "1"}, {5}},
      {{"--id", "0xC3000001,5"}, {3, 5}},
      {{"--type", "error"}, {3, 4, 5}},
      {{"--type", "warning,information"}, {1, 2}},
      {{"--type", "success"}, {6}},
      {{"--last", "2"}, {5, 6}},
      {{"--type", "error", "--last", "1"}, {5}},
      {{"--last", "0"}, {}},
      {{"--since", "@" + std::to_string(end + 3600)}, {}},
      {{"--until", "@" + std::to_string(start - 3600)}, {}},
      {{"--since", "@" + std::to_string(start), "--until", "@" + std::to_string(end)}, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case &c : cases) {
    std::string what;
    for (const std::string &a : c.args) what += a + " ";
    EXPECT_EQ(Numbers(Json(c.args)), c.records) << what;
  }
}

TEST_F(ViewerTest, TimeRangeTakesLocalAndUtcTimes) {
  // Records with times of our choosing, written by the log's own appender.
  std::string file = extest::InRoot("times.evt");
  const uint32_t base = 1000000000;  // 2001-09-09T01:46:40Z
  for (uint32_t i = 0; i < 3; ++i) {
    evtfile::Event e;
    e.timeGenerated = e.timeWritten = base + i * 3600;
    e.eventType = EVENTLOG_INFORMATION_TYPE;
    e.source = u"Timed";
    e.computer = u"HOST";
    e.strings = {u"tick"};
    uint32_t number = 0;
    ASSERT_EQ(evtfile::AppendRecord(file, e, evtfile::AppendOptions(), &number), 0);
  }
  toolrun::Env utc = {{"TZ", "UTC"}};
  struct Case {
    std::vector<std::string> args;
    std::vector<int> records;
  };
  const Case cases[] = {
      {{"--since", "2001-09-09T02:46:40Z"}, {2, 3}},
      {{"--until", "2001-09-09 02:46:40Z"}, {1, 2}},
      {{"--since", "2001-09-09 02:00", "--until", "2001-09-09 03:00"}, {2}},  // local time, TZ=UTC
      {{"--since", "2001-09-10"}, {}},
      {{"--until", "2001-09-09"}, {}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Numbers(Json(args, utc)), c.records) << c.args[1];
  }
  std::vector<toolrun::Json> one = Json({file, "--last", "1"}, utc);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["time_generated"].string, "2001-09-09T03:46:40Z");

  toolrun::Result text = toolrun::Run(kViewer, {file, "--last", "1"}, utc);
  EXPECT_NE(text.out.find("Date:        2001-09-09 03:46:40\n"), std::string::npos) << text.out;
}

TEST_F(ViewerTest, JsonHasOneObjectPerRecordWithStableFields) {
  Raise<EXSystem_c>(42, std::string("app.cpp"), static_cast<long>(0x81010017), EXBase_c::eSerious);
  Report("Quoted", EVENTLOG_WARNING_TYPE, 3, {"tab\there \"quoted\" back\\slash"});
  toolrun::Result r = toolrun::Run(kViewer, {"--json", "--color=always"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << "no colour in JSON";
  ASSERT_EQ(toolrun::Lines(r.out).size(), 2u) << r.out;
  std::vector<toolrun::Json> records = toolrun::ParseJsonLines(r.out);
  const std::vector<std::string> keys = {
      "record",   "time_generated", "time_written",      "type",   "type_code",
      "event_id", "event_code",     "category",          "source", "computer",
      "strings",  "description",    "description_found", "data",   "file",
      "user",     "user_name"};
  for (const toolrun::Json &j : records) EXPECT_EQ(j.keys, keys);
  const toolrun::Json &e = records[0];
  EXPECT_EQ(e["record"].number, 1);
  EXPECT_EQ(e["type"].string, "error");
  EXPECT_EQ(e["type_code"].number, 1);
  EXPECT_EQ(e["event_id"].number, 2164326423.0);
  EXPECT_EQ(e["event_code"].number, 0x17);
  EXPECT_EQ(e["category"].number, 0);
  EXPECT_EQ(e["data"].string, "");
  EXPECT_EQ(e["file"].string, LogPath());
  EXPECT_EQ(e["time_generated"].kind, toolrun::Json::kString);
  EXPECT_EQ(e["time_generated"].string.size(), 20u);
  EXPECT_EQ(records[1]["type"].string, "warning");
  EXPECT_EQ(records[1]["strings"].array[0].string, "tab\there \"quoted\" back\\slash");
}

TEST_F(ViewerTest, TypesAreNamedAsEventViewerNamesThem) {
  struct Case {
    WORD type;
    const char *shown;  // text
    const char *key;    // JSON and --type
  };
  const Case cases[] = {
      {EVENTLOG_SUCCESS, "Success", "success"},
      {EVENTLOG_ERROR_TYPE, "Error", "error"},
      {EVENTLOG_WARNING_TYPE, "Warning", "warning"},
      {EVENTLOG_INFORMATION_TYPE, "Information", "information"},
      {EVENTLOG_AUDIT_SUCCESS, "Success Audit", "audit-success"},
      {EVENTLOG_AUDIT_FAILURE, "Failure Audit", "audit-failure"},
  };
  for (const Case &c : cases) Report("Typed", c.type, 1, {c.key});
  for (const Case &c : cases) {
    std::vector<toolrun::Json> records = Json({"--type", c.key});
    ASSERT_EQ(records.size(), 1u) << c.key;
    EXPECT_EQ(records[0]["type"].string, c.key);
    EXPECT_EQ(records[0]["strings"].array[0].string, c.key);
    toolrun::Result text = toolrun::Run(kViewer, {"--type", c.key});
    EXPECT_NE(text.out.find(std::string("\nType:        ") + c.shown + "\n"), std::string::npos) << text.out;
  }
}

TEST_F(ViewerTest, ColoursTypesOnlyWhenAskedOrOnATerminal) {
  Raise<EXSystem_c>(1, std::string("c.cpp"), static_cast<long>(ERROR_ACCESS_DENIED), EXBase_c::eError);
  Raise<EXApplication_c>(2, std::string("c.cpp"), std::string("w"), EXBase_c::eWarning);
  struct Case {
    bool terminal;
    std::vector<std::string> args;
    toolrun::Env env;
    bool coloured;
  };
  const Case cases[] = {
      {false, {}, {{"TERM", "xterm"}}, false},  // a pipe is no terminal
      {false, {"--color=auto"}, {{"TERM", "xterm"}}, false},
      {false, {"--color=always"}, {{"TERM", "xterm"}}, true},
      {false, {"--color"}, {{"TERM", "dumb"}}, true},
      {true, {}, {{"TERM", "xterm"}}, true},
      {true, {}, {{"TERM", "dumb"}}, false},
      {true, {}, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {true, {"--color=never"}, {{"TERM", "xterm"}}, false},
      {true, {"--json"}, {{"TERM", "xterm"}}, false},
  };
  for (const Case &c : cases) {
    toolrun::Result r =
        c.terminal ? toolrun::RunOnTerminal(kViewer, c.args, c.env) : toolrun::Run(kViewer, c.args, c.env);
    std::string what =
        std::string(c.terminal ? "terminal" : "pipe") + (c.args.empty() ? "" : " " + c.args[0]);
    ASSERT_EQ(r.status, 0) << what << r.err;
    // A terminal turns the line ends into CR LF.
    std::string out;
    for (char ch : r.out)
      if (ch != '\r') out += ch;
    if (c.args.empty() || c.args[0] != "--json") {
      EXPECT_EQ(out.find("Type:        \033[1;31mError\033[0m\n") != std::string::npos, c.coloured)
          << what << out;
      EXPECT_EQ(out.find("Type:        \033[1;33mWarning\033[0m\n") != std::string::npos, c.coloured) << what;
    }
    EXPECT_EQ(out.find('\033') != std::string::npos, c.coloured) << what;
  }
}

TEST_F(ViewerTest, FollowShowsNewRecordsAcrossArchiving) {
  // The smallest log the platform keeps, so that archiving comes soon.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAppLogKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD maxSize = 64 * 1024;
  ASSERT_EQ(RegSetValueExA(key, "MaxSize", 0, REG_DWORD, reinterpret_cast<BYTE *>(&maxSize), sizeof maxSize),
            ERROR_SUCCESS);
  RegCloseKey(key);

  Raise<EXTrace_c>(1, std::string("follow.cpp"), std::string("before"), EXBase_c::eTrace);
  toolrun::Background follower(kViewer, {"--follow", "--json", "--interval", "20", "--type", "information"});
  // Whole lines only: the follower may be half-way through one.
  auto lines = [](const std::string &out) {
    return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  };
  ASSERT_TRUE(follower.WaitFor([&](const std::string &o) { return lines(o) >= 1; }, 10000)) << follower.out();

  // Large records, so that a few dozen fill the log several times over; errors
  // in between are filtered out by the follower.
  const std::string detail(1500, 'x');
  const int kRecords = 120;
  for (int i = 2; i <= kRecords; ++i) {
    if (i % 10 == 0) Raise<EXSystem_c>(i, std::string("follow.cpp"), static_cast<long>(5), EXBase_c::eError);
    Raise<EXTrace_c>(i, std::string("follow.cpp"), static_cast<long>(0), detail, EXBase_c::eTrace);
    if (i % 25 == 0) usleep(30000);  // let the follower look now and then
  }
  ASSERT_GE(exevt::ListArchives(LogPath()).size(), 2u);
  int expected = kRecords;  // every information record, each once
  ASSERT_TRUE(follower.WaitFor(
      [&](const std::string &o) { return lines(o) >= static_cast<size_t>(expected); }, 20000))
      << lines(follower.out());
  usleep(200000);
  std::vector<toolrun::Json> shown =
      toolrun::ParseJsonLines(follower.out().substr(0, follower.out().rfind('\n') + 1));
  ASSERT_EQ(shown.size(), static_cast<size_t>(expected));
  std::vector<int> numbers = Numbers(shown);
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_LT(numbers[i - 1], numbers[i]);
  for (const toolrun::Json &j : shown) EXPECT_EQ(j["type"].string, "information");

  // Without --follow: the log alone, or with --archives every record.
  std::vector<toolrun::Json> all = Json({"--archives"});
  std::vector<int> allNumbers = Numbers(all);
  ASSERT_FALSE(allNumbers.empty());
  for (size_t i = 0; i < allNumbers.size(); ++i) EXPECT_EQ(allNumbers[i], static_cast<int>(i + 1));
  EXPECT_EQ(allNumbers.size(), static_cast<size_t>(kRecords + kRecords / 10));
  std::vector<toolrun::Json> current = Json({});
  ASSERT_FALSE(current.empty());
  EXPECT_GT(current.front()["record"].number, 1);
  EXPECT_EQ(current.back()["record"].number, allNumbers.back());
}

// A follower that looks seldom, while records fill the smallest log several
// times over between two looks: it shows every record written after it
// started, each once, in order, whether it started before the log existed or
// before the first archive.
void FollowThroughArchivingBetweenLooks(bool logFirst) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAppLogKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD maxSize = 64 * 1024;
  ASSERT_EQ(RegSetValueExA(key, "MaxSize", 0, REG_DWORD, reinterpret_cast<BYTE *>(&maxSize), sizeof maxSize),
            ERROR_SUCCESS);
  RegCloseKey(key);
  int first = 1;
  if (logFirst) {
    Raise<EXTrace_c>(1, std::string("f.cpp"), std::string("before"), EXBase_c::eTrace);
    first = 2;
  }
  auto lines = [](const std::string &out) {
    return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  };
  toolrun::Background follower(kViewer, {"--follow", "--json", "--interval", "400"});
  if (logFirst) {
    ASSERT_TRUE(follower.WaitFor([&](const std::string &o) { return lines(o) >= 1; }, 10000))
        << follower.out();
  } else {
    // Started, and found no log.
    ASSERT_TRUE(follower.WaitForError(
        [](const std::string &e) { return e.find("it does not exist yet") != std::string::npos; }, 20000))
        << follower.err();
  }
  const std::string detail(1500, 'x');
  const int kRecords = 300;
  for (int i = first; i <= kRecords; ++i)
    Raise<EXTrace_c>(i, std::string("f.cpp"), static_cast<long>(0), detail, EXBase_c::eTrace);
  ASSERT_GE(exevt::ListArchives(LogPath()).size(), 3u);
  ASSERT_TRUE(follower.WaitFor([&](const std::string &o) { return lines(o) >= size_t(kRecords); }, 20000))
      << lines(follower.out());
  usleep(500000);
  std::vector<toolrun::Json> shown =
      toolrun::ParseJsonLines(follower.out().substr(0, follower.out().rfind('\n') + 1));
  std::vector<int> expected;
  for (int i = 1; i <= kRecords; ++i) expected.push_back(i);
  EXPECT_EQ(Numbers(shown), expected);
}

TEST_F(ViewerTest, FollowStartedBeforeTheLogExistsSeesEveryRecord) {
  FollowThroughArchivingBetweenLooks(false);
}

TEST_F(ViewerTest, FollowStartedBeforeTheFirstArchiveSeesEveryRecord) {
  FollowThroughArchivingBetweenLooks(true);
}

// The log replaced by another file that holds the same records (a log set up
// again with the records it had, as a writer does with a damaged one): the
// follower shows each record once, and the new ones.
TEST_F(ViewerTest, FollowShowsALogSetUpAgainWithItsRecordsOnce) {
  for (int i = 1; i <= 3; ++i) Report("ToolsTestMessages", EVENTLOG_INFORMATION_TYPE, 0xC3000001, {"kept"});
  toolrun::Background follower(kViewer, {"--follow", "--json", "--interval", "20"});
  auto lines = [](const std::string &out) {
    return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
  };
  ASSERT_TRUE(follower.WaitFor([&](const std::string &o) { return lines(o) >= 3; }, 10000)) << follower.out();
  const std::string copy = LogPath() + ".copy";
  WriteFile(copy, ReadFile(LogPath()));
  ASSERT_EQ(rename(copy.c_str(), LogPath().c_str()), 0);
  usleep(200000);
  Report("ToolsTestMessages", EVENTLOG_INFORMATION_TYPE, 0xC3000001, {"after"});
  ASSERT_TRUE(
      follower.WaitFor([](const std::string &o) { return o.find("\"after\"") != std::string::npos; }, 10000))
      << follower.out();
  usleep(200000);
  std::vector<toolrun::Json> shown =
      toolrun::ParseJsonLines(follower.out().substr(0, follower.out().rfind('\n') + 1));
  EXPECT_EQ(Numbers(shown), (std::vector<int>{1, 2, 3, 4})) << follower.out();
}

TEST_F(ViewerTest, FollowWaitsForTheLogAndSeesSourcesRegisteredLater) {
  toolrun::Background follower(kViewer, {"--follow", "--json", "--interval", "20"});
  usleep(100000);
  // The log does not exist yet; the follower then meets the source before it is registered...
  Report("ToolsTestMessages", EVENTLOG_INFORMATION_TYPE, 0xC3000001, {"early"});
  ASSERT_TRUE(follower.WaitFor(
      [](const std::string &o) { return o.find("\"record\":1,") != std::string::npos; }, 10000))
      << follower.out();
  // ...and a module registered while it runs describes the records that follow.
  RegisterTestModule();
  Raise<EXApplication_c>(2, std::string("late.cpp"), static_cast<long>(0xC3000001), EXBase_c::eError);
  ASSERT_TRUE(follower.WaitFor(
      [](const std::string &o) { return o.find("The second module speaks") != std::string::npos; }, 10000))
      << follower.out();
}

TEST_F(ViewerTest, FollowNoticesALogBegunAnew) {
  std::string file = extest::InRoot("anew.evt");
  auto append = [&](const char16_t *text) {
    evtfile::Event e;
    e.timeGenerated = e.timeWritten = static_cast<uint32_t>(time(nullptr));
    e.eventType = EVENTLOG_INFORMATION_TYPE;
    e.source = u"Anew";
    e.computer = u"HOST";
    e.strings = {text};
    uint32_t number = 0;
    ASSERT_EQ(evtfile::AppendRecord(file, e, evtfile::AppendOptions(), &number), 0);
  };
  for (int i = 0; i < 3; ++i) append(u"old");
  toolrun::Background follower(kViewer, {file, "--follow", "--json", "--interval", "20"});
  ASSERT_TRUE(follower.WaitFor([](const std::string &o) { return std::count(o.begin(), o.end(), '\n') == 3; },
                               10000));
  // Deleted and made again: its numbering starts at 1 again.
  ASSERT_EQ(unlink(file.c_str()), 0);
  append(u"new");
  ASSERT_TRUE(
      follower.WaitFor([](const std::string &o) { return o.find("\"new\"") != std::string::npos; }, 10000))
      << follower.out();
  std::vector<toolrun::Json> shown =
      toolrun::ParseJsonLines(follower.out().substr(0, follower.out().rfind('\n') + 1));
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(Numbers(shown), (std::vector<int>{1, 2, 3, 1}));
}

TEST_F(ViewerTest, DamagedFilesShowEveryRecordBeforeTheDamageAndNameItsOffset) {
  for (int i = 1; i <= 3; ++i)
    Raise<EXApplication_c>(i, std::string("d.cpp"), std::string("record"), EXBase_c::eWarning);
  evtfile::Scan scan;
  ASSERT_EQ(evtfile::ScanFile(LogPath(), &scan), 0);
  ASSERT_EQ(scan.records.size(), 3u);
  const std::string pristine = ReadFile(LogPath());
  const uint64_t second = scan.records[1].offset, third = scan.records[2].offset;
  const uint64_t end = scan.goodEnd + evtfile::kEofSize;

  struct Case {
    const char *what;
    std::string bytes;
    size_t shown;
    uint64_t offset;
  };
  std::string badSignature = pristine;
  badSignature[second + 4] = 'X';
  std::string badLength = pristine;
  badLength[third] = '\x7f';
  badLength[third + 1] = '\x7f';
  std::string badHeader = pristine;
  badHeader[4] = 'X';
  const Case cases[] = {
      {"truncated inside the third record", pristine.substr(0, third + 10), 2, third},
      {"truncated before the EOF record", pristine.substr(0, scan.goodEnd), 3, scan.goodEnd},
      {"second record's signature overwritten", badSignature, 1, second},
      {"third record's length too large", badLength, 2, third},
      {"bytes after the EOF record", pristine + "junk", 3, end},
      {"damaged header", badHeader, 0, 0},
  };
  for (const Case &c : cases) {
    std::string file = extest::InRoot("damaged.evt");
    WriteFile(file, c.bytes);
    toolrun::Result r = toolrun::Run(kViewer, {file});
    EXPECT_EQ(r.status, 2) << c.what;
    size_t shown = 0;
    for (size_t at = r.out.find("Record:"); at != std::string::npos; at = r.out.find("Record:", at + 1))
      ++shown;
    EXPECT_EQ(shown, c.shown) << c.what << "\n" << r.out;
    char offset[64];
    std::snprintf(offset, sizeof offset, "truncated or corrupt at byte offset %llu (0x%llx)",
                  static_cast<unsigned long long>(c.offset), static_cast<unsigned long long>(c.offset));
    EXPECT_NE(r.err.find(offset), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(file), std::string::npos) << c.what;
    EXPECT_EQ(Json({file}, {}, 2).size(), c.shown) << c.what;
  }
  // An intact file reads with status 0 and no complaint.
  toolrun::Result ok = toolrun::Run(kViewer, {LogPath()});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.err, "");
}

TEST(ViewerOptions, BadCommandLinesAreRefused) {
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  const Case cases[] = {
      {{"--type", "fatal"}, "not an event type"},
      {{"--id", "0x1FFFFFFFF"}, "not an event ID"},
      {{"--since", "the day before"}, "not a time"},
      {{"--since", "3 fortnights"}, "not a time"},
      {{"--since", "2001-13-01"}, "not a time"},
      {{"--until", "2001-01-01 10:00:00:00"}, "not a time"},
      {{"--last", "-1"}, "--last takes"},
      {{"--last"}, "needs a value"},
      {{"--color=sometimes"}, "--color takes"},
      {{"--bogus"}, "unknown option"},
      {{"a.evt", "b.evt"}, "only one log file"},
  };
  for (const Case &c : cases) {
    toolrun::Result r = toolrun::Run(kViewer, c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // What is wrong in one line, and a hint where the options are; not the whole usage.
    EXPECT_EQ(toolrun::Lines(r.err).size(), 2u) << r.err;
    EXPECT_NE(r.err.find("exevt --help"), std::string::npos) << r.err;
  }
  toolrun::Result missing = toolrun::Run(kViewer, {extest::InRoot("nothing-here.evt")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
  // The default log of a fresh root has no records yet: not an error.
  toolrun::Result fresh = toolrun::Run(kViewer, {});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "");
}

TEST(ViewerOptions, HelpFitsATerminal) {
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--help"}, {"-h"}}) {
    toolrun::Result r = toolrun::Run(kViewer, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("--format"), std::string::npos) << r.out;
    for (const std::string &line : toolrun::Lines(r.out)) EXPECT_LE(line.size(), 80u) << line;
  }
  // A subcommand's bad command line points to the subcommand's options.
  toolrun::Result help = toolrun::Run(kViewer, {"--help"});
  for (const std::string &line : toolrun::Lines(help.out)) {
    if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == '-' || line[2] == ' ') continue;
    const std::string sub = line.substr(2, line.find(' ', 2) - 2);
    if (sub == "file") continue;
    toolrun::Result bad = toolrun::Run(kViewer, {sub, "--no-such-option"});
    EXPECT_EQ(bad.status, 1) << sub;
    EXPECT_NE(bad.err.find("Try 'exevt " + sub + " --help'"), std::string::npos) << bad.err;
  }
  toolrun::Result v = toolrun::Run(kViewer, {"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("exevt ", 0), 0u) << v.out;
}

TEST_F(ViewerTest, TextComesOutAsUtf8) {
  Report("Accents", EVENTLOG_WARNING_TYPE, 4, {"caf\xe9"});  // ANSI, as the A calls take it
  std::vector<toolrun::Json> records = Json({});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["strings"].array[0].string, "caf\xc3\xa9");
  EXPECT_NE(records[0]["description"].string.find("\ncaf\xc3\xa9"), std::string::npos)
      << records[0]["description"].string;
  toolrun::Result text = toolrun::Run(kViewer, {"--source", "accents"});
  EXPECT_NE(text.out.find("\ncaf\xc3\xa9\n"), std::string::npos) << text.out;
}

TEST_F(ViewerTest, RecordStringsNeverSendControlCharactersToTheTerminal) {
  // Every text of a record is hostile: escape sequences (ESC, the C1 CSI),
  // a carriage return that would write over the line, a bell, DEL.
  evtfile::Event e = evtmake::Event(u"Evil\x1b[31mSource", {u"\x1b]0;owned\x07title", u"\u009b2Jcleared",
                                                            u"line\rover\x7f", u"two\nlines\tand a tab"});
  e.computer = u"HOST\x1b[1A";
  const std::string file = extest::InRoot("hostile.evt");
  WriteFile(file, evtmake::LogBytes({e}));
  struct Case {
    const char *format;
    std::vector<std::string> shown;  // what must be there instead
  };
  const Case cases[] = {
      {"text",
       {"Source:      Evil\\x1B[31mSource\n", "Computer:    HOST\\x1B[1A\n", "\\x1B]0;owned\\x07title\n",
        "\\u009B2Jcleared\n", "line\\x0Dover\\x7F\n", "two\nlines\tand a tab\n"}},
      {"table", {"Evil\\x1B[31mSource", "\\x1B]0;owned\\x07title\n"}},
      {"csv", {",Evil\\x1B[31mSource,", ",HOST\\x1B[1A,", "\\x1B]0;owned\\x07title", "line\\x0Dover"}},
  };
  for (const Case &c : cases) {
    toolrun::Result r = toolrun::Run(kViewer, {file, "--format", c.format});
    ASSERT_EQ(r.status, 0) << c.format << r.err;
    std::string out = r.out;
    if (std::string(c.format) == "csv") {
      // CSV lines end in CR LF, as the format wants: those are the viewer's own.
      for (size_t at; (at = out.find("\r\n")) != std::string::npos;) out.replace(at, 2, "\n");
    }
    for (unsigned char ch : out)
      EXPECT_TRUE(ch >= 0x20 || ch == '\n' || ch == '\t')
          << c.format << ": control character " << int(ch) << " in\n"
          << out;
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << c.format << ": C1 CSI in\n" << out;
    EXPECT_EQ(out.find('\x7f'), std::string::npos) << c.format;
    for (const std::string &part : c.shown)
      EXPECT_NE(r.out.find(part), std::string::npos) << c.format << ": " << part << "\nin\n" << r.out;
  }
}

TEST_F(ViewerTest, TheUserLineShowsTheSidAndTheLocalUserItNames) {
  struct passwd *me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  struct Case {
    std::vector<uint8_t> sid;
    std::string line;        // of the text view
    std::string user, name;  // --json
  };
  const uint32_t uid = static_cast<uint32_t>(getuid());
  const std::string mine = "S-1-22-1-" + std::to_string(uid);
  const Case cases[] = {
      {evtmake::Sid(22, {1, uid}), std::string(me->pw_name) + " (" + mine + ")", mine, me->pw_name},
      {evtmake::Sid(22, {1, 0}), "root (S-1-22-1-0)", "S-1-22-1-0", "root"},
      {evtmake::Sid(22, {1, 3999999999u}), "S-1-22-1-3999999999", "S-1-22-1-3999999999", ""},
      {evtmake::Sid(5, {18}), "S-1-5-18", "S-1-5-18", ""},
      {{}, "N/A", "", ""},
      {{1, 9, 0}, "(not a SID: 3 bytes)", "", ""},
  };
  std::vector<evtfile::Event> events;
  for (const Case &c : cases) {
    events.push_back(evtmake::Event(u"Users", {u"x"}));
    events.back().userSid = c.sid;
  }
  const std::string file = extest::InRoot("users.evt");
  WriteFile(file, evtmake::LogBytes(events));
  toolrun::Result text = toolrun::Run(kViewer, {file});
  ASSERT_EQ(text.status, 0) << text.err;
  std::vector<toolrun::Json> json = Json({file});
  ASSERT_EQ(json.size(), std::size(cases));
  size_t at = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    at = text.out.find("User:        ", at);
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_EQ(text.out.substr(at + 13, text.out.find('\n', at) - at - 13), cases[i].line) << i;
    ++at;
    EXPECT_EQ(json[i]["user"].string, cases[i].user) << i;
    EXPECT_EQ(json[i]["user_name"].string, cases[i].name) << i;
  }
  toolrun::Result xml = toolrun::Run(kViewer, {file, "--format", "xml"});
  EXPECT_NE(xml.out.find("<Security UserID=\"" + mine + "\"/>"), std::string::npos) << xml.out;
}

TEST_F(ViewerTest, TableAndCsvOfNoRecordsStillHaveTheirHeader) {
  const std::string file = extest::InRoot("empty.evt");
  WriteFile(file, evtmake::LogBytes({}));
  toolrun::Result csv = toolrun::Run(kViewer, {file, "--format", "csv"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out, "Record,Level,Date and Time,Source,Event ID,Task Category,Computer,Description\r\n");
  toolrun::Result table = toolrun::Run(kViewer, {file, "--format", "table", "--source", "nothing"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(toolrun::Lines(table.out).size(), 1u) << table.out;
  EXPECT_EQ(table.out.rfind("Time ", 0), 0u) << table.out;
}

TEST_F(ViewerTest, ClearSavesEveryRecordToTheBackupAndNotesItInTheSystemLog) {
  for (int i = 0; i < 5; ++i) Report("Clearing", EVENTLOG_INFORMATION_TYPE, 1, {"before"});
  const std::string backup = extest::InRoot("saved.evt");
  toolrun::Result r = toolrun::Run(kViewer, {"clear", "--backup", backup});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("the Application log was cleared; its records are in " + backup), std::string::npos)
      << r.err;
  EXPECT_EQ(Json({}).size(), 0u) << "the log is empty";
  std::vector<toolrun::Json> saved = Json({backup});
  ASSERT_EQ(saved.size(), 5u);
  EXPECT_EQ(Numbers(saved), (std::vector<int>{1, 2, 3, 4, 5}));
  struct stat st;
  ASSERT_EQ(stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the backup is its maker's alone";
  // The backup reads through the Win32 calls too.
  HANDLE h = OpenBackupEventLogA(nullptr, WindowsPath(backup).c_str());
  ASSERT_NE(h, nullptr);
  DWORD count = 0;
  EXPECT_TRUE(GetNumberOfEventLogRecords(h, &count));
  EXPECT_EQ(count, 5u);
  CloseEventLog(h);
  // The System log says who cleared which log, and where it went.
  std::vector<toolrun::Json> system = Json({extest::InRoot("System32/config/SysEvent.Evt")});
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(system[0]["source"].string, "EventLog");
  EXPECT_EQ(system[0]["event_id"].number, 104);
  EXPECT_EQ(system[0]["strings"].array[2].string, "Application");
  EXPECT_EQ(system[0]["strings"].array[3].string, WindowsPath(backup));
  EXPECT_EQ(system[0]["user"].string, "S-1-22-1-" + std::to_string(getuid()));
  // New records number from 1 again.
  Report("Clearing", EVENTLOG_INFORMATION_TYPE, 1, {"after"});
  EXPECT_EQ(Numbers(Json({})), (std::vector<int>{1}));
  // A backup file that exists is never written over, and the log stays.
  toolrun::Result again = toolrun::Run(kViewer, {"clear", "--backup", backup});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("was not cleared: " + backup + " exists already"), std::string::npos) << again.err;
  EXPECT_EQ(Json({}).size(), 1u);
  EXPECT_EQ(Json({backup}).size(), 5u);
  // Without a backup: just cleared.
  EXPECT_EQ(toolrun::Run(kViewer, {"clear"}).status, 0);
  EXPECT_EQ(Json({}).size(), 0u);
}

TEST_F(ViewerTest, ClearWhileOthersWriteLosesNoRecord) {
  // Every record written while the log is cleared is in the backup or in
  // the log that follows, once.
  std::atomic<bool> go{true};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      HANDLE h = RegisterEventSourceA(nullptr, "Busy");
      const char *strings[] = {"busy"};
      while (go && written < 4000)
        if (ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr)) ++written;
      DeregisterEventSource(h);
    });
  while (written < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string backup = extest::InRoot("busy.evt");
  HANDLE log = OpenEventLogA(nullptr, "Application");
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(ClearEventLogA(log, WindowsPath(backup).c_str())) << GetLastError();
  CloseEventLog(log);
  go = false;
  for (std::thread &t : writers) t.join();
  size_t inBackup = Json({backup}).size(), after = Json({}).size();
  EXPECT_GT(inBackup, 0u);
  EXPECT_EQ(inBackup + after, size_t(written.load()));
}

TEST_F(ViewerTest, BackupAndClearRefuseWhatTheyMust) {
  Report("Refusing", EVENTLOG_INFORMATION_TYPE, 1, {"x"});
  HANDLE source = RegisterEventSourceA(nullptr, "Refusing");
  HANDLE log = OpenEventLogA(nullptr, "Application");
  ASSERT_NE(log, nullptr);
  const std::string taken = extest::InRoot("taken.evt");
  WriteFile(taken, "mine");
  struct Case {
    const char *what;
    BOOL (*call)(HANDLE, LPCSTR);
    HANDLE handle;
    std::string file;
    DWORD error;
  };
  const Case cases[] = {
      {"backup over a file", BackupEventLogA, log, WindowsPath(taken), ERROR_ALREADY_EXISTS},
      {"clear over a file", ClearEventLogA, log, WindowsPath(taken), ERROR_ALREADY_EXISTS},
      {"backup of a source handle", BackupEventLogA, source, WindowsPath(extest::InRoot("a.evt")),
       ERROR_INVALID_HANDLE},
      {"clear of a source handle", ClearEventLogA, source, "", ERROR_INVALID_HANDLE},
      {"backup without a file", BackupEventLogA, log, "", ERROR_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.call(c.handle, c.file.empty() ? nullptr : c.file.c_str())) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_EQ(ReadFile(taken), "mine");
  EXPECT_EQ(Json({}).size(), 1u) << "nothing was cleared";
  // A backup leaves the log as it is.
  const std::string copy = extest::InRoot("copy.evt");
  EXPECT_TRUE(BackupEventLogA(log, WindowsPath(copy).c_str()));
  EXPECT_EQ(Json({copy}).size(), 1u);
  EXPECT_EQ(Json({}).size(), 1u);
  DeregisterEventSource(source);
  CloseEventLog(log);
}

TEST_F(ViewerTest, ExportSavesTheRecordsShownAsALogOfTheirOwn) {
  Report("Exported", EVENTLOG_ERROR_TYPE, 5, {"five"});
  Report("Exported", EVENTLOG_INFORMATION_TYPE, 6, {"six"});
  Report("Other", EVENTLOG_WARNING_TYPE, 7, {"seven"});
  Report("Exported", EVENTLOG_WARNING_TYPE, 8, {"eight"});
  const std::string file = extest::InRoot("exported.evt");
  toolrun::Result r = toolrun::Run(kViewer, {"--source", "exported", "--id=5-8,-6", "export", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("2 record(s) saved in " + file), std::string::npos) << r.err;
  std::vector<toolrun::Json> saved = Json({file});
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0]["strings"].array[0].string, "five");
  EXPECT_EQ(saved[1]["strings"].array[0].string, "eight");
  EXPECT_EQ(Numbers(saved), (std::vector<int>{1, 2}));
  // --last: the last matching records only.
  const std::string last = extest::InRoot("last.evt");
  ASSERT_EQ(toolrun::Run(kViewer, {"--last", "2", "export", last}).status, 0);
  std::vector<toolrun::Json> two = Json({last});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0]["strings"].array[0].string, "seven");
  EXPECT_EQ(Numbers(two), (std::vector<int>{1, 2}));
  EXPECT_EQ(toolrun::Run(kViewer, {"--reverse", "export", extest::InRoot("r.evt")}).status, 1);
  // Never over an existing file.
  toolrun::Result again = toolrun::Run(kViewer, {"export", file});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
  EXPECT_EQ(Json({file}).size(), 2u);
}
