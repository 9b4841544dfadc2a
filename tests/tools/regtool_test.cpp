// The registry tool against real stores: export, import into a fresh system
// root, the .reg value syntax, the reg.exe-style commands, and registering an
// event source as an administrator does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>
#include <winhost.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testroot.h"
#include "toolrun.h"

namespace {

using toolrun::ReadFile;
using toolrun::WriteFile;

const std::string kTool = EXREG_PATH;
const char kTestKey[] = "SOFTWARE\\ExregTest";

std::vector<BYTE> Bytes(const std::string &s) { return std::vector<BYTE>(s.begin(), s.end()); }
// A string value's data: the text and its terminating NUL.
std::vector<BYTE> Sz(const std::string &s) { return Bytes(s + std::string(1, '\0')); }

struct ValueCase {
  const char *key;   // below kTestKey, "" for the key itself
  std::string name;  // "" is the default value
  DWORD type;
  std::vector<BYTE> data;
};

// Every kind of value the store can hold, names and texts that need escaping,
// and a binary long enough to be wrapped over several lines.
std::vector<ValueCase> SampleTree() {
  std::vector<BYTE> longBinary;
  for (int i = 0; i < 100; ++i) longBinary.push_back(static_cast<BYTE>(i * 7));
  return {
      {"", "", REG_SZ, Sz("default text")},
      {"", "Plain", REG_SZ, Sz("C:\\Program Files\\\"x\"")},
      {"", "Empty", REG_SZ, Sz("")},
      {"", "Quote\"and\\slash", REG_SZ, Sz("v")},
      {"", "Line\nfeed", REG_SZ, Sz("a name with a line feed")},
      {"", "Back\\nslash", REG_SZ, Sz("a backslash before an n")},
      {"", "Lines", REG_SZ, Sz("one\r\ntwo")},
      {"", "NoTerminator", REG_SZ, Bytes("abc")},
      {"", "Expand", REG_EXPAND_SZ, Sz("%SystemRoot%\\System32\\x.dll")},
      {"", "Multi", REG_MULTI_SZ, Bytes(std::string("alpha\0beta\0\0", 12))},
      {"", "Count", REG_DWORD, {0x0a, 0, 0, 0}},
      {"", "Max", REG_DWORD, {0xff, 0xff, 0xff, 0xff}},
      {"", "Big", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"", "Blob", REG_BINARY, longBinary},
      {"", "Nothing", REG_NONE, {}},
      {"", "ShortDword", REG_DWORD, {1, 2}},
      {"Child", "Inner", REG_SZ, Sz("inside")},
      {"Child\\Grandchild", "Deep", REG_DWORD, {7, 0, 0, 0}},
      {"Empty Key", "", REG_NONE, {}},  // a key without values (no value is written)
  };
}

void WriteTree(const std::vector<ValueCase> &tree) {
  for (const ValueCase &v : tree) {
    std::string path = std::string(kTestKey) + (*v.key ? std::string("\\") + v.key : "");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS)
        << path;
    if (std::string(v.key) != "Empty Key") {
      ASSERT_EQ(
          RegSetValueExA(key, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())),
          ERROR_SUCCESS)
          << v.name;
    }
    RegCloseKey(key);
  }
}

// A second, empty system root inside the test's own.
std::string FreshRoot(const std::string &name) {
  std::string root = extest::InRoot(name);
  mkdir(root.c_str(), 0777);
  return root;
}

bool ReadValue(const std::string &key, const std::string &name, DWORD *type, std::vector<BYTE> *data) {
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  BYTE buffer[4096];
  DWORD size = sizeof buffer;
  LSTATUS s = RegQueryValueExA(h, name.c_str(), nullptr, type, buffer, &size);
  RegCloseKey(h);
  if (s != ERROR_SUCCESS) return false;
  data->assign(buffer, buffer + size);
  return true;
}

std::string Utf16ToAscii(const std::string &bytes) {
  std::string out;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) out += bytes[i];
  return out;
}

}  // namespace

