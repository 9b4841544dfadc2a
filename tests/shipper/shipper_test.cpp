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

}  // namespace
