// The shipper against its floor, in one run: a backlog of 1,000,000 records
// (the live log and its archives, written before) shipped to a real rsyslogd
// on loopback over tcp, tls and relp (the collector discards what it takes),
// against reading the same files (every record read and decoded: the
// floor). Each case reports records per second; the shipping cases also the
// ratio floor / shipping. Then the writer's cost per record with a forwarded
// log against a plain one (ReportEventA of this process; rounds of the two
// interleaved, the median of the rounds' ratios; goal <= 1.05).
//
//   build/hosted/bench/shipper_bench [--records=N]
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "collector.h"
#include "evtfile.h"
#include "evtwriter.h"
#include "shipper.h"

namespace {

using Clock = std::chrono::steady_clock;

// Size of the backlog. main may change it from the command line before WriteBacklog runs; Ship
// later takes the same number as the count at which everything has arrived.
uint32_t g_records = 1000000;
std::string g_work, g_config;
// Records per second from BM_ReadFloor, kept for Ship. It stays 0 when the floor has not run, for
// instance when a filter leaves it out, and Ship then reports no ratio.
double g_floorRate = 0;
shiptest::Certs g_certs;

// The one place that names the live log, so that WriteBacklog and the shipper's configuration mean
// the same file.
std::string LogPath() { return g_config + "/" + evtfile::LogFileName("Application"); }

void WriteBacklog() {
  evtfile::AppendOptions opt;
  // Ship gives the shipper this same prefix, and Files() picks the archives by their names; the
  // three have to agree.
  opt.archivePrefix = evtfile::ArchivePrefix("Application");
  evtfile::Event e;
  e.source = u"Bench";
  e.computer = u"BENCHHOST";
  e.eventType = 4;
  e.eventId = 1000;
  e.timeGenerated = e.timeWritten = uint32_t(time(nullptr));
  std::vector<uint8_t> record;
  for (uint32_t i = 0; i < g_records; ++i) {
    std::string text = "a backlog record " + std::to_string(i) + " with a few words of text";
    // Widens byte by byte, which is right only because the text is plain ASCII.
    e.strings = {std::u16string(text.begin(), text.end())};
    uint32_t n;
    if (evtfile::AppendRecord(LogPath(), e, opt, &n) != 0) std::abort();
  }
  evtfile::CloseLogs();
}

// Paths of the live log and its archives, oldest records first. The order comes from the number of
// each file's first record, not from its name: files that begin with records 9001, 1 and 5001 come
// back as 1, 5001, 9001. A file that cannot be scanned or holds no record is left out.
std::vector<std::string> Files() {
  std::vector<std::pair<uint32_t, std::string>> files;
  std::string cmd = "ls '" + g_config + "'";
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char line[512];
    while (fgets(line, sizeof line, p)) {
      std::string name = line;
      // fgets keeps the newline that ls prints after each name.
      name.pop_back();
      // rfind with position 0 matches only at the start of the name, so this is a prefix test.
      // Other files of the directory, such as the shipper's state file, are passed over.
      if (name.rfind("Archive-Application-", 0) != 0 && name != evtfile::LogFileName("Application")) continue;
      evtfile::Scan scan;
      if (evtfile::ScanFile(g_config + "/" + name, &scan) == 0 && !scan.records.empty())
        files.push_back({scan.records.front().number, g_config + "/" + name});
    }
    pclose(p);
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (auto &f : files) out.push_back(f.second);
  return out;
}

void BM_ReadFloor(benchmark::State &state) {
  uint64_t total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    uint64_t n = 0;
    for (const std::string &path : Files()) {
      evtfile::Scan scan;
      if (evtfile::ScanFile(path, &scan) != 0) std::abort();
      for (const evtfile::RecordRef &r : scan.records) {
        evtfile::Event e;
        if (!evtfile::DecodeRecord(scan.bytes.data() + r.offset, r.length, &e)) std::abort();
        // Gives the decoded event a use, so that the compiler cannot drop the work being measured.
        benchmark::DoNotOptimize(e.strings.size());
        ++n;
      }
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    total += n;
    g_floorRate = double(n) / s;
  }
  state.counters["records_per_s"] = g_floorRate;
  state.counters["records"] = double(total / state.iterations());
}

void Ship(benchmark::State &state, shiptest::Mode mode) {
  for (auto _ : state) {
    state.PauseTiming();
    // Each case must ship the whole backlog. State left by the case before would let the shipper
    // begin past records that the loop below waits for.
    unlink((g_config + "/Shipping.state").c_str());
    shiptest::Collector c(g_work + "/collector-" + shiptest::ModeName(mode), mode, &g_certs);
    c.Discard();
    if (!c.Start()) {
      state.SkipWithError(("rsyslogd did not start: " + c.stderrText()).c_str());
      return;
    }
    evtship::Config config;
    config.stateFile = g_config + "/Shipping.state";
    config.systemLogPath = g_config + "/" + evtfile::LogFileName("System");
    config.computer = u"BENCHHOST";
    evtship::LogConfig log;
    log.log = "Application";
    log.path = LogPath();
    log.archivePrefix = evtfile::ArchivePrefix("Application");
    log.targets = {c.url(mode == shiptest::Mode::kTls ? "localhost" : "127.0.0.1")};
    log.tls.caFile = g_certs.ca();
    config.logs = {log};
    state.ResumeTiming();
    // The collector is already up and the configuration built, so neither is timed; the shipper's
    // own construction is.
    const auto start = Clock::now();
    evtship::Shipper shipper(config);
    uint64_t shipped = 0;
    // Polls every 5 ms, so the measured time can run over by about one poll. Plain assignment of
    // the count is enough because the configuration has a single log with a single target.
    while (shipped < g_records) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      for (const evtship::LaneStatus &s : shipper.Counts()) shipped = s.shipped;
      // The limit does not grow with the backlog: 1,000,000 records need about 5,600 records per
      // second to pass.
      if (Clock::now() - start > std::chrono::minutes(3)) {
        state.SkipWithError("the backlog did not drain within 3 minutes");
        return;
      }
    }
    // Taken before Stop(), so that shutting the shipper down does not count.
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    shipper.Stop();
    state.counters["records_per_s"] = double(shipped) / s;
    // Above 1 means shipping is slower than reading: a floor of 400,000 records per second over
    // 200,000 shipped gives 2.
    if (g_floorRate > 0) state.counters["floor_over_this"] = g_floorRate / (double(shipped) / s);
  }
}

