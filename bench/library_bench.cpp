// Cost of constructing self-reporting exceptions (each writes one event-log
// record) and of resolving their messages, per source of the message text.
#include <Exceptions.h>
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

const long kCatalogId = static_cast<long>(static_cast<LONG>(0x81010005UL));
const long kUnservedId = static_cast<long>(static_cast<LONG>(0xC7FF0001UL));

class Probe : public EXApplication_c {
 public:
  Probe(long error, const std::string &detail)
      : EXApplication_c(1, "bench.cpp", error, detail, eError, typeid(Probe)) {}
  using EXBase_c::IsAppError;
  using EXBase_c::IsSystemError;
};

void BM_ConstructOwnText(benchmark::State &state) {
  for (auto _ : state) {
    EXApplication_c e(__LINE__, __FILE__, "an own text", EXBase_c::eError);
    benchmark::DoNotOptimize(e.Message().data());
  }
}
BENCHMARK(BM_ConstructOwnText);

void BM_ConstructSystemCatalog(benchmark::State &state) {
  for (auto _ : state) {
    EXSystem_c e(__LINE__, __FILE__, ERROR_FILE_NOT_FOUND, EXBase_c::eError);
    benchmark::DoNotOptimize(e.Message().data());
  }
}
BENCHMARK(BM_ConstructSystemCatalog);

void BM_ConstructLibraryCatalog(benchmark::State &state) {
  for (auto _ : state) {
    EXSystem_c e(__LINE__, __FILE__, kCatalogId, "detail", EXBase_c::eSerious);
    benchmark::DoNotOptimize(e.Message().data());
  }
}
BENCHMARK(BM_ConstructLibraryCatalog);

void BM_ConstructAndThrow(benchmark::State &state) {
  for (auto _ : state) {
    try {
      throw EXNetwork_c(__LINE__, __FILE__, kUnservedId, EXBase_c::eWarning);
    } catch (const EXBase_c &e) {
      benchmark::DoNotOptimize(e.Error());
    }
  }
}
BENCHMARK(BM_ConstructAndThrow);

// Resolution alone, without the record: the registered-source lookup (module
// file name and formatting from the library's catalog) and the system catalog.
void BM_ResolveRegistered(benchmark::State &state) {
  Probe probe(kCatalogId, "detail");
  for (auto _ : state) benchmark::DoNotOptimize(probe.IsAppError());
}
BENCHMARK(BM_ResolveRegistered);

void BM_ResolveSystem(benchmark::State &state) {
  Probe probe(ERROR_ACCESS_DENIED, "detail");
  for (auto _ : state) benchmark::DoNotOptimize(probe.IsSystemError());
}
BENCHMARK(BM_ResolveSystem);

void BM_CopyReportsNothing(benchmark::State &state) {
  const EXSystem_c original(1, "bench.cpp", kCatalogId, "detail", EXBase_c::eSerious);
  for (auto _ : state) {
    EXSystem_c copy(original);
    benchmark::DoNotOptimize(copy.Message().data());
  }
}
BENCHMARK(BM_CopyReportsNothing);

}  // namespace

// Every record goes to the log of a system root of the benchmark's own: the
// library registers itself when it is loaded, so without SystemRoot the
// benchmark starts itself again under a fresh one (removed by nobody: it is
// in /tmp and small).
int main(int argc, char **argv) {
  if (std::getenv("SystemRoot") == nullptr) {
    char root[] = "/tmp/exbench.XXXXXX";
    if (mkdtemp(root) != nullptr && setenv("SystemRoot", root, 1) == 0) execv("/proc/self/exe", argv);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
