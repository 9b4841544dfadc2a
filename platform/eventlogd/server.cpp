// exeventlogd's start: its command line, its root, its threads.
#include "server.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "service.h"

using namespace eventlogd;

int EventLogServiceMain(int argc, char **argv) {
  Options o;
  std::string why;
  if (!ParseOptions(argc, argv, &o, &why)) {
    if (why.empty()) return 0;  // --help, --version
    std::fprintf(stderr, "exeventlogd: %s\n%s", why.c_str(), kUsage);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  umask(022);
  // Room for many clients: the soft limit of descriptors up to the hard one.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < o.maxClients + 128)
    o.maxClients = rl.rlim_cur > 256 ? size_t(rl.rlim_cur) - 128 : 128;
  setenv("SystemRoot", o.root.c_str(), 1);
  std::string config;
  if (!PrepareRoot(o, &config) || !PrepareRegistry()) return 1;
  Service service;
  service.o = o;
  service.config = config;
  // Other threads of the service that work beside its workers (none yet)
  // start here, once the root is ready, and end after Run returns.
  Worker first(service);
  if (!first.Listen()) return 1;
  return first.Run();
}