void BM_ShipTcp(benchmark::State &state) { Ship(state, shiptest::Mode::kTcp); }
void BM_ShipTls(benchmark::State &state) { Ship(state, shiptest::Mode::kTls); }
void BM_ShipRelp(benchmark::State &state) { Ship(state, shiptest::Mode::kRelp); }

// The writer's cost per record of a forwarded log against a plain one.
double Round(HANDLE h, int n) {
  const char *strings[] = {"a record of the writer's benchmark"};
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i)
    if (!ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 1000, nullptr, 1, 0, strings, nullptr)) std::abort();
  // Microseconds per record: 2000 records in 30 ms give 15.
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

// Takes its own copy, so sorting leaves the caller's rounds in order. With an even count it
// returns the upper of the two middle values: index 10 of 20.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void SetValue(const char *log, const char *name, const std::string &value, DWORD type = REG_SZ) {
  HKEY k = nullptr;
  std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\") + log;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  // The size passed for a string value includes its terminating null, hence the + 1.
  if (type == REG_SZ)
    RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                   DWORD(value.size() + 1));
  RegCloseKey(k);
}

void BM_WriterForwardedVsPlain(benchmark::State &state) {
  // Two logs of this root: one forwarded (to a collector nobody serves), one not.
  SetValue("PlainBench", "Sources", "");
  SetValue("ForwardedBench", "ForwardTo", "tcp://127.0.0.1:9");
  // A source belongs to the log under whose key its own key stands. Both source keys must exist
  // before RegisterEventSourceA looks the names up.
  HKEY k = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                  "SYSTEM\\CurrentControlSet\\Services\\EventLog\\PlainBench\\PlainSource", 0, nullptr, 0,
                  KEY_ALL_ACCESS, nullptr, &k, nullptr);
  RegCloseKey(k);
  RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                  "SYSTEM\\CurrentControlSet\\Services\\EventLog\\ForwardedBench\\ForwardedSource", 0,
                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  RegCloseKey(k);
  HANDLE plain = RegisterEventSourceA(nullptr, "PlainSource");
  HANDLE forwarded = RegisterEventSourceA(nullptr, "ForwardedSource");
  // Warm-up: the results of these two rounds are dropped, so first-use costs stay out of the
  // medians.
  Round(plain, 2000);
  Round(forwarded, 2000);
  std::vector<double> p, f, ratios;
  for (auto _ : state) {
    for (int r = 0; r < 20; ++r) {
      double a, b;
      // The order alternates, so neither log always gains from running second.
      if (r % 2) {
        a = Round(plain, 2000);
        b = Round(forwarded, 2000);
      } else {
        b = Round(forwarded, 2000);
        a = Round(plain, 2000);
      }
      p.push_back(a);
      f.push_back(b);
      // Each ratio compares two neighbouring rounds, so a slow drift of the machine weighs on both
      // sides alike.
      ratios.push_back(b / a);
    }
  }
  DeregisterEventSource(plain);
  DeregisterEventSource(forwarded);
  state.counters["plain_us"] = Median(p);
  state.counters["forwarded_us"] = Median(f);
  state.counters["forwarded_over_plain"] = Median(ratios);
}

}  // namespace

// Benchmarks run in the order they are registered. The floor has to come before the shipping
// cases, which divide by its rate.
BENCHMARK(BM_ReadFloor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ShipTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ShipTls)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ShipRelp)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
// The time shown for this one covers all 40 rounds, 80,000 records; the per-record figures are in
// its counters.
BENCHMARK(BM_WriterForwardedVsPlain)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  // Takes --records= out of the arguments and hands the others to the benchmark library; 10 is the
  // length of that prefix.
  std::vector<char *> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--records=", 10) == 0)
      g_records = uint32_t(std::strtoul(argv[i] + 10, nullptr, 10));
    else
      args.push_back(argv[i]);
  }
  int n = int(args.size());
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/shipbench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_work = tmpl;
  // Set before the first event-log or registry call made from here, so that the writer's benchmark
  // works under the scratch directory too.
  setenv("SystemRoot", (g_work + "/root").c_str(), 1);
  g_config = g_work + "/root/System32/config";
  std::system(("mkdir -p '" + g_config + "'").c_str());
  if (!g_certs.Make(g_work + "/certs")) return 1;
  std::fprintf(stderr, "writing a backlog of %u records...\n", g_records);
  // Written ahead of the benchmarks, so its cost enters none of them; the floor and the three
  // shipping cases read the same files.
  WriteBacklog();
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::system(("rm -rf '" + g_work + "'").c_str());
  return 0;
}
