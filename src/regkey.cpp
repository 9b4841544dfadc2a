#include "regkey.h"

#include <cstring>
#include <vector>

#include "Exceptions.h"

namespace {

// HKEY_CLASSES_ROOT (0x80000000) up to HKEY_PERFORMANCE_NLSTEXT (0x80000060):
// handles that are never closed when an Open gives them up.
bool IsPredefined(HKEY key) {
  const ULONG_PTR value = reinterpret_cast<ULONG_PTR>(key);
  const ULONG_PTR first = reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT);
  return value >= first && value <= first + 0x60;
}

}  // namespace

RegKey_c::RegKey_c(const HKEY &root) : m_hKey(root) {}

RegKey_c::~RegKey_c() { RegCloseKey(m_hKey); }

bool RegKey_c::Open(const std::string &subKey) {
  const HKEY previous = m_hKey;
  const LSTATUS status = RegOpenKeyExA(m_hKey, subKey.c_str(), 0, KEY_ALL_ACCESS, &m_hKey);
  if (m_hKey != previous && !IsPredefined(previous)) RegCloseKey(previous);
  return status == ERROR_SUCCESS;
}

bool RegKey_c::Create(const std::string &subKey, int persistent) {
  char emptyClass[] = "";
  const DWORD options = persistent == 1 ? REG_OPTION_NON_VOLATILE : REG_OPTION_VOLATILE;
  HKEY created = nullptr;
  DWORD disposition = 0;
  const LSTATUS status = RegCreateKeyExA(m_hKey, subKey.c_str(), 0, emptyClass, options, KEY_ALL_ACCESS,
                                         nullptr, &created, &disposition);
  if (status != ERROR_SUCCESS) return false;
  RegCloseKey(created);
  return true;
}

bool RegKey_c::DeleteKey(const std::string &subKey) {
  return RegDeleteKeyA(m_hKey, subKey.c_str()) == ERROR_SUCCESS;
}

bool RegKey_c::FindKey(const std::string &subKey, bool open) {
  char name[512 + 1];
  for (DWORD index = 0;; ++index) {
    DWORD size = sizeof name;
    if (RegEnumKeyExA(m_hKey, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      return false;
    if (size > 512) size = 512;
    if (subKey.size() == size && std::memcmp(subKey.data(), name, size) == 0)
      return open ? Open(subKey) : true;
  }
}

bool RegKey_c::SetValue(const std::string &name, const std::string &text) {
  return RegSetValueExA(m_hKey, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1)) == ERROR_SUCCESS;
}

bool RegKey_c::SetValue(const std::string &name, DWORD value) {
  BYTE data[4];
  std::memcpy(data, &value, sizeof data);
  return RegSetValueExA(m_hKey, name.c_str(), 0, REG_DWORD, data, sizeof data) == ERROR_SUCCESS;
}

bool RegKey_c::DeleteValue(const std::string &name) {
  return RegDeleteValueA(m_hKey, name.c_str()) == ERROR_SUCCESS;
}

_variant_t RegKey_c::QueryValue(const std::string &name) {
  BYTE data[512] = {};
  DWORD type = 0;
  DWORD size = sizeof data;
  const LSTATUS status = RegQueryValueExA(m_hKey, name.c_str(), nullptr, &type, data, &size);
  if (status != ERROR_SUCCESS) {
    throw EXRegistry_c(__LINE__, __FILE__, static_cast<long>(status), EXBase_c::eError);
  }
  if (size > sizeof data) size = sizeof data;
  const char *chars = reinterpret_cast<const char *>(data);

  _variant_t value;
  switch (type) {
    case REG_SZ:
      value = std::string(chars, strnlen(chars, size)).c_str();
      break;
    case REG_EXPAND_SZ: {
      const std::string source(chars, strnlen(chars, size));
      const DWORD needed = ExpandEnvironmentStringsA(source.c_str(), nullptr, 0);
      std::vector<char> expanded(needed + 1, '\0');
      ExpandEnvironmentStringsA(source.c_str(), expanded.data(), needed);
      value = expanded.data();
      break;
    }
    case REG_DWORD: {
      LONG number = 0;
      std::memcpy(&number, data, sizeof number);
      value = _variant_t(static_cast<long>(number), VT_I4);
      break;
    }
    default:
      break;
  }
  return _variant_t(value);
}

bool RegKey_c::HasValue(const std::string &name) {
  const _variant_t value = QueryValue(name);
  return value != _variant_t("");
}
