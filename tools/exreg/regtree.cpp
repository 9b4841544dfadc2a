#include "regtree.h"

#include <algorithm>
#include <cstdio>

#include "text.h"

namespace exreg {

namespace {

struct RootName {
  const char *longName;
  const char *shortName;
  HKEY key;
};

const RootName kRoots[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE},   {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
    {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},     {"HKEY_USERS", "HKU", HKEY_USERS},
    {"HKEY_CURRENT_CONFIG", "HKCC", HKEY_CURRENT_CONFIG},
};

struct TypeEntry {
  const char *name;
  DWORD type;
};

const TypeEntry kTypes[] = {
    {"REG_NONE", REG_NONE},           {"REG_SZ", REG_SZ},
    {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_BINARY", REG_BINARY},
    {"REG_DWORD", REG_DWORD},         {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
    {"REG_LINK", REG_LINK},           {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_QWORD", REG_QWORD},
};

}  // namespace

bool ParseKeyPath(const std::string &text, KeyPath *path, std::string *error) {
  std::string rest = text;
  while (!rest.empty() && rest.back() == '\\') rest.pop_back();
  size_t slash = rest.find('\\');
  std::string root = extools::AsciiUpper(rest.substr(0, slash));
  for (const RootName &r : kRoots) {
    if (root == r.longName || root == r.shortName) {
      path->root = r.key;
      path->rootName = r.longName;
      path->subKey = slash == std::string::npos ? "" : rest.substr(slash + 1);
      while (!path->subKey.empty() && path->subKey.front() == '\\') path->subKey.erase(0, 1);
      return true;
    }
  }
  *error =
      "'" + text + "' does not start with a registry root (HKLM, HKCU, HKCR, HKU, HKCC or their long names)";
  return false;
}

LSTATUS ReadValues(HKEY key, std::vector<Value> *values) {
  values->clear();
  DWORD count = 0, maxName = 0, maxData = 0;
  LSTATUS status = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                                    &maxName, &maxData, nullptr, nullptr);
  if (status != ERROR_SUCCESS) return status;
  std::vector<char> name(maxName + 2);
  std::vector<BYTE> data(maxData + 2);
  for (DWORD index = 0;; ++index) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD dataLength = static_cast<DWORD>(data.size());
    DWORD type = REG_NONE;
    status = RegEnumValueA(key, index, name.data(), &nameLength, nullptr, &type, data.data(), &dataLength);
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (status == ERROR_MORE_DATA) {
      // The key changed since it was measured: grow and read this entry again.
      name.resize(std::max<size_t>(name.size() * 2, 16384));
      data.resize(std::max<size_t>(data.size() * 2, dataLength + 2));
      --index;
      continue;
    }
    if (status != ERROR_SUCCESS) return status;
    Value v;
    v.name.assign(name.data(), nameLength);
    v.type = type;
    v.data.assign(data.begin(), data.begin() + dataLength);
    values->push_back(std::move(v));
  }
}

LSTATUS ReadSubKeys(HKEY key, std::vector<std::string> *names) {
  names->clear();
  std::vector<char> name(512);
  for (DWORD index = 0;; ++index) {
    DWORD length = static_cast<DWORD>(name.size());
    LSTATUS status = RegEnumKeyExA(key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA) {
      name.resize(name.size() * 2);
      --index;
      continue;
    }
    if (status != ERROR_SUCCESS) return status;
    names->emplace_back(name.data(), length);
  }
  std::stable_sort(names->begin(), names->end(), [](const std::string &a, const std::string &b) {
    return extools::AsciiUpper(a) < extools::AsciiUpper(b);
  });
  return ERROR_SUCCESS;
}

LSTATUS DeleteTree(HKEY root, const std::string &subKey) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExA(root, subKey.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::string> children;
  status = ReadSubKeys(key, &children);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return status;
  for (const std::string &child : children) {
    status = DeleteTree(root, subKey + "\\" + child);
    if (status != ERROR_SUCCESS) return status;
  }
  return RegDeleteKeyA(root, subKey.c_str());
}

std::string TypeName(DWORD type) {
  for (const TypeEntry &t : kTypes)
    if (t.type == type) return t.name;
  return "REG_0x" + [type] {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%X", static_cast<unsigned>(type));
    return std::string(buffer);
  }();
}

bool TypeFromName(const std::string &name, DWORD *type) {
  std::string upper = extools::AsciiUpper(name);
  for (const TypeEntry &t : kTypes) {
    if (upper == t.name) {
      *type = t.type;
      return true;
    }
  }
  return false;
}

std::string StatusText(LSTATUS status) {
  char buffer[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(status), 0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  char number[32];
  std::snprintf(number, sizeof number, "status %ld", static_cast<long>(status));
  return text.empty() ? std::string(number) : text + " (" + number + ")";
}

}  // namespace exreg
