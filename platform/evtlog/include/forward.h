// Forwarding of event records to a syslog collector: RFC 5424 messages over
// TCP with octet-counting framing (RFC 6587), one message per record, as the
// record is written.
//
// The message of a record:
//   <PRI>1 TIME HOST APP PROCID LOG [event@32473 source=".." log=".." record=".."
//       eventID=".." code=".." type=".." category=".." string=".." string=".."] TEXT
// PRI: facility user (1) and the severity of the event type (error 3, warning
// 4, audit success 5, information and success 6, audit failure 4); TIME: the
// time generated, UTC; HOST: the computer name; APP: the source name in
// printable ASCII (other characters '_', at most 48); PROCID: the reporting
// process; MSGID: the log name (printable ASCII, at most 32). The structured
// data carries the source and every string as they are (UTF-8, '"', '\' and
// ']' escaped), one `string` parameter per string in order; TEXT is the
// strings joined by line feeds. 32473 is the enterprise number set aside for
// documentation.
//
// Forward never blocks and never fails: it puts the record in a bounded queue
// per collector (a full queue drops the record and counts it); one thread per
// collector connects, sends, and after a failure reconnects with a backoff
// from 50 ms doubling up to 5 s. A message whose sending failed is sent again,
// whole, on the next connection. fork() is safe at any time: the child starts
// with empty queues and no connection, and its own thread on its first record.
// At exit the records still queued get up to two seconds to leave, unless the
// collector cannot be reached.
#pragma once

#include <cstdint>
#include <string>

#include "evtfile.h"

namespace evtfwd {

// Splits "tcp://host:port" (host a name, an IPv4 address or [IPv6]); false
// for anything else.
bool ParseTarget(const std::string &url, std::string *host, std::string *port);

// The RFC 5424 message (without framing) of record `e` of `log`.
std::string Format(const evtfile::Event &e, const std::string &log, uint32_t procId);

// Queues record `e` (as written, with its record number) of `log` for the
// collector `url`. Does nothing for a url ParseTarget refuses.
void Forward(const std::string &url, evtfile::Event e, const std::string &log, uint32_t procId);

struct Stats {
  uint64_t queued = 0;   // accepted into the queue
  uint64_t sent = 0;     // handed whole to the connection
  uint64_t dropped = 0;  // refused by a full queue
  uint64_t connects = 0;
};
Stats StatsOf(const std::string &url);

// Waits up to `ms` milliseconds until everything queued for every collector
// has been sent, returning early for a collector that cannot be reached.
// True when nothing is left.
bool Flush(int ms);

// Queue bounds per collector.
constexpr size_t kQueueRecords = 8192;
constexpr size_t kQueueBytes = 16u << 20;

}  // namespace evtfwd
