// `exevt forward` (see forward.h).
#include "forward.h"

#include <signal.h>
#include <unistd.h>
#include <winhost.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "shipconfig.h"
#include "shipper.h"

namespace exevt {
namespace {

struct ForwardOptions {
  std::string root;
  bool status = false;
};

std::mutex g_sayLock;

void SayLine(const std::string &line) {
  std::lock_guard<std::mutex> g(g_sayLock);
  std::fprintf(stderr, "exevt forward: %s\n", line.c_str());
  std::fflush(stderr);
}

bool ConfigDir(std::string *dir) {
  char root[MAX_PATH * 4];
  DWORD n = HostSystemRootUnix(root, sizeof root);
  if (n == 0 || n >= sizeof root) return false;
  std::string r(root, n);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  *dir = r + "/System32/config";
  return true;
}

int ShowStatus(const std::string &dir) {
  evtship::Config c = evtship::ConfigFromRegistry(dir, 0666);
  std::vector<evtship::LaneStatus> lanes = evtship::Status(c);
  if (lanes.empty()) {
    std::cout << "nothing shipped yet (no log with a ForwardTo value has been shipped from " << dir << ")\n";
    return 0;
  }
  std::cout << "log\tcollector\tlog identity\tnext record\tshipped\tpending\tskipped\tstate\n";
  for (const evtship::LaneStatus &s : lanes)
    std::cout << s.log << "\t" << s.target << "\t" << (s.logid.empty() ? "-" : s.logid) << "\t" << s.next
              << "\t" << s.shipped << "\t" << s.pending << "\t" << s.skipped << "\t"
              << (s.lastError.empty() ? "ok" : s.lastError) << "\n";
  return 0;
}

int Run(const ForwardOptions &o) {
  if (!o.root.empty()) setenv("SystemRoot", o.root.c_str(), 1);
  std::string dir;
  if (!ConfigDir(&dir)) {
    std::cerr << "exevt: the system root is not known (set SystemRoot)\n";
    return 1;
  }
  if (o.status) return ShowStatus(dir);
  // Ends on SIGTERM or SIGINT, taken here (not in the shipping threads).
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  std::unique_ptr<evtship::Shipper> shipper;
  SayLine("shipping the logs of " + dir);
  int waited = 0;
  for (;;) {
    evtship::Config c = evtship::ConfigFromRegistry(dir, 0666);
    c.say = SayLine;
    if (!shipper) {
      shipper = std::make_unique<evtship::Shipper>(c);
      if (!shipper->running()) return 1;
    } else {
      shipper->Reconfigure(c);
    }
    if (waited >= 60) {
      shipper->SayStatus();
      waited = 0;
    }
    struct timespec two = {2, 0};
    sigset_t end;
    sigemptyset(&end);
    sigaddset(&end, SIGTERM);
    sigaddset(&end, SIGINT);
    int sig = sigtimedwait(&end, nullptr, &two);
    if (sig == SIGTERM || sig == SIGINT) break;
    waited += 2;
  }
  shipper->Stop();
  shipper->SayStatus();
  return 0;
}

}  // namespace

Runner DefineForward(CLI::App &sub, const Options &) {
  auto o = std::make_shared<ForwardOptions>();
  sub.add_option("--root", o->root, "the system root whose logs to ship\n(as SystemRoot=<dir>)")
      ->type_name("<dir>");
  sub.add_flag("--status", o->status,
               "show what each log and collector has\nshipped, pending and skipped, and exit");
  sub.footer(
      "Ships every log whose key has a ForwardTo value to its collectors\n"
      "(tcp://, tls://, relp://, relp+tls://host:port), from its files, with a\n"
      "bookmark per log and collector in System32\\config\\Shipping.state.\n"
      "Runs until SIGTERM or SIGINT. The service ships the logs of a shared root.");
  return [o]() { return Run(*o); };
}

}  // namespace exevt
