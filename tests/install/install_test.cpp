// The installed package: the platform modules, whose names are generic
// (kernel32.so, ...), sit in a directory of their own, and every installed
// module and tool finds them there by its own RUNPATH alone; a program built
// against it uses the symbolic names of its own message modules.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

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

// The pkg-config file names the installation by its prefix.
TEST_F(InstallTest, PkgConfigFileNamesThePrefix) {
  const std::string pc = toolrun::ReadFile(Path(EX_LIBDIR) + "/pkgconfig/exceptions.pc");
  EXPECT_NE(pc.find("\nprefix=" + m_Prefix + "\n"), std::string::npos) << pc;
  const toolrun::Result r = toolrun::Run("/usr/bin/env", {"PKG_CONFIG_PATH=" + Path(EX_LIBDIR) + "/pkgconfig",
                                                          "pkg-config", "--libs", "exceptions"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("-Wl,-rpath," + Path(EX_MODULEDIR) + " "), std::string::npos) << r.out;
}

TEST_F(InstallTest, InstalledToolsRun) {
  for (const char *tool : {"bin/exreg", "bin/exevt"}) {
    const toolrun::Result r = toolrun::Run("/usr/bin/env", {"-u", "LD_LIBRARY_PATH", Path(tool), "--help"});
    EXPECT_EQ(r.status, 0) << tool << ": " << r.out << r.err;
  }
}

// A project of two message modules, one used through its header library and
// one through TARGETS, built from clean with one job at a time: nothing but
// the declared dependencies orders windmc's headers before the program.
const char kOrdersMc[] =
    "MessageIdTypedef=DWORD\n"
    "FacilityNames=(Orders=0x12C)\n"
    "LanguageNames=(English=0x409:MSG00409)\n"
    "\n"
    "MessageId=0x1\nSeverity=Error\nFacility=Orders\nSymbolicName=ORDER_REJECTED\nLanguage=English\n"
    "%1 %n The order was rejected\n.\n"
    "\n"
    "MessageId=0x2\nSeverity=Warning\nFacility=Orders\nSymbolicName=ORDER_LATE\nLanguage=English\n"
    "%1 %n The order is late\n.\n";
const char kBillingMc[] =
    "MessageIdTypedef=DWORD\n"
    "FacilityNames=(Billing=0x12D)\n"
    "LanguageNames=(English=0x409:MSG00409)\n"
    "\n"
    "MessageId=0x7\nSeverity=Informational\nFacility=Billing\nSymbolicName=INVOICE_SENT\nLanguage=English\n"
    "%1 %n The invoice was sent\n.\n";
const char kProject[] =
    "cmake_minimum_required(VERSION 3.25)\n"
    "project(orders CXX)\n"
    "set(CMAKE_CXX_STANDARD 17)\n"
    "find_package(Exceptions CONFIG REQUIRED)\n"
    "exceptions_add_message_module(OrderMessages OrderMessages.mc)\n"
    "add_executable(orders orders.cpp)\n"
    "target_link_libraries(orders PRIVATE Exceptions::Exceptions OrderMessages_header)\n"
    "exceptions_add_message_module(BillingMessages BillingMessages.mc TARGETS orders)\n";
const char kProgram[] =
    "#include <Exceptions.h>\n"
    "#include <cstdio>\n"
    "#include \"BillingMessages.h\"\n"
    "#include \"OrderMessages.h\"\n"
    "int main() {\n"
    "  if (!EXBase_c::Register(\"OrderMessages.so\", 0x12C)) return 2;\n"
    "  if (!EXBase_c::Register(\"BillingMessages.so\", 0x12D)) return 3;\n"
    "  for (unsigned long id : {ORDER_REJECTED, ORDER_LATE, INVOICE_SENT}) {\n"
    "    try {\n"
    "      throw EXApplication_c(__LINE__, \"orders.cpp\", static_cast<long>(id), EXBase_c::eWarning);\n"
    "    } catch (const EXBase_c &e) {\n"
    "      std::printf(\"%08lX %s|\", e.Error(), e.Source().c_str());\n"
    "      for (char c : e.Message()) std::fputs(c == '\\r' ? \"\\\\r\" : c == '\\n' ? \"\\\\n\" : "
    "std::string(1, c).c_str(), stdout);\n"
    "      std::puts(\"\");\n"
    "    }\n"
    "  }\n"
    "  return 0;\n"
    "}\n";

// exmc, for builds without CMake: an ELF module with a section per
// language, or a PE DLL; a source it cannot compile leaves nothing behind.
TEST_F(InstallTest, ExmcBuildsModulesAndHeaders) {
  const std::string dir = extest::InRoot("exmc");
  toolrun::Run("/bin/mkdir", {"-p", dir + "/include"});
  toolrun::WriteFile(dir + "/OrderMessages.mc", kOrdersMc);
  const std::string exmc = Path("bin/exmc");
  struct Case {
    std::vector<std::string> args;
    std::string module, header, magic;
  };
  const Case cases[] = {
      {{"-o", dir + "/lib/OrderMessages.so", "-H", dir + "/include", dir + "/OrderMessages.mc"},
       dir + "/lib/OrderMessages.so",
       dir + "/include/OrderMessages.h",
       "\x7f"
       "ELF"},
      {{"--pe", "-o", dir + "/OrderMessages.dll", dir + "/OrderMessages.mc"},
       dir + "/OrderMessages.dll",
       dir + "/OrderMessages.h",
       "MZ"},
  };
  // The PE row where the mingw-w64 compiler is (as for the build's own PE
  // message DLLs).
  const bool peTools = toolrun::Run("/usr/bin/env", {"i686-w64-mingw32-gcc", "--version"}).status == 0;
  for (const Case &c : cases) {
    if (c.magic == "MZ" && !peTools) continue;
    toolrun::Result r = toolrun::Run(exmc, c.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(toolrun::ReadFile(c.module).substr(0, c.magic.size()), c.magic) << c.module;
    EXPECT_NE(toolrun::ReadFile(c.header).find("#define ORDER_LATE"), std::string::npos) << c.header;
  }
  toolrun::Result r = toolrun::Run("/usr/bin/env", {"readelf", "-S", "-W", dir + "/lib/OrderMessages.so"});
  EXPECT_NE(r.out.find(".msgtable.0409"), std::string::npos) << r.out;

  toolrun::WriteFile(dir + "/Broken.mc", "MessageId=0x1\nSeverity=Nonsense\nLanguage=English\ntext\n.\n");
  r = toolrun::Run(exmc, {"-o", dir + "/Broken.so", dir + "/Broken.mc"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("exmc: windmc failed on"), std::string::npos) << r.err;
  EXPECT_NE(access((dir + "/Broken.so").c_str(), F_OK), 0) << "a module from a source that did not compile";
  r = toolrun::Run(exmc, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: exmc"), std::string::npos) << r.err;
}

struct Generator {
  const char *name;
  const char *label;
};
const Generator kGenerators[] = {{"Ninja", "Ninja"}, {"Unix Makefiles", "Makefiles"}};

class MessageHeaderTest : public InstallTest, public ::testing::WithParamInterface<Generator> {};

TEST_P(MessageHeaderTest, CleanSerialBuildUsesTheSymbolicNames) {
  const std::string source = extest::InRoot("orders"), build = extest::InRoot("orders-build");
  toolrun::Run("/bin/mkdir", {"-p", source});
  toolrun::WriteFile(source + "/CMakeLists.txt", kProject);
  toolrun::WriteFile(source + "/orders.cpp", kProgram);
  toolrun::WriteFile(source + "/OrderMessages.mc", kOrdersMc);
  toolrun::WriteFile(source + "/BillingMessages.mc", kBillingMc);
  toolrun::Result r = toolrun::Run(EX_CMAKE, {"-S", source, "-B", build, "-G", GetParam().name,
                                              "-DCMAKE_CXX_COMPILER=g++", "-DCMAKE_PREFIX_PATH=" + m_Prefix});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = toolrun::Run(EX_CMAKE, {"--build", build, "-j1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = toolrun::Run(build + "/orders", {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Each identifier as windmc made it from its severity and facility, each
  // resolved by its own module, its text with "%1" kept as written (the
  // program passes no detail).
  EXPECT_EQ(r.out,
            "C12C0001 OrderMessages|%1 \\r\\n The order was rejected\\r\\n\n"
            "812C0002 OrderMessages|%1 \\r\\n The order is late\\r\\n\n"
            "412D0007 BillingMessages|%1 \\r\\n The invoice was sent\\r\\n\n");
}

INSTANTIATE_TEST_SUITE_P(Generators, MessageHeaderTest, ::testing::ValuesIn(kGenerators),
                         [](const ::testing::TestParamInfo<Generator> &param) { return param.param.label; });

}  // namespace
