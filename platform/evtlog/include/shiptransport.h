// The shipper's connections to a collector. Each one sends whole RFC 5424
// messages in order and tells how many of those it sent the collector has
// for sure (see shipper.h for what that means per transport).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shipper.h"

namespace evtship {

class Transport {
 public:
  virtual ~Transport() = default;
  // Connects (TLS: handshake, certificate and host name checked); false with
  // *error, a line fit for the service's log.
  virtual bool Connect(std::string *error) = 0;
  // Sends one message, waiting at the collector's pace (at most the
  // transport's timeout); false with *error when the connection failed.
  virtual bool Send(const std::string &message, std::string *error) = 0;
  // Pushes out what is buffered; then the number of messages sent on this
  // connection that the collector has. With waitMs > 0, waits up to that long
  // for all of them.
  virtual bool Settle(int waitMs, uint64_t *delivered, std::string *error) = 0;
};

// A transport for `target` (its TLS settings from `tls`).
std::unique_ptr<Transport> MakeTransport(const Target &target, const TlsSettings &tls);

// The description of an errno value, in English: strerrordesc_np, which,
// unlike strerror, takes no lock of the locale (a lock that p11-kit's
// finaliser, loaded with librelp's GnuTLS, was seen to wait for at exit).
std::string ErrnoText(int e);

// Checks that a private key file is a regular file owned by this process's
// user and readable by nobody else; false with *why.
bool KeyFileSafe(const std::string &path, std::string *why);

}  // namespace evtship
