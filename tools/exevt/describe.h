// The description of a record, found the way an event viewer finds it: the
// event source's EventMessageFile in the registry (REG_EXPAND_SZ expanded,
// several files separated by ';'), each file mapped as a data file and the
// record's event ID formatted from its message table with the record's
// strings as %1, %2, ...
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "evtfile.h"

namespace exevt {

struct Description {
  std::string text;    // the formatted message, or the sentence saying why there is none
  bool found = false;  // true when a message file held the event ID
  // When not found: why, in a few words ("the event source 'X' is not
  // registered"; a message file that cannot be loaded named with the
  // reason), for views that say it in one line beside the strings.
  std::string note;
};

class Describer {
 public:
  explicit Describer(std::string logName = "Application");
  ~Describer();
  Describer(const Describer &) = delete;
  Describer &operator=(const Describer &) = delete;

  Description Describe(const std::string &source, uint32_t eventId, const std::vector<std::string> &strings);

  // Drops what was learnt about event sources (their message files are read
  // from the registry again); mapped message files stay mapped.
  void ForgetSources() {
    m_Sources.clear();
    m_Messages.clear();
  }

 private:
  struct SourceInfo {
    bool registered = false;         // the source's key exists
    std::vector<std::string> files;  // its message files, expanded
  };
  struct ModuleInfo {
    HMODULE module = nullptr;
    DWORD error = 0;
  };
  const SourceInfo &Source(const std::string &name);
  const ModuleInfo &Module(const std::string &file);

  std::string m_LogName;
  // FormatMessageA's output, kept from record to record.
  std::vector<char> m_Buffer;
  std::map<std::string, SourceInfo> m_Sources;
  std::map<std::string, ModuleInfo> m_Modules;
  // Per source and event ID: the message as its file holds it (inserts not
  // filled), or where it was looked for.
  struct Lookup {
    bool found = false;
    std::string message;
    std::string searched, unloadable;
  };
  std::map<std::string, Lookup> m_Messages;
};

// ANSI form of UTF-16 record text, as the A calls take it ('?' for a
// character without one).
std::string Narrow(const std::u16string &text);

// The system's text of a Win32 status, without its closing line break and
// full stop ("error N" when the system has none).
std::string ErrorText(DWORD error);

}  // namespace exevt
