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

// The message table (RT_MESSAGETABLE, name 1) of a loaded module in the
// language order of `languageId` (LanguagesFor), as FindImageResource finds
// it in the module's view; looked up once per module and language while the
// module stays loaded (the language order depends on `languageId` alone).
// The statuses are ModuleImage's and FindImageResource's.
[[nodiscard]] DWORD ModuleMessageTable(HMODULE module, DWORD languageId, Resource *out);

// The resource view of the loaded module whose view contains `address`;
// false when no loaded module's does.
[[nodiscard]] bool ImageContaining(const void *address, Image *out);

}  // namespace k32
