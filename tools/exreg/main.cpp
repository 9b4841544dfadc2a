// exreg: query, add, delete, export and import registry keys, with the
// command forms and value syntax of Windows' reg.exe and regedit.
#include <windows.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "init.h"
#include "regfile.h"
#include "regtree.h"
#include "source.h"
#include "text.h"

namespace {

using exreg::KeyPath;
using exreg::Value;

const char kUsage[] =
    "usage:\n"
    "  exreg query  <key> [/v <name> | /ve] [/s]\n"
    "  exreg add    <key> [/v <name> | /ve] [/t <type>] [/d <data>] [/s <sep>] [/f]\n"
    "  exreg delete <key> [/v <name> | /ve | /va] [/f]\n"
    "  exreg export <key> <file.reg> [/y]\n"
    "  exreg import <file.reg>\n"
    "  exreg init --shared\n"
    "  exreg register-source <module>\n"
    "  exreg --version\n"
    "\n"
    "<key> starts with HKLM, HKCU, HKCR, HKU or HKCC (or the long names,\n"
    "HKEY_LOCAL_MACHINE, ...); quote it in a shell: 'HKLM\\SOFTWARE\\Example'.\n"
    "Options start with / or -, in any case. Types for add: REG_SZ (default),\n"
    "REG_EXPAND_SZ, REG_MULTI_SZ (items separated by \\0 or by /s <sep>), REG_DWORD\n"
    "and REG_QWORD (decimal or 0x hexadecimal), REG_BINARY and REG_NONE\n"
    "(hexadecimal digits, e.g. 0102ff). add overwrites an existing value only\n"
    "with /f, export an existing file only with /y. Exports are UTF-16LE .reg\n"
    "files, as regedit writes them. init --shared makes the system root one that\n"
    "several users share: the registry belongs to you, the others read it.\n"
    "register-source <module> makes the message module the message file of the\n"
    "event source named by its file name less the extension (OrderMessages for\n"
    "OrderMessages.so), as an installer does; it needs the registry's owner.\n";

const char kHint[] = "Type 'exreg /?' for the usage.";

// Messages are composed in ANSI text, as the registry gives it, and shown
// in the terminal's encoding.
int Fail(const std::string &message) {
  std::cerr << "exreg: " << extools::ForDisplay(message) << "\n";
  return 1;
}
// The same with text the user typed, shown as it was given.
int Fail(const std::string &before, const std::string &asGiven, const std::string &after) {
  std::cerr << "exreg: " << extools::ForDisplay(before) << asGiven << extools::ForDisplay(after) << "\n";
  return 1;
}
// A bad command line: the complaint and a hint where the usage is.
int Refuse(const std::string &message) {
  std::cerr << "exreg: " << message << "\n" << kHint << "\n";
  return 1;
}

// What the registry says of a key or value that is not there, as reg.exe
// says it; other statuses with their system message.
std::string StatusText(LSTATUS status) {
  if (status == ERROR_FILE_NOT_FOUND)
    return "The system was unable to find the specified registry key or value.";
  return exreg::StatusText(status);
}

// `arg` as the A calls want it; false (with a message) when the
// registry cannot hold its text.
bool TextArg(const std::string &arg, std::string *out) {
  std::string ansi;
  if (extools::FromCommandLine(arg, &ansi)) {
    *out = std::move(ansi);
    return true;
  }
  Fail("'", arg, "' has characters that the ANSI code page cannot hold");
  return false;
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

// A command line as the parser gives it.
struct Request {
  KeyPath path;
  std::string file;                 // export, import
  std::optional<std::string> name;  // /v
  bool defaultValue = false;        // /ve
  bool allValues = false;           // /va
  bool recurse = false;             // query /s
  bool force = false;               // /f
  bool overwrite = false;           // /y
  std::string type = "REG_SZ";      // /t
  std::optional<std::string> data;  // /d
  std::string separator = "\\0";    // add /s
};

// ---- query

struct QueryOptions {
  bool recurse = false;
  bool oneValue = false;
  std::string valueName;
};

// `h` is the key at `path`, open for reading; sub-keys are opened below it,
// so that a deep tree costs the same per key as a shallow one.
LSTATUS QueryKey(const KeyPath &path, const KeyHandle &h, const QueryOptions &options, bool top,
                 int *matches) {
  LSTATUS status = ERROR_SUCCESS;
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
    KeyHandle ch;
    if ((status = RegOpenKeyExA(h.key, c.c_str(), 0, KEY_READ, &ch.key)) != ERROR_SUCCESS) return status;
    if ((status = QueryKey(child, ch, options, false, matches)) != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

int Query(const Request &r) {
  const KeyPath &path = r.path;
  QueryOptions options;
  options.recurse = r.recurse;
  options.oneValue = r.name || r.defaultValue;
  if (r.name) options.valueName = *r.name;
  int matches = 0;
  KeyHandle h;
  LSTATUS status = OpenKey(path, KEY_READ, &h);
  if (status == ERROR_SUCCESS) status = QueryKey(path, h, options, true, &matches);
  if (status == ERROR_FILE_NOT_FOUND && options.oneValue)
    return Fail("no value '" + (options.valueName.empty() ? std::string("(Default)") : options.valueName) +
                "' under " + path.Full());
  if (status != ERROR_SUCCESS) return Fail("cannot read " + path.Full() + ": " + StatusText(status));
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

int Add(const Request &r) {
  const KeyPath &path = r.path;
  bool haveValue = r.name || r.defaultValue, force = r.force, haveData = r.data.has_value();
  const std::string name = r.name.value_or(""), &typeName = r.type, text = r.data.value_or(""),
                    &separator = r.separator;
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
  if (status != ERROR_SUCCESS) return Fail("cannot create " + path.Full() + ": " + StatusText(status));
  if (haveValue) {
    DWORD size = 0;
    if (!force && RegQueryValueExA(h.key, name.c_str(), nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS)
      return Fail("the value '" + (name.empty() ? std::string("(Default)") : name) + "' of " + path.Full() +
                  " exists; add /f to overwrite it");
    status = RegSetValueExA(h.key, name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    if (status != ERROR_SUCCESS) return Fail("cannot write the value: " + StatusText(status));
  }
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// ---- delete

int Delete(const Request &r) {
  const KeyPath &path = r.path;
  enum { kKey, kOne, kAll } what = r.allValues ? kAll : r.name || r.defaultValue ? kOne : kKey;
  const std::string name = r.name.value_or("");
  LSTATUS status;
  if (what == kKey) {
    if (path.subKey.empty()) return Fail("delete: refusing to delete the root " + path.rootName);
    status = exreg::DeleteTree(path.root, path.subKey);
    if (status != ERROR_SUCCESS) return Fail("cannot delete " + path.Full() + ": " + StatusText(status));
  } else {
    KeyHandle h;
    status = OpenKey(path, KEY_ALL_ACCESS, &h);
    if (status != ERROR_SUCCESS) return Fail("cannot open " + path.Full() + ": " + StatusText(status));
    std::vector<std::string> names;
    if (what == kOne) {
      names.push_back(name);
    } else {
      std::vector<Value> values;
      if ((status = exreg::ReadValues(h.key, &values)) != ERROR_SUCCESS)
        return Fail("cannot read " + path.Full() + ": " + StatusText(status));
      for (const Value &v : values) names.push_back(v.name);
    }
    for (const std::string &n : names) {
      status = RegDeleteValueA(h.key, n.c_str());
      if (status != ERROR_SUCCESS)
        return Fail("cannot delete the value '" + (n.empty() ? std::string("(Default)") : n) + "' of " +
                    path.Full() + ": " + StatusText(status));
    }
  }
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// ---- export

// `h` is the key at `path`, open for reading; sub-keys are opened below it.
LSTATUS ExportKey(const KeyPath &path, const KeyHandle &h, std::string *body) {
  LSTATUS status = ERROR_SUCCESS;
  std::vector<Value> values;
  std::vector<std::string> children;
  if ((status = exreg::ReadValues(h.key, &values)) != ERROR_SUCCESS) return status;
  if ((status = exreg::ReadSubKeys(h.key, &children)) != ERROR_SUCCESS) return status;
  *body += "\r\n[" + path.Full() + "]\r\n";
  for (const Value &v : values) *body += exreg::FormatValue(v) + "\r\n";
  for (const std::string &c : children) {
    KeyPath child = path;
    child.subKey = path.subKey.empty() ? c : path.subKey + "\\" + c;
    KeyHandle ch;
    if ((status = RegOpenKeyExA(h.key, c.c_str(), 0, KEY_READ, &ch.key)) != ERROR_SUCCESS) return status;
    if ((status = ExportKey(child, ch, body)) != ERROR_SUCCESS) return status;
  }
  return ERROR_SUCCESS;
}

int Export(const Request &r) {
  const KeyPath &path = r.path;
  const std::string &file = r.file;
  const bool overwrite = r.overwrite;
  if (!overwrite && std::ifstream(file).good()) return Fail("", file, " exists; add /y to overwrite it");
  std::string body;
  KeyHandle h;
  LSTATUS status = OpenKey(path, KEY_READ, &h);
  if (status == ERROR_SUCCESS) status = ExportKey(path, h, &body);
  if (status != ERROR_SUCCESS) return Fail("cannot export " + path.Full() + ": " + StatusText(status));
  body += "\r\n";
  std::string bytes = exreg::EncodeExport(body);
  std::string temp = file + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
      std::remove(temp.c_str());
      return Fail("cannot write ", file, std::string(": ") + std::strerror(errno));
    }
  }
  if (std::rename(temp.c_str(), file.c_str()) != 0) {
    std::remove(temp.c_str());
    return Fail("cannot write ", file, std::string(": ") + std::strerror(errno));
  }
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// ---- import

int Import(const Request &r) {
  std::ifstream in(r.file, std::ios::binary);
  const std::string &file = r.file;  // shown as it was given
  if (!in) return Fail("cannot open ", file, std::string(": ") + std::strerror(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::vector<exreg::Operation> operations;
  std::string error;
  if (!exreg::ParseRegFile(buffer.str(), &operations, &error)) return Fail("", file, ": " + error);

  KeyHandle current;
  std::string currentKey;
  int keys = 0, values = 0;
  for (const exreg::Operation &op : operations) {
    KeyPath path;
    exreg::ParseKeyPath(op.key, &path, &error);  // checked while parsing
    const std::string where = ": line " + std::to_string(op.line) + ": ";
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
          return Fail("", file, where + "cannot create " + path.Full() + ": " + StatusText(status));
        currentKey = op.key;
        ++keys;
        break;
      }
      case exreg::Operation::kDeleteKey:
        if (current.key) RegCloseKey(current.key);
        current.key = nullptr;
        currentKey.clear();
        if (path.subKey.empty())
          return Fail("", file, where + "refusing to delete the root " + path.rootName);
        status = exreg::DeleteTree(path.root, path.subKey);
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
          return Fail("", file, where + "cannot delete " + path.Full() + ": " + StatusText(status));
        break;
      case exreg::Operation::kSetValue:
        status = RegSetValueExA(current.key, op.value.name.c_str(), 0, op.value.type, op.value.data.data(),
                                static_cast<DWORD>(op.value.data.size()));
        if (status != ERROR_SUCCESS)
          return Fail("", file, where + "cannot write the value: " + StatusText(status));
        ++values;
        break;
      case exreg::Operation::kDeleteValue:
        status = RegDeleteValueA(current.key, op.value.name.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
          return Fail("", file, where + "cannot delete the value: " + StatusText(status));
        break;
    }
  }
  std::cout << "Imported " << keys << " key(s) and " << values << " value(s) from " << file << ".\n";
  return 0;
}

// reg.exe takes its options with / or - in any case; the parser takes them
// as --name. Turns "/name" and "-name" into "--name" where an option of
// `command` stands: not where a value of one does (/d -5 keeps its data),
// and nothing else (a file /tmp/x.reg stays a file).
std::vector<std::string> WithSlashes(const std::string &command, std::vector<std::string> args) {
  struct Known {
    const char *command;
    std::vector<std::string> flags, valued;
  };
  static const Known kKnown[] = {
      {"QUERY", {"VE", "S"}, {"V"}},
      {"ADD", {"VE", "F"}, {"V", "T", "D", "S"}},
      {"DELETE", {"VE", "VA", "F"}, {"V"}},
      {"EXPORT", {"Y"}, {}},
      {"IMPORT", {}, {}},
  };
  for (const Known &k : kKnown) {
    if (command != k.command) continue;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string &a = args[i];
      if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) continue;
      std::string name = extools::AsciiUpper(a.substr(1));
      bool flag = std::find(k.flags.begin(), k.flags.end(), name) != k.flags.end();
      bool valued = std::find(k.valued.begin(), k.valued.end(), name) != k.valued.end();
      if (flag || valued) args[i] = "--" + a.substr(1);
      if (valued) ++i;
    }
  }
  return args;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "/?" || args[0] == "-?" || args[0] == "-h" || args[0] == "--help" ||
      args[0] == "help" || (args.size() == 2 && (args[1] == "/?" || args[1] == "-?"))) {
    std::cout << kUsage;
    return args.empty() ? 1 : 0;
  }
  if (args[0] == "--version") {
    std::cout << "exreg " << EX_TOOLS_VERSION << "\n";
    return 0;
  }
  const std::string command = extools::AsciiUpper(args[0]);
  if (command == "INIT") {
    if (args.size() != 2 || (args[1] != "--shared" && extools::AsciiUpper(args[1]) != "/SHARED"))
      return Refuse("init: the only form is 'exreg init --shared'");
    return exreg::InitShared();
  }
  if (command == "REGISTER-SOURCE") {
    if (args.size() != 2 || args[1].empty() || args[1][0] == '-')
      return Refuse("register-source: the only form is 'exreg register-source <module>'");
    std::string module;
    if (!TextArg(args[1], &module)) return 1;
    return exreg::RegisterSource(module);
  }
  args = WithSlashes(command, args);

  CLI::App app("exreg", "exreg");
  app.allow_extras();
  app.set_help_flag();
  Request r;
  std::string key;
  CLI::App *query = app.add_subcommand("query");
  CLI::App *add = app.add_subcommand("add");
  CLI::App *del = app.add_subcommand("delete");
  CLI::App *exp = app.add_subcommand("export");
  CLI::App *imp = app.add_subcommand("import");
  for (CLI::App *sub : {query, add, del, exp, imp}) {
    sub->ignore_case()->allow_extras()->set_help_flag();
    sub->option_defaults()->ignore_case();
  }
  for (CLI::App *sub : {query, add, del, exp}) sub->add_option("key", key);
  for (CLI::App *sub : {query, add, del}) {
    sub->add_option("--v", r.name);
    sub->add_flag("--ve", r.defaultValue);
  }
  query->add_flag("--s", r.recurse);
  add->add_option("--t", r.type);
  add->add_option("--d", r.data);
  add->add_option("--s", r.separator);
  add->add_flag("--f", r.force);
  del->add_flag("--va", r.allValues);
  del->add_flag("--f");  // accepted as reg.exe takes it: the tool never asks
  exp->add_option("file", r.file);
  exp->add_flag("--y", r.overwrite);
  imp->add_option("file", r.file);

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch &e) {
    // "--v: 1 required TEXT missing": the option as it was typed.
    std::string option = e.what();
    option = option.substr(0, option.find(':'));
    if (option.compare(0, 2, "--") == 0) option = "/" + option.substr(2);
    return Refuse(option + " needs a value");
  } catch (const CLI::ParseError &e) {
    return Refuse(e.what());
  }
  CLI::App *chosen = nullptr;
  for (CLI::App *sub : {query, add, del, exp, imp})
    if (sub->parsed()) chosen = sub;
  if (!chosen || !app.remaining().empty()) return Refuse("unknown command '" + args[0] + "'");
  const std::string name = chosen->get_name();
  if (chosen->remaining_size() > 0)
    return Refuse(name + ": unexpected argument '" + chosen->remaining()[0] + "'");
  if (r.name && r.defaultValue) return Refuse(name + ": /v and /ve name different values");
  if (r.allValues && (r.name || r.defaultValue))
    return Refuse(name + ": /va deletes all values: no /v or /ve");
  if (chosen == imp) {
    if (r.file.empty()) return Refuse("import: name the .reg file to read");
    return Import(r);
  }
  if (key.empty()) return Refuse(name + ": name a key");
  if (chosen == exp && r.file.empty()) return Refuse("export: name the .reg file to write");
  std::string error, ansiKey;
  if (!TextArg(key, &ansiKey)) return 1;
  if (!exreg::ParseKeyPath(ansiKey, &r.path, &error)) {
    // A shell drops the backslashes of an unquoted key: HKLM\SOFTWARE\X
    // arrives as HKLMSOFTWAREX.
    if (ansiKey.find('\\') == std::string::npos && extools::AsciiUpper(ansiKey).compare(0, 2, "HK") == 0)
      error +=
          "\nA shell removes the backslashes of a key that is not quoted: quote it, as in "
          "'HKLM\\SOFTWARE\\Example'.";
    return Fail(error);
  }
  for (std::optional<std::string> *text : {&r.name, &r.data})
    if (*text && !TextArg(**text, &**text)) return 1;
  if (!TextArg(r.separator, &r.separator)) return 1;
  if (chosen == query) return Query(r);
  if (chosen == add) return Add(r);
  if (chosen == del) return Delete(r);
  return Export(r);
}
