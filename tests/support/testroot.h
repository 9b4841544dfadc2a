// Helpers shared by the tests: the system root of the running test and
// paths inside it.
#pragma once

#include <string>

namespace extest {

// The Unix path of the current system root (the SystemRoot variable).
std::string SystemRootUnix();

// Path (Unix form) of a file inside the system root, e.g. "System32/config/AppEvent.Evt".
std::string InRoot(const std::string &relative);

}  // namespace extest
