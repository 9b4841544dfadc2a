// Shipping of event logs to syslog collectors: a reader of the durable logs
// (each log's archives and the live log, in record order, across archiving)
// with a bookmark per (log, collector), kept in a state file beside the logs.
//
// What is guaranteed:
// - A record is shipped once it is in the log; nothing the writers do waits
//   for a collector.
// - The bookmark of a (log, collector) moves past a record only once the
//   collector has it: over RELP when the collector acknowledged it; over TCP
//   and TLS when every byte up to the end of its message was acknowledged by
//   the collector's TCP (the kernel's unacknowledged count, SIOCOUTQ, has
//   fallen below the message's end): the message is then in the collector
//   host's memory, and lost only if the collector dies before it reads it.
//   The state file is replaced whole (a new file, fsync, rename, fsync of
//   the directory), so a shipper killed at any instant starts again at a
//   bookmark the collector had reached: records after it are sent again, and
//   recognisable as repeats by their identity.
// - Every message carries its identity in its structured data: host, log,
//   the log's identity (`logid`, which changes when the log is cleared or
//   begun anew) and the record number.
// - Gaps are never silent: a log cleared or replaced, records whose archive
//   was removed before they were shipped, a bookmark ahead of the log: what
//   exists is shipped, the counts of skipped records kept, and one record
//   saying what was skipped and why is written into the System log under the
//   source "EventLog".
// - Memory is bounded: a lane reads at most a batch of records ahead of what
//   its collector takes, and sends at the collector's pace, oldest first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "evtfile.h"
#include "evtwriter.h"

namespace evtship {

// A collector: "tcp://host:port" (RFC 6587 octet counting), "tls://host:port"
// (RFC 5425), "relp://host:port", "relp+tls://host:port". Host: a name, an
// IPv4 address or [IPv6].
struct Target {
  enum Kind { kTcp, kTls, kRelp, kRelpTls } kind = kTcp;
  std::string host, port;
  bool tls() const { return kind == kTls || kind == kRelpTls; }
};
// False (with *why) for anything else.
bool ParseTarget(const std::string &url, Target *out, std::string *why = nullptr);

// TLS settings of a log (registry values beside ForwardTo).
struct TlsSettings {
  std::string caFile;    // ForwardCAFile: the CAs the collector's certificate must chain to
  std::string certFile;  // ForwardCertFile: this host's certificate (optional)
  std::string keyFile;   // ForwardKeyFile: its key, readable only by its owner
};

// One forwarded log.
struct LogConfig {
  std::string log;                   // its name ("Application")
  std::string path;                  // its live file
  std::string archivePrefix;         // its archives: <dir>/<archivePrefix>*.evt
  std::vector<std::string> targets;  // collectors' urls
  TlsSettings tls;
};

struct Config {
  std::string stateFile;  // the bookmarks
  std::vector<LogConfig> logs;
  // Where gaps are reported: the System log.
  std::string systemLogPath;
  evtfile::AppendOptions systemOptions;
  std::u16string computer;  // host name of gap records and of messages whose record has none
  // Appends a line to the shipper's own log (the service's stderr).
  std::function<void(const std::string &)> say;
};

// The RFC 5424 message (without framing) of record `e` of `log`, whose
// identity is `logid`.
//   <PRI>1 TIME HOST APP - LOG [event@32473 host=".." log=".." logid=".."
//       record=".." source=".." eventID=".." code=".." type=".." category=".."
//       string=".." ...] TEXT
// PRI: facility user (1) and the severity of the event type (error 3, warning
// 4, audit success 5, information and success 6, audit failure 4); TIME: the
// time generated, UTC; HOST: the record's computer name; APP: the source name
// in printable ASCII (other characters '_', at most 48); MSGID: the log name
// (printable ASCII, at most 32). The structured data carries host, log,
// identity and record number first, then the source and every string as they
// are (UTF-8, '"', '\' and ']' escaped), one `string` parameter per string in
// order; TEXT is the strings joined by line feeds. 32473 is the enterprise
// number set aside for documentation.
std::string Format(const evtfile::Event &e, const std::string &log, const std::string &logid);

// What a lane has done, as kept in the state file.
struct LaneStatus {
  std::string log, target;
  std::string logid;      // the identity of the log being shipped
  uint32_t next = 0;      // the first record not yet known to be at the collector (0: none seen)
  uint64_t shipped = 0;   // records the collector has
  uint64_t skipped = 0;   // records of gaps
  uint64_t pending = 0;   // records in the log not yet shipped (filled by Status)
  std::string lastError;  // empty while the collector takes records
  bool connected = false;
};

// The lanes of a state file, with their pending counts computed from the
// logs of `config` (which may have no targets: only the files are needed).
std::vector<LaneStatus> Status(const Config &config);

// Ships every (log, collector) of the configuration, one thread each, until
// Stop. Reconfigure replaces the configuration: lanes no longer named stop,
// new ones start (their bookmarks are kept in the state file). One shipper
// at a time uses a state file (a lock beside it, "<state file>.lock"): a
// second one says so in the log and ships nothing (running() is false).
class Shipper {
 public:
  explicit Shipper(Config config);
  ~Shipper();
  Shipper(const Shipper &) = delete;
  Shipper &operator=(const Shipper &) = delete;
  void Reconfigure(const Config &config);
  void Stop();
  std::vector<LaneStatus> Lanes();
  // The same from memory, without the pending counts (no file is read).
  std::vector<LaneStatus> Counts();
  // A line per lane (shipped, pending, skipped) into the log.
  void SayStatus();
  bool running() const { return m_lockFd >= 0; }

  struct Lane;

 private:
  std::mutex m_mu;
  Config m_config;
  std::vector<std::unique_ptr<Lane>> m_lanes;
  std::shared_ptr<struct StateFile> m_state;
  int m_lockFd = -1;
};

}  // namespace evtship
