// Helpers of the library tests: reach the private members that the library
// keeps for its own use, user classes derived from the family, and the paths
// of the modules built beside the tests.
#pragma once

#include <Exceptions.h>
#include <windows.h>

#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace libtest {

// Access to private members through explicit instantiation (which does not
// check access): Member<Tag>::value is the member pointer of Tag.
template <typename Tag>
struct Member {
  static typename Tag::type value;
};
template <typename Tag>
typename Tag::type Member<Tag>::value;

template <typename Tag, typename Tag::type Pointer>
struct Grant {
  Grant() { Member<Tag>::value = Pointer; }
  static Grant instance;
};
template <typename Tag, typename Tag::type Pointer>
Grant<Tag, Pointer> Grant<Tag, Pointer>::instance;

struct SetSanityTag {
  typedef void (EXBase_c::*type)() const;
};
struct SanityCheckTag {
  typedef void (EXBase_c::*type)() const;
};
struct ClearSanityTag {
  typedef void (EXBase_c::*type)() const;
};
struct SerialNumberTag {
  typedef long EXBase_c::*type;
};
struct DetailTag {
  typedef std::string EXBase_c::*type;
};
struct MessageTag {
  typedef std::string EXBase_c::*type;
};
struct FileTag {
  typedef std::string EXBase_c::*type;
};
struct LineTag {
  typedef int EXBase_c::*type;
};
struct RegisteredAppsTag {
  typedef std::vector<std::pair<int, void *> > *type;
};
struct OldSEHandlerTag {
  typedef _se_translator_function *type;
};
struct OldTerminationTag {
  typedef terminate_function *type;
};
struct OldUnexpectedTag {
  typedef unexpected_function *type;
};
struct BailTag {
  typedef void (*type)();
};
struct UnexpectedTag {
  typedef void (*type)();
};

// Private members (defined in support.cpp, which holds the grants).
void SetSanity(const EXBase_c *e);
void SanityCheck(const EXBase_c *e);
void ClearSanity(const EXBase_c *e);
long SerialNumber(const EXBase_c &e);
// Sets the message text (as a format, before resolution) and the detail.
void SetMessageAndDetail(EXBase_c *e, const std::string &message, const std::string &detail);
const std::string &Detail(const EXBase_c &e);
const std::string &File(const EXBase_c &e);
int Line(const EXBase_c &e);
std::vector<std::pair<int, void *> > &RegisteredApps();
_se_translator_function OldSEHandler();
terminate_function OldTerminationHandler();
unexpected_function OldUnexpectedHandler();
void (*BailHandler())();
void (*UnexpectedHandler())();

// Directory of the running test executable, in the platform's path form,
// with its trailing backslash.
std::string ExecutableDir();
// Full path of a module built beside the tests ("ex_test_orders" gives
// ...\ex_test_orders.so on the hosted target, ...\ex_test_orders.dll on Windows).
std::string TestModulePath(const std::string &stem);
// Full path of the running program, as the platform gives it.
std::string ProgramPath();
// An address as the translator writes it: upper-case hexadecimal digits,
// as many as a pointer has (without the "0x").
std::string Hex(const void *address);
// Every field, compared (the class is compared separately, by type).
bool SameRecord(const EXBase_c &a, const EXBase_c &b);

}  // namespace libtest

// User classes: one derived from an extendable class through its protected
// constructors, one from a leaf class; both expose the protected operations.
namespace orders {

class EXOrder_c : public EXApplication_c {
 public:
  EXOrder_c(int line, const std::string &file, const std::string &text, Severity_e severity)
      : EXApplication_c(line, file, text, severity, typeid(EXOrder_c)) {}
  EXOrder_c(int line, const std::string &file, long error, Severity_e severity)
      : EXApplication_c(line, file, error, severity, typeid(EXOrder_c)) {}
  EXOrder_c(int line, const std::string &file, long error, const std::string &text, Severity_e severity)
      : EXApplication_c(line, file, error, text, severity, typeid(EXOrder_c)) {}

  using EXBase_c::BuildHeader;
  using EXBase_c::GetErrorMessage;
  using EXBase_c::IsAppError;
  using EXBase_c::IsSystemError;
  using EXBase_c::LogError;
  using EXBase_c::Source;
};

class EXOrderTrace_c : public EXTrace_c {
 public:
  EXOrderTrace_c(int line, const std::string &file, const std::string &text, Severity_e severity)
      : EXTrace_c(line, file, text, severity) {}
};

}  // namespace orders
