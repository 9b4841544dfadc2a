// Windows-form and Unix-form paths.
#include <unistd.h>
#include <winhost.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hostpaths.h"

namespace k32 {

DWORD CopyOut(const std::string &text, LPSTR buf, DWORD size) {
  if (text.size() >= 0xFFFFFFFFu) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  DWORD length = static_cast<DWORD>(text.size());
  if (buf == nullptr || size <= length) return length + 1;
  std::memcpy(buf, text.data(), length);
  buf[length] = '\0';
  return length;
}

namespace {

bool IsSlash(char c) { return c == '\\' || c == '/'; }

bool HasDrive(const char *path) {
  return ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':';
}

std::string CurrentDir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
}

// "/a/./b//../c" -> "/a/c"; the input is absolute.
std::string Normalize(const std::string &absolute) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < absolute.size()) {
    size_t j = absolute.find('/', i);
    if (j == std::string::npos) j = absolute.size();
    std::string part = absolute.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto &part : parts) out += "/" + part;
  if (out.empty()) out = "/";
  // Keep a trailing separator that names a directory explicitly.
  if (absolute.size() > 1 && absolute.back() == '/' && out != "/") out += '/';
  return out;
}

}  // namespace

bool ToUnixPath(const char *path, std::string *out, DWORD *status) {
  if (path == nullptr) {
    *status = ERROR_INVALID_PARAMETER;
    return false;
  }
  if (HasDrive(path)) {
    if ((path[0] != 'Z' && path[0] != 'z') || (path[2] != '\0' && !IsSlash(path[2]))) {
      *status = ERROR_PATH_NOT_FOUND;
      return false;
    }
    path += 2;
    if (*path == '\0') {
      *out = "/";
      return true;
    }
  } else if (IsSlash(path[0]) && IsSlash(path[1]) && path[0] == '\\') {
    *status = ERROR_PATH_NOT_FOUND;  // UNC names have no Unix form
    return false;
  }
  std::string text(path);
  for (char &c : text) {
    if (c == '\\') c = '/';
  }
  *out = text;
  return true;
}

std::string ToWindowsPath(const std::string &unixPath) {
  std::string absolute = unixPath;
  if (absolute.empty() || absolute[0] != '/') absolute = CurrentDir() + "/" + absolute;
  std::string normal = Normalize(absolute);
  std::string out = "Z:";
  for (char c : normal) out += (c == '/') ? '\\' : c;
  return out;
}

}  // namespace k32

DWORD WINAPI HostPathToUnix(LPCSTR path, LPSTR buf, DWORD size) {
  std::string unixPath;
  DWORD status = ERROR_SUCCESS;
  if (!k32::ToUnixPath(path, &unixPath, &status)) {
    SetLastError(status);
    return 0;
  }
  return k32::CopyOut(unixPath, buf, size);
}

DWORD WINAPI HostPathToWindows(LPCSTR path, LPSTR buf, DWORD size) {
  std::string unixPath;
  DWORD status = ERROR_SUCCESS;
  if (!k32::ToUnixPath(path, &unixPath, &status)) {
    SetLastError(status);
    return 0;
  }
  return k32::CopyOut(k32::ToWindowsPath(unixPath), buf, size);
}
