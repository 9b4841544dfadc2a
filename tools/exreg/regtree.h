// Registry access for the registry tool: key paths with their root names,
// reading a key's values and sub-keys, deleting a whole tree. Everything goes
// through the Win32 registry calls, so the tool works on the hosted store and
// on Windows alike.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace exreg {

struct Value {
  std::string name;  // "" is the key's default value
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct KeyPath {
  HKEY root = nullptr;
  std::string rootName;  // the long form: HKEY_LOCAL_MACHINE, ...
  std::string subKey;    // without leading or trailing backslashes; "" is the root itself
  std::string Full() const { return subKey.empty() ? rootName : rootName + "\\" + subKey; }
};

// Parses "HKLM\Software\X" or "HKEY_LOCAL_MACHINE\Software\X" (root names
// in either form, any case). False with a message for an unknown root.
bool ParseKeyPath(const std::string &text, KeyPath *path, std::string *error);

// A key's values in the order the store enumerates them.
LSTATUS ReadValues(HKEY key, std::vector<Value> *values);

// A key's sub-key names, sorted case-insensitively as Windows lists them.
LSTATUS ReadSubKeys(HKEY key, std::vector<std::string> *names);

// Deletes `subKey` of `root` with everything below it.
LSTATUS DeleteTree(HKEY root, const std::string &subKey);

// The name of a value type as reg.exe writes it (REG_SZ, ...), or the number.
std::string TypeName(DWORD type);
// The type for a name accepted by "add /t"; false when unknown.
bool TypeFromName(const std::string &name, DWORD *type);

// Text of a Win32 status for error messages: the system message when there
// is one, the number otherwise.
std::string StatusText(LSTATUS status);

}  // namespace exreg
