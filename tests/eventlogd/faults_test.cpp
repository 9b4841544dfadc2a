// The service killed while clients write, and clients that misbehave.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "proto.h"
#include "service_support.h"
#include "testroot.h"

namespace {

using svctest::Events;
using svctest::Report;
using svctest::ReportFrame;
using svctest::Service;

std::string AppLog() { return extest::InRoot("System32/config/AppEvent.Evt"); }

off_t SizeOf(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Records through the connection's channel, or (a service without channels)
// as frames on the socket.
struct Transport {
  const char *name;
  std::vector<std::string> options;
  int mapped;  // channels a client has mapped once it reports again
};

void PrintTo(const Transport &t, std::ostream *os) { *os << t.name; }

class ServiceKilled : public testing::TestWithParam<Transport> {};

TEST_P(ServiceKilled, MidStreamNoAcknowledgedRecordIsLostOrRepeated) {
  // With real users the clients may not write the log themselves, so while
  // the service is gone they see failures; otherwise they write it
  // themselves meanwhile, and the same must hold.
  const bool users = svctest::UsersUnavailable().empty();
  std::unique_ptr<svctest::ThrowawayUser> owner, other;
  std::unique_ptr<svctest::SharedDir> dir;
  std::string root = extest::SystemRootUnix();
  uid_t serviceUid = uid_t(-1), clientUid = uid_t(-1);
  gid_t serviceGid = gid_t(-1), clientGid = gid_t(-1);
  if (users) {
    owner = std::make_unique<svctest::ThrowawayUser>();
    other = std::make_unique<svctest::ThrowawayUser>();
    ASSERT_TRUE(owner->ok() && other->ok());
    dir = std::make_unique<svctest::SharedDir>(owner->uid(), owner->gid());
    root = dir->path();
    serviceUid = owner->uid();
    serviceGid = owner->gid();
    clientUid = other->uid();
    clientGid = other->gid();
  }
  Service service(root, serviceUid, serviceGid, GetParam().options);
  ASSERT_TRUE(service.Start()) << service.Messages();
  const std::string results = extest::SystemRootUnix();
  constexpr int kClients = 4;
  // Each client writes the number of every record it was told is written
  // into its own file, and stops when the stop file appears.
  const std::string stop = root + "/stop";
  std::vector<std::string> acked(kClients);
  std::vector<pid_t> pids;
  for (int c = 0; c < kClients; ++c) {
    acked[size_t(c)] = results + "/acked-" + std::to_string(c);
    int out = open(acked[size_t(c)].c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("SystemRoot", root.c_str(), 1);
      if (clientUid != uid_t(-1) &&
          (setgroups(0, nullptr) != 0 || setgid(clientGid) != 0 || setuid(clientUid) != 0))
        _exit(4);
      int failures = 0;
      for (uint32_t i = 0;; ++i) {
        if (access(stop.c_str(), F_OK) == 0) break;
        std::string text = "client " + std::to_string(c) + " record " + std::to_string(i);
        if (Report("Exceptions", {text.c_str()})) {
          if (write(out, &i, sizeof i) != sizeof i) _exit(3);
        } else {
          ++failures;
          usleep(2000);
        }
      }
      if (svctest::ChannelsMapped() != GetParam().mapped) _exit(5);
      _exit(failures > 0 || !users ? 0 : 1);  // 0: it did see the service gone
    }
    close(out);
    pids.push_back(pid);
  }
  auto total = [&] {
    off_t n = 0;
    for (const auto &f : acked) n += SizeOf(f);
    return n / 4;
  };
  auto waitFor = [&](off_t count) {
    for (int i = 0; i < 3000 && total() < count; ++i) usleep(5000);
    return total() >= count;
  };
  EXPECT_TRUE(waitFor(400));
  service.Kill(SIGKILL);
  usleep(200000);  // clients find it gone
  const off_t atRestart = total();
  ASSERT_TRUE(service.Start()) << service.Messages();
  EXPECT_TRUE(waitFor(atRestart + 400)) << "clients came back to the service";
  { std::ofstream(stop) << "stop"; }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a client saw no failure: " << status;
  }

  std::map<std::string, int> inFile;
  for (const auto &e : Events(root + "/System32/config/AppEvent.Evt"))
    inFile[svctest::Utf8(e.strings.at(0))]++;
  size_t count = 0;
  for (int c = 0; c < kClients; ++c) {
    std::ifstream in(acked[size_t(c)], std::ios::binary);
    uint32_t i;
    while (in.read(reinterpret_cast<char *>(&i), sizeof i)) {
      std::string text = "client " + std::to_string(c) + " record " + std::to_string(i);
      EXPECT_EQ(1, inFile[text]) << text;
      ++count;
    }
  }
  EXPECT_GE(count, 800u);
  for (const auto &kv : inFile) EXPECT_EQ(1, kv.second) << kv.first << " written more than once";
}

INSTANTIATE_TEST_SUITE_P(Transports, ServiceKilled,
                         testing::Values(Transport{"Channel", {}, 1},
                                         Transport{"Socket", {"--no-channels"}, 0}),
                         [](const testing::TestParamInfo<Transport> &p) { return p.param.name; });

// A raw connection to the service.
int Connect(const std::string &socketPath) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const void *p, size_t n) {
  const char *b = static_cast<const char *>(p);
  while (n) {
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}

// The answer to one frame: its status, or -1 when the service closed the
// connection without one.
long Answer(int fd) {
  uint8_t buf[evtproto::kHeaderSize + 8];
  size_t got = 0;
  while (got < sizeof buf) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return -2;
    ssize_t r = recv(fd, buf + got, sizeof buf - got, 0);
    if (r <= 0) return -1;
    got += size_t(r);
  }
  uint32_t status, number;
  if (evtproto::DecodeAck(buf + evtproto::kHeaderSize, 8, &status, &number) != evtproto::Fault::kNone)
    return -3;
  return long(status);
}

