// Running a piece of a test as an unprivileged user (uid and gid 65534, no
// supplementary groups), wherever the build tree lies: the program is copied,
// with what it loads, to a directory that every user can enter.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace extest {

// A copy of the running test program that any user can run: the program, the
// modules beside it (files ending in .so) and every shared object the process
// has loaded (but the dynamic loader), and the sanitizers' suppression files,
// in one fresh directory under $TMPDIR (or /tmp) that everyone may enter. The directory is removed
// with the object. When no such copy can be made, Ok() is false and Why()
// says why (a reason to skip, not a failure of the code under test).
class ProgramCopy {
 public:
  ProgramCopy();
  ~ProgramCopy();
  ProgramCopy(const ProgramCopy &) = delete;
  ProgramCopy &operator=(const ProgramCopy &) = delete;

  bool Ok() const { return why_.empty(); }
  const std::string &Why() const { return why_; }
  const std::string &Dir() const { return dir_; }
  const std::string &Program() const { return program_; }

  // In a forked child: drops to the unprivileged user and runs the copy with
  // these arguments (argv[0] is the copy's path), the copied shared objects
  // found first. Never returns: the child ends with status 120 when the user
  // cannot be dropped to, 121 when the copy cannot be run.
  [[noreturn]] void ExecAsNobody(const char *const *arguments) const;

 private:
  std::string dir_, program_, why_;
  std::vector<std::pair<std::string, std::string>> environment_;  // set in the child
};

// Drops every privilege of the calling process: supplementary groups, then
// the group and the user (65534, "nobody"). False when any step fails.
bool BecomeNobody();

// Whether a user with no rights beyond "others" can read the file (and
// enter every directory above it).
bool ReadableByOthers(const std::string &path);

}  // namespace extest
