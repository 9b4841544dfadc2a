// Appending records to the logs, and the logs' archives kept within their
// budgets.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "archives.h"
#include "evtstatus.h"
#include "evtwriter.h"
#include "service.h"

namespace eventlogd {

// The writer every path of the event log uses.
void AppendBatch(const LogInfo &info, std::vector<evtfile::Event *> &events, std::vector<int> *statuses,
                 std::vector<uint32_t> *numbers) {
  evtfile::AppendOptions opt;
  opt.maxSize = info.maxSize;
  opt.archivePrefix = evtfile::ArchivePrefix(info.log);
  opt.fileMode = 0644;
  std::vector<std::vector<uint8_t>> records;
  records.reserve(events.size());
  // One record per event, in the same order, so that entry i of statuses and numbers belongs to
  // events[i].
  for (evtfile::Event *e : events) records.push_back(evtfile::EncodeRecord(*e));
  evtfile::AppendEncodedBatch(info.path, &records, opt, numbers, statuses);
}

DWORD StatusFromErrno(int err) { return evtfile::StatusFromErrno(err); }

// The logs archived since the last look keep their archives within their
// budgets; each archive removed is told in the System log (source EventLog).
void Worker::TrimArchives() {
  // Each pair is a config directory and an archive prefix; the prefix is the key into the
  // service's budgets.
  std::vector<std::pair<std::string, std::string>> made = evtfile::ArchivesMade();
  for (const auto &m : made) {
    if (m.first != m_config) continue;
    std::string log;
    uint64_t budget = evtfile::kDefaultArchiveBudget;
    {
      // Log name and budget are copied out under the lock, which is released before the archives
      // are trimmed, so the file work does not hold up other users of the map.
      std::lock_guard<std::mutex> g(m_service.budgetsLock);
      auto it = m_service.budgets.find(m.second);
      // A prefix with no noted budget is passed over: its archives stay as they are in this pass.
      if (it == m_service.budgets.end()) continue;
      log = it->second.first;
      budget = it->second.second;
    }
    std::vector<evtfile::ArchiveRemoved> removed = evtfile::TrimArchives(m.first, m.second, budget);
    if (removed.empty()) continue;
    LogInfo system;
    system.log = "System";
    system.path = m_config + "/" + evtfile::LogFileName(system.log);
    {
      std::lock_guard<std::mutex> g(m_service.budgetsLock);
      // emplace leaves an entry that is already there unchanged. The append below may archive the
      // System log itself; without an entry here, a later pass would skip that prefix.
      m_service.budgets.emplace(evtfile::ArchivePrefix(system.log),
                                std::make_pair(system.log, system.archiveBudget));
    }
    // Sized once before the loop: events holds pointers into notes, which a growing vector would
    // invalidate.
    std::vector<evtfile::Event> notes(removed.size());
    std::vector<evtfile::Event *> events;
    const uint32_t now = uint32_t(time(nullptr));
    for (size_t i = 0; i < removed.size(); ++i) {
      Say("log %s: archive %s (%llu bytes) removed, the archives over their %llu bytes", log.c_str(),
          removed[i].path.c_str(), static_cast<unsigned long long>(removed[i].bytes),
          static_cast<unsigned long long>(budget));
      evtfile::Event &e = notes[i];
      e.source = u"EventLog";
      e.computer = m_service.computer;
      e.eventType = EVENTLOG_INFORMATION_TYPE;
      e.eventId = kArchiveRemovedEventId;
      e.timeGenerated = e.timeWritten = now;
      e.userSid = UnixUserSid(geteuid());
      // The strings go in by position: the log, the archive's path, its bytes, the budget.
      for (const std::string &t :
           {log, removed[i].path, std::to_string(removed[i].bytes), std::to_string(budget)})
        e.strings.emplace_back(t.begin(), t.end());
      events.push_back(&e);
    }
    std::vector<int> st;
    std::vector<uint32_t> nums;
    AppendBatch(system, events, &st, &nums);
  }
}

}  // namespace eventlogd