TEST(RegTool, ExportImportIntoFreshRootGivesTheSameTree) {
  WriteTree(SampleTree());
  std::string first = extest::InRoot("first.reg"), second = extest::InRoot("second.reg");
  std::string key = std::string("HKLM\\") + kTestKey;

  toolrun::Result r = toolrun::Run(kTool, {"export", key, first});
  ASSERT_EQ(r.status, 0) << r.err;
  toolrun::Env other = {{"SystemRoot", FreshRoot("other-root")}};
  r = toolrun::Run(kTool, {"import", first}, other);
  ASSERT_EQ(r.status, 0) << r.err;
  r = toolrun::Run(kTool, {"export", key, second}, other);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(first), ReadFile(second));

  toolrun::Result here = toolrun::Run(kTool, {"query", key, "/s"});
  toolrun::Result there = toolrun::Run(kTool, {"query", key, "/s"}, other);
  ASSERT_EQ(here.status, 0) << here.err;
  EXPECT_EQ(here.out, there.out);
  EXPECT_NE(here.out.find(
                "HKEY_LOCAL_MACHINE\\SOFTWARE\\ExregTest\\Child\\Grandchild\n    Deep    REG_DWORD    0x7"),
            std::string::npos)
      << here.out;
  EXPECT_NE(here.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\ExregTest\\Empty Key\n"), std::string::npos);

  // Byte for byte: import the export back over a cleared tree of this root and
  // compare every value with what was written.
  ASSERT_EQ(toolrun::Run(kTool, {"delete", key}).status, 0);
  r = toolrun::Run(kTool, {"import", first});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const ValueCase &v : SampleTree()) {
    if (std::string(v.key) == "Empty Key") continue;
    DWORD type = 0;
    std::vector<BYTE> data;
    std::string path = std::string(kTestKey) + (*v.key ? std::string("\\") + v.key : "");
    ASSERT_TRUE(ReadValue(path, v.name, &type, &data)) << v.name;
    EXPECT_EQ(type, v.type) << v.name;
    EXPECT_EQ(data, v.data) << v.name;
  }
}

TEST(RegTool, ExportIsRegeditsUtf16FormatWithWrappedHexLines) {
  WriteTree(SampleTree());
  std::string file = extest::InRoot("out.reg");
  ASSERT_EQ(toolrun::Run(kTool, {"export", std::string("HKEY_LOCAL_MACHINE\\") + kTestKey, file}).status, 0);
  std::string bytes = ReadFile(file);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::string text = Utf16ToAscii(bytes);
  EXPECT_EQ(
      text.rfind("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\ExregTest]\r\n",
                 0),
      0u)
      << text;
  const char *expected[] = {
      "@=\"default text\"\r\n",
      "\"Plain\"=\"C:\\\\Program Files\\\\\\\"x\\\"\"\r\n",
      "\"Empty\"=\"\"\r\n",
      "\"Quote\\\"and\\\\slash\"=\"v\"\r\n",
      "\"Lines\"=hex(1):6f,00,6e,00,65,00,0d,00,0a,00,74,00,77,00,6f,00,00,00\r\n",
      "\"NoTerminator\"=hex(1):61,00,62,00,63,00\r\n",
      // regedit's layout: a line takes bytes up to the 79th column, then ",\" ends it.
      "\"Multi\"=hex(7):61,00,6c,00,70,00,68,00,61,00,00,00,62,00,65,00,74,00,61,00,00,\\\r\n  00,00,00\r\n",
      "\"Blob\"=hex:00,07,0e,15,1c,23,2a,31,38,3f,46,4d,54,5b,62,69,70,77,7e,85,8c,93,\\\r\n"
      "  9a,a1,a8,af,b6,bd,c4,cb,d2,d9,e0,e7,ee,f5,fc,03,0a,11,18,1f,26,2d,34,3b,42,\\\r\n",
      "\"Count\"=dword:0000000a\r\n",
      "\"Max\"=dword:ffffffff\r\n",
      "\"Big\"=hex(b):01,02,03,04,05,06,07,08\r\n",
      "\"Nothing\"=hex(0):\r\n",
      "\"ShortDword\"=hex(4):01,02\r\n",
      "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\ExregTest\\Child]\r\n\"Inner\"=\"inside\"\r\n",
      "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\ExregTest\\Empty Key]\r\n",
  };
  for (const char *line : expected) EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  // regedit's layout: no line wider than 80 columns, continuations end in ",\".
  for (const std::string &line : toolrun::Lines(text)) EXPECT_LE(line.size(), 81u) << line;  // with its CR
}

struct ImportCase {
  const char *line;
  DWORD type;
  std::string data;
};

