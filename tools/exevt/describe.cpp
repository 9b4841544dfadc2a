#include "describe.h"

#include <cstdio>

#include "inserts.h"
#include "text.h"

namespace exevt {

namespace {

const char kEventLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";
const DWORD kMaxMessage = 64 * 1024;
// Identifiers whose lookup is kept (then the lot is forgotten and looked up again).
const size_t kMaxMessagesKept = 16384;

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string EventIdText(uint32_t id) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%u (0x%08X)", id & 0xFFFFu, id);
  return buffer;
}

std::string StringsPart(const std::vector<std::string> &strings) {
  if (strings.empty()) return "The event carries no strings.";
  std::string out =
      strings.size() == 1 ? "The event carries this string:" : "The event carries these strings:";
  for (const std::string &s : strings) out += "\n" + s;
  return out;
}

}  // namespace

std::string ErrorText(DWORD error) {
  char buffer[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                           buffer, sizeof buffer, nullptr);
  std::string text(buffer, n);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "error " + std::to_string(error);
  return text;
}

std::string Narrow(const std::u16string &text) {
  std::string out;
  if (extools::WideToNarrow(text, &out)) return out;
  // Keep what can be kept: each character that has an ANSI form, '?' for the others.
  out.clear();
  for (char16_t c : text) {
    std::string one;
    out += extools::WideToNarrow(std::u16string(1, c), &one) ? one : "?";
  }
  return out;
}

Describer::Describer(std::string logName) : m_LogName(std::move(logName)) {}

Describer::~Describer() {
  for (auto &m : m_Modules)
    if (m.second.module) FreeLibrary(m.second.module);
}

const Describer::SourceInfo &Describer::Source(const std::string &name) {
  auto it = m_Sources.find(name);
  if (it != m_Sources.end()) return it->second;
  SourceInfo info;
  HKEY key = nullptr;
  std::string path = kEventLogKey + m_LogName + "\\" + name;
  if (!name.empty() && RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    info.registered = true;
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, "EventMessageFile", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      std::vector<BYTE> data(size + 1, 0);
      if (RegQueryValueExA(key, "EventMessageFile", nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
        std::string value(reinterpret_cast<const char *>(data.data()), size);
        value = value.substr(0, value.find('\0'));
        if (type == REG_EXPAND_SZ) {
          DWORD needed = ExpandEnvironmentStringsA(value.c_str(), nullptr, 0);
          if (needed > 0) {
            std::vector<char> expanded(needed + 1);
            DWORD n = ExpandEnvironmentStringsA(value.c_str(), expanded.data(), needed + 1);
            if (n > 0 && n <= needed + 1) value.assign(expanded.data());
          }
        }
        size_t pos = 0;
        for (;;) {
          size_t semi = value.find(';', pos);
          std::string file =
              Trim(value.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
          if (!file.empty()) info.files.push_back(file);
          if (semi == std::string::npos) break;
          pos = semi + 1;
        }
      }
    }
    RegCloseKey(key);
  }
  return m_Sources.emplace(name, std::move(info)).first->second;
}

const Describer::ModuleInfo &Describer::Module(const std::string &file) {
  auto it = m_Modules.find(file);
  if (it != m_Modules.end()) return it->second;
  ModuleInfo info;
  info.module = LoadLibraryExA(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!info.module) info.error = GetLastError();
  return m_Modules.emplace(file, info).first->second;
}

Description Describer::Describe(const std::string &source, uint32_t eventId,
                                const std::vector<std::string> &strings) {
  Description d;
  const SourceInfo &info = Source(source);
  // Every sentence for a missing description starts the same way, says why,
  // and is followed by the record's strings on lines of their own.
  const std::string missing = "There is no description for event ID " + EventIdText(eventId) + ": ";
  if (info.files.empty()) {
    d.note = info.registered ? "the event source '" + source + "' names no message file"
                             : "the event source '" + source + "' is not registered";
    d.text = missing +
             (info.registered
                  ? "the event source '" + source + "' names no message file (EventMessageFile)."
                  : "the event source '" + source + "' is not registered for the " + m_LogName + " log.") +
             "\n" + StringsPart(strings);
    return d;
  }

  // What the message files say of this identifier, looked up once.
  std::string key = source + '\0' + std::to_string(eventId);
  auto known = m_Messages.find(key);
  if (known == m_Messages.end()) {
    if (m_Messages.size() >= kMaxMessagesKept) m_Messages.clear();
    Lookup look;
    m_Buffer.resize(kMaxMessage);
    for (const std::string &file : info.files) {
      const ModuleInfo &m = Module(file);
      if (!m.module) {
        look.unloadable += (look.unloadable.empty() ? "" : "; ") + file + ": " + ErrorText(m.error);
        continue;
      }
      // The message as written (line breaks and %0 %n %r %t done); the
      // record's strings are put in by FillInserts, the formatter is never
      // handed them.
      DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, m.module, eventId,
                               0, m_Buffer.data(), kMaxMessage, nullptr);
      if (n > 0) {
        look.found = true;
        look.message.assign(m_Buffer.data(), n);
        break;
      }
      look.searched += (look.searched.empty() ? "" : "; ") + file;
    }
    known = m_Messages.emplace(std::move(key), std::move(look)).first;
  }
  const Lookup &look = known->second;
  if (look.found) {
    d.text = FillInserts(look.message, strings);
    d.found = true;
    return d;
  }
  const std::string &unloadable = look.unloadable, &searched = look.searched;
  d.note = searched.empty()
               ? "the message file of the event source '" + source + "' cannot be loaded: " + unloadable
               : "no message file of the event source '" + source + "' holds it";
  if (searched.empty())
    d.text = missing + "the message file of the event source '" + source + "' cannot be loaded (" +
             unloadable + ").";
  else
    d.text = missing + "no message file of the event source '" + source + "' holds it (" + searched + ")" +
             (unloadable.empty() ? "" : "; others cannot be loaded (" + unloadable + ")") + ".";
  d.text += "\n" + StringsPart(strings);
  return d;
}

}  // namespace exevt
