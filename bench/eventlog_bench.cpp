// The event-log writer against its floor, in one run: the floor is the least
// work that appends one record to a shared .evt file (flock, pread of the
// header, one pwrite of the record and the EOF record, one pwrite of the
// header, flock off; the file kept open), on the same record bytes the
// library writes. Every case reports microseconds per record; the summary at
// the end gives the ratios (medians of interleaved repetitions; for the own
// text at one thread also the median ratio of rounds that time the floor and
// the construction back to back). The
// processes of the library's cases share the log's queue (evtwriter.h): the
// summary says how many records a group held and how many were written by
// another process than their own.
//
//   build/hosted/bench/eventlog_bench [--benchmark_repetitions=N] [--quick]
#include <Exceptions.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glog/logging.h>
#include <sched.h>
#include <signal.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "evtfile.h"
#include "evtwriter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProcesses = 8;
constexpr int kRecordsPerProcess = 3000;
constexpr uint32_t kFloorLimit = 16u * 1024 * 1024;

std::string ConfigDir() { return std::string(std::getenv("SystemRoot")) + "/System32/config"; }

std::string ApplicationLog() { return ConfigDir() + "/AppEvent.Evt"; }

// The bytes of the record the library writes for a short own-text report.
std::vector<uint8_t> LibraryRecord() {
  static std::vector<uint8_t> record = [] {
    EXApplication_c e(__LINE__, __FILE__, "an own text", EXBase_c::eError);
    evtfile::Scan scan;
    if (evtfile::ScanFile(ApplicationLog(), &scan) != 0 || scan.records.empty())
      return std::vector<uint8_t>();
    const evtfile::RecordRef &r = scan.records.back();
    return std::vector<uint8_t>(scan.bytes.begin() + long(r.offset),
                                scan.bytes.begin() + long(r.offset + r.length));
  }();
  return record;
}

// ---- The floor

std::string FloorPath() { return ConfigDir() + "/Floor.evt"; }

void ResetFloor(int fd) {
  evtfile::FileHeader h = evtfile::MakeHeader(kFloorLimit);
  evtfile::EofRecord eof = evtfile::MakeEof(h);
  if (pwrite(fd, &eof, sizeof eof, evtfile::kHeaderSize) != ssize_t(sizeof eof) ||
      pwrite(fd, &h, sizeof h, 0) != ssize_t(sizeof h) ||
      ftruncate(fd, evtfile::kHeaderSize + evtfile::kEofSize))
    std::abort();
}

