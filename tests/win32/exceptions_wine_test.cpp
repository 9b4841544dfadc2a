// Exceptions.dll under Wine: what loading it does in every thread, its
// registration as seen by another process, its catalog, and the records of
// the report pipeline as Wine's event-log trace shows them (Wine's event log
// stores nothing: ReportEventA is a stub that traces each record). The tests
// run with Wine's event-log trace written to the file named by
// EX_WINE_TRACE_FILE (tests/support/wine-run.sh --trace).
#include <Exceptions.h>
#include <eh.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kSourceKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Exceptions";

std::string LibraryPath() {
  char buffer[MAX_PATH] = {};
  DWORD length = GetModuleFileNameA(GetModuleHandleA("Exceptions.dll"), buffer, sizeof buffer);
  return std::string(buffer, length);
}

struct ChildResult {
  DWORD exitCode = 0xFFFFFFFF;
  std::string output;  // standard output and standard error together
};

// Runs a command line as a separate process with `variable` (NAME=value)
// added to this process's environment; collects its output.
ChildResult RunChild(const std::string &commandLine, const std::string &variable = "") {
  ChildResult result;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return result;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  // The environment block: this process's variables with `variable` put in.
  std::string block;
  const std::string name = variable.substr(0, variable.find('=') + 1);
  if (char *env = GetEnvironmentStringsA()) {
    for (const char *p = env; *p; p += std::strlen(p) + 1) {
      if (!name.empty() && _strnicmp(p, name.c_str(), name.size()) == 0) continue;
      block.append(p).push_back('\0');
    }
    FreeEnvironmentStringsA(env);
  }
  if (!variable.empty()) block.append(variable).push_back('\0');
  block.push_back('\0');

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION process = {};
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  BOOL started =
      CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, &block[0], nullptr, &startup, &process);
  CloseHandle(writeEnd);
  if (started) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got) result.output.append(buffer, got);
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &result.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(readEnd);
  return result;
}

// One record as Wine's trace shows it.
struct TracedRecord {
  std::string source;   // RegisterEventSourceA's source name
  unsigned type = ~0u;  // ReportEventA's event type
  unsigned category = ~0u;
  unsigned long id = 0;  // ReportEventA's event identifier
  std::string level;     // "err", "warn" or "trace": the class of the string's line
  std::string text;      // the string, as Wine escapes it
};

std::vector<TracedRecord> RecordsOf(const std::string &trace) {
  std::vector<TracedRecord> records;
  std::string source;
  size_t at = 0;
  while (at < trace.size()) {
    size_t end = trace.find('\n', at);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(at, end - at);
    at = end + 1;
    size_t p;
    if ((p = line.find("fixme:advapi:RegisterEventSourceA ((null),\"")) != std::string::npos) {
      p += std::strlen("fixme:advapi:RegisterEventSourceA ((null),\"");
      source = line.substr(p, line.find('"', p) - p);
    } else if ((p = line.find("fixme:advapi:ReportEventA (")) != std::string::npos) {
      TracedRecord record;
      record.source = source;
      unsigned handle = 0;
      std::sscanf(line.c_str() + p + std::strlen("fixme:advapi:ReportEventA ("), "%x,%x,%x,%lx", &handle,
                  &record.type, &record.category, &record.id);
      records.push_back(record);
    } else if ((p = line.find(":eventlog:ReportEventW L\"")) != std::string::npos && !records.empty()) {
      size_t colon = line.find(':');
      records.back().level = line.substr(colon + 1, p - colon - 1);
      size_t text = p + std::strlen(":eventlog:ReportEventW L\"");
      records.back().text = line.substr(text, line.rfind('"') - text);
    }
  }
  return records;
}

// Wine's trace of this process, read from where it is written.
class Trace {
 public:
  Trace() {
    char unixPath[MAX_PATH] = {};
    if (!GetEnvironmentVariableA("EX_WINE_TRACE_FILE", unixPath, sizeof unixPath)) return;
    m_path = std::string("Z:") + unixPath;
    for (char &c : m_path) c = c == '/' ? '\\' : c;
    m_start = Read().size();
  }
  bool Available() const { return !m_path.empty(); }
  // The records traced since this object was made.
  std::vector<TracedRecord> Records() const { return RecordsOf(Read().substr(m_start)); }

 private:
  std::string Read() const {
    std::string text;
    HANDLE file = CreateFileA(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got) text.append(buffer, got);
    CloseHandle(file);
    return text;
  }
  std::string m_path;
  size_t m_start = 0;
};

// ---- The report pipeline, through the trace.

struct ReportCase {
  const char *name;
  int severity;
  const char *id;
  const char *text;
  unsigned type;
  const char *level;
  unsigned long eventId;
  const char *expected;  // the record's string, as traced
};

