// The client side of the event-log service (exeventlogd): a system root shared
// by several users has the service's socket in System32/config, and records
// of every process go through it.
#pragma once

#include <sys/types.h>
#include <windows.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "evtfile.h"

namespace evtproto {
class Generation;
}

namespace adv {

enum class ServiceOutcome {
  kNoService,  // no service listens in this root: the caller decides
  kWritten,    // the service says the record is in the file
  kFailed,     // the service was reached but the record is not known to be written
  // No service listens in a shared root (a config directory that only its
  // owner, the service's user, may write) and this process is not the
  // service's user: nobody else writes its logs. *status is
  // RPC_S_SERVER_UNAVAILABLE.
  kUnserved,
};

// The calling thread's copy of the answer "no service" that the process's
// connections remember for a root (given until the registry's counter moves
// or the second changes): ReportToService gives it again without their lock
// while nothing it was found with has changed. Kept by the caller, one for
// each thread; empty at first.
struct ServiceMemo {
  bool valid = false;
  bool unserved = false;                          // the answer: kUnserved when true, else kNoService
  pid_t pid = 0;                                  // the process it was found in
  uint64_t changes = 0;                           // the connections' count of changes then
  const evtproto::Generation *counter = nullptr;  // the counter it was found at (never unmapped)
  uint64_t generation = 0;                        // and its value
  time_t second = 0;                              // the second it was found in
  std::string configDir;                          // the root's System32/config
};

// Hands record `e` to the service of the root whose System32/config is
// `configDir`, and waits for its answer. With kFailed, *status is the
// service's status, or RPC_S_CALL_FAILED when the connection broke before the
// answer (the record may or may not have been written: never reported as
// written), or RPC_S_SERVER_TOO_BUSY when the service refused the connection
// (this user has its share of connections open). Connections are kept per process and reused, one report at a
// time each; a kept connection the service has closed is replaced, and a record it could not have received (a
// frame not sent whole, a slot it never took) is sent again once on a new connection. A connection asks for a
// channel when it is made: records that fit its slot go through it, others as frames; a service that does not
// offer channels is served with frames (see proto.h). A child after fork() never uses its parent's
// connections or channels.
// `memo` is the calling thread's own (see ServiceMemo).
ServiceOutcome ReportToService(const std::string &configDir, const evtfile::Event &e, DWORD *status,
                               ServiceMemo *memo);

// A connection to the service of the root, trusted as the records'
// connections are (its listener is root, this user or, in a root only its
// owner may write, that owner), with the answer timeout of a record; -1 when
// none listens there or the one listening is not to be trusted.
int ConnectToService(const std::string &configDir);

// Sends the whole frame on a connection of ConnectToService; the number of
// bytes that left.
size_t SendFrame(int fd, const std::vector<uint8_t> &frame);

}  // namespace adv