// Where the floors with a DIRTY header and without a lock find the end:
// shared by the processes the benchmark forks (made before any fork).
struct FloorEnds {
  std::atomic<uint64_t> dirtyEnd;  // offset of the DIRTY floor's EOF record (under its flock)
  uint32_t dirtyNext;              // its next record number
  std::atomic<uint64_t> unlocked;  // bytes appended to the unlocked floor
};
FloorEnds *TheEnds() {
  static FloorEnds *ends = [] {
    void *m = mmap(nullptr, sizeof(FloorEnds), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    FloorEnds *e = new (m) FloorEnds;
    e->dirtyEnd = 0;
    e->dirtyNext = 1;
    e->unlocked = 0;
    return e;
  }();
  return ends;
}

// One writer of the floor: its own descriptor (flock orders descriptors).
class FloorWriter {
 public:
  FloorWriter() : m_fd(open(FloorPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    m_buf = LibraryRecord();
    m_recLen = m_buf.size();
    m_buf.resize(m_recLen + evtfile::kEofSize);
    flock(m_fd, LOCK_EX);
    struct stat st;
    if (fstat(m_fd, &st) == 0 && st.st_size < off_t(evtfile::kHeaderSize)) ResetFloor(m_fd);
    flock(m_fd, LOCK_UN);
  }
  ~FloorWriter() {
    close(m_fd);
    if (m_dirtyFd >= 0) close(m_dirtyFd);
    if (m_plainFd >= 0) close(m_plainFd);
  }
  FloorWriter(const FloorWriter &) = delete;
  FloorWriter &operator=(const FloorWriter &) = delete;

  bool Append() {
    flock(m_fd, LOCK_EX);
    evtfile::FileHeader h;
    bool ok = pread(m_fd, &h, sizeof h, 0) == ssize_t(sizeof h);
    if (ok && h.EndOffset + m_buf.size() > kFloorLimit) {
      ResetFloor(m_fd);  // once in ~45,000 records, outside the floor proper
      ok = pread(m_fd, &h, sizeof h, 0) == ssize_t(sizeof h);
    }
    const uint32_t number = h.CurrentRecordNumber;
    std::memcpy(m_buf.data() + 8, &number, 4);
    const uint32_t end = h.EndOffset;
    h.EndOffset += uint32_t(m_recLen);
    h.CurrentRecordNumber++;
    if (h.OldestRecordNumber == 0) h.OldestRecordNumber = number;
    evtfile::EofRecord eof = evtfile::MakeEof(h);
    std::memcpy(m_buf.data() + m_recLen, &eof, sizeof eof);
    ok = ok && pwrite(m_fd, m_buf.data(), m_buf.size(), end) == ssize_t(m_buf.size()) &&
         pwrite(m_fd, &h, sizeof h, 0) == ssize_t(sizeof h);
    flock(m_fd, LOCK_UN);
    return ok;
  }

  // The floor with the header left DIRTY: flock, one pwrite of the record and
  // the EOF record at the end (known from shared memory), flock off.
  bool AppendDirty() {
    if (m_dirtyFd < 0)
      m_dirtyFd = open((ConfigDir() + "/FloorDirty.evt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    FloorEnds *e = TheEnds();
    flock(m_dirtyFd, LOCK_EX);
    uint64_t end = e->dirtyEnd.load(std::memory_order_relaxed);
    if (end == 0 || end + m_buf.size() > kFloorLimit) {
      ResetFloor(m_dirtyFd);
      end = evtfile::kHeaderSize;
      e->dirtyNext = 1;
    }
    const uint32_t number = e->dirtyNext;
    std::memcpy(m_buf.data() + 8, &number, 4);
    evtfile::FileHeader h = evtfile::MakeHeader(kFloorLimit);
    h.EndOffset = uint32_t(end + m_recLen);
    h.CurrentRecordNumber = number + 1;
    h.OldestRecordNumber = 1;
    evtfile::EofRecord eof = evtfile::MakeEof(h);
    std::memcpy(m_buf.data() + m_recLen, &eof, sizeof eof);
    const bool ok = pwrite(m_dirtyFd, m_buf.data(), m_buf.size(), off_t(end)) == ssize_t(m_buf.size());
    e->dirtyEnd.store(end + m_recLen, std::memory_order_relaxed);
    e->dirtyNext = number + 1;
    flock(m_dirtyFd, LOCK_UN);
    return ok;
  }

  // One pwrite of the record at an offset taken by an atomic add, no lock.
  bool AppendUnlocked() {
    if (m_plainFd < 0)
      m_plainFd = open((ConfigDir() + "/FloorPlain.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    const uint64_t at = TheEnds()->unlocked.fetch_add(m_recLen) % kFloorLimit;
    return pwrite(m_plainFd, m_buf.data(), m_recLen, off_t(at)) == ssize_t(m_recLen);
  }

 private:
  int m_fd;
  int m_dirtyFd = -1, m_plainFd = -1;
  std::vector<uint8_t> m_buf;
  size_t m_recLen;
};

// ---- What is measured

enum Work {
  kFloor,
  kOwnText,
  kSystemId,
  kSystemIdDetail,
  kModuleId,
  kReportEvent,
  kFloorDirty,
  kUnlocked,
  kSpdlog,
  kGlog,
  kSyslog,
  kWorks
};

// ---- The peers: spdlog (a file sink flushed after every record), glog
// (unbuffered), syslog(3) into an rsyslogd of the benchmark's own.

std::string PeerText() {
  return "An 'EXApplication_c' exception, indicating an eror, was detected at line 1 of file 'bench.cpp' an "
         "own "
         "text";
}

spdlog::logger *Spdlog() {
  static spdlog::logger *logger = [] {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(ConfigDir() + "/spdlog.log");
    auto *l = new spdlog::logger("bench", sink);  // kept: used from atexit-free children too
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return logger;
}

void GlogReady() {
  static bool ready = [] {
    FLAGS_log_dir = ConfigDir();
    FLAGS_logbuflevel = -1;  // every record written at once
    FLAGS_logbufsecs = 0;
    FLAGS_stderrthreshold = google::GLOG_FATAL;  // into its file only
    google::InitGoogleLogging("eventlog_bench");
    return true;
  }();
  (void)ready;
}

// The private rsyslogd: its socket is bound over /dev/log in a mount
// namespace of the benchmark's own (so that syslog(3) talks to it), its
// file counted for "until in its file".
struct Rsyslog {
  pid_t pid = -1;
  std::string dir, file;
  bool ok = false;
};
Rsyslog &TheRsyslog() {
  static Rsyslog r;
  return r;
}

bool StartRsyslog() {
  Rsyslog &r = TheRsyslog();
  if (r.ok) return true;
  if (access("/usr/sbin/rsyslogd", X_OK) != 0) return false;
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  r.dir = ConfigDir() + "/rsyslog";
  mkdir(r.dir.c_str(), 0700);
  r.file = r.dir + "/messages";
  const std::string sock = r.dir + "/log.sock", conf = r.dir + "/rsyslog.conf";
  {
    std::ofstream c(conf);
    c << "global(workDirectory=\"" << r.dir << "\")\n"
      << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
      << "input(type=\"imuxsock\" Socket=\"" << sock << "\" RateLimit.Interval=\"0\" ruleset=\"r\")\n"
      << "ruleset(name=\"r\") { action(type=\"omfile\" file=\"" << r.file << "\") }\n";
  }
  r.pid = fork();
  if (r.pid == 0) {
    execl("/usr/sbin/rsyslogd", "rsyslogd", "-n", "-f", conf.c_str(), "-i", (r.dir + "/pid").c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; ++i) usleep(10000);
  // /dev of this namespace: a tmpfs of links to the machine's /dev, and
  // "log" a link to the socket.
  const std::string old = r.dir + "/dev";
  mkdir(old.c_str(), 0755);
  r.ok = access(sock.c_str(), F_OK) == 0 &&
         mount("/dev", old.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
         mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") == 0;
  if (r.ok) {
    if (DIR *d = opendir(old.c_str())) {
      while (struct dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
            std::strcmp(e->d_name, "log") != 0)
          (void)symlink((old + "/" + e->d_name).c_str(), (std::string("/dev/") + e->d_name).c_str());
      closedir(d);
    }
    r.ok = symlink(sock.c_str(), "/dev/log") == 0;
  }
  if (r.ok) openlog("eventlog_bench", LOG_NDELAY, LOG_USER);
  return r.ok;
}

void StopRsyslog() {
  Rsyslog &r = TheRsyslog();
  if (r.pid > 0) {
    kill(r.pid, SIGTERM);
    waitpid(r.pid, nullptr, 0);
    r.pid = -1;
  }
}

// Lines in rsyslogd's file.
size_t SyslogLines() {
  std::ifstream in(TheRsyslog().file, std::ios::binary);
  size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

// Waits until rsyslogd's file holds `lines` lines (the records sent are in
// its file); false when they are not there within 2 s (syslog(3) drops a
// record that it cannot send).
bool WaitSyslog(size_t lines) {
  for (int i = 0; i < 10000; ++i) {
    if (SyslogLines() >= lines) return true;
    usleep(200);
  }
  return false;
}

const long kModuleMessage = static_cast<long>(static_cast<LONG>(0xC1010002UL));  // the library's own catalog

bool Once(Work w, FloorWriter *floor) {
  switch (w) {
    case kFloor:
      return floor->Append();
    case kOwnText: {
      EXApplication_c e(__LINE__, __FILE__, "an own text", EXBase_c::eError);
      benchmark::DoNotOptimize(e.Message().data());
      return true;
    }
    case kSystemId: {
      EXApplication_c e(__LINE__, __FILE__, ERROR_FILE_NOT_FOUND, EXBase_c::eError);
      benchmark::DoNotOptimize(e.Message().data());
      return true;
    }
    case kSystemIdDetail: {
      EXApplication_c e(__LINE__, __FILE__, ERROR_FILE_NOT_FOUND, "a detail", EXBase_c::eError);
      benchmark::DoNotOptimize(e.Message().data());
      return true;
    }
    case kModuleId: {
      EXApplication_c e(__LINE__, __FILE__, kModuleMessage, "a detail", EXBase_c::eError);
      benchmark::DoNotOptimize(e.Message().data());
      return true;
    }
    case kFloorDirty:
      return floor->AppendDirty();
    case kUnlocked:
      return floor->AppendUnlocked();
    case kSpdlog:
      Spdlog()->error(PeerText());
      return true;
    case kGlog:
      GlogReady();
      LOG(ERROR) << PeerText();
      return true;
    case kSyslog:
      syslog(LOG_ERR, "%s", PeerText().c_str());
      return true;
    case kWorks:
      break;
    case kReportEvent: {
      const char *strings[] = {
          "An 'EXApplication_c' exception, indicating an eror, was detected at line 1 "
          "of file 'bench.cpp' an own text"};
      HANDLE h = RegisterEventSourceA(nullptr, "Exceptions");
      BOOL ok = ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
      DeregisterEventSource(h);
      return ok != FALSE;
    }
  }
  return false;
}

// Threads: each thread its own floor writer; the reported time is wall time
// per record of all threads.
void BM_Threads(benchmark::State &state) {
  const Work w = Work(state.range(0));
  if (w == kSyslog && !TheRsyslog().ok) {
    state.SkipWithError("no rsyslogd of its own (needs /usr/sbin/rsyslogd and a mount namespace)");
    return;
  }
  static size_t base = 0;
  if (w == kSyslog && state.thread_index() == 0) base = SyslogLines();
  // The library's records: how many a group held (the first thread looks at
  // the queue's counts before the threads start and after they all ended).
  evtfile::QueueStats before, after;
  const bool library = w >= kOwnText && w <= kReportEvent && state.thread_index() == 0 &&
                       evtfile::QueueStatsOf(ApplicationLog(), &before);
  FloorWriter floor;
  for (auto _ : state) {
    if (!Once(w, &floor)) state.SkipWithError("append failed");
    // syslog(3): timed until every record sent is in rsyslogd's file.
    if (w == kSyslog && state.iterations() + 1 == state.max_iterations &&
        !WaitSyslog(base + size_t(state.max_iterations) * size_t(state.threads())))
      state.SkipWithError("records sent with syslog(3) missing from rsyslogd's file");
  }
  state.SetItemsProcessed(state.iterations());
  if (library && evtfile::QueueStatsOf(ApplicationLog(), &after) && after.groups > before.groups)
    state.counters["per_group"] =
        double(state.iterations()) * state.threads() / double(after.groups - before.groups);
}

const char *const kNames[] = {"floor",
                              "EXApplication_c own text",
                              "EXApplication_c system id",
                              "EXApplication_c system id + detail",
                              "EXApplication_c module id",
                              "ReportEventA (register, report, deregister)",
                              "floor with a DIRTY header (flock, one pwrite)",
                              "one unlocked pwrite",
                              "spdlog, flush per record",
                              "glog",
                              "syslog(3) into rsyslogd, until in its file"};

// Processes: each iteration forks kProcesses writers of kRecordsPerProcess
// records; the time is wall time per record.
void BM_Processes(benchmark::State &state) {
  const Work w = Work(state.range(0));
  evtfile::QueueStats before, after;
  const bool shared = evtfile::QueueStatsOf(ApplicationLog(), &before);
  if (w == kSyslog && !TheRsyslog().ok) {
    state.SkipWithError("no rsyslogd of its own");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    const size_t lines = w == kSyslog ? SyslogLines() : 0;
    int go[2];
    if (pipe(go) != 0) std::abort();
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcesses; ++p) {
      pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) < 0) _exit(3);
        FloorWriter floor;
        for (int i = 0; i < kRecordsPerProcess; ++i)
          if (!Once(w, &floor)) _exit(2);
        _exit(0);
      }
      kids.push_back(pid);
    }
    close(go[0]);
    const auto start = Clock::now();
    close(go[1]);  // all start together
    bool ok = true;
    for (pid_t pid : kids) {
      int status = 0;
      struct rusage ru;
      wait4(pid, &status, 0, &ru);
      cpu += double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
      ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (w == kSyslog && !WaitSyslog(lines + size_t(kProcesses) * kRecordsPerProcess))
      state.SkipWithError("records sent with syslog(3) missing from rsyslogd's file");
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) state.SkipWithError("a writer failed");
    state.SetIterationTime(wall / (kProcesses * kRecordsPerProcess));
  }
  state.counters["cpu_us"] = cpu * 1e6 / (double(state.iterations()) * kProcesses * kRecordsPerProcess);
  // Whether the processes shared the writing: records per group written,
  // and the share of records that another process wrote.
  if (w != kFloor && shared && evtfile::QueueStatsOf(ApplicationLog(), &after)) {
    const double records = double(state.iterations()) * kProcesses * kRecordsPerProcess;
    const double groups = double(after.groups - before.groups);
    state.counters["per_group"] = groups > 0 ? records / groups : 0;
    state.counters["foreign"] = double(after.foreign - before.foreign) / records;
  }
}

// The own-text construction against the floor in rounds: each round times
// kPairRecords floor appends and kPairRecords constructions back to back (the
// order alternating from round to round), so that both see the machine in
// the same state; the ratio is the median of the rounds' ratios.
void BM_PairedOwnText(benchmark::State &state) {
  constexpr int kPairRecords = 2000;
  FloorWriter floor;
  std::vector<double> floorUs, ownUs, ratios;
  bool ok = true, floorFirst = true;
  auto timed = [&](Work w) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kPairRecords; ++i) ok = Once(w, &floor) && ok;
    return std::chrono::duration<double>(Clock::now() - t0).count() / kPairRecords * 1e6;
  };
  for (auto _ : state) {
    double f = 0, o = 0;
    if (floorFirst) f = timed(kFloor);
    o = timed(kOwnText);
    if (!floorFirst) f = timed(kFloor);
    floorFirst = !floorFirst;
    floorUs.push_back(f);
    ownUs.push_back(o);
    ratios.push_back(o / f);
  }
  if (!ok) state.SkipWithError("append failed");
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  state.counters["floor_us"] = median(floorUs);
  state.counters["own_us"] = median(ownUs);
  state.counters["ratio"] = median(ratios);
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_min"] = ratios.empty() ? 0 : ratios.front();
  state.counters["ratio_max"] = ratios.empty() ? 0 : ratios.back();
}

// How long a record that archives the log holds the other writers up: the
// longest ReportEventA while a log with MaxSize 20 MiB fills up and is
// archived (every append holds the lock for its whole duration).
void BM_ArchiveHold(benchmark::State &state) {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Bench\\BenchArchive", 0,
                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  RegCloseKey(key);
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Bench", 0, nullptr, 0,
                  KEY_ALL_ACCESS, nullptr, &key, nullptr);
  const DWORD maxSize = 20u * 1024 * 1024;
  RegSetValueExA(key, "MaxSize", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&maxSize), sizeof maxSize);
  RegCloseKey(key);
  const std::string text(30000, 'a');
  const char *strings[] = {text.c_str()};
  const std::string log = ConfigDir() + "/" + evtfile::LogFileName("Bench");
  auto inode = [&] {
    struct stat st;
    return stat(log.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  double archiving = 0, other = 0;
  std::vector<double> all;
  for (auto _ : state) {
    // ~350 records of 60 KB fill the log; the next one archives it. The
    // call that archives is told by the log's file changing.
    double worst = 0;
    for (int i = 0; i < 400; ++i) {
      HANDLE h = RegisterEventSourceA(nullptr, "BenchArchive");
      const ino_t before = inode();
      const auto t0 = Clock::now();
      BOOL ok = ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
      const double t = std::chrono::duration<double>(Clock::now() - t0).count();
      DeregisterEventSource(h);
      if (!ok) state.SkipWithError("ReportEventA failed");
      if (inode() != before && before != 0) {
        archiving = std::max(archiving, t);
        worst = std::max(worst, t);
      } else {
        other = std::max(other, t);
        all.push_back(t);
      }
    }
    state.SetIterationTime(worst);
  }
  std::sort(all.begin(), all.end());
  state.counters["hold_ms"] = archiving * 1e3;
  state.counters["other_max_ms"] = other * 1e3;
  state.counters["median_ms"] = all.empty() ? 0 : all[all.size() / 2] * 1e3;
}

// Cost against the records already in the log and the sources in the
// registry: the own-text construction after filling either.
void BM_Flat(benchmark::State &state) {
  const long records = state.range(0), sources = state.range(1);
  unlink(ApplicationLog().c_str());
  for (long i = 0; i < records; ++i) Once(kReportEvent, nullptr);
  HKEY app = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0,
                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &app, nullptr);
  for (long i = 0; i < sources; ++i) {
    HKEY k = nullptr;
    RegCreateKeyExA(app, ("BenchSource" + std::to_string(i)).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &k, nullptr);
    RegCloseKey(k);
  }
  RegCloseKey(app);
  for (auto _ : state) Once(kOwnText, nullptr);
  state.SetItemsProcessed(state.iterations());
}

// Keeps every run, for the summary.
class Keeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        // Wall time per record (for threads: of all threads' records) in µs.
        double perRecord = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e6;
        m_times[r.run_name.function_name + "/" + r.run_name.args + "/" + std::to_string(r.threads)].push_back(
            perRecord);
        m_cpu[r.run_name.function_name + "/" + r.run_name.args + "/" + std::to_string(r.threads)].push_back(
            r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e6);
        // Counters by case (and number of threads, when more than one).
        const std::string threads = r.threads > 1 ? "/" + std::to_string(r.threads) : "";
        for (const auto &c : r.counters)
          m_counters[r.run_name.function_name + "/" + r.run_name.args + threads + ":" + c.first] = c.second;
      }
    ConsoleReporter::ReportRuns(runs);
  }

  double Median(const std::string &key) const {
    auto it = m_times.find(key);
    if (it == m_times.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double CpuMedian(const std::string &key) const {
    auto it = m_cpu.find(key);
    if (it == m_cpu.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double Counter(const std::string &key) const {
    auto it = m_counters.find(key);
    return it == m_counters.end() ? 0 : double(it->second);
  }

 private:
  std::map<std::string, std::vector<double>> m_times;  // µs per record
  std::map<std::string, std::vector<double>> m_cpu;    // CPU µs per record
  std::map<std::string, benchmark::Counter> m_counters;
};

void Summary(const Keeper &k) {
  auto th = [&](Work w, int t) {
    return k.Median("BM_Threads/work:" + std::to_string(int(w)) + "/" + std::to_string(t));
  };
  auto pr = [&](Work w) { return k.Median("BM_Processes/work:" + std::to_string(int(w)) + "/1"); };
  auto cpuTh = [&](Work w, int t) {
    return k.CpuMedian("BM_Threads/work:" + std::to_string(int(w)) + "/" + std::to_string(t));
  };
  auto cpuPr = [&](Work w) { return k.Counter("BM_Processes/work:" + std::to_string(int(w)) + ":cpu_us"); };
  const double floor1 = th(kFloor, 1), floor8 = th(kFloor, 8), floor64 = th(kFloor, 64), floorP = pr(kFloor);
  // The best peer of each column (the least time per record of spdlog, glog
  // and syslog(3)).
  auto best = [&](auto get) {
    double b = 0;
    for (Work w : {kSpdlog, kGlog, kSyslog}) {
      const double v = get(w);
      if (v > 0 && (b == 0 || v < b)) b = v;
    }
    return b;
  };
  const double best1 = best([&](Work w) { return th(w, 1); }), best8 = best([&](Work w) { return th(w, 8); }),
               best64 = best([&](Work w) { return th(w, 64); }), bestP = best([&](Work w) { return pr(w); });
  auto cell = [](double v, double fl, double pe) {
    char b[96];
    if (v <= 0)
      std::snprintf(b, sizeof b, "n/a");
    else
      std::snprintf(b, sizeof b, "%.2f (%.2fx floor, %.2fx best peer)", v, fl > 0 ? v / fl : 0,
                    pe > 0 ? v / pe : 0);
    return std::string(b);
  };
  std::printf(
      "\nSummary (µs per record, medians; ratios to the floor and to the best peer in the same run)\n");
  std::printf("| path | 1 thread | 8 threads | 64 threads | 8 processes |\n|---|---|---|---|---|\n");
  for (int wi = kFloor; wi < kWorks; ++wi) {
    const Work w = Work(wi);
    std::printf("| %s | %s | %s | %s | %s |\n", kNames[w], cell(th(w, 1), floor1, best1).c_str(),
                cell(th(w, 8), floor8, best8).c_str(), cell(th(w, 64), floor64, best64).c_str(),
                cell(w == kGlog ? 0 : pr(w), floorP, bestP).c_str());
  }
  std::printf("\nCPU time per record (µs; processes: of the children)\n");
  std::printf(
      "| path | 1 thread | 8 threads | 64 threads | 8 processes | 8t / 1t | 8p / 1t "
      "|\n|---|---|---|---|---|---|---|\n");
  for (int wi = kFloor; wi < kWorks; ++wi) {
    const Work w = Work(wi);
    const double c1 = cpuTh(w, 1), c8 = cpuTh(w, 8), c64 = cpuTh(w, 64), cp = w == kGlog ? 0 : cpuPr(w);
    std::printf("| %s | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n", kNames[w], c1, c8, c64, cp,
                c1 > 0 ? c8 / c1 : 0, c1 > 0 ? cp / c1 : 0);
  }
  std::printf(
      "\nEXApplication_c own text against the floor in rounds back to back: %.1f / %.1f µs, ratio %.2fx "
      "(median "
      "of the rounds; %.2fx to %.2fx)\n",
      k.Counter("BM_PairedOwnText/:own_us"), k.Counter("BM_PairedOwnText/:floor_us"),
      k.Counter("BM_PairedOwnText/:ratio"), k.Counter("BM_PairedOwnText/:ratio_min"),
      k.Counter("BM_PairedOwnText/:ratio_max"));
  const double own1 = th(kOwnText, 1), own8 = th(kOwnText, 8), ownP = pr(kOwnText);
  std::printf("\nEXApplication_c own text: 8 threads / 1 thread = %.2f; 8 processes / 8 threads = %.2f\n",
              own1 > 0 ? own8 / own1 : 0, own8 > 0 ? ownP / own8 : 0);
  const std::string ownThreads = "BM_Threads/work:" + std::to_string(int(kOwnText));
  std::printf("Own text: %.1f / %.1f / %.1f records per group at 1 / 8 / 64 threads\n",
              k.Counter(ownThreads + ":per_group"), k.Counter(ownThreads + "/8:per_group"),
              k.Counter(ownThreads + "/64:per_group"));
  const std::string ownProcesses = "BM_Processes/work:" + std::to_string(int(kOwnText)) + ":";
  std::printf(
      "8 processes, own text: %.1f records per group written through the shared queue, %.0f%% of them by "
      "another process than their own\n",
      k.Counter(ownProcesses + "per_group"), k.Counter(ownProcesses + "foreign") * 100);
  std::printf(
      "Archiving at MaxSize 20 MiB holds the writers up %.2f ms (median of the runs; longest %.2f ms); "
      "a 60 KB record that does not archive: median %.3f ms, longest %.2f ms\n",
      k.Median("BM_ArchiveHold//1") / 1e3, k.Counter("BM_ArchiveHold/:hold_ms"),
      k.Counter("BM_ArchiveHold/:median_ms"), k.Counter("BM_ArchiveHold/:other_max_ms"));
  std::printf(
      "Flat: own text with 0 / 50,000 records in the log: %.1f / %.1f µs; with 1 / 10,000 sources: %.1f / "
      "%.1f µs\n",
      k.Median("BM_Flat/records:0/sources:0/1"), k.Median("BM_Flat/records:50000/sources:0/1"),
      k.Median("BM_Flat/records:0/sources:0/1"), k.Median("BM_Flat/records:0/sources:10000/1"));
}

void Register(bool quick) {
  for (int w = kFloor; w < kWorks; ++w) {
    benchmark::RegisterBenchmark("BM_Threads", BM_Threads)
        ->ArgName("work")
        ->Arg(w)
        ->Threads(1)
        ->Threads(8)
        ->Threads(64)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->MinTime(quick ? 0.1 : 0.3);
    if (w == kGlog) continue;  // glog writes a file per process
    benchmark::RegisterBenchmark("BM_Processes", BM_Processes)
        ->ArgName("work")
        ->Arg(w)
        ->UseManualTime()
        ->Iterations(quick ? 1 : 3);
  }
  if (quick) return;
  benchmark::RegisterBenchmark("BM_PairedOwnText", BM_PairedOwnText)->Iterations(25)->Repetitions(1);
  benchmark::RegisterBenchmark("BM_ArchiveHold", BM_ArchiveHold)->UseManualTime()->Iterations(3);
  benchmark::RegisterBenchmark("BM_Flat", BM_Flat)
      ->ArgNames({"records", "sources"})
      ->Args({0, 0})
      ->Args({50000, 0})
      ->Args({0, 10000})
      ->MinTime(0.3);
}

}  // namespace

// Every record goes to the log of a system root of the benchmark's own: the
// library registers itself when it is loaded, so without SystemRoot the
// benchmark starts itself again under a fresh one (in /tmp), and removes it
// afterwards.
int main(int argc, char **argv) {
  if (std::getenv("SystemRoot") == nullptr) {
    char root[] = "/tmp/exbench.XXXXXX";
    if (mkdtemp(root) == nullptr || setenv("SystemRoot", root, 1) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      execv("/proc/self/exe", argv);
      _exit(127);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    nftw(
        root, [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
    return pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  // Interleaved repetitions unless asked otherwise: the machines are noisy.
  std::vector<char *> args;
  bool quick = false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      quick = true;  // one pass of the threads and processes cases, nothing else
    else
      args.push_back(argv[i]);
  }
  std::string reps = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  for (size_t i = 1; i < args.size(); ++i)
    given = given || std::strncmp(args[i], "--benchmark_repetitions", 23) == 0;
  if (!given) {
    args.push_back(&reps[0]);
    args.push_back(&interleave[0]);
  }
  int n = int(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  if (LibraryRecord().empty()) {
    std::fprintf(stderr, "eventlog_bench: the library wrote no record\n");
    return 1;
  }
  Register(quick);
  if (!StartRsyslog())
    std::fprintf(stderr, "eventlog_bench: no rsyslogd of its own: syslog(3) not measured\n");
  Spdlog();  // made before any fork or thread
  GlogReady();
  Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  StopRsyslog();
  Summary(keeper);
  benchmark::Shutdown();
  return 0;
}
