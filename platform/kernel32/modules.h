// The loaded modules (module.cpp) as the resource calls see them: the
// resource view of each.
#pragma once

#include <windows.h>

#include "resimage.h"

namespace k32 {

// The resource view of a loaded module (NULL: the executable), mapped from
// its file on first use: ERROR_SUCCESS, ERROR_INVALID_HANDLE (not a module)
// or ERROR_RESOURCE_DATA_NOT_FOUND (its file cannot be read as a module).
// The view stays valid while the module is loaded.
[[nodiscard]] DWORD ModuleImage(HMODULE module, Image *out);

// The resource view of the loaded module whose view contains `address`;
// false when no loaded module's does.
[[nodiscard]] bool ImageContaining(const void *address, Image *out);

}  // namespace k32
