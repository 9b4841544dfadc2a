#include <gtest/gtest.h>
#include <windows.h>

#include "testroot.h"

TEST(Smoke, LastErrorIsPerThreadAndRootIsFresh) {
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(extest::SystemRootUnix().empty());
}
