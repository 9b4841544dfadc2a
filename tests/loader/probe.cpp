// A module with DllMain and a static object: every notification and the
// static object's construction and destruction are appended, one line each,
// to $SystemRoot/probe.log as "<pid> <tid> <event> <details>". (No
// std::to_string: its GNU-unique digits table would keep dlclose from
// unloading the module.)
#include <eh.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <windows.h>

#include <stdexcept>
#include <string>

namespace {
bool g_staticAlive = false;

void Log(const char *event, const std::string &details) {
  const char *root = getenv("SystemRoot");
  if (root == nullptr) return;
  const std::string path = std::string(root) + "/probe.log";
  char head[64];
  snprintf(head, sizeof head, "%ld %ld ", static_cast<long>(getpid()),
           static_cast<long>(syscall(SYS_gettid)));
  const std::string line = head + std::string(event) + " " + details + "\n";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

struct StaticObject {
  StaticObject() {
    g_staticAlive = true;
    Log("static-ctor", "-");
  }
  ~StaticObject() {
    Log("static-dtor", "-");
    g_staticAlive = false;
  }
} g_static;

void ProbeTranslator(unsigned code, EXCEPTION_POINTERS *) {
  char text[64];
  snprintf(text, sizeof text, "probe translator 0x%08X", code);
  throw std::runtime_error(text);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void probe_mark(const char *what) { Log("mark", what); }

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  char path[512] = {};
  const DWORD n = GetModuleFileNameA(module, path, sizeof path);
  char details[64];
  snprintf(details, sizeof details, "reason=%u reserved=%d static=%d path=", static_cast<unsigned>(reason),
           reserved != nullptr ? 1 : 0, g_staticAlive ? 1 : 0);
  Log("dllmain", details + std::string(path, n));
  // Like the library: every thread attached gets this module's translator.
  if (reason == DLL_THREAD_ATTACH || reason == DLL_PROCESS_ATTACH) _set_se_translator(&ProbeTranslator);
  return TRUE;
}