const ReportCase kReports[] = {
    {"ErrorWithOwnText", 3, "0", "plain text", 1, "err", 0,
     "An 'EXApplication_c' exception, indicating an eror, was detected at line 7 of file 'child.cpp'  The "
     "message "
     "is :  plain text"},
    {"WarningFromTheCatalog", 2, "81010017", "a detail", 2, "warn", 0x81010017,
     "An 'EXApplication_c' exception, indicating a warning, was detected at line 7 of file 'child.cpp' a "
     "detail"},
    // Wine's system catalog says "Access denied." where Windows says
    // "Access is denied.".
    {"TraceFromTheSystemCatalog", 1, "5", "", 4, "trace", 5,
     "An 'EXApplication_c' exception, indicating a program trace, was detected at line 7 of file 'child.cpp' "
     " The "
     "message is : Access denied.\\r\\n "},
    {"UnknownSeverity", 9, "0", "x", 0, "trace", 0,
     "An 'EXApplication_c' exception, indicating an eror of unknown consequence, was detected at line 7 of "
     "file "
     "'child.cpp'  The message is :  x"},
};

class Report : public ::testing::TestWithParam<ReportCase> {};

TEST_P(Report, OneRecordWithTypeIdAndString) {
  const ReportCase &c = GetParam();
  Trace trace;
  ASSERT_TRUE(trace.Available());
  {
    const EXApplication_c e(7, "child.cpp", static_cast<long>(std::strtoul(c.id, nullptr, 16)), c.text,
                            static_cast<EXBase_c::Severity_e>(c.severity));
  }
  const std::vector<TracedRecord> records = trace.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, "Exceptions");
  EXPECT_EQ(records[0].type, c.type);
  EXPECT_EQ(records[0].category, 0u);
  EXPECT_EQ(records[0].id, c.eventId);
  EXPECT_EQ(records[0].level, c.level);
  EXPECT_EQ(records[0].text, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Pipeline, Report, ::testing::ValuesIn(kReports),
                         [](const ::testing::TestParamInfo<ReportCase> &p) { return p.param.name; });

// ---- Real faults, in the main thread and in a thread started after load.

volatile int *volatile g_null = nullptr;
volatile int g_zero = 0;
volatile int g_sink = 0;

__attribute__((noinline)) int Fault(const std::string &kind) {
  if (kind == "read") return *g_null;
  if (kind == "write") {
    *g_null = 1;
    return 0;
  }
  if (kind == "divide") g_sink = 10 / g_zero;  // kept: the quotient is stored
  if (kind == "break") DebugBreak();
  return 0;
}

// The identifier of the EXSystem_c that the fault became ("none" when no
// exception came).
std::string CatchFault(const std::string &kind, bool inNewThread) {
  std::string caught = "none";
  auto run = [&] {
    try {
      Fault(kind);
    } catch (const EXSystem_c &e) {
      char text[32];
      std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(e.Error()));
      caught = text;
    }
  };
  if (inNewThread) {
    std::thread(run).join();
  } else {
    run();
  }
  return caught;
}

struct FaultCase {
  const char *kind;
  bool thread;
  const char *id;
};

const FaultCase kFaults[] = {
    {"read", false, "81010005"}, {"write", false, "81010004"}, {"divide", false, "8101000e"},
    {"read", true, "81010005"},  {"write", true, "81010004"},  {"divide", true, "8101000e"},
};

class RealFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RealFault, CaughtAsEXSystemWithItsRecord) {
  const FaultCase &c = GetParam();
  Trace trace;
  ASSERT_TRUE(trace.Available());
  EXPECT_EQ(CatchFault(c.kind, c.thread), c.id);
  const std::vector<TracedRecord> records = trace.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, "Exceptions");
  EXPECT_EQ(records[0].type, 1u);
  EXPECT_EQ(records[0].id, std::strtoul(c.id, nullptr, 16));
  EXPECT_EQ(records[0].level, "err");
  const std::string line = std::string(c.kind) == "divide" ? "559" : "520";
  const std::string head = "An 'EXSystem_c' exception, indicating a serious eror, was detected at line " +
                           line + " of file 'src/Exbase.cpp' The error occurred at address 0x";
  EXPECT_EQ(records[0].text.substr(0, head.size()), head);
  // The program's path follows, each backslash escaped by Wine's trace.
  EXPECT_NE(records[0].text.find(" of file Z:\\\\"), std::string::npos) << records[0].text;
  char program[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, program, MAX_PATH);
  const char *base = std::strrchr(program, '\\');
  EXPECT_NE(records[0].text.find(base ? base + 1 : program), std::string::npos) << records[0].text;
}

