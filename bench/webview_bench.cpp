// The web view on a log of 1,000,000 records: how long `exevt serve` takes to
// answer the page's requests over HTTP (the first page of the list, the
// counts per interval, a filtered page, a deep page, a sort by source, a text
// search), and the index it builds once, against the floor of reading the
// raw file; `exevt --follow` under sixteen writers against reading the same
// records once; and a hundred viewers at once on the Application log with
// thousands of archives while it is written and archived, against one
// viewer alone. The logs are written in a temporary system root (unless
// SystemRoot is set); EXEVT_BENCH_RECORDS changes their size,
// EXEVT_BENCH_ARCHIVES the count of archives, EXEVT_BENCH_SECONDS how long
// the viewers ask.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "evtfile.h"
#include "logindex.h"

// The writer under the viewers: the Win32 calls (after cpp-httplib, whose
// resolver header has its own DELETE).
#undef DELETE
#include <windows.h>

extern char **environ;

namespace {

size_t Records() {
  const char *n = std::getenv("EXEVT_BENCH_RECORDS");
  return n ? std::strtoul(n, nullptr, 10) : 1000000;
}

std::u16string Wide(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// A log like a busy machine's: 40 sources, every type, one to three strings,
// a month of records.
std::string MakeLog(const std::string &dir, size_t count) {
  std::string path = dir + "/Bench.evt";
  std::vector<uint8_t> bytes;
  evtfile::FileHeader h = evtfile::MakeHeader(0xFFFFFFF0u);
  bytes.resize(evtfile::kHeaderSize);
  const uint16_t types[] = {4, 4, 4, 4, 2, 2, 1, 8, 16, 0};
  uint32_t start = 1700000000;
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (size_t i = 0; i < count; ++i) {
    evtfile::Event e;
    e.recordNumber = static_cast<uint32_t>(i + 1);
    e.timeGenerated = e.timeWritten = start + static_cast<uint32_t>(i * 30 * 86400 / count);
    e.eventType = types[next() >> 16 & 7 ? (next() >> 8) % 10 : 6];
    e.eventId = 0xC3000000u | ((next() >> 12) % 200);
    e.source = Wide("Service" + std::to_string((next() >> 10) % 40));
    e.computer = u"BENCH";
    size_t strings = 1 + (next() >> 14) % 3;
    for (size_t s = 0; s < strings; ++s)
      e.strings.push_back(
          Wide("request " + std::to_string(i) + " step " + std::to_string(s) + " of the batch"));
    std::vector<uint8_t> r = evtfile::EncodeRecord(e);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  h.StartOffset = evtfile::kHeaderSize;
  h.EndOffset = static_cast<uint32_t>(bytes.size());
  h.CurrentRecordNumber = static_cast<uint32_t>(count + 1);
  h.OldestRecordNumber = count ? 1 : 0;
  std::memcpy(bytes.data(), &h, sizeof h);
  evtfile::EofRecord eof = evtfile::MakeEof(h);
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&eof);
  bytes.insert(bytes.end(), p, p + sizeof eof);
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
  return path;
}

// `exevt serve` on the log, and an HTTP client to it.
struct Served {
  std::string log;
  pid_t pid = -1;
  int port = 0;
  double coldMs = 0;  // the first answer: the index is built then
  std::unique_ptr<httplib::Client> client;

  Served() {
    const char *root = std::getenv("SystemRoot");
    log = MakeLog(root, Records());
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string exe = EXEVT_PATH;
    std::vector<std::string> args = {exe, "serve", "--listen", "127.0.0.1:0", log};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::abort();
    close(out[1]);
    std::string text;
    char buffer[512];
    const std::string marker = "at http://127.0.0.1:";
    while (text.find(marker) == std::string::npos ||
           text.find('\n', text.find(marker)) == std::string::npos) {
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) std::abort();
      text.append(buffer, size_t(n));
    }
    port = std::atoi(text.c_str() + text.find(marker) + marker.size());
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_read_timeout(600, 0);
    auto t0 = std::chrono::steady_clock::now();
    Get("/api/state");
    coldMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  ~Served() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  size_t Get(const std::string &target) {
    auto r = client->Get(target.c_str());
    if (!r || r->status != 200) {
      std::fprintf(stderr, "GET %s failed: %d\n", target.c_str(), r ? r->status : -1);
      std::abort();
    }
    return r->body.size();
  }
};

Served &Server() {
  static Served s;
  return s;
}

// Each round asks a question not asked before (another page size, or
// another number of intervals), so that the answer is worked out, never
// taken from the answers the server keeps; with `kept`, the same question
// again (what every other viewer of the page asks).
void Http(benchmark::State &state, const std::string &target, bool kept = false) {
  Served &s = Server();
  size_t bytes = 0;
  static unsigned round = 0;
  const bool histogram = target.rfind("/api/histogram", 0) == 0,
             record = target.rfind("/api/record?", 0) == 0;
  const char *more = histogram ? "buckets=" : "limit=";
  for (auto _ : state) {
    std::string t = target;
    if (!kept && record)
      t += std::to_string(round++ % 900);
    else if (!kept && target != "/api/state")
      t += (t.find('?') == std::string::npos ? "?" : "&") + std::string(more) +
           std::to_string(40 + round++ % 900);
    bytes = s.Get(t);
  }
  state.counters["records"] = double(Records());
  state.counters["answer_bytes"] = double(bytes);
  state.counters["index_build_ms"] = s.coldMs;
}

void BM_FirstPage(benchmark::State &state) { Http(state, "/api/records"); }
void BM_Histogram(benchmark::State &state) { Http(state, "/api/histogram"); }
void BM_FilteredPage(benchmark::State &state) { Http(state, "/api/records?source=Service7&type=error"); }
void BM_DeepPage(benchmark::State &state) { Http(state, "/api/records?offset=500000&sort=event_id"); }
void BM_SortedBySource(benchmark::State &state) { Http(state, "/api/records?sort=source&order=asc"); }
void BM_OneRecord(benchmark::State &state) { Http(state, "/api/record?record=777"); }
void BM_State(benchmark::State &state) { Http(state, "/api/state"); }
void BM_FirstPageAsked(benchmark::State &state) { Http(state, "/api/records", true); }
// The text search reads and describes every record once per search text
// (on several threads), then answers from what it found.
void BM_TextSearchWholeLog(benchmark::State &state) {
  Served &s = Server();
  int round = 0;
  for (auto _ : state) s.Get("/api/records?q=request+" + std::to_string(999 - round++) + "+step");
  state.counters["records"] = double(Records());
}
void BM_TextSearchAgainOtherFilter(benchmark::State &state) {
  Served &s = Server();
  s.Get("/api/records?q=batch+zzz");
  for (auto _ : state) s.Get("/api/histogram?q=batch+zzz&type=warning");
}

BENCHMARK(BM_FirstPage)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Histogram)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FilteredPage)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DeepPage)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SortedBySource)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OneRecord)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_State)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_FirstPageAsked)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TextSearchWholeLog)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TextSearchAgainOtherFilter)->Unit(benchmark::kMillisecond)->Iterations(10);

