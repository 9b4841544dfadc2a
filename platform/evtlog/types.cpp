/*
 * Translates event types between number, key and display name by searching one small table.
 * Unknown numbers give nullptr; an unknown key gives false and leaves *type untouched.
 */
#include <cctype>

#include "evttypes.h"

namespace evtfile {
namespace {

struct TypeNames {
  uint16_t type;
  const char *key;
  const char *name;
};

constexpr TypeNames kTypes[] = {
    {0, "success", "Success"},
    {1, "error", "Error"},
    {2, "warning", "Warning"},
    {4, "information", "Information"},
    {8, "audit-success", "Success Audit"},
    {16, "audit-failure", "Failure Audit"},
};

// Only text is lowered, so table keys must be lower case. Both strings must end together: "Error"
// matches "error", but "err" does not.
bool SameKey(const std::string &text, const char *key) {
  size_t i = 0;
  for (; i < text.size() && key[i] != '\0'; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != key[i]) return false;
  return i == text.size() && key[i] == '\0';
}

}  // namespace

const char *EventTypeKey(uint16_t type) {
  for (const TypeNames &t : kTypes)
    if (t.type == type) return t.key;
  return nullptr;
}

const char *EventTypeName(uint16_t type) {
  for (const TypeNames &t : kTypes)
    if (t.type == type) return t.name;
  return nullptr;
}

bool EventTypeFromKey(const std::string &key, uint16_t *type) {
  for (const TypeNames &t : kTypes) {
    if (SameKey(key, t.key)) {
      *type = t.type;
      return true;
    }
  }
  // A short form accepted on input only; EventTypeKey gives "information" for 4.
  if (SameKey(key, "info")) {
    *type = 4;
    return true;
  }
  return false;
}

}  // namespace evtfile
