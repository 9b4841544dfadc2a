// The Win32 status that every writer of a log (advapi32's ReportEventA and
// the event-log service's answer to a client) gives for the errno value an
// append of the event-log layer returned, so that one failure gives one
// status whichever way the record went.
#pragma once

#include <cstdint>

namespace evtfile {

// ERROR_SUCCESS for 0; ERROR_ACCESS_DENIED for EACCES, EPERM and EROFS;
// ERROR_PATH_NOT_FOUND for ENOENT; ERROR_DISK_FULL for ENOSPC and EDQUOT;
// ERROR_NOT_ENOUGH_MEMORY for ENOMEM; ERROR_TOO_MANY_OPEN_FILES for EMFILE
// and ENFILE; ERROR_EVENTLOG_FILE_CORRUPT for EBADMSG; ERROR_LOG_FILE_FULL
// for EFBIG; ERROR_WRITE_FAULT for every other value.
[[nodiscard]] uint32_t StatusFromErrno(int err);

}  // namespace evtfile
