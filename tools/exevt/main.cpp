// exevt: shows an event log (.evt) as an event viewer does.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "describe.h"
#include "html.h"
#include "options.h"
#include "records.h"
#include "render.h"
#include "text.h"

namespace {

using exevt::Options;
using exevt::Record;

class Viewer {
 public:
  explicit Viewer(const Options &options) : m_Options(options) {
    switch (options.colour) {
      case exevt::Colour::kAlways:
        m_Colour = true;
        break;
      case exevt::Colour::kNever:
        m_Colour = false;
        break;
      case exevt::Colour::kAuto: {
        const char *term = std::getenv("TERM");
        m_Colour =
            isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR") && term && std::strcmp(term, "dumb") != 0;
        break;
      }
    }
  }

  bool Matches(const Record &r) const {
    const evtfile::Event &e = r.event;
    return m_Options.filter.Matches(extools::AsciiUpper(extools::WideToUtf8(e.source)), e.eventId,
                                    e.eventType, e.timeGenerated);
  }

  void Show(const Record &r) {
    std::vector<std::string> strings;
    for (const std::u16string &s : r.event.strings) strings.push_back(exevt::Narrow(s));
    exevt::Description d = m_Describer.Describe(exevt::Narrow(r.event.source), r.event.eventId, strings);
    ShowHeader();
    std::cout << exevt::Render(m_Options.format, r, d, m_Colour);
  }
  // The column names of table and csv, once, also when no record follows.
  void ShowHeader() {
    if (m_HeaderShown) return;
    std::cout << exevt::RenderHeader(m_Options.format);
    m_HeaderShown = true;
  }

  // Remembers that a file is damaged; Report() says so, once per file and
  // offset, after the records before the damage have been shown.
  void NoteDamage(const std::string &file, const exevt::LogContents &log) {
    char offset[64];
    std::snprintf(offset, sizeof offset, "%llu (0x%llx)", static_cast<unsigned long long>(log.damageOffset),
                  static_cast<unsigned long long>(log.damageOffset));
    std::string message = file + " is truncated or corrupt at byte offset " + offset + ": " + log.problem +
                          "; the " + std::to_string(log.records.size()) + " record(s) before it were read";
    if (m_Reported.insert(file + "@" + offset).second) m_Pending.push_back(message);
  }
  void Report() {
    std::cout.flush();
    for (const std::string &m : m_Pending) std::cerr << "exevt: " << m << "\n";
    m_Pending.clear();
  }

  // The records as one HTML page (--format html), `title` naming the log.
  void ShowReport(const std::deque<Record> &records, const std::string &title) {
    exevt::RenderHtmlReport(std::vector<Record>(records.begin(), records.end()), m_Describer, title,
                            std::cout);
  }

  // Sources are looked up again on the next record: a follower sees sources
  // registered after it started.
  void ForgetSources() { m_Describer.ForgetSources(); }