std::vector<uint8_t> Header(uint32_t magic, uint16_t version, uint16_t type, uint32_t length) {
  std::vector<uint8_t> h(evtproto::kHeaderSize);
  evtproto::Header hd;
  hd.magic = magic;
  hd.version = version;
  hd.type = type;
  hd.length = length;
  evtproto::PutHeader(hd, h.data());
  return h;
}

long VmPeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

TEST(ServiceFaults, BadClientsAreRefusedAndOthersServed) {
  rlimit rl;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
  if (rl.rlim_max < 2200) GTEST_SKIP() << "needs 2,200 descriptors, the hard limit is " << rl.rlim_max;
  rl.rlim_cur = rl.rlim_max;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rl));
  Service service(extest::SystemRootUnix(), uid_t(-1), gid_t(-1),
                  // A timeout well beyond what the stalled frames below take
                  // to arrive on a slow machine: the memory limit, not the
                  // timeout, must be what drops them.
                  {"--client-timeout", "2000", "--memory-limit", "4"});
  ASSERT_TRUE(service.Start()) << service.Messages();
  const std::string sock = service.socketPath();

  std::vector<uint8_t> good = ReportFrame("good");
  std::vector<uint8_t> malformed = good;
  malformed[evtproto::kHeaderSize + 12] = 0xFF;  // 0xFF.. strings
  malformed[evtproto::kHeaderSize + 13] = 0xFF;
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  uint32_t longer = uint32_t(trailing.size() - evtproto::kHeaderSize);
  std::memcpy(trailing.data() + 8, &longer, 4);
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    long answer;      // status expected, -1 none
    const char *log;  // what the service says
  } cases[] = {
      {"garbage", std::vector<uint8_t>(64, 0x5A), -1, "not a frame of this protocol"},
      {"oversized", Header(evtproto::kMagic, 1, evtproto::kReport, 64u << 20), ERROR_INVALID_DATA,
       "frame larger than the limit"},
      {"other version", Header(evtproto::kMagic, 9, evtproto::kReport, 0), ERROR_INVALID_DATA,
       "unsupported protocol version"},
      {"unknown type", Header(evtproto::kMagic, 1, 77, 0), ERROR_INVALID_DATA, "unknown message type"},
      {"malformed", malformed, ERROR_INVALID_DATA, "malformed payload"},
      {"trailing bytes", trailing, ERROR_INVALID_DATA, "malformed payload"},
  };
  for (const Case &c : cases) {
    int fd = Connect(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(c.answer == -1 ? -1 : c.answer, Answer(fd)) << c.what;
    close(fd);
    EXPECT_TRUE(Report("Exceptions", {c.what})) << "served after " << c.what;
  }
  // Truncated frames: one whose client leaves, one whose client stays silent.
  int leaves = Connect(sock), stays = Connect(sock), silent = Connect(sock);
  ASSERT_TRUE(leaves >= 0 && stays >= 0 && silent >= 0);
  ASSERT_TRUE(SendAll(leaves, good.data(), good.size() - 5));
  ASSERT_TRUE(SendAll(stays, good.data(), good.size() - 5));
  close(leaves);
  EXPECT_EQ(-1, Answer(stays)) << "closed after the client timeout";
  close(stays);
  // Stalled large frames beyond the memory limit: the largest are dropped.
  std::vector<int> hogs;
  std::vector<uint8_t> big = Header(evtproto::kMagic, 1, evtproto::kReport, evtproto::kMaxPayload);
  big.resize(big.size() + 900 * 1024, 0);
  for (int i = 0; i < 40; ++i) {
    int fd = Connect(sock);
    ASSERT_GE(fd, 0);
    SendAll(fd, big.data(), big.size());
    hogs.push_back(fd);
  }
  EXPECT_TRUE(Report("Exceptions", {"beside the hogs"}));
  // 1,000 clients at once, each with one record.
  std::vector<int> many;
  for (int i = 0; i < 1000; ++i) {
    int fd = Connect(sock);
    ASSERT_GE(fd, 0) << i;
    many.push_back(fd);
  }
  for (size_t i = 0; i < many.size(); ++i) {
    std::vector<uint8_t> f = ReportFrame("many " + std::to_string(i), uint32_t(i));
    ASSERT_TRUE(SendAll(many[i], f.data(), f.size()));
  }
  size_t answered = 0;
  for (int fd : many) answered += Answer(fd) == 0;
  EXPECT_EQ(1000u, answered);
  for (int fd : many) close(fd);
  for (int fd : hogs) close(fd);
  EXPECT_TRUE(Report("Exceptions", {"last"}));
  ASSERT_TRUE(service.Running());
  long peak = VmPeakKiB(service.pid());
  EXPECT_GT(peak, 0);
// The sanitizers' shadow memory (and AddressSanitizer's quarantine) are not the service's.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peak, 96 * 1024) << "40 stalled frames of 900 KiB held within the 4 MiB limit";
#endif
  close(silent);

  std::vector<evtfile::Event> ev = Events(AppLog());
  std::map<std::string, int> texts;
  for (const auto &e : ev) texts[svctest::Utf8(e.strings.at(0))]++;
  EXPECT_EQ(1, texts["last"]);
  EXPECT_EQ(1, texts["beside the hogs"]);
  EXPECT_EQ(1, texts["many 999"]);
  EXPECT_EQ(0, texts.count("good")) << "no truncated frame was written";
  EXPECT_EQ(sizeof cases / sizeof cases[0] + 1 + 1000 + 1, ev.size());
  const std::string messages = service.Messages();
  for (const Case &c : cases) EXPECT_NE(std::string::npos, messages.find(c.log)) << c.what;
  EXPECT_NE(std::string::npos, messages.find("incomplete frame")) << messages;
  EXPECT_NE(std::string::npos, messages.find("frame incomplete after")) << messages;
  EXPECT_NE(std::string::npos, messages.find("memory limit reached")) << messages;
}

