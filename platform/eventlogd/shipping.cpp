// The service's shipping thread (see shipping.h).
#include "shipping.h"

#include <signal.h>
#include <sys/stat.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "shipconfig.h"
#include "shipper.h"

namespace {

std::mutex g_sayLock;

void SayLine(const std::string &line) {
  std::lock_guard<std::mutex> g(g_sayLock);
  std::fprintf(stderr, "exeventlogd: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

struct ServiceShipping::Impl {
  std::string config;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;

  void Run() {
    // The service prepares the root and its registry before it listens:
    // nothing is read before its socket is there.
    struct stat st;
    while (stat((config + "/eventlog.sock").c_str(), &st) != 0) {
      std::unique_lock<std::mutex> lock(mu);
      if (cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop; })) return;
    }
    std::unique_ptr<evtship::Shipper> shipper;
    auto lastStatus = std::chrono::steady_clock::now();
    for (;;) {
      evtship::Config c = evtship::ConfigFromRegistry(config, 0644);
      c.say = SayLine;
      if (!shipper && !c.logs.empty())
        shipper = std::make_unique<evtship::Shipper>(c);
      else if (shipper)
        shipper->Reconfigure(c);
      if (shipper && std::chrono::steady_clock::now() - lastStatus >= std::chrono::seconds(60)) {
        shipper->SayStatus();
        lastStatus = std::chrono::steady_clock::now();
      }
      std::unique_lock<std::mutex> lock(mu);
      if (cv.wait_for(lock, std::chrono::seconds(2), [&] { return stop; })) break;
    }
    if (shipper) {
      shipper->Stop();
      shipper->SayStatus();
    }
  }
};

ServiceShipping::ServiceShipping(int argc, char **argv) {
  std::string root;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--root") root = argv[i + 1];
  if (root.empty() || root[0] != '/') return;
  m_impl = std::make_unique<Impl>();
  m_impl->config = root + "/System32/config";
  // The registry of this root (the service sets the same before it serves).
  setenv("SystemRoot", root.c_str(), 1);
  Impl *impl = m_impl.get();
  // The service takes SIGTERM and SIGINT through a signalfd: they must never
  // be delivered to the shipping threads (nor SIGPIPE, from a collector gone).
  sigset_t mask, old;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &mask, &old);
  m_impl->thread = std::thread([impl] { impl->Run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

ServiceShipping::~ServiceShipping() {
  if (!m_impl) return;
  {
    std::lock_guard<std::mutex> lock(m_impl->mu);
    m_impl->stop = true;
  }
  m_impl->cv.notify_all();
  m_impl->thread.join();
}
