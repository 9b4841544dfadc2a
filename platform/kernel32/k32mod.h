// Private helpers of the module, resource and path code.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace k32 {

// Copies `text` into `buf` with the size rules of GetFullPathNameA: returns
// its length on success, or the size needed (NUL counted) when `size` is too
// small, leaving the buffer untouched.
DWORD CopyOut(const std::string &text, LPSTR buf, DWORD size);

// Path conversions (see winhost.h). Return false with *status set when the
// path has no form on the other side.
bool ToUnixPath(const char *path, std::string *out, DWORD *status);
std::string ToWindowsPath(const std::string &unixPath);  // full, lexically normalized

// The system root and the system directory in Unix form.
std::string SystemRootUnix();
std::string SystemDirUnix();

}  // namespace k32

namespace k32 {

struct Image;

// The resource view of a loaded module (NULL: the executable), mapped from
// its file on first use: ERROR_SUCCESS, ERROR_INVALID_HANDLE (not a module)
// or ERROR_RESOURCE_DATA_NOT_FOUND (its file cannot be read as a module).
// The view stays valid while the module is loaded.
DWORD ModuleImage(HMODULE module, Image *out);

// The resource view of the loaded module whose view contains `address`.
bool ImageContaining(const void *address, Image *out);

}  // namespace k32
