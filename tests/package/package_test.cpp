// The hosted packages as CPack makes them. The .tar.gz, unpacked into a fresh
// prefix, holds the library, the tools with their manual pages, the CMake
// package and the pkg-config file, and programs built against it (the demo
// through CMake, a small one with a message module of its own through
// pkg-config and exmc) write their records. The Debian packages are installed
// on this machine as a user installs them (apt, as root), used the same way
// from /usr, checked by lintian, and purged.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "testroot.h"
#include "toolrun.h"

namespace {

bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The files in `dir` whose names end in `suffix`, sorted.
std::vector<std::string> FilesEndingIn(const std::string &dir, const std::string &suffix) {
  std::vector<std::string> found;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        found.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string Describe(const toolrun::Result &r) {
  return "status " + std::to_string(r.status) + "\n" + r.out + r.err;
}

std::vector<std::string> Words(const std::string &text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ' || c == '\n' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

// Builds the packages of one CPack generator into a directory of the test's
// root; the files ending in `suffix`.
std::vector<std::string> Pack(const char *generator, const std::string &suffix) {
  const std::string packages = extest::InRoot(std::string("packages-") + generator);
  toolrun::Result r = toolrun::Run(
      EX_CPACK,
      {"-G", generator, "--config", std::string(EX_BUILD_DIR) + "/CPackConfig.cmake", "-B", packages});
  EXPECT_EQ(r.status, 0) << Describe(r);
  return FilesEndingIn(packages, suffix);
}

// The demo, as the README builds it, against the package found with
// `prefixPath` (none: the system's).
void BuildAndRunTheDemo(const std::string &prefixPath) {
  const std::string demo = extest::InRoot("demo");
  std::vector<std::string> configure = {
      "-S", std::string(EX_SOURCE_DIR) + "/demo", "-B", demo, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=g++"};
  if (!prefixPath.empty()) configure.push_back("-DCMAKE_PREFIX_PATH=" + prefixPath);
  toolrun::Result r = toolrun::Run(EX_CMAKE, configure);
  ASSERT_EQ(r.status, 0) << Describe(r);
  r = toolrun::Run(EX_CMAKE, {"--build", demo});
  ASSERT_EQ(r.status, 0) << Describe(r);
  r = toolrun::Run(demo + "/exceptions-demo", {});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // The demo shows the log with the package's viewer: its own module's sentence under the report.
  EXPECT_NE(r.out.find("The order was rejected: the warehouse has no stock of the article"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("of file 'demo.cpp'"), std::string::npos) << r.out;
}

const char kTinyMc[] =
    "MessageIdTypedef=DWORD\n"
    "FacilityNames=(Tiny=0x1F0)\n"
    "LanguageNames=(English=0x409:MSG00409)\n"
    "\n"
    "MessageId=0x3\nSeverity=Warning\nFacility=Tiny\nSymbolicName=TINY_STOCK_LOW\nLanguage=English\n"
    "%1 %n The stock is low\n.\n";
const char kTinyProgram[] =
    "#include <Exceptions.h>\n"
    "#include <cstdio>\n"
    "#include \"TinyMessages.h\"\n"
    "int main() {\n"
    "  if (!EXBase_c::Register(\"TinyMessages.so\", 0x1F0)) return 2;\n"
    "  try {\n"
    "    throw EXApplication_c(__LINE__, \"tiny.cpp\", static_cast<long>(TINY_STOCK_LOW), \"built with "
    "pkg-config\",\n"
    "                          EXBase_c::eWarning);\n"
    "  } catch (const EXApplication_c &e) {\n"
    "    std::printf(\"%08lX %s\\n\", e.Error(), e.Source().c_str());\n"
    "  }\n"
    "  return EXCEPTIONS_VERSION >= 10000 ? 0 : 1;\n"
    "}\n";

// A program and its message module built with the pkg-config file alone
// (`env` says where it is) and the package's exmc; its record read back
// with the package's viewer. A relocatable package's .pc names its files
// through its own directory, an installed one by their paths.
void BuildWithPkgConfig(const toolrun::Env &env, const std::string &viewer, bool relocatable) {
  const std::string dir = extest::InRoot("tiny");
  toolrun::Run("/bin/mkdir", {"-p", dir});
  toolrun::WriteFile(dir + "/tiny.cpp", kTinyProgram);
  toolrun::WriteFile(dir + "/TinyMessages.mc", kTinyMc);
  toolrun::Result exmc = toolrun::Run("/usr/bin/env", {"pkg-config", "--variable=exmc", "exceptions"}, env);
  ASSERT_EQ(exmc.status, 0) << Describe(exmc);
  const std::vector<std::string> exmcPath = Words(exmc.out);
  ASSERT_EQ(exmcPath.size(), 1u) << exmc.out;
  toolrun::Result r = toolrun::Run(exmcPath[0], {"-o", dir + "/TinyMessages.so", dir + "/TinyMessages.mc"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(Exists(dir + "/TinyMessages.h"));

  toolrun::Result flags =
      toolrun::Run("/usr/bin/env", {"pkg-config", "--cflags", "--libs", "exceptions"}, env);
  ASSERT_EQ(flags.status, 0) << Describe(flags);
  EXPECT_EQ(flags.out.find("/pkgconfig/../../") != std::string::npos, relocatable) << flags.out;
  std::vector<std::string> compile = {"g++", "-std=c++17", "-o", dir + "/tiny", dir + "/tiny.cpp"};
  for (const std::string &word : Words(flags.out)) compile.push_back(word);
  r = toolrun::Run("/usr/bin/env", compile);
  ASSERT_EQ(r.status, 0) << flags.out << Describe(r);
  r = toolrun::Run(dir + "/tiny", {});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out, "81F00003 TinyMessages\n");
  r = toolrun::Run(viewer, {"--source", "TinyMessages", "--last", "1"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("The stock is low"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("built with pkg-config"), std::string::npos) << r.out;
}

TEST(PackageTest, TarGzUnpacksAnywhereAndBuildsPrograms) {
  const std::vector<std::string> files = Pack("TGZ", ".tar.gz");
  ASSERT_EQ(files.size(), 1u);
  const std::string unpacked = extest::InRoot("unpacked");
  toolrun::Run("/bin/mkdir", {"-p", unpacked});
  toolrun::Result r = toolrun::Run("/usr/bin/env", {"tar", "-xzf", files[0], "-C", unpacked});
  ASSERT_EQ(r.status, 0) << Describe(r);
  std::string name = files[0].substr(files[0].rfind('/') + 1);
  const std::string prefix = unpacked + "/" + name.substr(0, name.size() - std::string(".tar.gz").size());

  const std::string lib = prefix + "/" + EX_LIBDIR;
  for (const std::string &file :
       {prefix + "/bin/exevt", prefix + "/bin/exreg", prefix + "/bin/exmc",
        prefix + "/include/Exceptions/Exceptions.h", lib + "/Exceptions.so", lib + "/Exceptions.so.1",
        lib + "/cmake/Exceptions/ExceptionsConfig.cmake", lib + "/pkgconfig/exceptions.pc",
        prefix + "/share/man/man1/exevt.1", prefix + "/share/man/man1/exreg.1",
        prefix + "/share/man/man1/exmc.1", prefix + "/share/doc/Exceptions/LICENSE",
        prefix + "/share/doc/Exceptions/CHANGELOG.md"})
    EXPECT_TRUE(Exists(file)) << file;
  for (const char *tool : {"exevt", "exreg", "exmc"}) {
    toolrun::Result v = toolrun::Run(prefix + "/bin/" + tool, {"--version"});
    EXPECT_EQ(v.status, 0) << Describe(v);
    EXPECT_EQ(v.out, std::string(tool) + " " + EX_VERSION + "\n");
  }
  BuildAndRunTheDemo(prefix);
  BuildWithPkgConfig({{"PKG_CONFIG_PATH", lib + "/pkgconfig"}}, prefix + "/bin/exevt", true);
}

// ---- the Debian packages

const char *const kDebianPackages[] = {"exceptions1", "exceptions-dev", "exceptions-tools",
                                       "exceptions-eventlogd"};

toolrun::Result Apt(std::vector<std::string> args) {
  // Waits for the package database while another apt or dpkg holds it.
  args.insert(args.begin(),
              {"apt-get", "-y", "-q", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=300"});
  return toolrun::Run("/usr/bin/env", args, {{"DEBIAN_FRONTEND", "noninteractive"}});
}

bool Installed(const std::string &package) {
  toolrun::Result r = toolrun::Run("/usr/bin/env", {"dpkg-query", "-W", "-f=${Status}", package});
  return r.status == 0 && r.out == "install ok installed";
}

class DebianPackagesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever the test left: nothing of the packages stays on the machine.
    std::vector<std::string> purge = {"purge"};
    for (const char *p : kDebianPackages)
      if (Installed(p)) purge.push_back(p);
    if (purge.size() > 1) Apt(purge);
  }
};

TEST_F(DebianPackagesTest, LintianCleanInstalledUsedAndPurged) {
  if (geteuid() != 0) GTEST_SKIP() << "installing Debian packages needs root";
  for (const char *p : kDebianPackages)
    if (Installed(p)) GTEST_SKIP() << p << " is installed on this machine already: left as it is";
  const std::vector<std::string> debs = Pack("External", ".deb");
  ASSERT_EQ(debs.size(), 4u);

  // Lintian at its default level: neither errors nor warnings.
  std::vector<std::string> lintian = {"lintian"};
  lintian.insert(lintian.end(), debs.begin(), debs.end());
  toolrun::Result r = toolrun::Run("/usr/bin/env", lintian);
  EXPECT_EQ(r.status, 0) << Describe(r);
  // (The service's manual page, while its sources have none, is the one
  // warning foreseen.)
  bool servicePage = false;
  for (const char *section : {"1", "8"})
    servicePage =
        servicePage || Exists(std::string(EX_SOURCE_DIR) + "/platform/eventlogd/exeventlogd." + section);
  for (const std::string &line : toolrun::Lines(r.out)) {
    if (!servicePage && line == "W: exceptions-eventlogd: no-manual-page [usr/sbin/exeventlogd]") continue;
    EXPECT_TRUE(line.compare(0, 3, "E: ") != 0 && line.compare(0, 3, "W: ") != 0) << line;
  }

  std::vector<std::string> install = {"install"};
  install.insert(install.end(), debs.begin(), debs.end());
  r = Apt(install);
  ASSERT_EQ(r.status, 0) << Describe(r);
  for (const char *p : kDebianPackages) EXPECT_TRUE(Installed(p)) << p;
  const std::vector<std::string> shipped = {"/usr/lib/Exceptions.so",
                                            "/usr/lib/Exceptions.so.1",
                                            "/usr/lib/Exceptions/kernel32.so",
                                            "/usr/bin/exevt",
                                            "/usr/bin/exreg",
                                            "/usr/bin/exmc",
                                            "/usr/sbin/exeventlogd",
                                            "/usr/share/man/man1/exevt.1.gz",
                                            "/usr/share/doc/exceptions1/copyright",
                                            "/usr/lib/x86_64-linux-gnu/pkgconfig/exceptions.pc"};
  for (const std::string &file : shipped) EXPECT_TRUE(Exists(file)) << file;
  // Stripped binaries.
  for (const char *binary : {"/usr/bin/exevt", "/usr/lib/Exceptions.so", "/usr/lib/Exceptions/kernel32.so"}) {
    r = toolrun::Run("/usr/bin/env", {"readelf", "-S", "-W", binary});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out.find(".symtab"), std::string::npos) << binary << " is not stripped";
    EXPECT_EQ(r.out.find(".debug_"), std::string::npos) << binary << " is not stripped";
  }
  // The service's user, made by the package.
  EXPECT_NE(getpwnam("exeventlog"), nullptr);
  r = toolrun::Run("/usr/bin/exreg", {"--version"}, {{"LD_LIBRARY_PATH", ""}});
  EXPECT_EQ(r.out, std::string("exreg ") + EX_VERSION + "\n") << Describe(r);

  // Programs built against /usr: the demo through CMake (no prefix path),
  // another through pkg-config (no PKG_CONFIG_PATH) and exmc.
  BuildAndRunTheDemo("");
  BuildWithPkgConfig({}, "/usr/bin/exevt", false);

  std::vector<std::string> purge = {"purge"};
  purge.insert(purge.end(), std::begin(kDebianPackages), std::end(kDebianPackages));
  r = Apt(purge);
  ASSERT_EQ(r.status, 0) << Describe(r);
  for (const char *p : kDebianPackages) EXPECT_FALSE(Installed(p)) << p;
  for (const std::string &file : shipped) EXPECT_FALSE(Exists(file)) << file;
}

}  // namespace
