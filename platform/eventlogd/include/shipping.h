// The service's shipping of forwarded logs (see shipper.h): a thread that
// reads the registry of the root it serves every two seconds, ships every log
// with a ForwardTo value to its collectors, and says in the service's log
// (stderr) what it does: failures of a collector once each, gaps, and every
// minute the counts shipped, pending and skipped of each lane that moved.
#pragma once

#include <memory>

class ServiceShipping {
 public:
  // Takes the root from exeventlogd's command line (--root DIR); does
  // nothing without one.
  ServiceShipping(int argc, char **argv);
  ~ServiceShipping();  // stops shipping (what was delivered is in the state file)
  ServiceShipping(const ServiceShipping &) = delete;
  ServiceShipping &operator=(const ServiceShipping &) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};
