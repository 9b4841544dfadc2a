// The shipper's configuration from the registry of the system root in use
// (SystemRoot): every log key under
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog with a ForwardTo value.
//
//   ForwardTo        REG_SZ or REG_MULTI_SZ: one collector url, or several
//                    (REG_MULTI_SZ entries, or one REG_SZ separated by
//                    spaces, commas or semicolons)
//   ForwardCAFile    REG_SZ: the CA certificates (PEM) that a TLS collector's
//                    certificate must chain to
//   ForwardCertFile  REG_SZ: this host's certificate (PEM), optional
//   ForwardKeyFile   REG_SZ: its private key (PEM), a file of the shipper's
//                    user readable only by its owner
#pragma once

#include <string>

#include "shipper.h"

namespace evtship {

// The configuration of the logs in `configDir` (the root's System32/config);
// the state file is "<configDir>/Shipping.state". New files (the System log,
// when a gap record makes it) get `fileMode`.
Config ConfigFromRegistry(const std::string &configDir, unsigned fileMode);

}  // namespace evtship
