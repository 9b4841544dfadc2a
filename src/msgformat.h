// Message texts of the library's resolution, internal to the library.
#pragma once

#include <string>

namespace exmsg {

// A message text as FormatMessage gives it with its inserts ignored, made
// into a format that names no insert but %1 and %2:
// - %3 to %99 are shown as written, with any "!printf-format!" after them
//   (their '%' is doubled, so the format shows it);
// - %1 and %2 keep a string form ("!s!", with flags, width and precision
//   given as digits); any other form is dropped, so the insert is shown as a
//   string, which it is.
// - the line breaks of the text as written (CR LF, from %n or the message's
//   own breaks) become %n and a bare CR (from %r) %r, so that the second
//   pass neither makes a bare CR a line break nor a hard break a blank; a
//   '%' before a line break goes, as formatting drops it.
// Every other sequence is kept: formatting the result gives what formatting
// the message with its inserts would give for messages that name only %1
// and %2 as strings. False for a form without its closing '!', which the
// formatter refuses.
bool WithTwoInserts(const char *text, std::string *format);

}  // namespace exmsg
