// exreg: query, add, delete, export and import registry keys, with the
// command forms and value syntax of Windows' reg.exe and regedit.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "regfile.h"
#include "regtree.h"
#include "text.h"

namespace {

using exreg::KeyPath;
using exreg::Value;

const char kUsage[] =
    "usage:\n"
    "  exreg query  <key> [/v <name> | /ve] [/s]\n"
    "  exreg add    <key> [/v <name> | /ve] [/t <type>] [/d <data>] [/s <separator>] [/f]\n"
    "  exreg delete <key> [/v <name> | /ve | /va]\n"
    "  exreg export <key> <file.reg> [/y]\n"
    "  exreg import <file.reg>\n"
    "\n"
    "<key> starts with HKLM, HKCU, HKCR, HKU or HKCC (or the long names, HKEY_LOCAL_MACHINE, ...).\n"
    "Types for add: REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ (items separated by \\0 or by\n"
    "/s <separator>), REG_DWORD and REG_QWORD (decimal or 0x hexadecimal), REG_BINARY and\n"
    "REG_NONE (hexadecimal digits, e.g. 0102ff). add overwrites an existing value only with /f,\n"
    "export an existing file only with /y. Exports are UTF-16LE .reg files, as regedit writes them.\n";

// Messages are composed in ANSI text, as the registry gives it, and shown
// in the terminal's encoding.
int Fail(const std::string &message) {
  std::cerr << "exreg: " << extools::ForDisplay(message) << "\n";
  return 1;
}

// A file name inside an ANSI message.
std::string FileForMessage(const std::string &file) {
  std::string ansi;
  return extools::FromCommandLine(file, &ansi) ? ansi : file;
}

// Argument `i` as the A calls want it; false (with a message) when the
// registry cannot hold its text.
bool TextArg(const std::vector<std::string> &args, size_t i, std::string *out) {
  if (extools::FromCommandLine(args[i], out)) return true;
  Fail("'" + FileForMessage(args[i]) + "' has characters that the ANSI code page cannot hold");
  return false;
}

bool IsOption(const std::string &arg, const char *name) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-')) return false;
  return extools::AsciiUpper(arg.substr(1)) == extools::AsciiUpper(name);
}

std::string ShowData(const Value &v) {
  std::string text(v.data.begin(), v.data.end());
  char buffer[32];
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (!text.empty() && text.back() == '\0') text.pop_back();
      return text;
    case REG_MULTI_SZ: {
      while (!text.empty() && text.back() == '\0') text.pop_back();
      std::string out;
      for (char c : text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
      return out;
    }
    case REG_DWORD:
      if (v.data.size() == 4) {
        unsigned d =
            v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<unsigned>(v.data[3]) << 24);
        std::snprintf(buffer, sizeof buffer, "0x%x", d);
        return buffer;
      }
      break;
    case REG_QWORD:
      if (v.data.size() == 8) {
        unsigned long long q = 0;
        for (int i = 7; i >= 0; --i) q = (q << 8) | v.data[i];
        std::snprintf(buffer, sizeof buffer, "0x%llx", q);
        return buffer;
      }
      break;
    default:
      break;
  }
  std::string out;
  for (BYTE b : v.data) {
    std::snprintf(buffer, sizeof buffer, "%02X", b);
    out += buffer;
  }
  return out;
}

struct KeyHandle {
  HKEY key = nullptr;
  ~KeyHandle() {
    if (key) RegCloseKey(key);
  }
};

LSTATUS OpenKey(const KeyPath &path, REGSAM access, KeyHandle *handle) {
  return RegOpenKeyExA(path.root, path.subKey.c_str(), 0, access, &handle->key);
}

// ---- query

struct QueryOptions {
  bool recurse = false;
  bool oneValue = false;
  std::string valueName;
};

