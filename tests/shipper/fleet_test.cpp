// A fleet: hosts as network namespaces on a bridge (each with its own system
// root and shipper), one collector namespace; half of the hosts partitioned
// from the collector for 30 s (nftables) while all of them write. After the
// partition heals, every record of every host reaches the collector within a
// bounded time. The test makes its namespaces and removes them, whatever
// happens.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "collector.h"
#include "evtwriter.h"

namespace {

using namespace shiptest;

constexpr int kHosts = 20;
// Must stay a multiple of the writer's 40 rounds: each round writes kRecordsPerHost / rounds
// records in integer division, so a remainder would never be written and the final count could not
// be reached.
constexpr int kRecordsPerHost = 1600;  // 40 rounds of 40

// Returns the command's exit status, or -1 when the shell did not exit normally. Output is
// discarded, so callers learn only whether a step worked.
int Sh(const std::string &cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The namespaces and their links; all removed by the destructor.
class Network {
 public:
  Network(const std::string &tag, std::string dir) : m_tag(tag), m_dir(std::move(dir)) {}
  ~Network() {
    // Runs after a Make that failed halfway too, since m_made lists just the namespaces that were
    // really added.
    for (const std::string &ns : m_made) Sh("ip netns del " + ns);
  }
  std::string Host(int i) const { return m_tag + "h" + std::to_string(i); }
  std::string CollectorNs() const { return m_tag + "c"; }
  static std::string Address(int i) { return "10.77.0." + std::to_string(i + 1); }
  static std::string CollectorAddress() { return "10.77.0.254"; }

  bool Make(int hosts) {
    const std::string sw = m_tag + "sw";
    if (!Add(sw) || Sh("ip -n " + sw + " link add br0 type bridge") != 0 ||
        Sh("ip -n " + sw + " link set br0 up") != 0)
      return false;
    // One pass more than there are hosts: the last one, i == hosts, sets up the collector like any
    // other member of the bridge.
    for (int i = 0; i <= hosts; ++i) {
      const bool collector = i == hosts;
      const std::string ns = collector ? CollectorNs() : Host(i);
      const std::string addr = collector ? CollectorAddress() : Address(i);
      const std::string port = "p" + std::to_string(i);
      // The veth pair is created with its far end already inside the switch namespace, where it
      // becomes a port of br0. Port names carry the index because they all share that namespace,
      // while eth0 can repeat in each host.
      if (!Add(ns) ||
          Sh("ip -n " + ns + " link add eth0 type veth peer name " + port + " netns " + sw) != 0 ||
          Sh("ip -n " + sw + " link set " + port + " master br0 up") != 0 ||
          Sh("ip -n " + ns + " addr add " + addr + "/24 dev eth0") != 0 ||
          Sh("ip -n " + ns + " link set eth0 up") != 0 || Sh("ip -n " + ns + " link set lo up") != 0)
        return false;
    }
    return true;
  }
  // Drops everything between host i and the collector, both ways.
  bool Partition(int i) {
    // The rules are loaded in the host's own namespace, so other hosts are unaffected. Dropped
    // packets draw no reset: a connection sees silence, not a refusal.
    const std::string rules =
        "table inet partition { chain in { type filter hook input priority 0; ip saddr " +
        CollectorAddress() + " drop; }; chain out { type filter hook output priority 0; ip daddr " +
        CollectorAddress() + " drop; }; }";
    // Each call overwrites the same file. That works because Sh returns only after nft has
    // finished with it, so calls must not overlap.
    const std::string file = m_dir + "/partition.nft";
    FILE *f = fopen(file.c_str(), "w");
    if (!f) return false;
    fputs(rules.c_str(), f);
    fclose(f);
    return Sh("ip netns exec " + Host(i) + " nft -f '" + file + "'") == 0;
  }
  // Deleting the table takes both chains and their rules with it.
  bool Heal(int i) { return Sh("ip netns exec " + Host(i) + " nft delete table inet partition") == 0; }

 private:
  bool Add(const std::string &ns) {
    if (Sh("ip netns add " + ns) != 0) return false;
    // Recorded only on success, so the destructor never deletes a namespace that this object did
    // not create.
    m_made.push_back(ns);
    return true;
  }
  std::string m_tag, m_dir;
  std::vector<std::string> m_made;
};

// An empty result means the test can run; otherwise it is the reason shown for skipping.
std::string Unavailable() {
  if (geteuid() != 0) return "network namespaces need root";
  if (Sh("command -v ip") != 0) return "ip (iproute2) is not installed";
  if (Sh("command -v nft") != 0) return "nft (nftables) is not installed";
  return "";
}

TEST(Fleet, HalfPartitionedWhileAllWriteEveryRecordArrivesAfterHealing) {
  const std::string why = Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  char tmpl[] = "/tmp/shipfleet.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string work = tmpl;
  // Declared before the network, collector and shippers, so it is destroyed last and the directory
  // outlives them, also when an ASSERT returns early.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::system(("rm -rf '" + dir + "'").c_str()); }
  } cleanup{work};
  // The process id keeps names of concurrent runs apart: pid 123456 gives the tag exf23456 and
  // host 3 the namespace exf23456h3.
  Network net("exf" + std::to_string(getpid() % 100000), work);
  ASSERT_TRUE(net.Make(kHosts));

  Collector collector(work + "/collector", Mode::kTcp, nullptr, "", "", Network::CollectorAddress());
  collector.InNamespace(net.CollectorNs());
  ASSERT_TRUE(collector.Start()) << collector.stderrText();
  const std::string url = "tcp://" + Network::CollectorAddress() + ":" + collector.port();

  // Each host: its own root, registry and shipper in its namespace.
  std::vector<std::string> logs;
  std::vector<std::unique_ptr<ShipperProcess>> shippers;
  for (int i = 0; i < kHosts; ++i) {
    const std::string root = work + "/host" + std::to_string(i);
    ASSERT_EQ(0, Sh("mkdir -p '" + root + "/System32/config'"));
    // SystemRoot selects the host's own registry. The single quotes keep the shell from touching
    // the backslashes in the key.
    ASSERT_EQ(0,
              Sh("SystemRoot='" + root +
                 "' " EXREG_PATH
                 " add 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application' /v ForwardTo /d " +
                 url + " /f"));
    logs.push_back(root + "/System32/config/" + evtfile::LogFileName("Application"));
    shippers.push_back(
        std::make_unique<ShipperProcess>(root, work + "/shipper" + std::to_string(i) + ".log", net.Host(i)));
    ASSERT_TRUE(shippers.back()->Start());
  }

  // All write for 40 s, 1,600 records each; hosts 0..9 are cut off from 5 s to 35 s.
  const auto start = std::chrono::steady_clock::now();
  // The test process writes to each log by its path, outside the host namespaces, so the partition
  // hinders shipping but not writing.
  std::thread writer([&] {
    const int rounds = 40;
    for (int r = 0; r < rounds; ++r) {
      for (int i = 0; i < kHosts; ++i)
        WriteTo(logs[i], "HOST" + std::to_string(i), "fleet", r * (kRecordsPerHost / rounds),
                kRecordsPerHost / rounds, 256u * 1024);
      // Waiting for an absolute time keeps a slow round from delaying all later ones.
      std::this_thread::sleep_until(start + std::chrono::seconds(r + 1));
    }
  });
  std::this_thread::sleep_until(start + std::chrono::seconds(5));
  // EXPECT rather than ASSERT while the writer runs: an early return would destroy a joinable
  // std::thread and terminate the process.
  for (int i = 0; i < kHosts / 2; ++i) EXPECT_TRUE(net.Partition(i));
  std::this_thread::sleep_until(start + std::chrono::seconds(35));
  // Cut off hosts have shipped nothing written meanwhile.
  std::map<std::string, size_t> before;
  // Counted before healing, or records that arrive afterwards would hide whether the partition
  // held.
  for (const Identity &id : collector.Received()) before[id.host]++;
  for (int i = 0; i < kHosts / 2; ++i) EXPECT_TRUE(net.Heal(i));
  const auto healed = std::chrono::steady_clock::now();
  writer.join();
  const size_t total = size_t(kHosts) * kRecordsPerHost;
  // The set holds each identity once, so records sent twice cannot make up for missing ones.
  std::set<Identity> got = collector.WaitDistinct(total, 60000);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - healed).count();
  std::map<std::string, size_t> perHost;
  for (const Identity &id : got) perHost[id.host]++;
  for (int i = 0; i < kHosts; ++i) {
    const std::string host = "HOST" + std::to_string(i);
    // A host that never got through reads as 0 here, because operator[] creates the entry.
    EXPECT_EQ(size_t(kRecordsPerHost), perHost[host]) << host << ": " << shippers[i]->Messages();
    // About 5 rounds, 200 records, precede the cut. The limit is 800, while a host still connected
    // at 35 s would have sent about 1,400.
    if (i < kHosts / 2) {
      EXPECT_LT(before[host], size_t(kRecordsPerHost) / 2) << host << " was cut off";
    }
  }
  EXPECT_EQ(total, got.size());
  std::cout << "[ " << got.size() << " records of " << kHosts << " hosts; the last arrived " << secs
            << " s after healing (writing went on 5 s after it) ]\n";
  for (auto &s : shippers) s->Kill(SIGTERM);
  collector.Stop();
}

}  // namespace
