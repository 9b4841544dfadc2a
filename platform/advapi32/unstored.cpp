#include "unstored.h"

#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>
#include <winhost.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "evttypes.h"

namespace adv {
namespace {

std::mutex g_lock;
// Places that failed and were told, by what and where.
std::set<std::string> *g_failing = new std::set<std::string>;  // never destroyed: used from atexit handlers
std::atomic<bool> g_anyFailing{false};

void Say(const std::string &line) {
  std::string whole = line + "\n";
  const char *p = whole.data();
  size_t left = whole.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= size_t(n);
  }
}

std::string WindowsPath(const std::string &unixPath) {
  char buffer[4096];
  DWORD n = HostPathToWindows(unixPath.c_str(), buffer, sizeof buffer);
  if (n == 0 || n >= sizeof buffer) return unixPath;
  return std::string(buffer, n);
}

// The reason, in the lower case of a phrase inside a sentence.
std::string Reason(const std::string &unixPath, int err) {
  if (err == ENOENT) {
    // A directory that could not be made: the reason is its nearest existing
    // ancestor's.
    std::string dir = unixPath;
    for (;;) {
      const size_t slash = dir.rfind('/');
      if (slash == std::string::npos || slash == 0) break;
      dir.erase(slash);
      struct stat st;
      if (stat(dir.c_str(), &st) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
      } else if (access(dir.c_str(), W_OK | X_OK) != 0) {
        err = errno;
      }
      break;
    }
  }
  std::string text = std::strerror(err);
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1]))))
    text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The event viewer's name of the type, its number for another value.
std::string TypeName(uint16_t type) {
  const char *name = evtfile::EventTypeName(type);
  return name != nullptr ? name : std::to_string(type);
}

// UTF-8 of UTF-16 text (kernel32's conversion: an unpaired surrogate becomes
// U+FFFD), with the characters that would break the line escaped. UTF-8
// puts no byte below 0x80 into a multi-byte sequence, so escaping its bytes
// escapes exactly those characters.
void AppendText(const std::u16string &text, std::string *out) {
  std::string utf8;
  const int units = static_cast<int>(text.size());
  const int size =
      units == 0 ? 0 : WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
  if (size > 0) {
    utf8.resize(static_cast<size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, text.data(), units, &utf8[0], size, nullptr, nullptr);
  }
  for (const char byte : utf8) {
    const unsigned char c = static_cast<unsigned char>(byte);
    if (c == '\\') {
      *out += "\\\\";
    } else if (c == '\r') {
      *out += "\\r";
    } else if (c == '\n') {
      *out += "\\n";
    } else if (c == '\t') {
      *out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", unsigned(c));
      *out += buf;
    } else {
      *out += byte;
    }
  }
}

}  // namespace

void CannotWrite(const char *what, const std::string &unixPath, const std::string &why, const char *instead) {
  const std::string place = std::string(what) + " " + unixPath;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_failing->insert(place).second) return;
    g_anyFailing = true;
  }
  Say("exceptions: cannot write " + std::string(what) + " " + WindowsPath(unixPath) + ": " + why + " (" +
      instead + ")");
}

void CannotWrite(const char *what, const std::string &unixPath, int err, const char *instead) {
  CannotWrite(what, unixPath, Reason(unixPath, err), instead);
}

void Written(const char *what, const std::string &unixPath) {
  if (!g_anyFailing) return;
  std::lock_guard<std::mutex> guard(g_lock);
  g_failing->erase(std::string(what) + " " + unixPath);
  g_anyFailing = !g_failing->empty();
}

void UnstoredRecord(const evtfile::Event &e) {
  char id[16];
  std::snprintf(id, sizeof id, "0x%08X", unsigned(e.eventId));
  std::string line = "exceptions: record not stored: source ";
  AppendText(e.source, &line);
  line += ", type " + TypeName(e.eventType) + ", event ID " + id + ":";
  for (size_t i = 0; i < e.strings.size(); ++i) {
    line += i == 0 ? " " : " | ";
    AppendText(e.strings[i], &line);
  }
  Say(line);
}

}  // namespace adv