// Building the index from nothing, against the floor: reading the raw file.
void BM_IndexBuild(benchmark::State &state) {
  const std::string &log = Server().log;
  double floorMs = 0;
  {
    std::vector<char> buffer(4 << 20);
    auto t0 = std::chrono::steady_clock::now();
    int fd = open(log.c_str(), O_RDONLY);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
    floorMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  double ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    exevt::LogIndex index(log);
    if (index.Refresh() != 0 || index.entries().size() != Records()) state.SkipWithError("index incomplete");
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["raw_read_ms"] = floorMs;
  state.counters["ratio_to_raw_read"] = floorMs > 0 ? ms / floorMs : 0;
}
BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

// Bringing a built index up to date when one record was appended.
void BM_IndexRefreshUnchanged(benchmark::State &state) {
  static exevt::LogIndex index(Server().log);
  if (index.Refresh() != 0) state.SkipWithError("refresh failed");
  for (auto _ : state)
    if (index.Refresh() != 0) state.SkipWithError("refresh failed");
}
BENCHMARK(BM_IndexRefreshUnchanged)->Unit(benchmark::kMicrosecond);

// ---- A hundred viewers at once, on the Application log of a root with
// thousands of archives (1,000,000 records in all) while a writer goes on
// writing and the log goes on being archived.

// `exevt serve` on `log`: its pid and port.
// $EXEVT_BENCH_EXEVT names another build of exevt to measure (an earlier
// one, say), whose lines may come on either output.
pid_t SpawnServe(const std::string &log, int *port) {
  int err[2];
  if (pipe(err) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, err[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::string exe = std::getenv("EXEVT_BENCH_EXEVT") ? std::getenv("EXEVT_BENCH_EXEVT") : EXEVT_PATH;
  std::vector<std::string> args = {exe, "serve", "--listen", "127.0.0.1:0", log};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::abort();
  close(err[1]);
  std::string text;
  char buffer[512];
  const std::string marker = "at http://127.0.0.1:";
  while (text.find(marker) == std::string::npos || text.find('\n', text.find(marker)) == std::string::npos) {
    ssize_t n = read(err[0], buffer, sizeof buffer);
    if (n <= 0) std::abort();
    text.append(buffer, size_t(n));
  }
  close(err[0]);
  *port = std::atoi(text.c_str() + text.find(marker) + marker.size());
  return pid;
}

// The peak resident size of a process, in MiB.
double PeakMiB(pid_t pid) {
  FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atof(line + 6);
  std::fclose(f);
  return kb / 1024;
}

// The Application log's directory with `archives` archives holding `records`
// records in all, numbered on from one to the next; the live log is left to
// the writer.
std::string MakeArchivedLog(size_t archives, size_t records) {
  std::string dir = std::string(std::getenv("SystemRoot")) + "/System32/config";
  std::filesystem::create_directories(dir);
  uint32_t number = 1;
  for (size_t a = 0; a < archives; ++a) {
    size_t count = records / archives;
    std::vector<uint8_t> bytes(evtfile::kHeaderSize);
    for (size_t i = 0; i < count; ++i, ++number) {
      evtfile::Event e;
      e.recordNumber = number;
      e.timeGenerated = e.timeWritten = 1700000000 + number;
      e.eventType = uint16_t(1u << (number % 3));
      e.eventId = 0xC3000000u | (number % 200);
      e.source = Wide("Service" + std::to_string(number % 40));
      e.computer = u"BENCH";
      e.strings.push_back(Wide("request " + std::to_string(number) + " of the batch"));
      std::vector<uint8_t> r = evtfile::EncodeRecord(e);
      bytes.insert(bytes.end(), r.begin(), r.end());
    }
    evtfile::FileHeader h = evtfile::MakeHeader(0x7FFFFFFF);
    h.StartOffset = evtfile::kHeaderSize;
    h.EndOffset = uint32_t(bytes.size());
    h.CurrentRecordNumber = number;
    h.OldestRecordNumber = number - uint32_t(count);
    std::memcpy(bytes.data(), &h, sizeof h);
    evtfile::EofRecord eof = evtfile::MakeEof(h);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&eof);
    bytes.insert(bytes.end(), p, p + sizeof eof);
    char name[96];
    std::snprintf(name, sizeof name, "/Archive-Application-2023-11-14-%02zu-%02zu-%02zu-%03zu.evt",
                  a / 3600000, a / 60000 % 60, a / 1000 % 60, a % 1000);
    FILE *f = std::fopen((dir + name).c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
  }
  return dir + "/AppEvent.Evt";
}

// One round of `clients` viewers, each asking the page's questions one
// after the other for `seconds`: every answer's time, in ms.
struct Round {
  std::vector<double> ms;
  int failed = 0;
};
Round Viewers(int port, int clients, double seconds) {
  // What a viewer of the page asks, most often first: the list, the counts,
  // the state it polls, filtered and deep pages, a record, a search.
  const std::vector<std::string> fixed = {
      "/api/records?log=all&sort=time_generated&order=desc&offset=0&limit=50",
      "/api/histogram?log=all",
      "/api/state?log=all",
      "/api/records?log=all&source=Service7&type=error&sort=time_generated&order=desc&offset=0&limit=50",
      "/api/histogram?log=all&type=warning",
      "/api/records?log=all&q=request+12345&offset=0&limit=50",
  };
  std::vector<std::vector<double>> times;
  times.resize(size_t(clients));
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(30, 0);
      client.set_keep_alive(true);
      std::mt19937 random(unsigned(c) * 7919u + 1);
      for (unsigned i = 0; std::chrono::steady_clock::now() < until; ++i) {
        std::string target;
        switch (random() % 10) {
          case 0:  // a deep page, anywhere
            target = "/api/records?log=all&offset=" + std::to_string(random() % 900000) + "&limit=50";
            break;
          case 1:  // one record's detail
            target = "/api/record?log=all&record=" + std::to_string(1 + random() % 900000);
            break;
          default:
            target = fixed[random() % fixed.size()];
        }
        auto t0 = std::chrono::steady_clock::now();
        auto r = client.Get(target.c_str());
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!r || r->status != 200) {
          ++failed;
          continue;
        }
        times[size_t(c)].push_back(ms);
      }
    });
  for (std::thread &t : threads) t.join();
  Round out;
  for (auto &t : times) out.ms.insert(out.ms.end(), t.begin(), t.end());
  std::sort(out.ms.begin(), out.ms.end());
  out.failed = failed;
  return out;
}

