// Shipping to a real rsyslogd on loopback (imtcp, imtcp with TLS, imrelp,
// imrelp with TLS; its own configuration, port and work directory): every
// record arrives, whatever is killed when; gaps are reported; collectors whose
// certificate or name does not check out get nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <set>
#include <thread>

#include "collector.h"
#include "evtfile.h"
#include "evtwriter.h"
#include "testroot.h"

namespace {

using namespace shiptest;

class Shipping : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/shiptest.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    m_work = tmpl;
    m_root = extest::SystemRootUnix();
    mkdir((m_root + "/System32").c_str(), 0755);
    mkdir(ConfigDir().c_str(), 0755);
  }
  void TearDown() override { std::system(("rm -rf '" + m_work + "'").c_str()); }

  // Points the Application log at `url` with the CA of `certs` when given.
  void Forward(const std::string &url, const Certs *certs = nullptr, const std::string &log = "Application") {
    SetLogValue(log, "ForwardTo", url);
    if (certs) SetLogValue(log, "ForwardCAFile", certs->ca());
  }
  std::unique_ptr<ShipperProcess> StartShipper() {
    auto s = std::make_unique<ShipperProcess>(m_root, m_work + "/shipper.log");
    EXPECT_TRUE(s->Start());
    return s;
  }
  std::string LogId(const std::vector<Identity> &got) { return got.empty() ? "" : got.front().logid; }

  std::string m_work, m_root;
};

// ---- Every transport delivers every record, once the collector is there.

class Transports : public Shipping, public ::testing::WithParamInterface<Mode> {};

