// The process environment with Windows' rules: variable names compare without
// regard to case, values are read and written through the C library's
// environment so that child processes and getenv() see the same variables.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "critsec.h"

extern char **environ;

namespace {

k32::Section g_envLock;

// Case folding of the ANSI code page's letters (ASCII and Latin-1).
unsigned char Fold(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 'A');
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 0x20);
  return c;
}

bool SameName(const char *a, size_t alen, const char *b, size_t blen) {
  if (alen != blen) return false;
  for (size_t i = 0; i < alen; ++i) {
    if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The first "NAME=value" entry whose name matches, or nullptr. Windows allows
// a name to begin with '=' (the per-drive directories), so the separator is
// looked for from the second character on. Caller holds g_envLock.
const char *FindEntry(const char *name, size_t len, size_t *nameLen = nullptr) {
  if (len == 0 || !environ) return nullptr;
  for (char **e = environ; *e; ++e) {
    const char *eq = std::strchr(*e + 1, '=');
    if (!eq || !**e) continue;
    size_t elen = static_cast<size_t>(eq - *e);
    if (SameName(*e, elen, name, len)) {
      if (nameLen) *nameLen = elen;
      return eq + 1;
    }
  }
  return nullptr;
}

bool ValidName(const char *name) { return name && *name && !std::strchr(name + 1, '='); }

}  // namespace

DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize) {
  if (!lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<k32::Section> lock(g_envLock);
  const char *value = FindEntry(lpName, std::strlen(lpName));
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  size_t len = std::strlen(value);
  if (!lpBuffer || len >= nSize) return static_cast<DWORD>(len + 1);
  std::memcpy(lpBuffer, value, len + 1);
  return static_cast<DWORD>(len);
}

BOOL WINAPI SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue) {
  if (!ValidName(lpName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<k32::Section> lock(g_envLock);
  size_t len = std::strlen(lpName);
  if (!lpValue) {
    // Remove every spelling of the name.
    size_t nameLen;
    while (const char *value = FindEntry(lpName, len, &nameLen)) {
      std::string existing(value - nameLen - 1, nameLen);
      if (unsetenv(existing.c_str()) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
      }
    }
    return TRUE;
  }
  // An existing variable keeps the spelling of its name.
  std::string target(lpName);
  size_t nameLen;
  if (const char *value = FindEntry(lpName, len, &nameLen)) target.assign(value - nameLen - 1, nameLen);
  if (setenv(target.c_str(), lpValue, 1) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize) {
  if (!lpSrc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string out;
  {
    std::lock_guard<k32::Section> lock(g_envLock);
    const char *p = lpSrc;
    while (*p) {
      if (*p != '%') {
        out.push_back(*p++);
        continue;
      }
      const char *close = std::strchr(p + 1, '%');
      if (!close) {  // a lone '%': the rest stays as written
        out.append(p);
        break;
      }
      const char *value = FindEntry(p + 1, static_cast<size_t>(close - p - 1));
      if (value) {
        out.append(value);
        p = close + 1;
      } else {
        // Unknown (or empty) name: "%NAME%" stays as written.
        out.append(p, static_cast<size_t>(close - p + 1));
        p = close + 1;
      }
    }
  }
  // The size counts the terminating NUL. A buffer that is too small is left
  // as it was; the caller learns the size it needs.
  DWORD needed = static_cast<DWORD>(out.size() + 1);
  if (lpDst && nSize >= needed) {
    std::memcpy(lpDst, out.c_str(), needed);
  } else {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
  }
  return needed;
}