INSTANTIATE_TEST_SUITE_P(Faults, RealFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase> &p) {
                           return std::string(p.param.kind) + (p.param.thread ? "_NewThread" : "_MainThread");
                         });

TEST(RealFaultBreakpoint, DebugBreakGoesThroughTheUnknownCodeRows) {
  // A breakpoint is outside the translation table: a record with line 600
  // and 0x81010019, then an EXSystem_c with line 599 and identifier 0.
  for (bool inNewThread : {false, true}) {
    SCOPED_TRACE(inNewThread ? "new thread" : "main thread");
    Trace trace;
    ASSERT_TRUE(trace.Available());
    EXPECT_EQ(CatchFault("break", inNewThread), "00000000");
    const std::vector<TracedRecord> records = trace.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, 0x81010019u);
    EXPECT_NE(records[0].text.find("at line 600 of file 'src/Exbase.cpp'"), std::string::npos)
        << records[0].text;
    EXPECT_EQ(records[1].id, 0u);
    EXPECT_NE(records[1].text.find("at line 599 of file 'src/Exbase.cpp'"), std::string::npos)
        << records[1].text;
  }
}

// ---- Load: the registration in Wine's registry, read by another process.

TEST(Registration, RegQueryInAnotherProcessSeesTheSource) {
  char system[MAX_PATH] = {};
  GetSystemDirectoryA(system, sizeof system);
  ChildResult query = RunChild(std::string("\"") + system + "\\reg.exe\" query \"" + kSourceKey + "\"");
  ASSERT_EQ(query.exitCode, 0u) << query.output;
  EXPECT_NE(query.output.find("EventMessageFile"), std::string::npos) << query.output;
  EXPECT_NE(query.output.find("REG_SZ"), std::string::npos) << query.output;
  EXPECT_NE(query.output.find(LibraryPath()), std::string::npos) << query.output;
  EXPECT_NE(query.output.find("TypesSupported"), std::string::npos) << query.output;
  EXPECT_NE(query.output.find("0x7"), std::string::npos) << query.output;
}

// ---- The catalog, from the DLL's own resource.

TEST(Catalog, ResolvedFromTheLibrarysOwnResource) {
  HMODULE library = GetModuleHandleA("Exceptions.dll");
  ASSERT_NE(library, nullptr);
  HRSRC info = FindResourceExA(library, RT_MESSAGETABLE, MAKEINTRESOURCEA(1),
                               MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  ASSERT_NE(info, nullptr) << GetLastError();
  const MESSAGE_RESOURCE_DATA *data =
      static_cast<const MESSAGE_RESOURCE_DATA *>(LockResource(LoadResource(library, info)));
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(data->NumberOfBlocks, 2u);
  EXPECT_EQ(data->Blocks[0].LowId, 0x81010003u);
  EXPECT_EQ(data->Blocks[0].HighId, 0x81010019u);
  EXPECT_EQ(data->Blocks[1].LowId, 0xC1010001u);
  EXPECT_EQ(data->Blocks[1].HighId, 0xC1010002u);

  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, library, 0x81010017,
                           MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof text, nullptr);
  EXPECT_EQ(std::string(text, n), "%1 \r\n The thread attempted to access a guard page\r\n");

  const EXSystem_c e(1, "f", static_cast<long>(0x81010017), "detail", EXBase_c::eSerious);
  EXPECT_EQ(e.Source(), "Exceptions");
  EXPECT_EQ(e.Message(), " \r\n The thread attempted to access a guard page\r\n");
}

// ---- Stack overflows in a thread started after load: the library's
// translator runs on the run time's overflow stack, writes its record and
// throws; the thread goes on from the catch, and overflows again as often
// as it likes (the run time puts its guard page back once the exception is
// caught). Frames of 1 KiB, and frames larger than a page, which the
// compiler probes through ___chkstk_ms (a function without unwind
// information). Each frame calls through a pointer, so that g++ takes it for
// one that may throw (see ehrt_test).

void Nothing() {}
void (*volatile g_call)() = &Nothing;

__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[1024];
  g_call();
  frame[0] = static_cast<char>(depth);
  if (depth > (1 << 30)) return 0;
  return Recurse(depth + 1) + frame[0];
}

__attribute__((noinline)) int RecurseLarge(int depth) {
  volatile char frame[3 * 4096];
  g_call();
  frame[0] = static_cast<char>(depth);
  if (depth > (1 << 30)) return 0;
  return RecurseLarge(depth + 1) + frame[0];
}

struct Overflows {
  int (*recurse)(int);
  std::string caught;  // the identifiers caught, one after the other
};