// More sources in one go than the service keeps in mind: a lookup that makes
// it forget the others costs no record of the same turn its log.
TEST(ServiceFaults, ManyNewSourcesAtOnceEachGoWhereTheyMust) {
  Service service(extest::SystemRootUnix());
  ASSERT_TRUE(service.Start()) << service.Messages();
  int fd = Connect(service.socketPath());
  ASSERT_GE(fd, 0);
  constexpr int kSources = 10100;
  int written = 0;
  std::thread answers([fd, &written] {
    // Each answer as it comes (a turn of new sources takes a while: each is
    // looked up in the registry).
    uint8_t buf[evtproto::kHeaderSize + 8];
    for (int i = 0; i < kSources; ++i) {
      size_t got = 0;
      while (got < sizeof buf) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1) return;
        ssize_t r = recv(fd, buf + got, sizeof buf - got, 0);
        if (r <= 0) return;
        got += size_t(r);
      }
      uint32_t status = 1, number = 0;
      if (evtproto::DecodeAck(buf + evtproto::kHeaderSize, 8, &status, &number) != evtproto::Fault::kNone ||
          status != 0)
        return;
      ++written;
    }
  });
  std::vector<uint8_t> all;
  for (int i = 0; i < kSources; ++i) {
    evtfile::Event e;
    std::string name = "Source" + std::to_string(i);
    e.source.assign(name.begin(), name.end());
    e.strings.push_back(e.source);
    std::vector<uint8_t> f = evtproto::EncodeReport(e, uint32_t(i));
    all.insert(all.end(), f.begin(), f.end());
  }
  const bool sent = SendAll(fd, all.data(), all.size());
  answers.join();
  close(fd);
  ASSERT_TRUE(sent && service.Running()) << service.Messages().substr(0, 3000);
  EXPECT_EQ(kSources, written);
  std::vector<evtfile::Event> ev = Events(AppLog());
  ASSERT_EQ(size_t(kSources), ev.size());
  for (const auto &e : ev) EXPECT_EQ(e.source, e.strings.at(0));
}

}  // namespace