TEST_P(Transports, EveryRecordArrivesWithItsIdentity) {
  Certs certs;
  ASSERT_TRUE(certs.Make(m_work + "/certs"));
  Collector c(m_work + "/collector", GetParam(), &certs);
  ASSERT_TRUE(c.Start()) << c.stderrText();
  Forward(c.url(GetParam() == Mode::kTcp || GetParam() == Mode::kRelp ? "127.0.0.1" : "localhost"), &certs);
  if (GetParam() == Mode::kTlsClientCert) {
    SetLogValue("Application", "ForwardCertFile", certs.client());
    SetLogValue("Application", "ForwardKeyFile", certs.clientKey());
  }
  Write("Application", "before", 10000);
  auto shipper = StartShipper();
  Write("Application", "while", 10000);
  std::set<Identity> got = c.WaitDistinct(20000, 60000);
  std::vector<Identity> all = c.Received();
  EXPECT_EQ(0u, Missing(all, 1, 20000)) << shipper->Messages() << c.stderrText();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ("TESTHOST", all.front().host);
  EXPECT_EQ(16u, all.front().logid.size());
  std::set<std::string> ids;
  for (const Identity &id : all) ids.insert(id.logid);
  EXPECT_EQ(1u, ids.size()) << "one log, one identity";
  // The bookmark holds: a new shipper sends nothing again.
  shipper->Kill(SIGTERM);
  size_t before = c.Received().size();
  shipper = StartShipper();
  Write("Application", "after", 10);
  c.WaitDistinct(20010, 20000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(before + 10, c.Received().size()) << "repeats after a clean stop";
  std::string status = Status(m_root);
  EXPECT_NE(std::string::npos, status.find("\t20010\t0\t0\tok")) << status;
}

INSTANTIATE_TEST_SUITE_P(Collectors, Transports,
                         ::testing::Values(Mode::kTcp, Mode::kTls, Mode::kTlsClientCert, Mode::kRelp,
                                           Mode::kRelpTls),
                         [](const auto &p) { return std::string(ModeName(p.param)); });

// ---- The cases where forwarding from the writers' memory lost records: each
// one now arrives complete.

struct TableCase {
  const char *name;
  bool service;        // records written through the service (else by the processes themselves)
  bool collectorDown;  // the collector starts only after the writing
  int processes;       // writers (0: the test itself)
  int perProcess;
  bool killed;     // each writer SIGKILLed right after its last report
  int thenKilled;  // with the collector back: this many more writers x 1,000, killed
};

class Table : public Shipping, public ::testing::WithParamInterface<TableCase> {};

TEST_P(Table, EveryRecordArrives) {
  const TableCase &t = GetParam();
  Collector c(m_work + "/collector", Mode::kTcp);
  Forward(c.url());
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<ShipperProcess> shipper;
  if (t.service) {
    service = std::make_unique<ServiceProcess>(m_root, m_work + "/service.log");
    ASSERT_TRUE(service->Start());
  } else {
    shipper = StartShipper();
  }
  if (!t.collectorDown) {
    ASSERT_TRUE(c.Start()) << c.stderrText();
  }
  if (t.processes == 0) {
    Report("one", t.perProcess);
  } else {
    const bool killed = t.killed;
    const int per = t.perProcess;
    EXPECT_EQ(0, InChildren(t.processes, [&](int i) {
                Report("writer" + std::to_string(i), per);
                if (killed) raise(SIGKILL);
              }));
  }
  uint32_t total = uint32_t(t.processes ? t.processes * t.perProcess : t.perProcess);
  if (t.collectorDown) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(c.Received().empty());
    ASSERT_TRUE(c.Start()) << c.stderrText();
  }
  if (t.thenKilled) {
    EXPECT_EQ(0, InChildren(t.thenKilled, [&](int i) {
                Report("late" + std::to_string(i), 1000);
                raise(SIGKILL);
              }));
    total += uint32_t(t.thenKilled * 1000);
  }
  c.WaitDistinct(total, 60000);
  std::vector<Identity> got = c.Received();
  EXPECT_EQ(0u, Missing(got, 1, total)) << (service ? service->Messages() : shipper->Messages());
  std::set<Identity> distinct(got.begin(), got.end());
  EXPECT_EQ(total, distinct.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Table,
    ::testing::Values(TableCase{"Up20000Embedded", false, false, 0, 20000, false, 0},
                      TableCase{"Up20000ThroughTheService", true, false, 0, 20000, false, 0},
                      TableCase{"DownWhileOneProcessWrites50000", false, true, 0, 50000, false, 0},
                      TableCase{"Down50ShortProcessesEmbedded", false, true, 50, 1000, false, 0},
                      TableCase{"Down50ShortProcessesThroughTheService", true, true, 50, 1000, false, 0},
                      TableCase{"WritersKilledAfterLastReportEmbedded", false, false, 10, 1000, true, 0},
                      TableCase{"ThroughTheServiceDownThenKilledWriters", true, true, 0, 30000, false, 5}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- Kills.

class Killed : public Shipping, public ::testing::WithParamInterface<Mode> {};

// The shipper SIGKILLed every half second while 100,000 records are written
// and archived: none is missing, and repeats are only of records in flight.
TEST_P(Killed, ShipperEveryHalfSecondLosesNothing) {
  Collector c(m_work + "/collector", GetParam());
  ASSERT_TRUE(c.Start());
  Forward(c.url());
  const uint32_t total = 100000;
  // Written over about 5 s (1,000 records every 50 ms), so that every kill
  // falls while records are written, shipped and archived.
  std::thread writer([] {
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < total / 1000; ++i) {
      Write("Application", "killed" + std::to_string(i), 1000, 1u << 20);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(50 * (i + 1)));
    }
  });
  auto shipper = StartShipper();
  int kills = 0;
  for (; kills < 10; ++kills) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    shipper->Kill(SIGKILL);
    shipper = StartShipper();
  }
  writer.join();
  std::set<Identity> distinct = c.WaitDistinct(total, 90000);
  std::vector<Identity> got = c.Received();
  EXPECT_EQ(0u, Missing(got, 1, total)) << shipper->Messages();
  EXPECT_GE(kills, 10);
  const size_t repeats = got.size() - distinct.size();
  // What a lane has in flight at a kill is at most one batch past the bookmark.
  EXPECT_LE(repeats, size_t(kills) * 8192) << repeats << " repeats over " << kills << " kills";
  std::cout << "[ shipper killed " << kills << " times: " << repeats << " repeats ]\n";
  struct stat st;
  std::vector<std::string> archives;
  EXPECT_EQ(0, stat(LogPath("Application").c_str(), &st));
}

INSTANTIATE_TEST_SUITE_P(Collectors, Killed, ::testing::Values(Mode::kTcp, Mode::kRelp),
                         [](const auto &p) { return std::string(ModeName(p.param)); });

// The same for the service, which ships a shared root's logs: SIGKILLed
// every half second while the records are written and archived.
TEST_F(Shipping, ServiceKilledEveryHalfSecondLosesNothing) {
  Collector c(m_work + "/collector", Mode::kTcp);
  ASSERT_TRUE(c.Start());
  Forward(c.url());
  const uint32_t total = 50000;
  auto service = std::make_unique<ServiceProcess>(m_root, m_work + "/service.log");
  ASSERT_TRUE(service->Start());
  std::thread writer([] { Write("Application", "service-killed", int(total), 1u << 20); });
  int kills = 0;
  for (; kills < 10; ++kills) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    service->Kill(SIGKILL);
    service = std::make_unique<ServiceProcess>(m_root, m_work + "/service.log");
    ASSERT_TRUE(service->Start());
  }
  writer.join();
  c.WaitDistinct(total, 60000);
  EXPECT_EQ(0u, Missing(c.Received(), 1, total)) << service->Messages();
}

