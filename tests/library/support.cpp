#include "support.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace libtest {

template struct Grant<SetSanityTag, &EXBase_c::SetSanity>;
template struct Grant<SanityCheckTag, &EXBase_c::SanityCheck>;
template struct Grant<ClearSanityTag, &EXBase_c::ClearSanity>;
template struct Grant<SerialNumberTag, &EXBase_c::m_SerialNumber>;
template struct Grant<DetailTag, &EXBase_c::m_Detail>;
template struct Grant<MessageTag, &EXBase_c::m_Message>;
template struct Grant<FileTag, &EXBase_c::m_File>;
template struct Grant<LineTag, &EXBase_c::m_Line>;
template struct Grant<RegisteredAppsTag, &EXBase_c::m_RegisteredApps>;
template struct Grant<OldSEHandlerTag, &EXBase_c::m_OldSEHandler>;
template struct Grant<OldTerminationTag, &EXBase_c::m_OldTerminationHandler>;
template struct Grant<OldUnexpectedTag, &EXBase_c::m_OldUnexpectedHandler>;
template struct Grant<BailTag, &EXBase_c::Bail>;
template struct Grant<UnexpectedTag, &EXBase_c::Unexpected>;

void SetSanity(const EXBase_c *e) { (e->*Member<SetSanityTag>::value)(); }
namespace {

// The marker's checks take a null object too (the library tests `this`
// itself), but a member call through a null pointer is undefined in C++. So
// they are called as what the Itanium C++ ABI makes them: functions that take
// the object's address first (both are non-virtual members of EXBase_c, so the
// member pointer holds the function's address and no adjustment).
template <typename Tag>
void CallWithObjectAddress(const EXBase_c *e) {
  const auto member = Member<Tag>::value;
  struct {
    uintptr_t function;
    ptrdiff_t adjustment;
  } raw;
  static_assert(sizeof raw == sizeof member, "Itanium C++ ABI member function pointer");
  std::memcpy(&raw, &member, sizeof raw);
  if ((raw.function & 1) != 0 || raw.adjustment != 0) std::abort();  // virtual, or in a base
  reinterpret_cast<void (*)(const EXBase_c *)>(raw.function)(e);
}

}  // namespace

void SanityCheck(const EXBase_c *e) { CallWithObjectAddress<SanityCheckTag>(e); }
void ClearSanity(const EXBase_c *e) { CallWithObjectAddress<ClearSanityTag>(e); }
long SerialNumber(const EXBase_c &e) { return e.*Member<SerialNumberTag>::value; }
const std::string &Detail(const EXBase_c &e) { return e.*Member<DetailTag>::value; }
void SetMessageAndDetail(EXBase_c *e, const std::string &message, const std::string &detail) {
  e->*Member<MessageTag>::value = message;
  e->*Member<DetailTag>::value = detail;
}
const std::string &File(const EXBase_c &e) { return e.*Member<FileTag>::value; }
int Line(const EXBase_c &e) { return e.*Member<LineTag>::value; }
std::vector<std::pair<int, void *> > &RegisteredApps() { return *Member<RegisteredAppsTag>::value; }
_se_translator_function OldSEHandler() { return *Member<OldSEHandlerTag>::value; }
terminate_function OldTerminationHandler() { return *Member<OldTerminationTag>::value; }
unexpected_function OldUnexpectedHandler() { return *Member<OldUnexpectedTag>::value; }
void (*BailHandler())() { return Member<BailTag>::value; }
void (*UnexpectedHandler())() { return Member<UnexpectedTag>::value; }

std::string ExecutableDir() {
  char buffer[1024] = {};
  const DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  std::string path(buffer, length);
  return path.substr(0, path.rfind('\\') + 1);
}

std::string TestModulePath(const std::string &stem) { return ExecutableDir() + stem + EX_MODULE_SUFFIX; }

bool SameRecord(const EXBase_c &a, const EXBase_c &b) {
  return SerialNumber(a) == SerialNumber(b) && a.Message() == b.Message() && Detail(a) == Detail(b) &&
         a.Error() == b.Error() && a.Severity() == b.Severity() && a.Source() == b.Source() &&
         File(a) == File(b) && Line(a) == Line(b);
}

std::string ProgramPath() {
  char path[1024] = {};
  const DWORD length = GetModuleFileNameA(GetModuleHandleA(nullptr), path, sizeof path);
  return std::string(path, length);
}

std::string Hex(const void *address) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%0*llX", static_cast<int>(2 * sizeof(void *)),
                static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(address)));
  return digits;
}

}  // namespace libtest