double Quantile(const std::vector<double> &sorted, double q) {
  return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, size_t(q * double(sorted.size())))];
}

void BM_HundredViewersWhileArchiving(benchmark::State &state) {
  const size_t archives = std::getenv("EXEVT_BENCH_ARCHIVES")
                              ? std::strtoul(std::getenv("EXEVT_BENCH_ARCHIVES"), nullptr, 10)
                              : 2000;
  const double seconds =
      std::getenv("EXEVT_BENCH_SECONDS") ? std::atof(std::getenv("EXEVT_BENCH_SECONDS")) : 10;
  const std::string log = MakeArchivedLog(archives, Records());
  // The log is archived at 256 KiB: many times a minute under the writer.
  HKEY key = nullptr;
  DWORD maxSize = 256 * 1024;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0,
                      nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS ||
      RegSetValueExA(key, "MaxSize", 0, REG_DWORD, reinterpret_cast<BYTE *>(&maxSize), sizeof maxSize) !=
          ERROR_SUCCESS)
    std::abort();
  RegCloseKey(key);
  HANDLE source = RegisterEventSourceA(nullptr, "BenchWriter");
  ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr);
  int port = 0;
  pid_t pid = SpawnServe(log, &port);
  double coldMs = 0;
  {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(600, 0);
    auto t0 = std::chrono::steady_clock::now();
    client.Get("/api/records?log=all");
    coldMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  Round alone, crowd;
  std::atomic<bool> writing{false};
  std::atomic<long> written{0};
  std::thread writer;
  for (auto _ : state) {
    // The floor: one viewer alone, nothing written.
    alone = Viewers(port, 1, seconds / 4);
    writing = true;
    writer = std::thread([&] {
      const std::string text(900, 'w');
      const char *strings[] = {text.c_str()};
      while (writing) {
        ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 2, nullptr, 1, 0, strings, nullptr);
        ++written;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    crowd = Viewers(port, 100, seconds);
    writing = false;
    writer.join();
  }
  DeregisterEventSource(source);
  state.counters["records"] = double(Records());
  state.counters["archives"] = double(archives);
  state.counters["first_answer_ms"] = coldMs;
  state.counters["alone_median_ms"] = Quantile(alone.ms, 0.5);
  state.counters["median_ms"] = Quantile(crowd.ms, 0.5);
  state.counters["p90_ms"] = Quantile(crowd.ms, 0.9);
  state.counters["p99_ms"] = Quantile(crowd.ms, 0.99);
  state.counters["answers"] = double(crowd.ms.size());
  state.counters["failed"] = double(crowd.failed);
  state.counters["ratio_median_to_alone"] =
      Quantile(alone.ms, 0.5) > 0 ? Quantile(crowd.ms, 0.5) / Quantile(alone.ms, 0.5) : 0;
  state.counters["written_while"] = double(written);
  state.counters["server_peak_MiB"] = PeakMiB(pid);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}
// ---- `exevt --follow` under sixteen writers: how far behind it is when they
// stop, against the floor of the viewer reading the same records once.

// Runs `args` with its standard output read by a thread that counts lines.
struct Counted {
  pid_t pid = -1;
  std::atomic<long> lines{0};
  std::thread reader;
  explicit Counted(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) std::abort();
    close(out[1]);
    int fd = out[0];
    reader = std::thread([this, fd] {
      char buffer[1 << 16];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        lines += std::count(buffer, buffer + n, '\n');
      close(fd);
    });
  }
  void Stop() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    reader.join();
  }
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    reader.join();
    return status;
  }
};

