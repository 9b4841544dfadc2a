// The service's answer to a kClear request (proto.h): a shared log cleared
// for root, the cleared records kept for the client's backup when asked for.
#pragma once

#include <sys/types.h>
#include <windows.h>

#include <string>

namespace eventlogd {

// Clears the log called `log` of the root whose config directory is
// `config`, for the client `uid`/`pid` and its request `sequence`; with
// `keep`, the cleared records go to evtproto::ClearedName(config, log, pid,
// sequence) for the client to copy and remove. Then the System log gets the
// record of a log cleared (EventLog, 104), with the client's SID. Returns
// the Win32 status to answer (ERROR_ACCESS_DENIED for anyone but root).
DWORD ClearForClient(const std::string &config, uid_t uid, pid_t pid, uint32_t sequence,
                     const std::string &log, bool keep);

}  // namespace eventlogd