TEST(RegTool, ImportReadsWindowsValueSyntax) {
  const ImportCase cases[] = {
      {"\"Text\"=\"a \\\"b\\\" c:\\\\d\"", REG_SZ, std::string("a \"b\" c:\\d\0", 11)},
      {"@=\"default\"", REG_SZ, std::string("default\0", 8)},
      {"\"Dword\"=dword:0000002A", REG_DWORD, std::string("\x2a\0\0\0", 4)},
      {"\"Binary\"=hex:de,ad,BE,ef", REG_BINARY, "\xde\xad\xbe\xef"},
      {"\"Expand\"=hex(2):25,00,41,00,25,00,00,00", REG_EXPAND_SZ, std::string("%A%\0", 4)},
      {"\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00", REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
      {"\"Qword\"=hex(b):ff,00,00,00,00,00,00,80", REG_QWORD, std::string("\xff\0\0\0\0\0\0\x80", 8)},
      {"\"Wrapped\"=hex:01,02,\\\r\n  03,04", REG_BINARY, "\x01\x02\x03\x04"},
      {"\"Custom\"=hex(100):01", 0x100, "\x01"},
  };
  std::string file =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n; a "
      "comment\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Imp]\r\n";
  for (const ImportCase &c : cases) file += std::string(c.line) + "\r\n";
  std::string path = extest::InRoot("in.reg");
  WriteFile(path, file);
  toolrun::Result r = toolrun::Run(kTool, {"import", path});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const ImportCase &c : cases) {
    std::string line = c.line;
    std::string name = line[0] == '@' ? "" : line.substr(1, line.find("\"=") - 1);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_TRUE(ReadValue("SOFTWARE\\Imp", name, &type, &data)) << c.line;
    EXPECT_EQ(type, c.type) << c.line;
    EXPECT_EQ(std::string(data.begin(), data.end()), c.data) << c.line;
  }
}

TEST(RegTool, ImportDeletesKeysAndValuesMarkedWithMinus) {
  WriteTree(SampleTree());
  std::string path = extest::InRoot("del.reg");
  WriteFile(path,
            "REGEDIT4\n\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\ExregTest\\Child]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ExregTest]\n\"Count\"=-\n\"NotThere\"=-\n"
            "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\NeverExisted]\n");
  toolrun::Result r = toolrun::Run(kTool, {"import", path});
  ASSERT_EQ(r.status, 0) << r.err;
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ExregTest\\Child", 0, KEY_READ, &h),
            ERROR_FILE_NOT_FOUND);
  DWORD type = 0;
  std::vector<BYTE> data;
  EXPECT_FALSE(ReadValue(kTestKey, "Count", &type, &data));
  EXPECT_TRUE(ReadValue(kTestKey, "Plain", &type, &data));
}

TEST(RegTool, BadRegFilesAreRefusedWholeWithTheLine) {
  using namespace std::string_literals;
  struct Bad {
    std::string text;
    const char *message;
  };
  const Bad cases[] = {
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"a\"=\"b\"\n", "does not start with"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"a\"=dword:123456789\n", "line 3"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"a\"=hex:1,zz\n", "line 3"},
      {"REGEDIT4\n[HKEY_NOWHERE\\X]\n", "line 2"},
      {"REGEDIT4\n\"a\"=\"b\"\n", "before any [key]"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"a=\"b\"\n", "line 3"},
      // The registry calls take NUL-terminated names: a NUL would name another value or key.
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"a\0b\"=\"c\"\n"s,
       "line 3: the value name holds a NUL"},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X\0Y]\n"s, "line 2: the key name holds a NUL"},
  };
  for (const Bad &c : cases) {
    std::string path = extest::InRoot("bad.reg");
    WriteFile(path, c.text);
    toolrun::Result r = toolrun::Run(kTool, {"import", path});
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.text << "\n" << r.err;
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND)
        << c.text;
  }
}