// The collector SIGKILLed mid-stream (RELP): what it acknowledged it had
// written; the rest is sent again to the next one on the same port.
TEST_F(Shipping, RelpCollectorKilledMidStreamLosesNothing) {
  const uint32_t total = 60000;
  Write("Application", "backlog", int(total));
  auto c = std::make_unique<Collector>(m_work + "/collector", Mode::kRelp);
  ASSERT_TRUE(c->Start());
  const std::string port = c->port();
  Forward(c->url());
  auto shipper = StartShipper();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(WaitUntil([&] { return c->Received().size() >= size_t(10000 * (round + 1)); }, 30000));
    c->Stop(SIGKILL);
    c = std::make_unique<Collector>(m_work + "/collector", Mode::kRelp, nullptr, "", "", "127.0.0.1", port);
    ASSERT_TRUE(c->Start());
  }
  c->WaitDistinct(total, 60000);
  EXPECT_EQ(0u, Missing(c->Received(), 1, total)) << shipper->Messages();
}

// ---- Gaps: what exists is shipped, what was skipped is said.

struct GapCase {
  const char *name;
  // What happens to the log while the collector is down, after 3,000 records
  // of which the first 1,000 were shipped.
  enum What { kArchived, kArchiveRemoved, kCleared, kReplaced, kBookmarkAhead } what;
};

class Gaps : public Shipping, public ::testing::WithParamInterface<GapCase> {};

