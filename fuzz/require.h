// Require(condition): ends a fuzz run, with the condition that does not hold,
// when an invariant of the code under test is broken.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzzcheck {

inline void Check(bool condition, const char *text) {
  if (condition) return;
  std::fprintf(stderr, "does not hold: %s\n", text);
  std::abort();
}

}  // namespace fuzzcheck

#define Require(condition) ::fuzzcheck::Check((condition), #condition)