LSTATUS QueryKey(const KeyPath &path, const QueryOptions &options, bool top, int *matches) {
  KeyHandle h;
  LSTATUS status = OpenKey(path, KEY_READ, &h);
  if (status != ERROR_SUCCESS) return status;
  std::vector<Value> values;
  std::vector<std::string> children;
  if ((status = exreg::ReadValues(h.key, &values)) != ERROR_SUCCESS) return status;
  if ((status = exreg::ReadSubKeys(h.key, &children)) != ERROR_SUCCESS) return status;

  std::vector<const Value *> shown;
  for (const Value &v : values)
    if (!options.oneValue || extools::AsciiUpper(v.name) == extools::AsciiUpper(options.valueName))
      shown.push_back(&v);
  if (!options.oneValue || !shown.empty()) {
    std::cout << "\n" << extools::ForDisplay(path.Full()) << "\n";
    for (const Value *v : shown) {
      std::cout << "    " << extools::ForDisplay(v->name.empty() ? "(Default)" : v->name) << "    "
                << exreg::TypeName(v->type) << "    " << extools::ForDisplay(ShowData(*v)) << "\n";
      ++*matches;
    }
  }
  if (options.oneValue && top && shown.empty() && !options.recurse) return ERROR_FILE_NOT_FOUND;
  if (!options.recurse) {
    if (!options.oneValue) {
      if (!children.empty()) std::cout << "\n";
      for (const std::string &c : children) std::cout << extools::ForDisplay(path.Full() + "\\" + c) << "\n";
    }
    return ERROR_SUCCESS;
  }
  for (const std::string &c : children) {
    KeyPath child = path;
    child.subKey = path.subKey.empty() ? c : path.subKey + "\\" + c;
    if ((status = QueryKey(child, options, false, matches)) != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

int Query(const KeyPath &path, const std::vector<std::string> &args) {
  QueryOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    if (IsOption(args[i], "s")) {
      options.recurse = true;
    } else if (IsOption(args[i], "ve")) {
      options.oneValue = true;
      options.valueName.clear();
    } else if (IsOption(args[i], "v") && i + 1 < args.size()) {
      options.oneValue = true;
      if (!TextArg(args, ++i, &options.valueName)) return 1;
    } else {
      return Fail("query: unexpected argument '" + args[i] + "'\n" + kUsage);
    }
  }
  int matches = 0;
  LSTATUS status = QueryKey(path, options, true, &matches);
  if (status == ERROR_FILE_NOT_FOUND && options.oneValue)
    return Fail("no value '" + (options.valueName.empty() ? std::string("(Default)") : options.valueName) +
                "' under " + path.Full());
  if (status != ERROR_SUCCESS) return Fail("cannot read " + path.Full() + ": " + exreg::StatusText(status));
  if (options.oneValue && options.recurse) {
    std::cout << "\nEnd of search: " << matches << " match(es) found.\n";
    if (matches == 0) return 1;
  }
  return 0;
}

// ---- add

bool BuildData(DWORD type, const std::string &text, const std::string &separator, std::vector<BYTE> *data,
               std::string *error) {
  data->clear();
  uint64_t number = 0;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      data->assign(text.begin(), text.end());
      data->push_back(0);
      return true;
    case REG_MULTI_SZ: {
      size_t pos = 0;
      while (pos < text.size()) {
        size_t next = text.find(separator, pos);
        std::string item = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        if (item.empty()) {
          *error = "REG_MULTI_SZ items must not be empty";
          return false;
        }
        data->insert(data->end(), item.begin(), item.end());
        data->push_back(0);
        if (next == std::string::npos) break;
        pos = next + separator.size();
      }
      data->push_back(0);
      return true;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN:
      if (!extools::ParseUnsigned(text, 0xFFFFFFFFu, &number)) {
        *error = "'" + text + "' is not a 32-bit number (decimal or 0x hexadecimal)";
        return false;
      }
      for (int b = 0; b < 4; ++b)
        data->push_back(static_cast<BYTE>(number >> (8 * (type == REG_DWORD ? b : 3 - b))));
      return true;
    case REG_QWORD:
      if (!extools::ParseUnsigned(text, ~0ull, &number)) {
        *error = "'" + text + "' is not a 64-bit number (decimal or 0x hexadecimal)";
        return false;
      }
      for (int b = 0; b < 8; ++b) data->push_back(static_cast<BYTE>(number >> (8 * b)));
      return true;
    default: {
      if (text.size() % 2 != 0) {
        *error = "binary data takes pairs of hexadecimal digits, e.g. 0102ff";
        return false;
      }
      for (size_t i = 0; i < text.size(); i += 2) {
        if (!extools::ParseUnsigned("0x" + text.substr(i, 2), 0xFF, &number) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
          *error = "binary data takes pairs of hexadecimal digits, e.g. 0102ff";
          return false;
        }
        data->push_back(static_cast<BYTE>(number));
      }
      return true;
    }
  }
}

int Add(const KeyPath &path, const std::vector<std::string> &args) {
  bool haveValue = false, force = false, haveData = false;
  std::string name, typeName = "REG_SZ", text, separator = "\\0";
  for (size_t i = 0; i < args.size(); ++i) {
    bool more = i + 1 < args.size();
    if (IsOption(args[i], "ve")) {
      haveValue = true;
      name.clear();
    } else if (IsOption(args[i], "v") && more) {
      haveValue = true;
      if (!TextArg(args, ++i, &name)) return 1;
    } else if (IsOption(args[i], "t") && more) {
      typeName = args[++i];
    } else if (IsOption(args[i], "d") && more) {
      if (!TextArg(args, ++i, &text)) return 1;
      haveData = true;
    } else if (IsOption(args[i], "s") && more) {
      if (!TextArg(args, ++i, &separator)) return 1;
    } else if (IsOption(args[i], "f")) {
      force = true;
    } else {
      return Fail("add: unexpected argument '" + args[i] + "'\n" + kUsage);
    }
  }
  DWORD type = REG_SZ;
  if (!exreg::TypeFromName(typeName, &type)) return Fail("add: unknown type '" + typeName + "'");
  if (separator.empty()) return Fail("add: the /s separator must not be empty");
  if (path.subKey.empty()) return Fail("add: name a key below " + path.rootName);
  if (!haveValue && (haveData || typeName != "REG_SZ")) haveValue = true;  // reg.exe: /d alone sets (Default)
  std::vector<BYTE> data;
  std::string error;
  if (haveValue && !BuildData(type, text, separator, &data, &error)) return Fail("add: " + error);

  KeyHandle h;
  DWORD disposition = 0;
  char emptyClass[] = "";
  LSTATUS status = RegCreateKeyExA(path.root, path.subKey.c_str(), 0, emptyClass, REG_OPTION_NON_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, &h.key, &disposition);
  if (status != ERROR_SUCCESS) return Fail("cannot create " + path.Full() + ": " + exreg::StatusText(status));
  if (haveValue) {
    DWORD size = 0;
    if (!force && RegQueryValueExA(h.key, name.c_str(), nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS)
      return Fail("the value '" + (name.empty() ? std::string("(Default)") : name) + "' of " + path.Full() +
                  " exists; add /f to overwrite it");
    status = RegSetValueExA(h.key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    if (status != ERROR_SUCCESS) return Fail("cannot write the value: " + exreg::StatusText(status));
  }
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// ---- delete

int Delete(const KeyPath &path, const std::vector<std::string> &args) {
  enum { kKey, kOne, kAll } what = kKey;
  std::string name;
  for (size_t i = 0; i < args.size(); ++i) {
    if (IsOption(args[i], "ve")) {
      what = kOne;
      name.clear();
    } else if (IsOption(args[i], "va")) {
      what = kAll;
    } else if (IsOption(args[i], "v") && i + 1 < args.size()) {
      what = kOne;
      if (!TextArg(args, ++i, &name)) return 1;
    } else if (IsOption(args[i], "f")) {
      // Accepted for reg.exe compatibility: the tool never asks.
    } else {
      return Fail("delete: unexpected argument '" + args[i] + "'\n" + kUsage);
    }
  }
  LSTATUS status;
  if (what == kKey) {
    if (path.subKey.empty()) return Fail("delete: refusing to delete the root " + path.rootName);
    status = exreg::DeleteTree(path.root, path.subKey);
    if (status != ERROR_SUCCESS)
      return Fail("cannot delete " + path.Full() + ": " + exreg::StatusText(status));
  } else {
    KeyHandle h;
    status = OpenKey(path, KEY_ALL_ACCESS, &h);
    if (status != ERROR_SUCCESS) return Fail("cannot open " + path.Full() + ": " + exreg::StatusText(status));
    std::vector<std::string> names;
    if (what == kOne) {
      names.push_back(name);
    } else {
      std::vector<Value> values;
      if ((status = exreg::ReadValues(h.key, &values)) != ERROR_SUCCESS)
        return Fail("cannot read " + path.Full() + ": " + exreg::StatusText(status));
      for (const Value &v : values) names.push_back(v.name);
    }
    for (const std::string &n : names) {
      status = RegDeleteValueA(h.key, n.c_str());
      if (status != ERROR_SUCCESS)
        return Fail("cannot delete the value '" + (n.empty() ? std::string("(Default)") : n) + "' of " +
                    path.Full() + ": " + exreg::StatusText(status));
    }
  }
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// ---- export

LSTATUS ExportKey(const KeyPath &path, std::string *body) {
  KeyHandle h;
  LSTATUS status = OpenKey(path, KEY_READ, &h);
  if (status != ERROR_SUCCESS) return status;
  std::vector<Value> values;
  std::vector<std::string> children;
  if ((status = exreg::ReadValues(h.key, &values)) != ERROR_SUCCESS) return status;
  if ((status = exreg::ReadSubKeys(h.key, &children)) != ERROR_SUCCESS) return status;
  *body += "\r\n[" + path.Full() + "]\r\n";
  for (const Value &v : values) *body += exreg::FormatValue(v) + "\r\n";
  for (const std::string &c : children) {
    KeyPath child = path;
    child.subKey = path.subKey.empty() ? c : path.subKey + "\\" + c;
    if ((status = ExportKey(child, body)) != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

int Export(const KeyPath &path, const std::vector<std::string> &args) {
  if (args.empty()) return Fail("export: name the .reg file to write\n" + std::string(kUsage));
  std::string file = args[0];
  bool overwrite = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (IsOption(args[i], "y"))
      overwrite = true;
    else
      return Fail("export: unexpected argument '" + args[i] + "'");
  }
  if (!overwrite && std::ifstream(file).good())
    return Fail(FileForMessage(file) + " exists; add /y to overwrite it");
  std::string body;
  LSTATUS status = ExportKey(path, &body);
  if (status != ERROR_SUCCESS) return Fail("cannot export " + path.Full() + ": " + exreg::StatusText(status));
  body += "\r\n";
  std::string bytes = exreg::EncodeExport(body);
  std::string temp = file + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
      std::remove(temp.c_str());
      return Fail("cannot write " + FileForMessage(file) + ": " + std::strerror(errno));
    }
  }
  if (std::rename(temp.c_str(), file.c_str()) != 0) {
    std::remove(temp.c_str());
    return Fail("cannot write " + FileForMessage(file) + ": " + std::strerror(errno));
  }
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// ---- import

int Import(const std::vector<std::string> &args) {
  if (args.size() != 1) return Fail("import: name one .reg file\n" + std::string(kUsage));
  std::ifstream in(args[0], std::ios::binary);
  const std::string file = FileForMessage(args[0]);
  if (!in) return Fail("cannot open " + file + ": " + std::strerror(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::vector<exreg::Operation> operations;
  std::string error;
  if (!exreg::ParseRegFile(buffer.str(), &operations, &error)) return Fail(file + ": " + error);

  KeyHandle current;
  std::string currentKey;
  int keys = 0, values = 0;
  for (const exreg::Operation &op : operations) {
    KeyPath path;
    exreg::ParseKeyPath(op.key, &path, &error);  // checked while parsing
    std::string where = file + ": line " + std::to_string(op.line) + ": ";
    LSTATUS status = ERROR_SUCCESS;
    switch (op.kind) {
      case exreg::Operation::kCreateKey: {
        if (current.key) RegCloseKey(current.key);
        current.key = nullptr;
        currentKey.clear();
        if (path.subKey.empty()) {
          status = RegOpenKeyExA(path.root, nullptr, 0, KEY_ALL_ACCESS, &current.key);
        } else {
          char emptyClass[] = "";
          status = RegCreateKeyExA(path.root, path.subKey.c_str(), 0, emptyClass, REG_OPTION_NON_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, &current.key, nullptr);
        }
        if (status != ERROR_SUCCESS)
          return Fail(where + "cannot create " + path.Full() + ": " + exreg::StatusText(status));
        currentKey = op.key;
        ++keys;
        break;
      }
      case exreg::Operation::kDeleteKey:
        if (current.key) RegCloseKey(current.key);
        current.key = nullptr;
        currentKey.clear();
        if (path.subKey.empty()) return Fail(where + "refusing to delete the root " + path.rootName);
        status = exreg::DeleteTree(path.root, path.subKey);
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
          return Fail(where + "cannot delete " + path.Full() + ": " + exreg::StatusText(status));
        break;
      case exreg::Operation::kSetValue:
        status = RegSetValueExA(current.key, op.value.name.c_str(), 0, op.value.type, op.value.data.data(),
                                static_cast<DWORD>(op.value.data.size()));
        if (status != ERROR_SUCCESS)
          return Fail(where + "cannot write the value: " + exreg::StatusText(status));
        ++values;
        break;
      case exreg::Operation::kDeleteValue:
        status = RegDeleteValueA(current.key, op.value.name.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
          return Fail(where + "cannot delete the value: " + exreg::StatusText(status));
        break;
    }
  }
  std::cout << "Imported " << keys << " key(s) and " << values << " value(s) from "
            << extools::ForDisplay(file) << ".\n";
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || IsOption(args[0], "?") || args[0] == "--help" || args[0] == "help") {
    std::cout << kUsage;
    return args.empty() ? 1 : 0;
  }
  std::string command = extools::AsciiUpper(args[0]);
  args.erase(args.begin());
  if (command == "IMPORT") return Import(args);
  if (command != "QUERY" && command != "ADD" && command != "DELETE" && command != "EXPORT")
    return Fail("unknown command '" + command + "'\n" + kUsage);
  if (args.empty()) return Fail(extools::AsciiUpper(command) + " needs a key\n" + kUsage);
  KeyPath path;
  std::string error, key;
  if (!TextArg(args, 0, &key)) return 1;
  if (!exreg::ParseKeyPath(key, &path, &error)) return Fail(error);
  args.erase(args.begin());
  if (command == "QUERY") return Query(path, args);
  if (command == "ADD") return Add(path, args);
  if (command == "DELETE") return Delete(path, args);
  return Export(path, args);
}
