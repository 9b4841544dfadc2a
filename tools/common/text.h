// Text helpers shared by the command-line tools: conversion between the
// narrow (ANSI code page) text of the A calls and UTF-16LE, and small
// formatting helpers.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace extools {

// Narrow text (any bytes, embedded NULs included) to UTF-16 through the ANSI
// code page. Returns false when the platform cannot convert it.
bool NarrowToWide(const std::string &narrow, std::u16string *wide);

// UTF-16 text (embedded NULs included) to narrow ANSI text. Returns false
// when the platform cannot convert it.
bool WideToNarrow(const std::u16string &wide, std::string *narrow);

// Upper-case ASCII copy, for case-insensitive comparisons of key names.
std::string AsciiUpper(std::string text);

// Parses an unsigned number written in decimal or with a 0x prefix in
// hexadecimal; false when the text is not such a number or exceeds `max`.
bool ParseUnsigned(const std::string &text, uint64_t max, uint64_t *value);

}  // namespace extools
