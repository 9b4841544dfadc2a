// The record's strings in a message, as an event viewer puts them there.
#pragma once

#include <string>
#include <vector>

namespace exevt {

// A message as FormatMessage gives it with inserts ignored, with the
// record's strings put in: event-log inserts are strings, so %1 ... %99 take
// the string of that number whatever "!printf-format!" follows (the form is
// dropped), and one the record does not carry is shown as its own name
// ("%3"). Every other '%' sequence stands for the character after the '%'.
std::string FillInserts(const std::string &written, const std::vector<std::string> &strings);

}  // namespace exevt
