#include "user.h"

#include <pwd.h>
#include <unistd.h>

namespace exevt {

namespace {

// SID layout: revision, count of sub-authorities, the 48-bit identifier
// authority (big-endian), then each sub-authority as 32 bits little-endian.
bool Parse(const std::vector<uint8_t> &sid, uint64_t *authority, std::vector<uint32_t> *subs) {
  if (sid.size() < 8 || sid[0] != 1) return false;
  size_t count = sid[1];
  if (count > 15 || sid.size() != 8 + 4 * count) return false;
  *authority = 0;
  for (size_t i = 2; i < 8; ++i) *authority = *authority << 8 | sid[i];
  subs->clear();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t *p = sid.data() + 8 + 4 * i;
    subs->push_back(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
  }
  return true;
}

}  // namespace

std::string SidText(const std::vector<uint8_t> &sid) {
  uint64_t authority = 0;
  std::vector<uint32_t> subs;
  if (!Parse(sid, &authority, &subs)) return "";
  std::string out = "S-1-" + std::to_string(authority);
  for (uint32_t s : subs) out += "-" + std::to_string(s);
  return out;
}

std::string SidUserName(const std::vector<uint8_t> &sid) {
  uint64_t authority = 0;
  std::vector<uint32_t> subs;
  if (!Parse(sid, &authority, &subs) || authority != 22 || subs.size() != 2 || subs[0] != 1) return "";
  struct passwd pw {};
  struct passwd *found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(static_cast<uid_t>(subs[1]), &pw, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_name)
    return "";
  return found->pw_name;
}

std::string UserLine(const std::vector<uint8_t> &sid) {
  if (sid.empty()) return "N/A";
  std::string text = SidText(sid);
  if (text.empty()) return "(not a SID: " + std::to_string(sid.size()) + " bytes)";
  std::string name = SidUserName(sid);
  return name.empty() ? text : name + " (" + text + ")";
}

}  // namespace exevt
