// RegKey_c: one open registry key, internal to the library.
//
// A key object is built on a root key, moves down by Open, creates sub-keys,
// and writes, reads and deletes values of the key it holds. It closes the key
// it holds when it is destroyed. Every operation that wraps one registry call
// is true exactly when that call returned ERROR_SUCCESS and raises nothing for
// a failed call; QueryValue raises when the value cannot be read.
#pragma once

#include <comdef.h>
#include <comutil.h>
#include <windows.h>

#include <string>

class RegKey_c {
 public:
  explicit RegKey_c(const HKEY &root);
  virtual ~RegKey_c();

  RegKey_c(const RegKey_c &) = delete;
  RegKey_c &operator=(const RegKey_c &) = delete;

  // Moves into subKey (one or more levels separated by backslashes). The
  // handle given up is closed unless it is a predefined root; after a failure
  // the object holds what RegOpenKeyExA left in its output.
  bool Open(const std::string &subKey);
  // Creates subKey (or opens it when it exists) below the held key, without
  // moving into it: non-volatile when persistent is 1, volatile otherwise.
  bool Create(const std::string &subKey, int persistent);
  bool DeleteKey(const std::string &subKey);
  // Looks for a direct sub-key named exactly subKey (case counts); with open,
  // moves into it when found. Ends at the first status other than success.
  bool FindKey(const std::string &subKey, bool open);
  bool SetValue(const std::string &name, const std::string &text);
  bool SetValue(const std::string &name, DWORD value);
  bool DeleteValue(const std::string &name);
  // The value as a VT_BSTR (REG_SZ, REG_EXPAND_SZ expanded), a VT_I4
  // (REG_DWORD) or VT_EMPTY (every other type). Throws EXRegistry_c carrying
  // the registry status when the value cannot be read (missing, longer than
  // 512 bytes, any other failure).
  _variant_t QueryValue(const std::string &name);
  // True when the value is anything but an empty text; raises as QueryValue.
  bool HasValue(const std::string &name);

 private:
  HKEY m_hKey;
};
