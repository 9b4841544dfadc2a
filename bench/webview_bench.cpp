// The web view on a log of 1,000,000 records: how long `exevt serve` takes to
// answer the page's requests over HTTP (the first page of the list, the
// counts per interval, a filtered page, a deep page, a sort by source, a text
// search), and the index it builds once, against the floor of reading the
// raw file. The log is written in a temporary system root (unless SystemRoot
// is set); EXEVT_BENCH_RECORDS changes its size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "evtfile.h"
#include "logindex.h"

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

void Http(benchmark::State &state, const std::string &target) {
  Served &s = Server();
  size_t bytes = 0;
  for (auto _ : state) bytes = s.Get(target);
  state.counters["records"] = double(Records());
  state.counters["answer_bytes"] = double(bytes);
  state.counters["index_build_ms"] = s.coldMs;
}

void BM_FirstPage(benchmark::State &state) { Http(state, "/api/records"); }
void BM_Histogram(benchmark::State &state) { Http(state, "/api/histogram"); }
void BM_FilteredPage(benchmark::State &state) { Http(state, "/api/records?source=Service7&type=error"); }
void BM_DeepPage(benchmark::State &state) { Http(state, "/api/records?offset=500000&sort=event_id"); }
void BM_SortedBySource(benchmark::State &state) { Http(state, "/api/records?sort=source&order=asc"); }
void BM_OneRecord(benchmark::State &state) { Http(state, "/api/record?record=777777"); }
void BM_State(benchmark::State &state) { Http(state, "/api/state"); }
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
