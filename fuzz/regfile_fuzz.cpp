// libFuzzer entry for the .reg parser of `exreg import` (tools/exreg/regfile.cpp)
// and the value lines of `exreg export`.
//
// Input: the bytes of a .reg file in any of the encodings the parser takes.
// Every value that parses is written again as an export line, and that line,
// parsed under its key, gives the same value back. The same bytes are also
// read as one value of a store (name, type, data), which an export line must
// carry back unchanged whatever its name and data hold.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "regfile.h"
#include "require.h"
#include "text.h"

// The registry and message calls of regtree.cpp (linked for its key-path
// parser), which the parser never makes: they fail here, without a registry.
LSTATUS WINAPI RegOpenKeyExA(HKEY, LPCSTR, DWORD, REGSAM, PHKEY) { return ERROR_CALL_NOT_IMPLEMENTED; }
LSTATUS WINAPI RegCloseKey(HKEY) { return ERROR_CALL_NOT_IMPLEMENTED; }
LSTATUS WINAPI RegDeleteKeyA(HKEY, LPCSTR) { return ERROR_CALL_NOT_IMPLEMENTED; }
LSTATUS WINAPI RegEnumKeyExA(HKEY, DWORD, LPSTR, LPDWORD, LPDWORD, LPSTR, LPDWORD, PFILETIME) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}
LSTATUS WINAPI RegEnumValueA(HKEY, DWORD, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}
LSTATUS WINAPI RegQueryInfoKeyA(HKEY, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD,
                                LPDWORD, LPDWORD, PFILETIME) {
  return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD WINAPI FormatMessageA(DWORD, LPCVOID, DWORD, DWORD, LPSTR, DWORD, va_list *) { return 0; }

namespace {

// The value that the export line of `value`, under a key, parses back to.
void RequireRoundTrip(const exreg::Value &value) {
  const std::string body =
      "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Fuzz]\r\n" + exreg::FormatValue(value) + "\r\n";
  std::vector<exreg::Operation> again;
  std::string error;
  if (!exreg::ParseRegFile(exreg::EncodeExport(body), &again, &error)) {
    std::fprintf(stderr, "%s\n--- %s\n", body.c_str(), error.c_str());
    Require(!"an exported value line parses");
  }
  Require(again.size() == 2);
  const exreg::Operation &back = again.back();
  Require(back.kind == exreg::Operation::kSetValue && back.value.name == value.name &&
          back.value.type == value.type && back.value.data == value.data);
}

// A value as the store can hold it: a name without NUL, text the ANSI code
// page holds (names, and the data of the text types, are UTF-16 in the file).
bool StoreValue(const uint8_t *data, size_t size, exreg::Value *value) {
  if (size < 2) return false;
  const size_t nameLength = data[0] % 24;
  if (size < 2 + nameLength) return false;
  value->name.assign(reinterpret_cast<const char *>(data) + 2, nameLength);
  value->type = data[1] % 12;
  value->data.assign(data + 2 + nameLength, data + size);
  std::u16string wide;
  if (value->name.find('\0') != std::string::npos || !extools::NarrowToWide(value->name, &wide)) return false;
  const bool text = value->type == REG_SZ || value->type == REG_EXPAND_SZ || value->type == REG_MULTI_SZ;
  std::string back;
  return !text ||
         (extools::NarrowToWide(std::string(value->data.begin(), value->data.end()), &wide) &&
          extools::WideToNarrow(wide, &back) && back == std::string(value->data.begin(), value->data.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  exreg::Value stored;
  if (StoreValue(data, size, &stored)) RequireRoundTrip(stored);

  std::vector<exreg::Operation> operations;
  std::string error;
  if (!exreg::ParseRegFile(std::string(reinterpret_cast<const char *>(data), size), &operations, &error)) {
    Require(!error.empty());
    return 0;
  }
  for (const exreg::Operation &op : operations) {
    if (op.kind != exreg::Operation::kSetValue) continue;
    const std::string body = "\r\n[" + op.key + "]\r\n" + exreg::FormatValue(op.value) + "\r\n";
    std::vector<exreg::Operation> again;
    std::string againError;
    if (!exreg::ParseRegFile(exreg::EncodeExport(body), &again, &againError)) {
      std::fprintf(stderr, "%s\n--- %s\n", body.c_str(), againError.c_str());
      Require(!"an exported value line parses");
    }
    Require(!again.empty());
    const exreg::Operation &back = again.back();
    Require(back.kind == exreg::Operation::kSetValue && back.value.name == op.value.name &&
            back.value.type == op.value.type && back.value.data == op.value.data);
  }
  return 0;
}
