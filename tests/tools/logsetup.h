// What the tools' tests set up through the platform before they look at a
// log: Windows-form paths of files, an event source whose message file is a
// module of the tests, and records written as an application writes them.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
#include <winhost.h>

#include <string>
#include <vector>

namespace logsetup {

inline const char kAppLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

inline std::string WindowsPath(const std::string &unix) {
  char buffer[4096];
  DWORD n = HostPathToWindows(unix.c_str(), buffer, sizeof buffer);
  return std::string(buffer, n);
}

// The Application log's source `source`, with `module` (a Unix path) as its
// event message file.
inline void RegisterSource(const std::string &source, const std::string &module) {
  HKEY key = nullptr;
  std::string path = std::string(kAppLogKey) + "\\" + source;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  std::string file = WindowsPath(module);
  ASSERT_EQ(RegSetValueExA(key, "EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE *>(file.c_str()),
                           static_cast<DWORD>(file.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// One record under `source`, with its strings and data.
inline void Report(const char *source, WORD type, DWORD id, std::vector<const char *> strings,
                   const std::string &data = "") {
  HANDLE h = RegisterEventSourceA(nullptr, source);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(ReportEventA(h, type, 0, id, nullptr, static_cast<WORD>(strings.size()),
                           static_cast<DWORD>(data.size()), strings.data(),
                           data.empty() ? nullptr : const_cast<char *>(data.data())));
  DeregisterEventSource(h);
}

}  // namespace logsetup
