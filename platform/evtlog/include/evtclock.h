// How the event-log layer and the code above it (advapi32's writer and
// client, the service) tell time and wait awake: one clock for intervals and
// deadlines, a coarse one where a few milliseconds do not matter, and the
// pause of a thread that spins. None makes a system call on this machine
// (the clocks are read through the vDSO).
#pragma once

#include <time.h>

#include <cstdint>

namespace evtfile {

// CLOCK_MONOTONIC in nanoseconds.
inline int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// CLOCK_MONOTONIC_COARSE in nanoseconds: the last timer tick (a few
// milliseconds behind at most), cheaper to read than NowNs.
inline int64_t CoarseNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Tells the CPU that the thread spins, waiting for another (which spares a
// hyperthread's sibling).
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace evtfile
