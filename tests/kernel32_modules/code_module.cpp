// A shared object loaded as code by the tests. Its constructor leaves a
// mark in the environment, so a test can tell whether its code ran.
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int K32mAnswer() { return 42; }

__attribute__((constructor)) static void MarkLoaded() { setenv("K32M_CODE_RAN", "1", 1); }
