// The service's command line.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "service.h"

namespace eventlogd {

const char *const kUsage =
    "usage: exeventlogd --root DIR [--notify-fd N] [--client-timeout MS] [--idle-timeout MS]\n"
    "                   [--max-clients N] [--memory-limit MIB] [--threads N] [--no-channels]\n"
    "                   [--user-clients N] [--user-memory MIB] [--user-burst N] [--user-interval S]\n"
    "       exeventlogd --help | --version\n"
    "DIR: the system root to serve, an absolute path. See exeventlogd(8).\n";

// False has two meanings: with an empty why, --help or --version was answered on stdout; with text
// in it, the command line was bad. Options ahead of the failing one are already stored in o by
// then.
bool ParseOptions(int argc, char **argv, Options *o, std::string *why) {
  struct Number {
    const char *name;
    long min, max;
    std::function<void(long)> set;
  };
  // Both bounds are inclusive and checked before set runs, so the casts to int lose nothing. The
  // two MiB options are shifted to bytes: --memory-limit 64 stores 64 << 20 = 67108864.
  const Number numbers[] = {
      {"--notify-fd", 0, INT_MAX, [o](long v) { o->notifyFd = int(v); }},
      {"--client-timeout", 1, INT_MAX, [o](long v) { o->clientTimeoutMs = int(v); }},
      {"--idle-timeout", 1, INT_MAX, [o](long v) { o->idleTimeoutMs = int(v); }},
      {"--max-clients", 1, 1L << 24, [o](long v) { o->maxClients = size_t(v); }},
      {"--memory-limit", 1, 1L << 20, [o](long v) { o->memoryLimit = size_t(v) << 20; }},
      {"--threads", 1, 64, [o](long v) { o->threads = size_t(v); }},
      {"--user-clients", 1, 1L << 24, [o](long v) { o->userClients = size_t(v); }},
      {"--user-memory", 1, 1L << 20, [o](long v) { o->userMemory = size_t(v) << 20; }},
      {"--user-burst", 1, LONG_MAX, [o](long v) { o->userBurst = uint64_t(v); }},
      {"--user-interval", 1, 86400, [o](long v) { o->userIntervalS = uint64_t(v); }},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      why->clear();
      return false;
    }
    if (a == "--version") {
      std::printf("exeventlogd %s\n", EXEVENTLOGD_VERSION);
      why->clear();
      return false;
    }
    if (a == "--no-channels") {
      o->channels = false;
      continue;
    }
    if (a == "--root") {
      if (i + 1 >= argc) {
        *why = "--root needs a directory";
        return false;
      }
      // Takes the next argument whatever it is, even one that looks like an option; a repeated
      // --root replaces the earlier one.
      o->root = argv[++i];
      continue;
    }
    const Number *n = nullptr;
    for (const Number &candidate : numbers)
      if (a == candidate.name) n = &candidate;
    if (!n) {
      *why = "unknown option '" + a + "'";
      return false;
    }
    if (i + 1 >= argc) {
      *why = a + " needs a number";
      return false;
    }
    const char *text = argv[++i];
    char *end = nullptr;
    // strtol does not clear errno on success, so a leftover ERANGE would reject a good number.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // Refuses missing digits, trailing text (12x stops at the x) and values out of range. ERANGE
    // is tested because strtol returns LONG_MAX on overflow, which the upper bound of --user-burst
    // would let through.
    if (end == text || *end != '\0' || errno == ERANGE || v < n->min || v > n->max) {
      *why = a + ": '" + text + "' is not a number from " + std::to_string(n->min) + " to " +
             std::to_string(n->max);
      return false;
    }
    n->set(v);
  }
  if (o->root.empty()) {
    *why = "--root is missing";
    return false;
  }
  // PrepareRoot looks for slashes from index 1 on and so counts on this leading one.
  if (o->root[0] != '/') {
    *why = "--root '" + o->root + "' is not an absolute path";
    return false;
  }
  return true;
}

}  // namespace eventlogd
