// The Exceptions demo: throws and catches exceptions of several classes and
// severities, lets hardware faults come back as EXSystem_c, registers a
// message module of its own, and finally shows the event log.
#include <Exceptions.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The names of the demo's message module (its facility, its messages'
// identifiers), made from DemoMessages.mc when the module is built.
#include "DemoMessages.h"

namespace {

const char *SeverityName(EXBase_c::Severity_e s) {
  switch (s) {
    case EXBase_c::eTrace:
      return "trace";
    case EXBase_c::eWarning:
      return "warning";
    case EXBase_c::eError:
      return "error";
    case EXBase_c::eSerious:
      return "serious";
  }
  return "unknown";
}

// The message as printed lines: its own line breaks start indented lines.
std::string Indented(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i] == '\n' ? std::string("\n             ") : std::string(1, text[i]);
  }
  return out;
}

void Saw(const char *handler, const EXBase_c &e) {
  std::printf("  caught as %s: error 0x%08lX, severity %s (%d), source '%s'\n    message: %s\n", handler,
              e.Error(), SeverityName(e.Severity()), static_cast<int>(e.Severity()), e.Source().c_str(),
              Indented(e.Message()).c_str());
}

void Step(const char *what) { std::printf("\n== %s\n", what); }

// Faults. The accesses go through pointers the compiler cannot see through,
// so they really happen, and -fnon-call-exceptions (which the package sets)
// lets the translated exception leave these functions.
__attribute__((noinline)) void WriteThroughNull(int *volatile *where) { **where = 42; }

__attribute__((noinline)) int Divide(int a, volatile int *b) { return a / *b; }

// The module beside the demo executable, in the platform's path form.
std::string BesideExecutable(const std::string &name) {
  char path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string exe(path, n);
  size_t slash = exe.find_last_of("\\/");
  return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + name;
}

// One argument for the command interpreter that std::system uses.
std::string Quoted(const std::string &arg) {
#ifdef _WIN32
  return "\"" + arg + "\"";
#else
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
#endif
}

void Run(const char *tool, const std::vector<std::string> &arguments) {
  std::string command = Quoted(tool);
  for (const std::string &a : arguments) command += " " + Quoted(a);
  std::fflush(stdout);
  int rc = std::system(command.c_str());
  if (rc != 0) std::printf("(%s reported a failure)\n", tool);
}

}  // namespace

int main() {
  char windows[MAX_PATH * 4];
  UINT n = GetWindowsDirectoryA(windows, sizeof windows);
  const char *root = std::getenv("SystemRoot");
  std::printf("Exceptions demo\nSystem root: %s (%s)\n", root ? root : "(not set)",
              std::string(windows, n).c_str());
  std::printf("Every exception below writes one record into the Application log as it is constructed.\n");

  Step("An application warning with its own text");
  try {
    throw EXApplication_c(__LINE__, __FILE__, "The configuration file was not found; the defaults are used",
                          EXBase_c::eWarning);
  } catch (const EXApplication_c &e) {
    Saw("EXApplication_c", e);
  }

  Step("A program trace");
  try {
    throw EXTrace_c(__LINE__, __FILE__, "Demo started", EXBase_c::eTrace);
  } catch (const EXBase_c &e) {
    Saw("EXBase_c", e);
  }

  Step("A system error: the text of ERROR_ACCESS_DENIED comes from the system catalog");
  try {
    throw EXSystem_c(__LINE__, __FILE__, ERROR_ACCESS_DENIED, EXBase_c::eError);
  } catch (const EXSystem_c &e) {
    Saw("EXSystem_c", e);
  }

  Step("A registry error with a detail text, caught by its base class");
  try {
    throw EXRegistry_c(__LINE__, __FILE__, ERROR_FILE_NOT_FOUND, "(key HKLM\\SOFTWARE\\Demo)",
                       EXBase_c::eError);
  } catch (const EXSystem_c &e) {
    Saw("EXSystem_c", e);
  }

  Step("A catalog message: identifier 0x81010003 of the library's own catalog");
  try {
    throw EXSanity_c(__LINE__, __FILE__, static_cast<long>(0x81010003), EXBase_c::eSerious);
  } catch (const EXSanity_c &e) {
    Saw("EXSanity_c", e);
  }

  Step("A socket error of a severity the library does not know (7)");
  try {
    throw EXSocket_c(__LINE__, __FILE__, "The peer closed the connection",
                     static_cast<EXBase_c::Severity_e>(7));
  } catch (const EXNetwork_c &e) {
    Saw("EXNetwork_c", e);
  }

  Step("A real access violation: writing through a null pointer");
  try {
    int *volatile null = nullptr;
    WriteThroughNull(&null);
    std::printf("  (not reached)\n");
  } catch (const EXSystem_c &e) {
    Saw("EXSystem_c", e);
  }

  Step("A real integer division by zero");
  try {
    volatile int zero = 0;
    std::printf("  (not reached: %d)\n", Divide(1, &zero));
  } catch (const EXSystem_c &e) {
    Saw("EXSystem_c", e);
  }

  Step("The demo's own message module, registered under application id 0x200");
  std::string module = BesideExecutable(DEMO_MESSAGE_MODULE);
  if (!EXBase_c::Register(module, FACILITY_DEMO)) {
    std::printf("  could not register %s\n", module.c_str());
    return 1;
  }
  std::printf("  registered %s\n", module.c_str());
  try {
    throw EXApplication_c(__LINE__, __FILE__, static_cast<long>(DEMO_ORDER_REJECTED), "(order 4711)",
                          EXBase_c::eError);
  } catch (const EXApplication_c &e) {
    Saw("EXApplication_c", e);
  }
  EXBase_c::UnRegister(FACILITY_DEMO);

#ifdef DEMO_REGTOOL
  Step("The event sources in the registry (exreg query ... /s)");
  Run(DEMO_REGTOOL, {"query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", "/s"});
#endif
#ifdef DEMO_VIEWER
  Step("The Application log, as an event viewer shows it (exevt)");
  Run(DEMO_VIEWER, {});
#else
  std::printf("\n(The package has no event-log viewer on this target.)\n");
#endif
  return 0;
}
