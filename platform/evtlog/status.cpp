/*
 * Maps errno values to Win32 error codes. Several errnos share one code, and whatever is not
 * listed, such as EIO, becomes ERROR_WRITE_FAULT, whether the failing call was a write or not.
 */
#include <winerror.h>

#include <cerrno>

#include "evtstatus.h"

namespace evtfile {

uint32_t StatusFromErrno(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
      return ERROR_PATH_NOT_FOUND;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EBADMSG:
      return ERROR_EVENTLOG_FILE_CORRUPT;
    case EFBIG:
      return ERROR_LOG_FILE_FULL;
    default:
      return ERROR_WRITE_FAULT;
  }
}

}  // namespace evtfile
