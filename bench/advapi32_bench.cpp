// Costs of the event log and the registry on their real stores, in a fresh
// temporary system root (unless SystemRoot is set).
#include <benchmark/benchmark.h>
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

// One record as the library writes it: open the source, report, close.
void BM_ReportEvent(benchmark::State &state) {
  std::string text(size_t(state.range(0)), 'r');
  const char *strings[] = {text.c_str()};
  for (auto _ : state) {
    HANDLE h = RegisterEventSourceA(nullptr, "Exceptions");
    BOOL ok = ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 0xC1010001, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(h);
    if (!ok) state.SkipWithError("ReportEventA failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportEvent)->Arg(100)->Arg(2000);

// Reporting on one handle, without the source lookup.
void BM_ReportEventSameHandle(benchmark::State &state) {
  const char *strings[] = {
      "An 'EXSystem_c' exception, indicating an eror, was detected at line 42 of file 'app.cpp' "};
  HANDLE h = RegisterEventSourceA(nullptr, "Exceptions");
  for (auto _ : state)
    if (!ReportEventA(h, EVENTLOG_ERROR_TYPE, 0, 0xC1010001, nullptr, 1, 0, strings, nullptr))
      state.SkipWithError("ReportEventA failed");
  DeregisterEventSource(h);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReportEventSameHandle);

// The registration walk: open five levels, create the source key, write two values.
void BM_RegisterSourceEntries(benchmark::State &state) {
  const char file[] = "Z:\\opt\\exceptions\\Exceptions.dll";
  const DWORD types = 7;
  for (auto _ : state) {
    HKEY k = HKEY_LOCAL_MACHINE, src = nullptr;
    RegCreateKeyExA(k, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &k, nullptr);
    RegCreateKeyExA(k, "Exceptions", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &src, nullptr);
    RegSetValueExA(src, "EventMessageFile", 0, REG_SZ, (const BYTE *)file, sizeof file);
    RegSetValueExA(src, "TypesSupported", 0, REG_DWORD, (const BYTE *)&types, sizeof types);
    RegCloseKey(src);
    RegCloseKey(k);
  }
}
BENCHMARK(BM_RegisterSourceEntries);

void BM_QueryValue(benchmark::State &state) {
  HKEY k = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  const DWORD v = 7;
  RegSetValueExA(k, "Value", 0, REG_DWORD, (const BYTE *)&v, sizeof v);
  for (auto _ : state) {
    DWORD got = 0, size = sizeof got;
    benchmark::DoNotOptimize(RegQueryValueExA(k, "Value", nullptr, nullptr, (BYTE *)&got, &size));
  }
  RegCloseKey(k);
}
BENCHMARK(BM_QueryValue);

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
