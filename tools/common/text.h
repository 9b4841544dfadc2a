// Text helpers shared by the command-line tools. The A calls take and give
// narrow text in the ANSI code page; record texts and .reg files are UTF-16;
// terminals and JSON want UTF-8.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace extools {

// ANSI text (any bytes, embedded NULs included) to UTF-16. False when the
// platform cannot convert it.
bool NarrowToWide(const std::string &narrow, std::u16string *wide);

// UTF-16 text (embedded NULs included) to ANSI text. False when a character
// has no ANSI form (nothing is replaced silently) or the platform fails.
bool WideToNarrow(const std::u16string &wide, std::string *narrow);

// UTF-8 to UTF-16; false for bytes that are not UTF-8.
bool Utf8ToWide(const std::string &utf8, std::u16string *wide);
// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string WideToUtf8(const std::u16string &wide);

// Text shown to the user: ANSI text as the terminal wants it (UTF-8 on the
// hosted target; unchanged on Windows, whose console takes the A text).
std::string ForDisplay(const std::string &ansi);
// A command-line argument as the A calls want it (from UTF-8 on the hosted
// target); false when it has no ANSI form.
bool FromCommandLine(const std::string &arg, std::string *ansi);

// Upper-case ASCII copy, for case-insensitive comparisons of key names.
std::string AsciiUpper(std::string text);

// Parses an unsigned number written in decimal or with a 0x prefix in
// hexadecimal; false when the text is not such a number or exceeds `max`.
bool ParseUnsigned(const std::string &text, uint64_t max, uint64_t *value);

}  // namespace extools
