// The hosted packages as CPack makes them: unpacked into a fresh prefix, they
// hold the library, the tools with their manual pages, the CMake package and
// the pkg-config file, and a program built against them (the demo through
// CMake, a small one through pkg-config) writes its records.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "testroot.h"
#include "toolrun.h"

namespace {

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The one file in `dir` whose name ends in `suffix`.
std::string FileEndingIn(const std::string &dir, const std::string &suffix) {
  std::string found;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        found = dir + "/" + name;
    }
    closedir(d);
  }
  return found;
}

std::string Describe(const toolrun::Result &r) {
  return "status " + std::to_string(r.status) + "\n" + r.out + r.err;
}

struct Kind {
  const char *generator;  // CPack's
  const char *suffix;     // of the package file
  // How the package is unpacked into `dir`; the prefix it holds, relative to `dir`.
  std::vector<std::string> (*unpack)(const std::string &file, const std::string &dir);
  std::string (*prefix)(const std::string &file);
};

const Kind kKinds[] = {
    {"DEB", ".deb",
     [](const std::string &file, const std::string &dir) {
       return std::vector<std::string>{"dpkg-deb", "-x", file, dir};
     },
     [](const std::string &) { return std::string("usr"); }},
    {"TGZ", ".tar.gz",
     [](const std::string &file, const std::string &dir) {
       return std::vector<std::string>{"tar", "-xzf", file, "-C", dir};
     },
     [](const std::string &file) {
       std::string name = file.substr(file.rfind('/') + 1);
       return name.substr(0, name.size() - std::string(".tar.gz").size());
     }},
};

void PrintTo(const Kind &kind, std::ostream *out) { *out << kind.generator; }

class PackageTest : public ::testing::TestWithParam<Kind> {
 protected:
  // Builds the package with CPack and unpacks it; the prefix it installs.
  std::string Unpack() {
    const Kind &kind = GetParam();
    const std::string packages = extest::InRoot("packages"), unpacked = extest::InRoot("unpacked");
    toolrun::Result r = toolrun::Run(
        EX_CPACK,
        {"-G", kind.generator, "--config", std::string(EX_BUILD_DIR) + "/CPackConfig.cmake", "-B", packages});
    EXPECT_EQ(r.status, 0) << Describe(r);
    const std::string file = FileEndingIn(packages, kind.suffix);
    EXPECT_FALSE(file.empty()) << "no " << kind.suffix << " in " << packages << "\n" << r.out;
    if (file.empty()) return "";
    toolrun::Run("/bin/mkdir", {"-p", unpacked});
    std::vector<std::string> command = kind.unpack(file, unpacked);
    r = toolrun::Run("/usr/bin/env", command);
    EXPECT_EQ(r.status, 0) << command[0] << ": " << Describe(r);
    return unpacked + "/" + kind.prefix(file);
  }
};

TEST_P(PackageTest, InstallsAndBuildsTheDemo) {
  if (std::string(GetParam().generator) == "DEB" &&
      toolrun::Run("/usr/bin/env", {"dpkg-deb", "--version"}).status != 0)
    GTEST_SKIP() << "dpkg-deb not found";
  const std::string prefix = Unpack();
  ASSERT_FALSE(prefix.empty());
  ASSERT_FALSE(HasFailure());

  const std::string lib = prefix + "/" + EX_LIBDIR;
  for (const std::string &file :
       {prefix + "/bin/exevt", prefix + "/bin/exreg", prefix + "/include/Exceptions/Exceptions.h",
        lib + "/Exceptions.so", lib + "/cmake/Exceptions/ExceptionsConfig.cmake",
        lib + "/pkgconfig/exceptions.pc", prefix + "/share/man/man1/exevt.1",
        prefix + "/share/man/man1/exreg.1", prefix + "/share/doc/Exceptions/LICENSE",
        prefix + "/share/doc/Exceptions/CHANGELOG.md"})
    EXPECT_TRUE(Exists(file)) << file;
  for (const char *tool : {"exevt", "exreg"}) {
    toolrun::Result v = toolrun::Run(prefix + "/bin/" + tool, {"--version"});
    EXPECT_EQ(v.status, 0) << Describe(v);
    EXPECT_EQ(v.out, std::string(tool) + " " + EX_VERSION + "\n");
  }

  // The demo, as the README builds it, against the unpacked prefix.
  const std::string demo = extest::InRoot("demo");
  toolrun::Result r =
      toolrun::Run(EX_CMAKE, {"-S", std::string(EX_SOURCE_DIR) + "/demo", "-B", demo, "-G", "Ninja",
                              "-DCMAKE_CXX_COMPILER=g++", "-DCMAKE_PREFIX_PATH=" + prefix});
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

  // A program built with the flags of the pkg-config file alone.
  const std::string source = extest::InRoot("tiny.cpp"), program = extest::InRoot("tiny");
  toolrun::WriteFile(
      source,
      "#include <Exceptions.h>\n"
      "int main() {\n"
      "  try {\n"
      "    throw EXApplication_c(__LINE__, \"tiny.cpp\", \"built with pkg-config\", EXBase_c::eWarning);\n"
      "  } catch (const EXApplication_c &) {\n"
      "  }\n"
      "  return EXCEPTIONS_VERSION >= 10000 ? 0 : 1;\n"
      "}\n");
  toolrun::Result flags = toolrun::Run("/usr/bin/env", {"PKG_CONFIG_PATH=" + lib + "/pkgconfig", "pkg-config",
                                                        "--cflags", "--libs", "exceptions"});
  if (flags.status != 0 && flags.err.find("not found") != std::string::npos && flags.out.empty() &&
      toolrun::Run("/usr/bin/env", {"pkg-config", "--version"}).status != 0)
    GTEST_SKIP() << "pkg-config not found";
  ASSERT_EQ(flags.status, 0) << Describe(flags);
  std::vector<std::string> compile = {"g++", "-std=c++17", "-o", program, source};
  for (const std::string &line : toolrun::Lines(flags.out)) {
    size_t pos = 0;
    while (pos < line.size()) {
      size_t space = line.find(' ', pos);
      std::string word = line.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
      if (!word.empty()) compile.push_back(word);
      if (space == std::string::npos) break;
      pos = space + 1;
    }
  }
  r = toolrun::Run("/usr/bin/env", compile);
  ASSERT_EQ(r.status, 0) << flags.out << Describe(r);
  r = toolrun::Run(program, {});
  ASSERT_EQ(r.status, 0) << Describe(r);
  r = toolrun::Run(prefix + "/bin/exevt", {"--format", "table", "--last", "1"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("built with pkg-config"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Hosted, PackageTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind> &param) {
                           return std::string(param.param.generator) == "DEB" ? "Deb" : "TarGz";
                         });

}  // namespace