TEST_P(Gaps, ShipWhatExistsAndSayWhatWasSkipped) {
  const GapCase &g = GetParam();
  const uint32_t small = 64u * 1024;  // about 400 records a file
  auto c = std::make_unique<Collector>(m_work + "/collector", Mode::kTcp);
  ASSERT_TRUE(c->Start());
  const std::string port = c->port();
  Forward(c->url());
  Write("Application", "first", 1000, small);
  auto shipper = StartShipper();
  ASSERT_EQ(1000u, c->WaitDistinct(1000, 30000).size());
  const std::string firstId = LogId(c->Received());
  ASSERT_TRUE(WaitUntil([&] { return Status(m_root).find("\t1001\t1000\t") != std::string::npos; }, 10000))
      << Status(m_root);
  c->Stop();
  Write("Application", "second", 2000, small);
  std::vector<std::string> archives;
  for (const auto &name : {std::string("")}) (void)name;
  const std::string dir = ConfigDir();
  auto list = [&] {
    std::vector<std::string> v;
    std::string out;
    if (FILE *p = popen(("ls '" + dir + "' | grep '^Archive-Application-' | sort").c_str(), "r")) {
      char line[512];
      while (fgets(line, sizeof line, p)) {
        std::string l = line;
        l.pop_back();
        v.push_back(dir + "/" + l);
      }
      pclose(p);
    }
    return v;
  };
  uint32_t expectFrom = 1001, expectTo = 3000;
  bool newLog = false;
  switch (g.what) {
    case GapCase::kArchived:
      break;
    case GapCase::kArchiveRemoved: {
      // The oldest archive holding records not shipped yet.
      std::vector<std::string> a = list();
      std::string victim;
      uint32_t victimLast = 0, victimFirst = 0;
      for (const std::string &path : a) {
        evtfile::Scan scan;
        ASSERT_EQ(0, evtfile::ScanFile(path, &scan));
        if (scan.records.empty() || scan.records.back().number <= 1001) continue;
        victim = path;
        victimFirst = scan.records.front().number;
        victimLast = scan.records.back().number;
        break;
      }
      ASSERT_FALSE(victim.empty());
      ASSERT_EQ(0, unlink(victim.c_str()));
      // Records 1001 .. victimLast are gone (the part before the victim was shipped or is in it).
      (void)victimFirst;
      expectFrom = victimLast + 1;
      break;
    }
    case GapCase::kCleared:
      for (const std::string &path : list()) unlink(path.c_str());
      unlink(LogPath("Application").c_str());
      Write("Application", "anew", 500, small);
      expectFrom = 1;
      expectTo = 500;
      newLog = true;
      break;
    case GapCase::kReplaced: {
      // Another log put in its place: numbers that overlap the bookmark.
      for (const std::string &path : list()) unlink(path.c_str());
      std::string other = dir + "/other.evt";
      evtfile::AppendOptions opt;
      evtfile::Event e;
      e.source = u"Other";
      e.computer = u"TESTHOST";
      e.timeGenerated = e.timeWritten = 12345;
      for (int i = 0; i < 1500; ++i) {
        e.strings = {u"replacement"};
        uint32_t n;
        ASSERT_EQ(0, evtfile::AppendRecord(other, e, opt, &n));
      }
      evtfile::CloseLogs();
      ASSERT_EQ(0, rename(other.c_str(), LogPath("Application").c_str()));
      expectFrom = 1;
      expectTo = 1500;
      newLog = true;
      break;
    }
    case GapCase::kBookmarkAhead: {
      // A state whose bookmark is past anything the log holds.
      shipper->Kill(SIGTERM);
      std::string state = Slurp(dir + "/Shipping.state");
      size_t at = state.find("\t1001\t");
      ASSERT_NE(std::string::npos, at) << state;
      state.replace(at, 6, "\t9001\t");
      FILE *f = fopen((dir + "/Shipping.state").c_str(), "w");
      fputs(state.c_str(), f);
      fclose(f);
      shipper = StartShipper();
      expectFrom = 1;  // the same log: its records again, under the same identity
      break;
    }
  }
  c = std::make_unique<Collector>(m_work + "/collector2", Mode::kTcp, nullptr, "", "", "127.0.0.1", port);
  ASSERT_TRUE(c->Start());
  const uint32_t count = expectTo - expectFrom + 1;
  c->WaitDistinct(count, 30000);
  std::vector<Identity> got = c->Received();
  EXPECT_EQ(0u, Missing(got, expectFrom, expectTo)) << shipper->Messages();
  ASSERT_FALSE(got.empty());
  if (newLog)
    EXPECT_NE(firstId, LogId(got)) << "a log begun anew has a new identity";
  else
    EXPECT_EQ(firstId, LogId(got));
  std::vector<std::string> gaps = GapRecords();
  if (g.what == GapCase::kArchived) {
    EXPECT_TRUE(gaps.empty());
    EXPECT_EQ(count, got.size()) << "no repeats";
  } else {
    ASSERT_EQ(1u, gaps.size()) << shipper->Messages();
    EXPECT_NE(std::string::npos, gaps[0].find(c->url())) << gaps[0];
    if (g.what == GapCase::kArchiveRemoved) {
      EXPECT_NE(std::string::npos,
                gaps[0].find(std::to_string(expectFrom - 1001) + " records from record 1001"))
          << gaps[0];
      EXPECT_NE(std::string::npos, gaps[0].find("archive")) << gaps[0];
      EXPECT_NE(std::string::npos, Status(m_root).find("\t" + std::to_string(expectFrom - 1001) + "\tok"))
          << Status(m_root);
    } else {
      EXPECT_NE(std::string::npos, gaps[0].find("cleared or replaced")) << gaps[0];
    }
    EXPECT_NE(std::string::npos, shipper->Messages().find("were not shipped")) << shipper->Messages();
  }
}

INSTANTIATE_TEST_SUITE_P(WhileCollectorDown, Gaps,
                         ::testing::Values(GapCase{"Archived", GapCase::kArchived},
                                           GapCase{"ArchiveRemoved", GapCase::kArchiveRemoved},
                                           GapCase{"Cleared", GapCase::kCleared},
                                           GapCase{"Replaced", GapCase::kReplaced},
                                           GapCase{"BookmarkAhead", GapCase::kBookmarkAhead}),
                         [](const auto &p) { return std::string(p.param.name); });

// A log cleared while it is shipped: the shipper still reads the file it has
// open to its end, then begins the new log; the record it writes says that
// nothing was left out.
TEST_F(Shipping, LogClearedWhileShippedBeginsTheNewLogAndSaysNothingWasLeftOut) {
  Collector c(m_work + "/collector", Mode::kTcp);
  ASSERT_TRUE(c.Start());
  Forward(c.url());
  Write("Application", "old", 1000);
  auto shipper = StartShipper();
  ASSERT_EQ(1000u, c.WaitDistinct(1000, 30000).size());
  const std::string oldId = LogId(c.Received());
  evtfile::CloseLogs();
  ASSERT_EQ(0, unlink(LogPath("Application").c_str()));
  Write("Application", "new", 200);
  c.WaitDistinct(1200, 30000);
  std::vector<Identity> got = c.Received();
  std::string newId;
  for (const Identity &id : got)
    if (id.logid != oldId) newId = id.logid;
  ASSERT_FALSE(newId.empty()) << shipper->Messages();
  EXPECT_EQ(0u, Missing(got, 1, 200, newId));
  EXPECT_EQ(0u, Missing(got, 1, 1000, oldId));
  std::vector<std::string> gaps = GapRecords();
  ASSERT_EQ(1u, gaps.size()) << shipper->Messages();
  EXPECT_NE(std::string::npos, gaps[0].find("Every record of the previous log")) << gaps[0];
}

