#include <pthread.h>

#include <mutex>

#include "evtfork.h"

namespace evtfile {
namespace {

constexpr int kRanks = static_cast<int>(ForkRank::kCount);

// Written under g_lock, which fork() holds from the first prepare handler to
// the last parent or child handler.
struct Handlers {
  void (*prepare)(), (*parent)(), (*child)();
};
Handlers g_handlers[kRanks] = {};
std::mutex g_lock;

void Prepare() {
  g_lock.lock();
  for (int r = 0; r < kRanks; ++r)
    if (g_handlers[r].prepare != nullptr) g_handlers[r].prepare();
}

void Parent() {
  for (int r = kRanks - 1; r >= 0; --r)
    if (g_handlers[r].parent != nullptr) g_handlers[r].parent();
  g_lock.unlock();
}

void Child() {
  for (int r = kRanks - 1; r >= 0; --r)
    if (g_handlers[r].child != nullptr) g_handlers[r].child();
  g_lock.unlock();
}

}  // namespace

void AtFork(ForkRank rank, void (*prepare)(), void (*parent)(), void (*child)()) {
  static const bool registered = (pthread_atfork(&Prepare, &Parent, &Child), true);
  (void)registered;
  std::lock_guard<std::mutex> guard(g_lock);
  g_handlers[static_cast<int>(rank)] = {prepare, parent, child};
}

}  // namespace evtfile
