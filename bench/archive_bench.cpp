// The cost of keeping a log's archives within their budget, against its
// floor in one run. Every iteration appends one record that archives the log
// (the log holds one record: each append archives it), then keeps the last
// kKept archives. The floor removes the archive it knows is the oldest (its
// name kept from the append: one unlink); the budget finds them as the
// service does (evtfile::ArchivesMade, then TrimArchives: the directory read,
// every archive looked at, the oldest removed). The summary gives the
// budget's cost per archive and its ratio to the floor (medians of rounds
// that time both back to back).
//
//   build/hosted/bench/archive_bench
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "archives.h"
#include "evtfile.h"
#include "evtwriter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kKept = 20;
constexpr int kRoundArchives = 200;

std::string Dir() {
  static std::string dir = [] {
    char path[] = "/tmp/archive_bench.XXXXXX";
    return std::string(mkdtemp(path) ? path : "/tmp");
  }();
  return dir;
}

evtfile::Event Record() {
  evtfile::Event e;
  e.source = u"Bench";
  e.strings.push_back(std::u16string(20000, u'a'));  // 40 KB: a second one does not fit a 64 KiB log
  return e;
}

struct Log {
  std::string path;
  evtfile::AppendOptions opt;
  std::deque<std::string> archives;  // the floor's, oldest first
};

Log MakeLog(const std::string &name) {
  Log l;
  l.path = Dir() + "/" + name + ".evt";
  l.opt.maxSize = 64 * 1024;
  l.opt.archivePrefix = "Archive-" + name + "-";
  l.opt.fileMode = 0644;
  return l;
}

// One archive made and the floor's removal; false when the append failed.
bool FloorArchive(Log &l, const evtfile::Event &e) {
  uint32_t number = 0;
  std::string archived;
  if (evtfile::AppendRecord(l.path, e, l.opt, &number, &archived) != 0) return false;
  if (!archived.empty()) l.archives.push_back(archived);
  while (l.archives.size() > kKept) {
    unlink(l.archives.front().c_str());
    l.archives.pop_front();
  }
  evtfile::ArchivesMade();  // what the writer noted, dropped
  return true;
}

// One archive made and the budget's trim, as the service does it.
bool BudgetArchive(Log &l, const evtfile::Event &e, uint64_t budget) {
  uint32_t number = 0;
  if (evtfile::AppendRecord(l.path, e, l.opt, &number) != 0) return false;
  for (const auto &made : evtfile::ArchivesMade()) evtfile::TrimArchives(made.first, made.second, budget);
  return true;
}

double RoundUs(const std::function<bool()> &one) {
  const auto t0 = Clock::now();
  for (int i = 0; i < kRoundArchives; ++i)
    if (!one()) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count() / kRoundArchives * 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ArchiveBudgetAgainstFloor(benchmark::State &state) {
  const evtfile::Event e = Record();
  Log floor = MakeLog("Floor"), budget = MakeLog("Budget");
  // The budget that keeps kKept archives of one record each.
  uint32_t number = 0;
  std::string first;
  Log probe = MakeLog("Probe");
  if (evtfile::AppendRecord(probe.path, e, probe.opt, &number) != 0 ||
      evtfile::AppendRecord(probe.path, e, probe.opt, &number, &first) != 0 || first.empty()) {
    state.SkipWithError("cannot archive");
    return;
  }
  struct stat st;
  stat(first.c_str(), &st);
  const uint64_t bytes = uint64_t(st.st_size) * kKept;
  std::vector<double> floorUs, budgetUs, ratios;
  for (auto _ : state) {
    const double f = RoundUs([&] { return FloorArchive(floor, e); });
    const double b = RoundUs([&] { return BudgetArchive(budget, e, bytes); });
    if (f <= 0 || b <= 0) {
      state.SkipWithError("append failed");
      return;
    }
    floorUs.push_back(f);
    budgetUs.push_back(b);
    ratios.push_back(b / f);
    state.SetIterationTime(b * kRoundArchives / 1e6);
  }
  state.counters["floor_us"] = Median(floorUs);
  state.counters["budget_us"] = Median(budgetUs);
  state.counters["ratio"] = Median(ratios);
  std::printf("per archive (%zu kept): floor %.1f us, budget %.1f us, ratio %.2f\n", kKept, Median(floorUs),
              Median(budgetUs), Median(ratios));
}
BENCHMARK(BM_ArchiveBudgetAgainstFloor)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string cmd = "rm -rf -- '" + Dir() + "'";
  if (Dir().rfind("/tmp/archive_bench.", 0) == 0 && std::system(cmd.c_str()) != 0) return 1;
  return 0;
}
