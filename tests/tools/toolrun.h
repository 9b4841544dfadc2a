// Running the command-line tools from tests: a finished run with its output,
// a run in the background whose output is read while it goes on, and the
// JSON reader for the viewer's --json lines.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace toolrun {

using Env = std::vector<std::pair<std::string, std::string>>;  // variables set for the child

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs `exe` with `args` and the test's environment changed by `env`, and
// waits for it.
Result Run(const std::string &exe, const std::vector<std::string> &args, const Env &env = {});

// Like Run, with standard output and standard error on a pseudo-terminal
// (both in `out`).
Result RunOnTerminal(const std::string &exe, const std::vector<std::string> &args, const Env &env = {});

// A tool running in the background; its standard output is collected while
// the test waits for text. Killed and reaped when destroyed.
class Background {
 public:
  Background(const std::string &exe, const std::vector<std::string> &args, const Env &env = {});
  ~Background();
  // Reads output until `predicate` holds for everything read so far or
  // `timeoutMs` passes; returns whether it held.
  template <class P>
  bool WaitFor(P predicate, int timeoutMs) {
    for (int waited = 0;; waited += 20) {
      if (predicate(m_Out)) return true;
      if (waited >= timeoutMs) return false;
      Pump(20);
    }
  }
  // The same for what the tool wrote to standard error.
  template <class P>
  bool WaitForError(P predicate, int timeoutMs) {
    for (int waited = 0;; waited += 20) {
      if (predicate(m_Err)) return true;
      if (waited >= timeoutMs) return false;
      Pump(20);
    }
  }
  const std::string &out() const { return m_Out; }
  const std::string &err() const { return m_Err; }

 private:
  void Pump(int ms);
  pid_t m_Pid = -1;
  int m_Fd = -1;
  int m_ErrFd = -1;
  std::string m_Out;
  std::string m_Err;
};

// ---- JSON (what the viewer writes: objects, arrays, strings, numbers, booleans, null)
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> array;
  std::map<std::string, Json> object;
  std::vector<std::string> keys;  // object keys in the order written
  const Json &operator[](const std::string &key) const;
};

// Parses one JSON text; false when it is not exactly one value.
bool ParseJson(const std::string &text, Json *out);
// Parses every non-empty line of `text` as one JSON object.
std::vector<Json> ParseJsonLines(const std::string &text);

// The lines of `text`.
std::vector<std::string> Lines(const std::string &text);

// The whole content of a file (empty when it cannot be read), and a file
// written anew with exactly these bytes.
std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &bytes);

}  // namespace toolrun
