// The event-log calls made while the calling thread is inside them already:
// a fault handler's report, on a thread whose own call was interrupted with
// the event log's locks held and never resumes (the fault ends the process).
// Such a call takes none of those locks and nothing of what they guard: the
// source is not looked up (its record goes to the Application log), and the
// record is spooled beside the log for the next append to it (evtrescue.h).
#pragma once

#include <windows.h>
#include <winhost.h>

namespace adv {

// Marks the calling thread as inside an event-log call for its lifetime.
class InsideEventLog {
 public:
  InsideEventLog() : m_Depth(HostEnterEventLog()) {}
  ~InsideEventLog() { HostLeaveEventLog(); }
  InsideEventLog(const InsideEventLog &) = delete;
  InsideEventLog &operator=(const InsideEventLog &) = delete;

  // True when the thread was inside an event-log call already: the call
  // that it makes now is served by the functions below.
  bool Nested() const { return m_Depth != 0; }

 private:
  DWORD m_Depth;
};

// The three calls on that path: a source handle of the thread's own (one at
// a time), a record spooled, the handle given back.
HANDLE RescueRegisterEventSource(LPCSTR server, LPCSTR source);
BOOL RescueReportEvent(HANDLE handle, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                       DWORD dataSize, LPCSTR *strings, LPVOID rawData);
BOOL RescueDeregisterEventSource(HANDLE handle);

}  // namespace adv
