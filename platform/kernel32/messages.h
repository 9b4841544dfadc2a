// Message tables of loaded modules: what FormatMessage reads (format.cpp),
// found by resource.cpp.
#pragma once

#include <windows.h>

#include "resimage.h"

namespace k32 {

// Finds message `id` in the RT_MESSAGETABLE (name 1) of `module`, choosing the
// language as FormatMessage does for `languageId` (0: neutral, thread, user,
// system default, then US English; LANG_USER_DEFAULT/LANG_SYSTEM_DEFAULT map to
// the default language; an explicit language must exist). The entry's memory
// stays valid while the module is loaded. Returns ERROR_SUCCESS or the status
// FormatMessageA reports: ERROR_INVALID_HANDLE, ERROR_RESOURCE_DATA_NOT_FOUND,
// ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_NAME_NOT_FOUND,
// ERROR_RESOURCE_LANG_NOT_FOUND, ERROR_MR_MID_NOT_FOUND. A table whose blocks
// or entry lengths lie outside the resource gives ERROR_MR_MID_NOT_FOUND for
// the identifiers it cannot serve, never a read outside the mapping.
[[nodiscard]] DWORD FindMessage(HMODULE module, DWORD id, DWORD languageId, Message *out);

// kernel32's own module, whose message table is the system catalog.
HMODULE SystemMessageModule();

}  // namespace k32
