/*
 * Registers a module as the message file of an event source in the Application log. RegisterSource
 * loads the module just long enough to learn its full file name, derives the source name from it,
 * then creates the key and writes two values. Each failure goes through Fail, which prints to
 * standard error and supplies the exit code 1.
 */
#include "source.h"

#include <windows.h>

#include <iostream>

#include "regtree.h"
#include "text.h"

namespace exreg {

namespace {

const char kApplicationLog[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

// The event-source name of a module file: its last backslash-separated
// component, cut before the last full stop.
std::string SourceName(const std::string &fileName) {
  size_t slash = fileName.rfind('\\');
  std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  // Only the last extension goes: C:\Tools\app.msg.dll gives app.msg. A name such as .dll leaves
  // nothing, which RegisterSource refuses.
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

int Fail(const std::string &message) {
  std::cerr << "exreg: register-source: " << extools::ForDisplay(message) << "\n";
  return 1;
}

}  // namespace

int RegisterSource(const std::string &module) {
  // With this flag Windows maps the module without running its DllMain or loading its imports.
  HMODULE h = LoadLibraryExA(module.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (!h)
    return Fail("cannot load the module " + module + ": " + StatusText(static_cast<LSTATUS>(GetLastError())));
  char buffer[512];
  DWORD length = GetModuleFileNameA(h, buffer, sizeof buffer);
  // A truncated name returns the full buffer size, so it is treated like failure (0) and leaves
  // `file` empty.
  const std::string file(buffer, length < sizeof buffer ? length : 0);
  // The name has been copied by now, so the handle is no longer needed.
  FreeLibrary(h);
  if (file.empty()) return Fail("the system gives no file name for " + module);
  const std::string source = SourceName(file);
  if (source.empty()) return Fail("the file name " + file + " gives no event-source name");

  const std::string key = std::string(kApplicationLog) + "\\" + source;
  HKEY k = nullptr;
  char emptyClass[] = "";
  // Opens the key if it exists, so registering again overwrites both values.
  LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, emptyClass, REG_OPTION_NON_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (status == ERROR_ACCESS_DENIED)
    return Fail("cannot write HKEY_LOCAL_MACHINE\\" + key + ": " + StatusText(status) +
                "\nRegistering an event source is for an administrator: run it as the owner of the registry "
                "(on a shared system root, the user who ran 'exreg init --shared', usually root).");
  if (status != ERROR_SUCCESS)
    return Fail("cannot create HKEY_LOCAL_MACHINE\\" + key + ": " + StatusText(status));
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size of REG_SZ data counts the terminating NUL, hence the + 1.
  status = RegSetValueExA(k, "EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE *>(file.c_str()),
                          static_cast<DWORD>(file.size() + 1));
  if (status == ERROR_SUCCESS)
    status = RegSetValueExA(k, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&types),
                            sizeof types);
  // Reached whether or not the writes succeeded, so the key is closed before `status` is judged. A
  // failed second write leaves the first in place.
  RegCloseKey(k);
  if (status != ERROR_SUCCESS)
    return Fail("cannot write the values of " + source + ": " + StatusText(status));
  std::cout << "Event source " << extools::ForDisplay(source) << " of the Application log: message file "
            << extools::ForDisplay(file) << "\n";
  return 0;
}

}  // namespace exreg