void BM_FollowUnderSixteenWriters(benchmark::State &state) {
  std::string log = std::string(std::getenv("SystemRoot")) + "/System32/config/AppEvent.Evt";
  HANDLE source = RegisterEventSourceA(nullptr, "BenchFollow");
  ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr);
  double lagMs = 0, writeMs = 0, onceMs = 0;
  long written = 0, shown = 0;
  for (auto _ : state) {
    Counted follow({EXEVT_PATH, "--follow", "--last", "0", "--format", "json", "--source", "BenchFollow",
                    "--interval", "50"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it has read the log once
    std::atomic<long> count{0};
    std::atomic<bool> go{true};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    for (int w = 0; w < 16; ++w)
      writers.emplace_back([&] {
        const char *strings[] = {"a record of the follow benchmark, of a usual length"};
        while (go) {
          ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 2, nullptr, 1, 0, strings, nullptr);
          ++count;
        }
      });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    go = false;
    for (std::thread &t : writers) t.join();
    auto stopped = std::chrono::steady_clock::now();
    writeMs = std::chrono::duration<double, std::milli>(stopped - t0).count();
    written = count;
    while (follow.lines < written && std::chrono::steady_clock::now() - stopped < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lagMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopped).count();
    shown = follow.lines;
    follow.Stop();
    // The floor: the same records read once, from the log and its archives.
    auto t1 = std::chrono::steady_clock::now();
    Counted once({EXEVT_PATH, "--archives", "--format", "json", "--source", "BenchFollow", log});
    once.Wait();
    onceMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count();
  }
  DeregisterEventSource(source);
  state.counters["written"] = double(written);
  state.counters["written_per_s"] = written / (writeMs / 1000);
  state.counters["shown"] = double(shown);
  state.counters["behind_when_stopped_ms"] = lagMs;
  state.counters["read_once_ms"] = onceMs;
  state.counters["follow_over_writing_time"] = (writeMs + lagMs) / writeMs;
  // Following them as they came, against reading them once afterwards.
  state.counters["ratio_to_read_once"] = onceMs > 0 ? (writeMs + lagMs) / onceMs : 0;
}
BENCHMARK(BM_FollowUnderSixteenWriters)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK(BM_HundredViewersWhileArchiving)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
  char dir[] = "/tmp/exevt-bench-XXXXXX";
  bool made = false;
  if (!std::getenv("SystemRoot")) {
    if (!mkdtemp(dir)) return 1;
    setenv("SystemRoot", dir, 1);
    made = true;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (made) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  return 0;
}
