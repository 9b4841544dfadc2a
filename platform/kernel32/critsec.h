// kernel32's own locks: critical sections (recursive, and free in a child
// of fork() whatever another thread of the parent held), for std::lock_guard.
// Never deleted: a lock of the module serves until the process ends.
#pragma once

#include <windows.h>

namespace k32 {

class Section {
 public:
  Section() { InitializeCriticalSection(&m_section); }
  Section(const Section &) = delete;
  Section &operator=(const Section &) = delete;
  void lock() { EnterCriticalSection(&m_section); }
  void unlock() { LeaveCriticalSection(&m_section); }

 private:
  CRITICAL_SECTION m_section;
};

}  // namespace k32