TEST(RegTool, AddQueryAndDeleteLikeRegExe) {
  const std::string key = "HKLM\\SOFTWARE\\Cli";
  struct Step {
    std::vector<std::string> args;
    int status;
    const char *expect;  // in stdout (status 0) or stderr
  };
  const Step steps[] = {
      {{"add", key, "/v", "Name", "/d", "hello"}, 0, "completed successfully"},
      {{"add", key, "/v", "Name", "/d", "again"}, 1, "add /f to overwrite"},
      {{"add", key, "/v", "Name", "/d", "again", "/f"}, 0, ""},
      {{"add", key, "/v", "Num", "/t", "REG_DWORD", "/d", "0x10"}, 0, ""},
      {{"add", key, "/v", "Q", "/t", "REG_QWORD", "/d", "4294967296"}, 0, ""},
      {{"add", key, "/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0b"}, 0, ""},
      {{"add", key, "/v", "Sep", "/t", "REG_MULTI_SZ", "/d", "x#y", "/s", "#"}, 0, ""},
      {{"add", key, "/v", "Bin", "/t", "REG_BINARY", "/d", "01ff"}, 0, ""},
      {{"add", key, "/ve", "/d", "dflt"}, 0, ""},
      {{"add", key + "\\Sub"}, 0, ""},
      {{"add", key, "/v", "Num", "/t", "REG_DWORD", "/d", "4294967296", "/f"}, 1, "not a 32-bit number"},
      {{"add", key, "/v", "Bad", "/t", "REG_WHAT"}, 1, "unknown type"},
      {{"query", key},
       0,
       "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Cli\n    Name    REG_SZ    again\n    Num    REG_DWORD    0x10\n"
       "    Q    REG_QWORD    0x100000000\n    List    REG_MULTI_SZ    a\\0b\n    Sep    REG_MULTI_SZ    "
       "x\\0y\n"
       "    Bin    REG_BINARY    01FF\n    (Default)    REG_SZ    "
       "dflt\n\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Cli\\Sub\n"},
      {{"query", key, "/v", "Num"}, 0, "    Num    REG_DWORD    0x10\n"},
      {{"query", key, "/v", "Missing"}, 1, "no value 'Missing'"},
      {{"delete", key, "/v", "Num"}, 0, ""},
      {{"query", key, "/v", "Num"}, 1, "no value"},
      {{"delete", key, "/va"}, 0, ""},
      {{"query", key}, 0, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Cli\n\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Cli\\Sub\n"},
      {{"delete", key}, 0, ""},
      {{"query", key}, 1, "cannot read"},
      {{"delete", "HKLM"}, 1, "refusing"},
      {{"query", "HKXX\\A"}, 1, "registry root"},
  };
  for (const Step &s : steps) {
    toolrun::Result r = toolrun::Run(kTool, s.args);
    std::string what;
    for (const std::string &a : s.args) what += a + " ";
    EXPECT_EQ(r.status, s.status) << what << "\n" << r.out << r.err;
    EXPECT_NE((s.status == 0 ? r.out : r.err).find(s.expect), std::string::npos) << what << "\n"
                                                                                 << r.out << r.err;
  }
}

TEST(RegTool, ExportRefusesToOverwriteWithoutY) {
  WriteTree(SampleTree());
  std::string file = extest::InRoot("exists.reg");
  WriteFile(file, "keep");
  std::string key = std::string("HKLM\\") + kTestKey;
  toolrun::Result r = toolrun::Run(kTool, {"export", key, file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(file), "keep");
  r = toolrun::Run(kTool, {"export", key, file, "/y"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(file).substr(0, 2), "\xFF\xFE");
  r = toolrun::Run(kTool, {"export", "HKLM\\SOFTWARE\\Missing", extest::InRoot("missing.reg")});
  EXPECT_EQ(r.status, 1);
}

TEST(RegTool, TextIsAnsiInTheStoreUtf8OnTheTerminalAndUtf16InFiles) {
  // "café" typed in a UTF-8 terminal is stored in the ANSI code page.
  toolrun::Result r =
      toolrun::Run(kTool, {"add", "HKLM\\SOFTWARE\\Accents", "/v", "Caf\xc3\xa9", "/d", "cr\xc3\xa8me"});
  ASSERT_EQ(r.status, 0) << r.err;
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(ReadValue("SOFTWARE\\Accents", "Caf\xe9", &type, &data));
  EXPECT_EQ(std::string(data.begin(), data.end()), std::string("cr\xe8me\0", 6));
  r = toolrun::Run(kTool, {"query", "HKLM\\SOFTWARE\\Accents"});
  EXPECT_NE(r.out.find("    Caf\xc3\xa9    REG_SZ    cr\xc3\xa8me\n"), std::string::npos) << r.out;

  std::string file = extest::InRoot("accents.reg");
  ASSERT_EQ(toolrun::Run(kTool, {"export", "HKLM\\SOFTWARE\\Accents", file}).status, 0);
  std::string bytes = ReadFile(file);
  std::string expected;
  for (char16_t c : std::u16string(u"\"Caf\u00e9\"=\"cr\u00e8me\""))
    expected += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  EXPECT_NE(bytes.find(expected), std::string::npos);

  // A character that the ANSI code page lacks is refused with its line, and nothing is applied.
  std::u16string text =
      u"Windows Registry Editor Version 5.00\r\n[HKLM\\SOFTWARE\\Greek]\r\n\"x\"=\"\u03a9\"\r\n";
  std::string utf16 = "\xFF\xFE";
  for (char16_t c : text) utf16 += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  WriteFile(file, utf16);
  r = toolrun::Run(kTool, {"import", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("line 3: a character that the ANSI code page cannot hold"), std::string::npos)
      << r.err;
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Greek", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
}

TEST(RegTool, CommandLinesAsRegExeTakesThem) {
  const std::string key = "HKLM\\SOFTWARE\\Forms";
  struct Step {
    std::vector<std::string> args;
    int status;
    const char *expect;  // in stdout (status 0) or stderr
  };
  const Step steps[] = {
      // Options with - or /, in any case; a value that looks like an option stays a value.
      {{"ADD", key, "-V", "Minus", "-D", "-5"}, 0, "completed successfully"},
      {{"add", key, "/v", "Slash", "/d", "/f"}, 0, "completed successfully"},
      {{"Query", key, "-v", "Minus"}, 0, "    Minus    REG_SZ    -5\n"},
      {{"query", key, "/V", "Slash"}, 0, "    Slash    REG_SZ    /f\n"},
      // A missing key in reg.exe's words.
      {{"query", key + "\\Nowhere"}, 1, "The system was unable to find the specified registry key or value."},
      {{"delete", key + "\\Nowhere"},
       1,
       "The system was unable to find the specified registry key or value."},
      // Text the ANSI code page cannot hold, shown as it was given.
      {{"add", key, "/v", "X", "/d", "\xe4\xb8\xad\xe6\x96\x87"},
       1,
       "'\xe4\xb8\xad\xe6\x96\x87' has characters"},
      {{"import", "/nonexistent/\xe4\xb8\xad\xe6\x96\x87.reg"},
       1,
       "cannot open /nonexistent/\xe4\xb8\xad\xe6\x96\x87.reg: "},
      // A bad command line: one line saying what, one saying where the usage is.
      {{"query", key, "/bogus"},
       1,
       "exreg: query: unexpected argument '/bogus'\nType 'exreg /?' for the usage.\n"},
      {{"query", key, "/v"}, 1, "/v needs a value"},
      {{"frob", key}, 1, "unknown command 'frob'"},
      {{"export", key}, 1, "name the .reg file"},
      {{"query", key, "/v", "a", "/ve"}, 1, "/v and /ve"},
      {{"--version"}, 0, "exreg "},
      {{"/?"}, 0, "exreg query"},
  };
  for (const std::string &line : toolrun::Lines(toolrun::Run(kTool, {"/?"}).out))
    EXPECT_LE(line.size(), 80u) << line;
  for (const Step &s : steps) {
    toolrun::Result r = toolrun::Run(kTool, s.args);
    std::string what;
    for (const std::string &a : s.args) what += a + " ";
    EXPECT_EQ(r.status, s.status) << what << "\n" << r.out << r.err;
    EXPECT_NE((s.status == 0 ? r.out : r.err).find(s.expect), std::string::npos) << what << "\n"
                                                                                 << r.out << r.err;
    if (s.status != 0) {
      EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << what << "\n" << r.err;
    }
  }
}

TEST(RegTool, AnUnquotedKeyGetsAHintToQuoteIt) {
  // What a shell passes for an unquoted HKLM\SOFTWARE\Example.
  toolrun::Result r = toolrun::Run(kTool, {"query", "HKLMSOFTWAREExample"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("quote it, as in 'HKLM\\SOFTWARE\\Example'"), std::string::npos) << r.err;
  r = toolrun::Run(kTool, {"query", "HKXX\\SOFTWARE"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("quote"), std::string::npos) << "a key with its backslashes needs no hint: " << r.err;
}

namespace {

const std::string kApplicationLog = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// The key of an event source as the library writes it when a program
// registers the module: the module's file name as the system gives it, the
// three event types.
void ExpectEventSource(const std::string &source, const std::string &moduleUnixPath) {
  char windowsPath[1024];
  DWORD n = HostPathToWindows(moduleUnixPath.c_str(), windowsPath, sizeof windowsPath);
  ASSERT_TRUE(n > 0 && n < sizeof windowsPath);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(ReadValue(kApplicationLog + source, "EventMessageFile", &type, &data)) << source;
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(data, Sz(windowsPath));
  ASSERT_TRUE(ReadValue(kApplicationLog + source, "TypesSupported", &type, &data));
  EXPECT_EQ(type, DWORD(REG_DWORD));
  EXPECT_EQ(data, (std::vector<BYTE>{7, 0, 0, 0}));
}

}  // namespace

TEST(RegTool, RegisterSourceWritesTheKeyOfTheModulesEventSource) {
  const std::string module = TEST_MODULE_PATH;
  toolrun::Result r = toolrun::Run(kTool, {"register-source", module});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectEventSource("ToolsTestMessages", module);
  // Again, as an installer run twice: the same values, and the key's other
  // values stay.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (kApplicationLog + "ToolsTestMessages").c_str(), 0,
                          KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  const DWORD categories = 3;
  ASSERT_EQ(RegSetValueExA(key, "CategoryCount", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&categories),
                           sizeof categories),
            ERROR_SUCCESS);
  RegCloseKey(key);
  r = toolrun::Run(kTool, {"register-source", module});
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectEventSource("ToolsTestMessages", module);
  DWORD type = 0;
  std::vector<BYTE> data;
  EXPECT_TRUE(ReadValue(kApplicationLog + "ToolsTestMessages", "CategoryCount", &type, &data));

  struct Refused {
    std::vector<std::string> args;
    const char *says;
  };
  const Refused refused[] = {
      {{"register-source", extest::InRoot("missing.so")}, "cannot load the module"},
      {{"register-source"}, "the only form is"},
      {{"register-source", module, "extra"}, "the only form is"},
  };
  for (const Refused &c : refused) {
    r = toolrun::Run(kTool, c.args);
    EXPECT_EQ(r.status, 1) << c.args.size();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// On a shared root the registry is its owner's: another user is told that
// registering is an administrator's step, and nothing is written.
TEST(RegTool, RegisterSourceOnASharedRootNeedsTheRegistrysOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
  char pattern[] = "/tmp/exreg-shared.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string shared = pattern;
  chmod(shared.c_str(), 0755);
  const toolrun::Env env = {{"SystemRoot", shared}};
  toolrun::Result r = toolrun::Run(kTool, {"init", "--shared"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  // A second module, where the other user may read it.
  const std::string other = shared + "/OtherMessages.so";
  WriteFile(other, ReadFile(TEST_MODULE_PATH));
  chmod(other.c_str(), 0644);
  const std::string otherKey = "HKLM\\" + kApplicationLog + "OtherMessages";
  // The other user runs a copy of the tool, with the modules it loads, where
  // every user may read it (the build tree may lie where only root can enter).
  const std::string bin = shared + "/bin";
  r = toolrun::Run("/bin/sh",
                   {"-c",
                    "mkdir -p \"$1\" && cp \"$2\" \"$1/\" && "
                    "ldd \"$2\" | awk '$3 ~ /^\\// {print $3}' | while read -r lib; do "
                    "case \"$lib\" in /usr/*|/lib/*|/lib64/*) ;; *) cp \"$lib\" \"$1/\" ;; esac; done && "
                    "chmod -R a+rX \"$1\"",
                    "copy", bin, kTool});
  ASSERT_EQ(r.status, 0) << r.err;
  toolrun::Env asOther = env;
  asOther.push_back({"LD_LIBRARY_PATH", bin});
  r = toolrun::Run(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", bin + "/exreg", "register-source", other},
      asOther);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Registering an event source is for an administrator"), std::string::npos) << r.err;
  r = toolrun::Run(kTool, {"query", otherKey}, env);
  EXPECT_EQ(r.status, 1) << "written by another user: " << r.out;
  r = toolrun::Run(kTool, {"register-source", other}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  r = toolrun::Run(kTool, {"query", otherKey}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("TypesSupported    REG_DWORD    0x7"), std::string::npos) << r.out;
  toolrun::Run("/bin/rm", {"-rf", shared});
}
