// Paths on the host: conversion between Windows and Unix forms (paths.cpp),
// the system root and system directory (sysdir.cpp), and the copying rules
// of the calls that return a path.
#pragma once

#include <windows.h>

#include <string>

namespace k32 {

// Copies `text` into `buf` with the size rules of GetFullPathNameA: returns
// its length on success, or the size needed (NUL counted) when `size` is too
// small, leaving the buffer untouched.
[[nodiscard]] DWORD CopyOut(const std::string &text, LPSTR buf, DWORD size);

// Path conversions (see winhost.h). Return false with *status set when the
// path has no form on the other side.
[[nodiscard]] bool ToUnixPath(const char *path, std::string *out, DWORD *status);
std::string ToWindowsPath(const std::string &unixPath);  // full, lexically normalized

// The system root and the system directory in Unix form.
std::string SystemRootUnix();
std::string SystemDirUnix();

}  // namespace k32