// ---- Collectors that do not check out get nothing.

struct RefusalCase {
  const char *name;
  Mode collector;      // what listens
  Mode url;            // what the log names
  const char *cert;    // the collector's certificate: "self", "other" or "" (the right one)
  bool looseKey;       // a client key readable by others
  const char *expect;  // in the shipper's line
};

class Refused : public Shipping, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refused, NothingSentOneLineRetried) {
  const RefusalCase &r = GetParam();
  Certs certs;
  ASSERT_TRUE(certs.Make(m_work + "/certs"));
  std::string cert, key;
  if (std::string(r.cert) == "self") cert = certs.selfSigned(), key = certs.selfSignedKey();
  if (std::string(r.cert) == "other") cert = certs.wrongName(), key = certs.wrongNameKey();
  auto c = std::make_unique<Collector>(m_work + "/collector", r.collector, &certs, cert, key);
  ASSERT_TRUE(c->Start()) << c->stderrText();
  const std::string url = Scheme(r.url) + "localhost:" + c->port();
  Forward(url, &certs);
  if (r.looseKey) {
    SetLogValue("Application", "ForwardCertFile", certs.client());
    SetLogValue("Application", "ForwardKeyFile", certs.clientKey());
    chmod(certs.clientKey().c_str(), 0644);
  }
  Write("Application", "secret-text", 100);
  auto shipper = StartShipper();
  EXPECT_TRUE(WaitUntil([&] { return shipper->Messages().find("retrying") != std::string::npos; }, 15000));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // retries meanwhile
  EXPECT_TRUE(c->Received().empty());
  EXPECT_EQ(std::string::npos, c->Raw().find("secret-text")) << "sent in the clear";
  const std::string said = shipper->Messages();
  size_t lines = 0;
  for (size_t at = said.find("retrying"); at != std::string::npos; at = said.find("retrying", at + 1))
    ++lines;
  EXPECT_EQ(1u, lines) << "one line, however many retries: " << said;
  EXPECT_NE(std::string::npos, said.find(r.expect)) << said;
  EXPECT_NE(std::string::npos, said.find("nothing sent")) << said;
  EXPECT_NE(std::string::npos, Status(m_root).find(r.expect)) << Status(m_root);
  // Put right, the same shipper gets through on a retry.
  if (r.looseKey) {
    chmod(certs.clientKey().c_str(), 0600);
  } else {
    const std::string port = c->port();
    c.reset();
    c = std::make_unique<Collector>(m_work + "/collector2", r.url, &certs, "", "", "127.0.0.1", port);
    ASSERT_TRUE(c->Start()) << c->stderrText();
  }
  EXPECT_EQ(100u, c->WaitDistinct(100, 20000).size()) << shipper->Messages();
}

INSTANTIATE_TEST_SUITE_P(
    Collectors, Refused,
    ::testing::Values(
        RefusalCase{"TlsCertificateOfAnotherCa", Mode::kTls, Mode::kTls, "self", false, "does not verify"},
        RefusalCase{"TlsWrongHostName", Mode::kTls, Mode::kTls, "other", false, "hostname mismatch"},
        RefusalCase{"TlsToPlaintextCollector", Mode::kTcp, Mode::kTls, "", false, "TLS handshake failed"},
        RefusalCase{"TlsClientKeyReadableByOthers", Mode::kTls, Mode::kTls, "", true,
                    "readable only by its owner"},
        RefusalCase{"RelpTlsCertificateOfAnotherCa", Mode::kRelpTls, Mode::kRelpTls, "self", false,
                    "nothing sent"},
        RefusalCase{"RelpTlsWrongHostName", Mode::kRelpTls, Mode::kRelpTls, "other", false, "nothing sent"},
        RefusalCase{"RelpTlsToPlaintextCollector", Mode::kRelp, Mode::kRelpTls, "", false, "nothing sent"}),
    [](const auto &p) { return std::string(p.param.name); });

}  // namespace
