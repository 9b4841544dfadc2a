#include "anyuser.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace extest {

namespace {

const uid_t kNobody = 65534;

std::string RealPath(const std::string &path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string BaseName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

bool EndsWith(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Copies a file byte for byte, mode 0755 (programs and shared objects).
bool CopyFile(const std::string &from, const std::string &to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  bool ok = fstat(in, &st) == 0;
  const int out = ok ? open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755) : -1;
  ok = out >= 0;
  for (off_t done = 0; ok && done < st.st_size;) {
    const ssize_t n = sendfile(out, in, &done, static_cast<size_t>(st.st_size - done));
    ok = n > 0;
  }
  if (out >= 0 && close(out) != 0) ok = false;
  close(in);
  return ok && chmod(to.c_str(), 0755) == 0;
}

int CollectObject(struct dl_phdr_info *info, size_t, void *data) {
  if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/') {
    static_cast<std::vector<std::string> *>(data)->push_back(info->dlpi_name);
  }
  return 0;
}

}  // namespace

bool ReadableByOthers(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return false;
  for (std::string dir = path; dir.size() > 1;) {
    dir = dir.substr(0, dir.rfind('/'));
    if (dir.empty()) dir = "/";
    if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

bool BecomeNobody() { return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0; }

ProgramCopy::ProgramCopy() {
  const char *tmp = std::getenv("TMPDIR");
  std::vector<std::string> bases;
  if (tmp != nullptr && tmp[0] == '/') bases.push_back(tmp);
  bases.push_back("/tmp");
  for (const std::string &base : bases) {
    std::string pattern = base + "/exprog.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) continue;
    dir_ = RealPath(pattern);
    // Readable and enterable by everyone, and every directory above it enterable.
    if (!dir_.empty() && chmod(dir_.c_str(), 0755) == 0 && ReadableByOthers(dir_)) break;
    rmdir(pattern.c_str());
    dir_.clear();
  }
  if (dir_.empty()) {
    why_ = "no temporary directory that other users can enter ($TMPDIR, /tmp)";
    return;
  }
  const std::string self = RealPath("/proc/self/exe");
  const std::string selfDir = self.substr(0, self.rfind('/'));
  std::vector<std::string> files{self};
  if (DIR *d = opendir(selfDir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string path = selfDir + "/" + e->d_name;
      struct stat st {};
      if (EndsWith(e->d_name, ".so") && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        files.push_back(path);
    }
    closedir(d);
  }
  std::vector<std::string> loaded;
  dl_iterate_phdr(&CollectObject, &loaded);
  // All of them, not only those the user cannot read: the copy's run paths,
  // relative to $ORIGIN, lead nowhere. The dynamic loader stays the system's.
  for (const std::string &object : loaded) {
    const std::string path = RealPath(object);
    if (!path.empty() && BaseName(path).compare(0, 3, "ld-") != 0) files.push_back(path);
  }
  for (const std::string &file : files) {
    const std::string to = dir_ + "/" + BaseName(file);
    if (access(to.c_str(), F_OK) == 0) continue;  // the same name once (the program's own directory first)
    if (!CopyFile(file, to)) {
      why_ = "cannot copy " + file + " to " + dir_;
      return;
    }
  }
  // An object loaded by another name than its file's (a SONAME link:
  // Exceptions.so.1 -> Exceptions.so) is found by that name too.
  for (const std::string &object : loaded) {
    const std::string path = RealPath(object), link = dir_ + "/" + BaseName(object);
    if (path.empty() || BaseName(object) == BaseName(path) || access(link.c_str(), F_OK) == 0) continue;
    if (symlink(BaseName(path).c_str(), link.c_str()) != 0) {
      why_ = "cannot link " + link + " to " + BaseName(path);
      return;
    }
  }
  program_ = dir_ + "/" + BaseName(self);
  // The sanitizers' suppression files, which the user may not be able to read
  // where they are: copied, and the options changed to name the copies.
  int n = 0;
  for (const char *variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char *value = std::getenv(variable);
    if (value == nullptr) continue;
    // Colon-separated name=value items.
    std::string options;
    bool changed = false;
    for (size_t begin = 0; begin <= std::strlen(value);) {
      const char *colon = std::strchr(value + begin, ':');
      const size_t end = colon != nullptr ? size_t(colon - value) : std::strlen(value);
      std::string item(value + begin, end - begin);
      const std::string key = "suppressions=";
      if (item.compare(0, key.size(), key) == 0) {
        const std::string copy = dir_ + "/suppressions-" + std::to_string(n++);
        if (!CopyFile(item.substr(key.size()), copy)) {
          why_ = "cannot copy the suppressions of " + std::string(variable) + " to " + dir_;
          return;
        }
        item = key + copy;
        changed = true;
      }
      options += (options.empty() ? "" : ":") + item;
      begin = end + 1;
    }
    if (!changed) continue;
    environment_.emplace_back(variable, options);
  }
}

ProgramCopy::~ProgramCopy() {
  if (dir_.empty()) return;
  if (DIR *d = opendir(dir_.c_str())) {
    while (const dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') unlink((dir_ + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  rmdir(dir_.c_str());
}

void ProgramCopy::ExecAsNobody(const char *const *arguments) const {
  if (!BecomeNobody()) _exit(120);
  // The copies come before the build tree's run paths, which the user may
  // not be able to enter.
  setenv("LD_LIBRARY_PATH", dir_.c_str(), 1);
  for (const auto &variable : environment_) setenv(variable.first.c_str(), variable.second.c_str(), 1);
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(program_.c_str()));
  for (const char *const *a = arguments; *a != nullptr; ++a) argv.push_back(const_cast<char *>(*a));
  argv.push_back(nullptr);
  execv(program_.c_str(), argv.data());
  _exit(121);
}

}  // namespace extest
