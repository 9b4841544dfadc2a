#include "clear.h"

#include <fcntl.h>
#include <unistd.h>
#include <windows.h>
#include <winhost.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "describe.h"
#include "records.h"
#include "text.h"

namespace exevt {

namespace {

// An absolute Unix path for a file that may not exist yet.
std::string Absolute(const std::string &path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

struct ClearOptions {
  std::string log = "Application";
  std::string backup;
  std::string root;
};

int RunClear(const ClearOptions &o) {
  if (!o.root.empty()) setenv("SystemRoot", o.root.c_str(), 1);
  std::string windowsBackup;
  if (!o.backup.empty()) {
    char buffer[4096];
    std::string unix = Absolute(o.backup);
    DWORD n = HostPathToWindows(unix.c_str(), buffer, sizeof buffer);
    if (n == 0 || n >= sizeof buffer) {
      std::cerr << "exevt: clear: " << o.backup << " cannot be named as a Windows path\n";
      return 1;
    }
    windowsBackup.assign(buffer, n);
  }
  HANDLE h = OpenEventLogA(nullptr, o.log.c_str());
  if (!h) {
    std::cerr << "exevt: clear: cannot open the " << o.log << " log: " << ErrorText(GetLastError()) << "\n";
    return 1;
  }
  BOOL ok = ClearEventLogA(h, windowsBackup.empty() ? nullptr : windowsBackup.c_str());
  DWORD error = GetLastError();
  CloseEventLog(h);
  if (!ok) {
    std::cerr << "exevt: clear: the " << o.log << " log was not cleared: "
              << (error == ERROR_ALREADY_EXISTS ? o.backup + " exists already" : ErrorText(error)) << "\n";
    return 1;
  }
  std::cerr << "exevt: the " << o.log << " log was cleared"
            << (o.backup.empty() ? std::string() : "; its records are in " + o.backup) << "\n";
  return 0;
}

struct ExportOptions {
  std::string to;
};

int RunExport(const Options &view, const ExportOptions &o) {
  if (view.follow || view.reverse || view.format != "text") {
    std::cerr
        << "exevt: export saves the records in the order of the log: --follow, --reverse and --format do "
           "not go with it\n";
    return 1;
  }
  std::string log = view.file, error;
  if (log.empty() && !DefaultLogPath(&log, &error)) {
    std::cerr << "exevt: " << error << "\n";
    return 1;
  }
  std::vector<std::string> files;
  if (view.archives) files = ListArchives(log);
  files.push_back(log);
  files = OncePerFile(files);
  std::vector<std::vector<uint8_t>> chosen;  // the encoded records, in order
  int status = 0;
  for (const std::string &file : files) {
    LogContents contents;
    int rc = ReadLog(file, &contents);
    if (rc == ENOENT && file == log && view.file.empty()) continue;
    if (rc != 0) {
      std::cerr << "exevt: export: cannot read " << file << ": " << std::strerror(rc) << "\n";
      return 1;
    }
    if (contents.damaged) {
      std::cerr << "exevt: export: " << file << " is truncated or corrupt at byte offset "
                << contents.damageOffset << ": the records before it are saved\n";
      status = 2;
    }
    for (Record &r : contents.records) {
      const evtfile::Event &e = r.event;
      if (!view.filter.Matches(extools::AsciiUpper(extools::WideToUtf8(e.source)), e.eventId, e.eventType,
                               e.timeGenerated))
        continue;
      chosen.push_back(evtfile::EncodeRecord(r.event));
      if (view.last && chosen.size() > *view.last) chosen.erase(chosen.begin());
    }
  }
  // The saved file is a log of its own: its records numbered on from 1.
  std::vector<uint8_t> bytes(evtfile::kHeaderSize);
  uint32_t number = 1, maxSize = 0;
  for (std::vector<uint8_t> &record : chosen) {
    const uint32_t n = number++;
    for (int b = 0; b < 4; ++b) record[8 + size_t(b)] = uint8_t(n >> (8 * b));  // RecordNumber
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  maxSize = uint32_t(std::max<size_t>(bytes.size() + evtfile::kEofSize, 64 * 1024));
  evtfile::FileHeader h = evtfile::MakeHeader(maxSize);
  h.StartOffset = evtfile::kHeaderSize;
  h.EndOffset = uint32_t(bytes.size());
  h.CurrentRecordNumber = number;
  h.OldestRecordNumber = number > 1 ? 1 : 0;
  std::memcpy(bytes.data(), &h, sizeof h);
  evtfile::EofRecord eof = evtfile::MakeEof(h);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&eof);
  bytes.insert(bytes.end(), p, p + sizeof eof);
  int fd = open(o.to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::cerr << "exevt: export: cannot make " << o.to << ": "
              << (errno == EEXIST ? std::string("it exists already") : std::strerror(errno)) << "\n";
    return 1;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  bool ok = done == bytes.size() && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    std::cerr << "exevt: export: cannot write " << o.to << ": " << std::strerror(errno) << "\n";
    unlink(o.to.c_str());
    return 1;
  }
  std::cerr << "exevt: " << number - 1 << " record(s) saved in " << o.to << "\n";
  return status;
}

}  // namespace

Runner DefineClear(CLI::App &sub, const Options &) {
  auto o = std::make_shared<ClearOptions>();
  sub.add_option("--log", o->log, "the log to clear (default Application)")->type_name("<name>");
  sub.add_option("--backup", o->backup, "first save its records in <file>\n(a new .evt file)")
      ->type_name("<file>");
  sub.add_option("--root", o->root, "the system root whose log to clear\n(as SystemRoot=<dir>)")
      ->type_name("<dir>");
  sub.footer(
      "Clears the log as Event Viewer's Clear Log does (wevtutil cl /bu:<file>),\n"
      "and notes it in the System log (source EventLog, event 104). A log that\n"
      "the event-log service serves is cleared by the service, for root only.");
  return [o]() { return RunClear(*o); };
}

Runner DefineExport(CLI::App &sub, const Options &view) {
  auto o = std::make_shared<ExportOptions>();
  sub.add_option("to", o->to, "the .evt file to make")->required()->type_name("<file>");
  sub.footer(
      "Saves the records that the view's file, --archives and filters choose\n"
      "(given before 'export') as a new log file, as Event Viewer's Save\n"
      "Filtered Log File As does (wevtutil epl). Its records are numbered\n"
      "from 1 in the order they were found.");
  const Options *shown = &view;
  return [o, shown]() { return RunExport(*shown, *o); };
}

}  // namespace exevt
