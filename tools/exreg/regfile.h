// The .reg file format that regedit writes and imports:
//
//   Windows Registry Editor Version 5.00      (REGEDIT4 for the ANSI form)
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Key]
//   "Name"="text"                 REG_SZ, \\ and \" escaped
//   @="text"                      the default value
//   "Count"=dword:0000000a        REG_DWORD
//   "Blob"=hex:01,02,ff           REG_BINARY
//   "Path"=hex(2):25,00,...       REG_EXPAND_SZ, UTF-16LE with its NUL
//   "List"=hex(7):61,00,00,00,00,00   REG_MULTI_SZ, UTF-16LE
//   "Big"=hex(b):01,00,00,00,00,00,00,00   REG_QWORD, little-endian
//   "Gone"=-                      deletes the value
//   [-HKEY_LOCAL_MACHINE\SOFTWARE\Old]   deletes the key and its sub-keys
//
// Long hex lists continue on the next line after ",\". Exports are written
// as regedit writes them: UTF-16LE with a byte-order mark and CR LF line ends.
#pragma once

#include <string>
#include <vector>

#include "regtree.h"

namespace exreg {

// One value line (with continuation lines, CR LF between them, no final line
// end) in the Version 5.00 form. Text that the string form cannot carry
// unchanged (an embedded NUL or line break, a missing terminating NUL)
// is written as hex(1).
std::string FormatValue(const Value &value);

// The bytes of a whole export file: BOM, header, then the text converted
// to UTF-16LE. `body` is the narrow text after the header line.
std::string EncodeExport(const std::string &body);

struct Operation {
  enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind = kCreateKey;
  std::string key;  // full path as written in the file
  Value value;      // for kSetValue (name, type, data) and kDeleteValue (name)
  int line = 0;     // line of the file where the entry starts
};

// Parses the bytes of a .reg file (UTF-16LE with BOM, UTF-8 with or without
// BOM, or ANSI). False with a message naming the line for anything it cannot
// read; nothing is applied in that case.
bool ParseRegFile(const std::string &bytes, std::vector<Operation> *operations, std::string *error);

}  // namespace exreg
