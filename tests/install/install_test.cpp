// The installed package: the platform modules, whose names are generic
// (kernel32.so, ...), sit in a directory of their own, and every installed
// module and tool finds them there by its own RUNPATH alone.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "testroot.h"
#include "toolrun.h"

namespace {

const char *const kPlatformModules[] = {"kernel32.so", "advapi32.so", "msvcrt.so", "oleaut32.so"};

std::set<std::string> FilesIn(const std::string &dir) {
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      struct stat st;
      if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.insert(name);
    }
    closedir(d);
  }
  return names;
}

std::string RealPath(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Prefix = extest::InRoot("prefix");
    const toolrun::Result r = toolrun::Run(EX_CMAKE, {"--install", EX_BUILD_DIR, "--prefix", m_Prefix});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  std::string Path(const std::string &relative) const { return m_Prefix + "/" + relative; }
  std::string m_Prefix;
};

TEST_F(InstallTest, PlatformModulesHaveADirectoryOfTheirOwn) {
  const std::set<std::string> lib = FilesIn(Path(EX_LIBDIR));
  const std::set<std::string> modules = FilesIn(Path(EX_MODULEDIR));
  EXPECT_TRUE(lib.count("Exceptions.so"));
  for (const char *name : kPlatformModules) {
    EXPECT_TRUE(modules.count(name)) << name << " not in " << EX_MODULEDIR;
    EXPECT_FALSE(lib.count(name)) << name << " installed among the system's libraries";
  }
}

// What the dynamic linker finds for each installed file, with no search path
// from the environment.
TEST_F(InstallTest, EveryInstalledFileFindsThePlatformModules) {
  const std::string moduleDir = Path(EX_MODULEDIR);
  std::set<std::string> files = {Path(EX_LIBDIR) + "/Exceptions.so", Path("bin/exreg"), Path("bin/exevt")};
  for (const char *name : kPlatformModules) files.insert(moduleDir + "/" + name);
  for (const std::string &file : files) {
    const toolrun::Result r = toolrun::Run("/usr/bin/env", {"-u", "LD_LIBRARY_PATH", "ldd", file});
    ASSERT_EQ(r.status, 0) << file << ": " << r.err;
    EXPECT_EQ(r.out.find("not found"), std::string::npos) << file << ":\n" << r.out;
    for (const char *name : kPlatformModules) {
      for (const std::string &line : toolrun::Lines(r.out)) {
        const std::string arrow = std::string(name) + " => ";
        const size_t at = line.find(arrow);
        if (at == std::string::npos) continue;
        const size_t start = at + arrow.size();
        const std::string found = line.substr(start, line.find(" (", start) - start);
        EXPECT_EQ(RealPath(found), RealPath(moduleDir + "/" + name)) << file << ": " << line;
      }
    }
  }
}

TEST_F(InstallTest, InstalledToolsRun) {
  for (const char *tool : {"bin/exreg", "bin/exevt"}) {
    const toolrun::Result r = toolrun::Run("/usr/bin/env", {"-u", "LD_LIBRARY_PATH", Path(tool), "--help"});
    EXPECT_EQ(r.status, 0) << tool << ": " << r.out << r.err;
  }
}

}  // namespace
