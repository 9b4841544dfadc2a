// The registry tool on large keys: `exreg export` and `exreg query` of a key
// with many values and of a deep chain of keys, each run as the real program.
// Beside each, the floor measured in the same iteration: the least reading of
// the same data in this process (every value read by its name; every level
// opened below the one above). Counters: tool_ms, floor_ms and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

std::string ValueName(int i) { return "value" + std::to_string(i); }

// HKLM\SOFTWARE\Flat<n>: n REG_DWORD values (made once).
std::string FlatKey(int n) {
  const std::string path = "SOFTWARE\\Flat" + std::to_string(n);
  HKEY key = nullptr;
  DWORD disposition = 0;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                  &disposition);
  if (disposition == REG_CREATED_NEW_KEY) {
    for (int i = 0; i < n; ++i) {
      const DWORD v = DWORD(i);
      RegSetValueExA(key, ValueName(i).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v);
    }
  }
  RegCloseKey(key);
  return path;
}

// HKLM\SOFTWARE\Deep<n>\k0\k1\...: n levels, one value each (made once).
std::string DeepKey(int n) {
  const std::string path = "SOFTWARE\\Deep" + std::to_string(n);
  HKEY key = nullptr;
  DWORD disposition = 0;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                  &disposition);
  if (disposition == REG_CREATED_NEW_KEY) {
    for (int i = 0; i < n; ++i) {
      HKEY next = nullptr;
      RegCreateKeyExA(key, ("k" + std::to_string(i)).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &next,
                      nullptr);
      const DWORD v = DWORD(i);
      RegSetValueExA(next, "level", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v);
      RegCloseKey(key);
      key = next;
    }
  }
  RegCloseKey(key);
  return path;
}

// Runs exreg with `args`, its output to /dev/null; false when it fails.
bool RunTool(const std::vector<std::string> &args) {
  std::vector<std::string> all = {EXREG_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, EXREG_PATH, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double FlatFloor(const std::string &path, int n) {
  const Clock::time_point t0 = Clock::now();
  HKEY key = nullptr;
  RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  for (int i = 0; i < n; ++i) {
    DWORD v = 0, size = sizeof v;
    benchmark::DoNotOptimize(
        RegQueryValueExA(key, ValueName(i).c_str(), nullptr, nullptr, reinterpret_cast<BYTE *>(&v), &size));
  }
  RegCloseKey(key);
  return Ms(t0);
}

double DeepFloor(const std::string &path, int n) {
  const Clock::time_point t0 = Clock::now();
  HKEY key = nullptr;
  RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  for (int i = 0; i < n; ++i) {
    HKEY next = nullptr;
    RegOpenKeyExA(key, ("k" + std::to_string(i)).c_str(), 0, KEY_READ, &next);
    DWORD v = 0, size = sizeof v;
    benchmark::DoNotOptimize(
        RegQueryValueExA(next, "level", nullptr, nullptr, reinterpret_cast<BYTE *>(&v), &size));
    RegCloseKey(key);
    key = next;
  }
  RegCloseKey(key);
  return Ms(t0);
}

void Measure(benchmark::State &state, const std::vector<std::string> &args,
             double (*floor)(const std::string &, int), const std::string &path, int n) {
  double tool = 0, least = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    if (!RunTool(args)) {
      state.SkipWithError("exreg failed");
      return;
    }
    const double ms = Ms(t0);
    state.SetIterationTime(ms / 1000);
    tool += ms;
    least += floor(path, n);
  }
  const double runs = double(state.iterations());
  state.counters["tool_ms"] = tool / runs;
  state.counters["floor_ms"] = least / runs;
  state.counters["ratio"] = least > 0 ? tool / least : 0;
}

std::string Exported() { return std::string(std::getenv("SystemRoot")) + "/bench-export.reg"; }

void BM_ExportValues(benchmark::State &state) {
  const int n = int(state.range(0));
  const std::string path = FlatKey(n);
  Measure(state, {"export", "HKLM\\" + path, Exported(), "/y"}, FlatFloor, path, n);
}
BENCHMARK(BM_ExportValues)->Arg(2500)->Arg(10000)->Arg(50000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_QueryValues(benchmark::State &state) {
  const int n = int(state.range(0));
  const std::string path = FlatKey(n);
  Measure(state, {"query", "HKLM\\" + path}, FlatFloor, path, n);
}
BENCHMARK(BM_QueryValues)->Arg(2500)->Arg(10000)->Arg(50000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ExportDepth(benchmark::State &state) {
  const int n = int(state.range(0));
  const std::string path = DeepKey(n);
  Measure(state, {"export", "HKLM\\" + path, Exported(), "/y"}, DeepFloor, path, n);
}
BENCHMARK(BM_ExportDepth)->Arg(500)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_QueryDepth(benchmark::State &state) {
  const int n = int(state.range(0));
  const std::string path = DeepKey(n);
  Measure(state, {"query", "HKLM\\" + path, "/s"}, DeepFloor, path, n);
}
BENCHMARK(BM_QueryDepth)->Arg(500)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (!std::getenv("SystemRoot")) {
    char dir[] = "/tmp/exbench.XXXXXX";
    if (mkdtemp(dir)) setenv("SystemRoot", dir, 1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