 private:
  const Options &m_Options;
  bool m_Colour = false;
  bool m_HeaderShown = false;
  exevt::Describer m_Describer;
  std::set<std::string> m_Reported;
  std::vector<std::string> m_Pending;
};

// The same record: number, times, identifier, type, source and strings.
bool SameRecord(const evtfile::Event &a, const evtfile::Event &b) {
  return a.recordNumber == b.recordNumber && a.timeGenerated == b.timeGenerated &&
         a.timeWritten == b.timeWritten && a.eventId == b.eventId && a.eventType == b.eventType &&
         a.source == b.source && a.strings == b.strings;
}

int Run(const Options &o) {
  std::string log = o.file;
  bool defaultLog = log.empty();
  std::string error;
  if (defaultLog && !exevt::DefaultLogPath(&log, &error)) {
    std::cerr << "exevt: " << error << "\n";
    return 1;
  }
  // --format html writes one page once every record is read.
  const bool report = o.format == "html";
  if (report && o.follow) {
    std::cerr << "exevt: --format html writes one finished page: it does not go with --follow\n";
    return 1;
  }
  Viewer viewer(o);
  int status = 0;

  // The files to show now: the archives (oldest first) when asked for, then the log.
  std::vector<std::string> files;
  if (o.archives) files = exevt::ListArchives(log);
  files.push_back(log);
  // A file is shown once whatever its names (the live log and the newest
  // archive can be one file, left so by a writer killed while archiving).
  files = exevt::OncePerFile(files);

  std::deque<Record> held;   // with --last: the last N matching records; with --reverse: all of them
  uint32_t lastNumber = 0;   // the highest record number seen in the log (for --follow)
  evtfile::Event lastEvent;  // the record numbered lastNumber, when read
  // The state of the log as it is read now: a follower reads it again when it
  // changes, and tells a log begun anew (another file) from one that grew.
  exevt::FileState seen;
  const bool logThere = exevt::StateOf(log, &seen);
  if (o.follow && !logThere) {
    // The log may be missing while it is being begun anew after archiving:
    // records up to the newest archive's last one were written before now.
    for (const std::string &archive : exevt::ListArchives(log)) {
      exevt::LogContents old;
      if (exevt::ReadLog(archive, &old, UINT32_MAX) == 0 && old.last > lastNumber) lastNumber = old.last;
    }
  }
  for (const std::string &file : files) {
    exevt::LogContents contents;
    int rc = exevt::ReadLog(file, &contents);
    if (rc != 0) {
      if (file == log && rc == ENOENT && (defaultLog || o.follow)) {
        if (o.follow)
          std::cerr << "exevt: waiting for " << log << ": it does not exist yet\n";
        else
          std::cerr << "exevt: no records yet: " << log << " does not exist\n";
        continue;
      }
      std::cerr << "exevt: cannot read " << file << ": " << std::strerror(rc) << "\n";
      return 1;
    }
    for (Record &r : contents.records) {
      if (r.event.recordNumber > lastNumber) {
        lastNumber = r.event.recordNumber;
        lastEvent = r.event;
      }
      if (!viewer.Matches(r)) continue;
      if (o.last || o.reverse || report) {
        held.push_back(std::move(r));
        if (o.last && held.size() > *o.last) held.pop_front();
      } else {
        viewer.Show(r);
      }
    }
    if (contents.damaged) {
      viewer.NoteDamage(file, contents);
      status = 2;
    }
  }
  if (o.reverse) std::reverse(held.begin(), held.end());
  if (report) {
    viewer.ShowReport(held, "Event Viewer \u2014 " + log.substr(log.rfind('/') + 1));
    viewer.Report();
    return status;
  }
  for (Record &r : held) viewer.Show(r);
  viewer.ShowHeader();
  viewer.Report();
  if (!o.follow) return status;

  // Follow: the record numbers go on across archiving, so whatever lies
  // between the last record shown and the oldest one in the log went into
  // archives made since the last look (however many, whatever their names).
  // A log begun anew with its own numbering is another file whose first
  // record is numbered no higher than the last one shown.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(o.intervalMs));
    exevt::FileState now;
    if (!exevt::StateOf(log, &now) || now == seen) continue;
    exevt::LogContents contents;
    int rc = exevt::ReadLog(log, &contents, lastNumber);
    if (rc == ENOENT) continue;
    if (rc != 0) {
      std::cerr << "exevt: cannot read " << log << ": " << std::strerror(rc) << "\n";
      return 1;
    }
    const bool otherFile = now.device != seen.device || now.inode != seen.inode || now.size < seen.size;
    seen = now;
    viewer.ForgetSources();
    bool anew = contents.last != 0 && contents.last < lastNumber;
    if (!anew && otherFile && contents.first != 0 && contents.first <= lastNumber) {
      // Another file that holds our last record's number: the same log set up
      // again with the records it had (a damaged log set aside), or a log
      // begun anew with its own numbering, whose record there is another.
      exevt::LogContents whole;
      if (exevt::ReadLog(log, &whole, lastNumber - 1) != 0) continue;
      anew = whole.records.empty() || !SameRecord(whole.records.front().event, lastEvent);
    }
    if (anew) {
      lastNumber = 0;
      if (exevt::ReadLog(log, &contents) != 0) continue;
    }
    if (contents.first == 0 || contents.first > lastNumber + 1) {
      // Records numbered between: in the archives, shown in number order.
      std::map<uint32_t, Record> between;
      std::vector<std::pair<std::string, exevt::LogContents>> damaged;
      for (const std::string &archive : exevt::ListArchives(log)) {
        exevt::LogContents old;
        if (exevt::ReadLog(archive, &old, lastNumber) != 0) continue;
        for (Record &r : old.records) {
          if (contents.first != 0 && r.event.recordNumber >= contents.first) continue;
          between.emplace(r.event.recordNumber, std::move(r));
        }
        if (old.damaged) damaged.emplace_back(archive, std::move(old));
      }
      for (auto &[number, r] : between) {
        lastNumber = number;
        lastEvent = r.event;
        if (viewer.Matches(r)) viewer.Show(r);
      }
      for (auto &[archive, old] : damaged) viewer.NoteDamage(archive, old);
    }
    for (const Record &r : contents.records) {
      if (r.event.recordNumber <= lastNumber) continue;
      lastNumber = r.event.recordNumber;
      lastEvent = r.event;
      if (viewer.Matches(r)) viewer.Show(r);
    }
    if (contents.damaged) viewer.NoteDamage(log, contents);
    viewer.Report();
  }
}

}  // namespace

int main(int argc, char **argv) {
  exevt::CommandLine commandLine(static_cast<int64_t>(std::time(nullptr)));
  std::vector<std::pair<CLI::App *, exevt::Runner>> commands;
  for (const exevt::Command &c : exevt::kCommands) {
    CLI::App *sub = commandLine.App().add_subcommand(c.name, c.summary);
    commands.emplace_back(sub, c.define(*sub, commandLine.View()));
  }
  std::string message;
  switch (commandLine.Parse(std::vector<std::string>(argv + 1, argv + argc), &message)) {
    case exevt::CommandLine::Outcome::kHelp:
    case exevt::CommandLine::Outcome::kVersion:
      std::cout << message;
      return 0;
    case exevt::CommandLine::Outcome::kError:
      std::cerr << "exevt: " << message << "\nTry '" << commandLine.HelpCommand() << "' for the options.\n";
      return 1;
    case exevt::CommandLine::Outcome::kRun:
      break;
  }
  for (auto &[sub, run] : commands)
    if (sub->parsed()) return run();
  return Run(commandLine.View());
}