DWORD WINAPI OverflowThreeTimes(LPVOID arg) {
  Overflows &o = *static_cast<Overflows *>(arg);
  for (int round = 0; round < 3; ++round) {
    try {
      o.recurse(0);
    } catch (const EXSystem_c &e) {
      char text[32];
      std::snprintf(text, sizeof text, "%08lx ", static_cast<unsigned long>(e.Error()));
      o.caught += text;
    }
  }
  return 0;
}

TEST(RealFaultStackOverflow, ThreeInOneThreadEachCaughtWithItsRecord) {
  for (int (*recurse)(int) : {&Recurse, &RecurseLarge}) {
    SCOPED_TRACE(recurse == &Recurse ? "frames of 1 KiB" : "frames of 12 KiB");
    Trace trace;
    ASSERT_TRUE(trace.Available());
    Overflows o = {recurse, ""};
    HANDLE thread =
        CreateThread(nullptr, 256 * 1024, OverflowThreeTimes, &o, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(o.caught, "81010015 81010015 81010015 ");
    const std::vector<TracedRecord> records = trace.Records();
    ASSERT_EQ(records.size(), 3u);
    for (const TracedRecord &r : records) {
      EXPECT_EQ(r.id, 0x81010015u);
      EXPECT_NE(r.text.find("indicating a serious eror, was detected at line 583 of file 'src/Exbase.cpp'"),
                std::string::npos)
          << r.text;
    }
  }
}

// ---- DllMain's four notifications. Process attach and thread attach come
// from the loader; detach notifications are given to the entry point
// directly. Every child process above ends with the library's process
// detach (at exit) and an exit code of 0.

typedef BOOL(WINAPI *EntryPoint)(HINSTANCE, DWORD, LPVOID);

EntryPoint LibraryEntry() {
  HMODULE library = GetModuleHandleA("Exceptions.dll");
  const BYTE *base = reinterpret_cast<const BYTE *>(library);
  const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const IMAGE_NT_HEADERS *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  return reinterpret_cast<EntryPoint>(const_cast<BYTE *>(base) + nt->OptionalHeader.AddressOfEntryPoint);
}

_se_translator_function CurrentTranslator() {
  _se_translator_function current = _set_se_translator(nullptr);
  _set_se_translator(current);
  return current;
}

TEST(DllMain, ProcessAttachInstalledTheHooksInTheLoadingThread) {
  EXPECT_EQ(CurrentTranslator(), &EXBase_c::WinException);
  terminate_function t = set_terminate(nullptr);
  EXPECT_NE(t, nullptr);
  set_terminate(t);
}

DWORD WINAPI TranslatorOfThread(LPVOID out) {
  *static_cast<_se_translator_function *>(out) = CurrentTranslator();
  return 0;
}

TEST(DllMain, ThreadAttachInstallsTheHooksInEveryNewThread) {
  _se_translator_function seen[2] = {nullptr, nullptr};
  terminate_function terminateSeen = nullptr;
  std::thread([&] {
    seen[0] = CurrentTranslator();
    terminateSeen = set_terminate(nullptr);
  }).join();
  HANDLE thread = CreateThread(nullptr, 0, TranslatorOfThread, &seen[1], 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  EXPECT_EQ(seen[0], &EXBase_c::WinException);
  EXPECT_EQ(seen[1], &EXBase_c::WinException);
  EXPECT_NE(terminateSeen, nullptr);
}

TEST(DllMain, ThreadDetachPutsBackWhatWasInstalledBefore) {
  // Nothing was installed before the library was loaded: the thread's
  // translator is null again after its detach notification. The entry point
  // is called directly, in a thread of its own, as the loader would.
  EntryPoint entry = LibraryEntry();
  HMODULE library = GetModuleHandleA("Exceptions.dll");
  _se_translator_function before = &EXBase_c::WinException, after = &EXBase_c::WinException;
  BOOL result = FALSE;
  std::thread([&] {
    before = CurrentTranslator();
    result = entry(reinterpret_cast<HINSTANCE>(library), DLL_THREAD_DETACH, nullptr);
    after = CurrentTranslator();
    entry(reinterpret_cast<HINSTANCE>(library), DLL_THREAD_ATTACH, nullptr);
  }).join();
  EXPECT_EQ(result, TRUE);
  EXPECT_EQ(before, &EXBase_c::WinException);
  EXPECT_EQ(after, nullptr);
}

TEST(DllMain, ReasonAboveThreeDoesNothing) {
  EntryPoint entry = LibraryEntry();
  HMODULE library = GetModuleHandleA("Exceptions.dll");
  _se_translator_function after = nullptr;
  BOOL result = FALSE;
  std::thread([&] {
    result = entry(reinterpret_cast<HINSTANCE>(library), 4, nullptr);
    after = CurrentTranslator();
  }).join();
  EXPECT_EQ(result, TRUE);
  EXPECT_EQ(after, &EXBase_c::WinException);
}

}  // namespace
