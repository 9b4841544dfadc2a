#include "testroot.h"

#include <cstdlib>

namespace extest {

std::string SystemRootUnix() {
  const char *root = std::getenv("SystemRoot");
  return root ? root : "";
}

std::string InRoot(const std::string &relative) { return SystemRootUnix() + "/" + relative; }

}  // namespace extest
