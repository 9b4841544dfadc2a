// The shared-memory channel of a connection: when records take it and when
// frames; clients that scribble on it, resize it, die with a record in it,
// fork with it; how a client asleep is woken; older services that do not
// offer it, or do not wake on its futex.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "proto.h"
#include "service_support.h"
#include "testroot.h"

namespace {

using svctest::ChannelsMapped;
using svctest::Events;
using svctest::InChild;
using svctest::RawChannel;
using svctest::Report;
using svctest::ReportFrame;
using svctest::Service;

std::string AppLog() { return extest::InRoot("System32/config/AppEvent.Evt"); }

std::map<std::string, int> TextsInLog() {
  std::map<std::string, int> texts;
  for (const auto &e : Events(AppLog()))
    if (!e.strings.empty()) texts[svctest::Utf8(e.strings[0])]++;
  return texts;
}

TEST(ChannelTransport, RecordsTakeTheChannelWhenOfferedAndFramesOtherwise) {
  struct Case {
    const char *what;
    std::vector<std::string> options;
    size_t textSize;
    int mapped;  // channels this client has after its records
  } cases[] = {
      {"channel", {}, 40, 1},
      {"channels off", {"--no-channels"}, 40, 0},
      // Its payload exceeds the slot: a frame on the connection of the channel.
      {"record larger than the slot", {}, evtproto::kChannelPayloadMax, 1},
  };
  for (const Case &c : cases) {
    Service service(extest::SystemRootUnix(), uid_t(-1), gid_t(-1), c.options);
    ASSERT_TRUE(service.Start()) << service.Messages();
    int status = InChild([&c] {
      for (int i = 0; i < 20; ++i) {
        std::string text = std::string(c.what) + " " + std::to_string(i);
        text.resize(std::max(text.size(), c.textSize), '.');
        if (!Report("Exceptions", {text.c_str()})) return 1;
      }
      return 10 + ChannelsMapped();
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10 + c.mapped) << c.what << ": " << status;
  }
  std::map<std::string, int> texts = TextsInLog();
  for (const Case &c : cases)
    for (int i = 0; i < 20; ++i) {
      std::string text = std::string(c.what) + " " + std::to_string(i);
      text.resize(std::max(text.size(), c.textSize), '.');
      EXPECT_EQ(1, texts[text]) << c.what << " " << i;
    }
}

// A socket listening at socketPath (whatever was there removed first), or -1.
int ListenAt(const std::string &socketPath) {
  unlink(socketPath.c_str());
  int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
  if (bind(listening, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 || listen(listening, 16) != 0) {
    close(listening);
    return -1;
  }
  return listening;
}

// A service of the version before channels: frames only; any other message
// type is refused (kAck ERROR_INVALID_DATA) and the connection closed. It
// tells the test what it got: 'C' a refused request, 'R' a record.
pid_t OlderService(const std::string &socketPath, int tell) {
  const int listening = ListenAt(socketPath);
  if (listening < 0) return -1;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0) {
    close(listening);
    return pid;
  }
  for (uint32_t number = 1;; ++number) {
    int fd = accept(listening, nullptr, nullptr);
    if (fd < 0) _exit(1);
    if (fork() != 0) {  // a process for each connection
      close(fd);
      continue;
    }
    for (;;) {
      uint8_t header[evtproto::kHeaderSize];
      if (recv(fd, header, sizeof header, MSG_WAITALL) != ssize_t(sizeof header)) break;
      evtproto::Header h;
      evtproto::GetHeader(header, &h);
      std::vector<uint8_t> payload(h.length);
      if (h.length && recv(fd, payload.data(), h.length, MSG_WAITALL) != ssize_t(h.length)) break;
      const bool report = h.type == evtproto::kReport;
      std::vector<uint8_t> ack = evtproto::EncodeAck(h.sequence, report ? 0 : ERROR_INVALID_DATA, number);
      if (send(fd, ack.data(), ack.size(), MSG_NOSIGNAL) < 0 || write(tell, report ? "R" : "C", 1) != 1 ||
          !report)
        break;
    }
    _exit(0);
  }
}

TEST(ChannelTransport, AnOlderServiceWithoutChannelsIsServedWithFrames) {
  // The root's registry first: the client then keeps what it learnt while
  // the registry's counter stays where it is.
  ASSERT_TRUE(Report("Exceptions", {"made the registry"}));
  const std::string sock = extest::SystemRootUnix() + "/System32/config/eventlog.sock";
  int tell[2];
  ASSERT_EQ(0, pipe2(tell, O_CLOEXEC));
  pid_t older = OlderService(sock, tell[1]);
  ASSERT_GT(older, 0);
  close(tell[1]);
  int status = InChild([] {
    for (int i = 0; i < 5; ++i)
      if (!Report("Exceptions", {"to the older service"})) return 1;
    // A new connection (the first is busy in another thread) does not ask again.
    std::thread other([] { Report("Exceptions", {"from a second connection"}); });
    bool ok = Report("Exceptions", {"to the older service"});
    other.join();
    return ok ? 10 + ChannelsMapped() : 2;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10) << status;
  kill(older, SIGKILL);
  waitpid(older, nullptr, 0);
  std::string told;
  char buf[64];
  for (ssize_t n; (n = read(tell[0], buf, sizeof buf)) > 0;) told.append(buf, size_t(n));
  close(tell[0]);
  EXPECT_EQ(1, std::count(told.begin(), told.end(), 'C')) << "asked once for a channel: " << told;
  EXPECT_EQ(7, std::count(told.begin(), told.end(), 'R')) << "every record as a frame: " << told;
}

TEST(ChannelTransport, ChannelsTakeAtMostHalfTheMemoryLimitAndTheOthersUseFrames) {
  Service service(extest::SystemRootUnix(), uid_t(-1), gid_t(-1), {"--memory-limit", "1"});
  ASSERT_TRUE(service.Start()) << service.Messages();
  const size_t room = (size_t(1) << 20) / 2 / evtproto::kChannelSize;
  std::vector<std::unique_ptr<RawChannel>> clients;
  size_t granted = 0;
  for (size_t i = 0; i < room + 16; ++i) {
    clients.push_back(std::make_unique<RawChannel>(service.socketPath()));
    ASSERT_TRUE(clients.back()->connected()) << i;
    if (clients.back()->ok())
      ++granted;
    else
      EXPECT_EQ(uint32_t(ERROR_NOT_ENOUGH_MEMORY), clients.back()->status()) << i;
  }
  EXPECT_EQ(room, granted);
  // Those without a channel are served with frames on the same connection;
  // those with one through it.
  for (size_t i = 0; i < clients.size(); ++i) {
    RawChannel &c = *clients[i];
    std::vector<uint8_t> frame = ReportFrame("client " + std::to_string(i), uint32_t(100 + i));
    if (c.ok()) {
      c.Ready(frame, uint32_t(100 + i));
      ASSERT_TRUE(c.Wake());
      ASSERT_TRUE(c.WaitAnswered(10000)) << i;
      EXPECT_EQ(0u, c.Get(evtproto::kChStatus)) << i;
      EXPECT_EQ(uint32_t(100 + i), c.Get(evtproto::kChSequence)) << i;
    } else {
      ASSERT_EQ(ssize_t(frame.size()), send(c.socket(), frame.data(), frame.size(), MSG_NOSIGNAL));
      uint8_t ack[evtproto::kHeaderSize + 8];
      ASSERT_EQ(ssize_t(sizeof ack), recv(c.socket(), ack, sizeof ack, MSG_WAITALL)) << i;
      uint32_t st = 1, number = 0;
      ASSERT_EQ(evtproto::Fault::kNone, evtproto::DecodeAck(ack + evtproto::kHeaderSize, 8, &st, &number));
      EXPECT_EQ(0u, st) << i;
    }
  }
  // Channels closed give their room back.
  clients.clear();
  auto again = std::make_unique<RawChannel>(service.socketPath());
  for (int i = 0; i < 500 && !again->ok(); ++i) {
    usleep(20000);  // until the service has seen the others go
    again = std::make_unique<RawChannel>(service.socketPath());
  }
  EXPECT_TRUE(again->ok()) << again->status();
  std::map<std::string, int> texts = TextsInLog();
  for (size_t i = 0; i < room + 16; ++i) EXPECT_EQ(1, texts["client " + std::to_string(i)]) << i;
}

TEST(ChannelFaults, TheChannelCannotBeResizedOrResealedByItsClient) {
  Service service(extest::SystemRootUnix());
  ASSERT_TRUE(service.Start()) << service.Messages();
  RawChannel c(service.socketPath());
  ASSERT_TRUE(c.ok()) << c.status();
  const off_t size = off_t(evtproto::kChannelSize);
  struct Case {
    const char *what;
    int rc;
  } cases[] = {
      {"shrink to nothing", ftruncate(c.memfd(), 0)},
      {"shrink by half", ftruncate(c.memfd(), size / 2)},
      {"grow", ftruncate(c.memfd(), size * 4)},
      {"grow by allocation", fallocate(c.memfd(), 0, 0, size * 4)},
      {"grow by a write", int(pwrite(c.memfd(), "x", 1, size))},
      {"seal writes", fcntl(c.memfd(), F_ADD_SEALS, F_SEAL_WRITE)},
  };
  for (const Case &k : cases) EXPECT_EQ(-1, k.rc) << k.what;
  struct stat st;
  ASSERT_EQ(0, fstat(c.memfd(), &st));
  EXPECT_EQ(size, st.st_size);
  // The service still serves it through the channel.
  c.Ready(ReportFrame("after the attempts"), 5);
  ASSERT_TRUE(c.Wake());
  ASSERT_TRUE(c.WaitAnswered(10000));
  EXPECT_EQ(0u, c.Get(evtproto::kChStatus));
  EXPECT_EQ(1, TextsInLog()["after the attempts"]);
}

TEST(ChannelFaults, ScribbledSlotsAreRefusedAndOthersServed) {
  Service service(extest::SystemRootUnix());
  ASSERT_TRUE(service.Start()) << service.Messages();
  const std::vector<uint8_t> good = ReportFrame("scribbled");
  const uint32_t goodLength = uint32_t(good.size() - evtproto::kHeaderSize);
  struct Case {
    const char *what;
    uint32_t state, length;
    std::vector<uint8_t> frame;
    bool refused;       // the connection is closed
    uint32_t answered;  // the slot's status (0xFFFFFFFF: not answered)
    const char *log;
  } cases[] = {
      {"unknown state", 77, goodLength, good, true, 0xFFFFFFFF, "channel slot in an unknown state (77)"},
      {"state with every bit", 0xFFFFFFFF, goodLength, good, true, 0xFFFFFFFF, "unknown state"},
      {"length beyond the slot", evtproto::kSlotReady, uint32_t(evtproto::kChannelPayloadMax + 1), good, true,
       ERROR_INVALID_DATA, "beyond its slot"},
      {"length of 4 GiB", evtproto::kSlotReady, 0xFFFFFFFF, good, true, ERROR_INVALID_DATA,
       "beyond its slot"},
      {"length of nothing", evtproto::kSlotReady, 0, good, true, ERROR_INVALID_DATA,
       "malformed payload in its channel"},
      {"length cut short", evtproto::kSlotReady, goodLength - 3, good, true, ERROR_INVALID_DATA,
       "malformed payload in its channel"},
      {"garbage payload", evtproto::kSlotReady, 200, std::vector<uint8_t>(400, 0x5A), true,
       ERROR_INVALID_DATA, "malformed payload in its channel"},
      // Taken and answered are the service's states: set by the client they
      // are nothing to take.
      {"answered by the client", evtproto::kSlotAnswered, goodLength, good, false, 0xFFFFFFFF, nullptr},
      {"taken by the client", evtproto::kSlotTaken, goodLength, good, false, 0xFFFFFFFF, nullptr},
  };
  for (const Case &k : cases) {
    RawChannel c(service.socketPath());
    ASSERT_TRUE(c.ok()) << k.what;
    c.Ready(k.frame, 9);
    c.Set(evtproto::kChLength, k.length);
    c.Set(evtproto::kChStatus, 0x5A5A5A5A);
    c.Set(evtproto::kChState, k.state);
    ASSERT_TRUE(c.Wake()) << k.what;
    if (k.refused) {
      EXPECT_TRUE(c.WaitClosed(10000)) << k.what;
    } else {
      // Still connected: it is served when it makes a record ready after all.
      EXPECT_FALSE(c.WaitClosed(200)) << k.what;
      c.Ready(ReportFrame(std::string("then ready: ") + k.what), 10);
      ASSERT_TRUE(c.Wake());
      ASSERT_TRUE(c.WaitAnswered(10000)) << k.what;
      EXPECT_EQ(0u, c.Get(evtproto::kChStatus)) << k.what;
    }
    if (k.answered != 0xFFFFFFFF) {
      EXPECT_EQ(evtproto::kSlotAnswered, c.Get(evtproto::kChState)) << k.what;
      EXPECT_EQ(k.answered, c.Get(evtproto::kChStatus)) << k.what;
    }
    EXPECT_TRUE(Report("Exceptions", {k.what})) << "served after " << k.what;
  }
  // Any sequence is the client's to choose: echoed.
  {
    RawChannel c(service.socketPath());
    ASSERT_TRUE(c.ok());
    c.Ready(ReportFrame("any sequence"), 0xFFFFFFFF);
    ASSERT_TRUE(c.Wake());
    ASSERT_TRUE(c.WaitAnswered(10000));
    EXPECT_EQ(0u, c.Get(evtproto::kChStatus));
    EXPECT_EQ(0xFFFFFFFFu, c.Get(evtproto::kChSequence));
  }
  ASSERT_TRUE(service.Running());
  std::map<std::string, int> texts = TextsInLog();
  EXPECT_EQ(0, texts.count("scribbled")) << "no refused slot was written";
  EXPECT_EQ(1, texts["any sequence"]);
  const std::string messages = service.Messages();
  for (const Case &k : cases) {
    EXPECT_EQ(1, texts[k.what]) << k.what;
    if (k.log) {
      EXPECT_NE(std::string::npos, messages.find(k.log)) << k.what << "\n" << messages;
    }
    if (!k.refused) {
      EXPECT_EQ(1, texts[std::string("then ready: ") + k.what]) << k.what;
    }
  }
}

TEST(ChannelFaults, AClientScribblingWhileTheServiceReadsCostsOnlyItsOwnChannel) {
  Service service(extest::SystemRootUnix());
  ASSERT_TRUE(service.Start()) << service.Messages();
  const std::string sock = service.socketPath();
  std::fflush(nullptr);
  pid_t scribbler = fork();
  if (scribbler == 0) {
    // Random words anywhere in the channel, ready states among them, the
    // service woken now and then; a new connection when it closes one.
    std::mt19937 random{uint32_t(getpid())};
    const std::vector<uint8_t> good = ReportFrame("scribbler");
    for (;;) {
      RawChannel c(sock);
      if (!c.ok()) {
        usleep(1000);
        continue;
      }
      for (unsigned i = 0;; ++i) {
        const size_t at = (random() % (evtproto::kChannelSize / 4)) * 4;
        uint32_t v = random();
        if (i % 3 == 0) v %= 4;  // states worth acting on
        if (i % 7 == 0) v %= 2 * evtproto::kChannelPayloadMax;
        c.Set(i % 5 == 0 ? evtproto::kChState : at, v);
        if (i % 11 == 0) c.Ready(good, i);
        if (i % 16 == 0 && !c.Wake()) break;
      }
    }
  }
  ASSERT_GT(scribbler, 0);
  // Two honest processes report meanwhile.
  std::vector<pid_t> honest;
  for (int p = 0; p < 2; ++p) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < 150; ++i) {
        std::string text = "honest " + std::to_string(p) + " " + std::to_string(i);
        if (!Report("Exceptions", {text.c_str()})) _exit(1);
      }
      _exit(0);
    }
    honest.push_back(pid);
  }
  for (pid_t pid : honest) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Until the service has refused it at least once.
  for (int i = 0; i < 1000 && service.Messages().find("channel") == std::string::npos; ++i) usleep(10000);
  kill(scribbler, SIGKILL);
  waitpid(scribbler, nullptr, 0);
  ASSERT_TRUE(service.Running());
  EXPECT_TRUE(Report("Exceptions", {"after the scribbler"}));
  std::map<std::string, int> texts = TextsInLog();
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < 150; ++i)
      EXPECT_EQ(1, texts["honest " + std::to_string(p) + " " + std::to_string(i)]);
  EXPECT_EQ(1, texts["after the scribbler"]);
  EXPECT_NE(std::string::npos, service.Messages().find("channel")) << "its refusals are logged";
}

TEST(ChannelFaults, AClientKilledWithARecordInItsSlotCostsOnlyItsChannel) {
  Service service(extest::SystemRootUnix());
  ASSERT_TRUE(service.Start()) << service.Messages();
  // By hand: killed once its slot is ready, with and without waking the service.
  for (bool wake : {false, true}) {
    int ready[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    std::fflush(nullptr);
    const std::string text = wake ? "killed after waking" : "killed without waking";
    pid_t pid = fork();
    if (pid == 0) {
      RawChannel c(service.socketPath());
      if (!c.ok()) _exit(1);
      c.Ready(ReportFrame(text), 3);
      if (wake) c.Wake();
      if (write(ready[1], "r", 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    char r;
    ASSERT_EQ(1, read(ready[0], &r, 1));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(Report("Exceptions", {"served after a client was killed"}));
  }
  // Clients in the middle of their reports, killed at random moments.
  std::mt19937 random(42);
  for (int round = 0; round < 8; ++round) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0;; ++i) {
        std::string text = "round " + std::to_string(round) + " " + std::to_string(i);
        Report("Exceptions", {text.c_str()});
      }
    }
    usleep(2000 + random() % 20000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(service.Running());
  EXPECT_TRUE(Report("Exceptions", {"last"}));
  std::map<std::string, int> texts = TextsInLog();
  EXPECT_EQ(2, texts["served after a client was killed"]);
  EXPECT_EQ(1, texts["last"]);
  for (const auto &kv : texts) EXPECT_LE(kv.second, kv.first.rfind("served", 0) == 0 ? 2 : 1) << kv.first;
}

// A child's records, in a child of this process: it must not have its
// parent's channels mapped, and has its own once it has reported.
int ChildReports(int k) {
  if (ChannelsMapped() != 0) return 3;  // the parent's are not inherited
  for (int i = 0; i < 20; ++i) {
    std::string text = "child " + std::to_string(k) + " " + std::to_string(i);
    if (!Report("Exceptions", {text.c_str()})) return 1;
  }
  return ChannelsMapped() == 1 ? 0 : 4;
}

// A service of the earlier build that offers channels: it does not set the
// channel's wakes word, and wakes a sleeping client only with a kWake frame.
// Each record is answered once its client has gone to sleep; what the
// client's asleep word then said goes down `tell`.
pid_t OlderChannelService(const std::string &socketPath, int tell) {
  const int listening = ListenAt(socketPath);
  if (listening < 0) return -1;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0) {
    close(listening);
    return pid;
  }
  for (;;) {
    int fd = accept(listening, nullptr, nullptr);
    if (fd < 0) _exit(1);
    if (fork() != 0) {  // a process for each connection
      close(fd);
      continue;
    }
    uint8_t header[evtproto::kHeaderSize];
    evtproto::Header h;
    if (recv(fd, header, sizeof header, MSG_WAITALL) != ssize_t(sizeof header) ||
        evtproto::GetHeader(header, &h) != evtproto::Fault::kNone || h.type != evtproto::kChannel)
      _exit(2);
    uint8_t *ch = nullptr;
    int memfd = evtproto::MakeChannel(&ch);
    if (memfd < 0) _exit(3);
    std::vector<uint8_t> answer =
        evtproto::EncodeChannelAnswer(h.sequence, 0, uint32_t(evtproto::kChannelSize));
    const evtproto::DescriptorMessage msg(answer, memfd);
    if (sendmsg(fd, msg.Get(), MSG_NOSIGNAL) != ssize_t(answer.size())) _exit(4);
    close(memfd);
    for (uint32_t number = 1;; ++number) {
      // The record, then the client asleep (the kWake frames it sends are dropped).
      uint32_t asleep = 0;
      for (;;) {
        char wakes[256];
        if (recv(fd, wakes, sizeof wakes, MSG_DONTWAIT) == 0) _exit(0);
        asleep = evtproto::LoadWord(ch, evtproto::kChClientAsleep);
        if (evtproto::LoadWord(ch, evtproto::kChState) == evtproto::kSlotReady && asleep) break;
        usleep(200);
      }
      const char said = char('0' + std::min(asleep, 9u));
      evtproto::StoreWord(ch, evtproto::kChState, evtproto::kSlotTaken);
      evtproto::StoreWord(ch, evtproto::kChStatus, 0);
      evtproto::StoreWord(ch, evtproto::kChNumber, number);
      evtproto::StoreWord(ch, evtproto::kChState, evtproto::kSlotAnswered);
      std::vector<uint8_t> wake = evtproto::EncodeEmpty(evtproto::kWake, 0);
      if (write(tell, &said, 1) != 1 || send(fd, wake.data(), wake.size(), MSG_NOSIGNAL) < 0) _exit(5);
    }
  }
}

// This build's clients sleep on the futex only for a service that says it
// wakes them there: with one of the earlier build they sleep in poll() and
// take its kWake frames.
TEST(ChannelTransport, AnOlderServiceWithChannelsWakesItsClientsWithFrames) {
  ASSERT_TRUE(Report("Exceptions", {"made the registry"}));
  const std::string sock = extest::SystemRootUnix() + "/System32/config/eventlog.sock";
  int tell[2];
  ASSERT_EQ(0, pipe2(tell, O_CLOEXEC));
  pid_t older = OlderChannelService(sock, tell[1]);
  ASSERT_GT(older, 0);
  close(tell[1]);
  int status = InChild([] {
    for (int i = 0; i < 3; ++i)
      if (!Report("Exceptions", {"to the older service"})) return 1;
    return 10 + ChannelsMapped();
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 11) << status;
  kill(older, SIGKILL);
  waitpid(older, nullptr, 0);
  std::string told;
  char buf[64];
  for (ssize_t n; (n = read(tell[0], buf, sizeof buf)) > 0;) told.append(buf, size_t(n));
  close(tell[0]);
  EXPECT_EQ("111", told) << "each record's client asleep in poll() (1), not on the futex (2)";
}

// A client asleep when its answer comes is woken the way it asked: on the
// futex of the state word (this build's clients), or by a kWake frame on the
// socket (a client of an earlier build, asleep in poll()).
TEST(ChannelTransport, AClientAsleepIsWokenTheWayItAsked) {
  Service service(extest::SystemRootUnix());
  ASSERT_TRUE(service.Start()) << service.Messages();
  struct Case {
    const char *what;
    uint32_t asleep;
    bool frame;  // a kWake frame comes
  } cases[] = {
      {"asleep on the futex", evtproto::kClientAsleepOnFutex, false},
      {"asleep in poll", 1, true},
  };
  for (const Case &k : cases) {
    RawChannel c(service.socketPath());
    ASSERT_TRUE(c.ok()) << k.what;
    EXPECT_EQ(evtproto::kWakesByFutex, c.Get(evtproto::kChWakes)) << k.what;
    // The service stopped while the client goes to sleep: the answer comes
    // after it sleeps.
    kill(service.pid(), SIGSTOP);
    c.Set(evtproto::kChClientAsleep, k.asleep);
    c.Ready(ReportFrame(k.what), 5);
    ASSERT_TRUE(c.Wake());
    std::thread resume([&service] {
      usleep(50000);
      kill(service.pid(), SIGCONT);
    });
    bool answered = false, woken = false;
    if (k.frame) {
      struct pollfd p = {c.socket(), POLLIN, 0};
      uint8_t wake[evtproto::kHeaderSize];
      evtproto::Header h;
      woken = poll(&p, 1, 20000) == 1 &&
              recv(c.socket(), wake, sizeof wake, MSG_WAITALL) == ssize_t(sizeof wake) &&
              evtproto::GetHeader(wake, &h) == evtproto::Fault::kNone && h.type == evtproto::kWake;
      answered = c.Get(evtproto::kChState) == evtproto::kSlotAnswered;
    } else {
      // Asleep as long as the word keeps its value: only the service's wake
      // ends each wait before its 20 s.
      const auto start = std::chrono::steady_clock::now();
      for (uint32_t seen; (seen = c.Get(evtproto::kChState)) != evtproto::kSlotAnswered &&
                          std::chrono::steady_clock::now() - start < std::chrono::seconds(15);)
        evtproto::WaitWord(c.channel(), evtproto::kChState, seen, 20 * 1000000000LL);
      answered = c.Get(evtproto::kChState) == evtproto::kSlotAnswered;
      woken = answered && std::chrono::steady_clock::now() - start < std::chrono::seconds(15);
      struct pollfd p = {c.socket(), POLLIN, 0};
      EXPECT_EQ(0, poll(&p, 1, 100)) << k.what << ": no kWake frame for a client asleep on the futex";
    }
    resume.join();
    EXPECT_TRUE(woken) << k.what;
    EXPECT_TRUE(answered) << k.what;
    EXPECT_EQ(0u, c.Get(evtproto::kChStatus)) << k.what;
    EXPECT_EQ(5u, c.Get(evtproto::kChSequence)) << k.what;
  }
  ASSERT_TRUE(service.Running());
  std::map<std::string, int> texts = TextsInLog();
  for (const Case &k : cases) EXPECT_EQ(1, texts[k.what]) << k.what;
}

TEST(ChannelTransport, AChildNeverSharesItsParentsChannel) {
  Service service(extest::SystemRootUnix());
  ASSERT_TRUE(service.Start()) << service.Messages();
  ASSERT_TRUE(Report("Exceptions", {"parent before"}));
  ASSERT_EQ(1, ChannelsMapped());
  // The parent reports through its channel while each child reports.
  for (int k = 0; k < 4; ++k) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(ChildReports(k));
    for (int i = 0; i < 20; ++i) {
      std::string text = "parent " + std::to_string(k) + " " + std::to_string(i);
      EXPECT_TRUE(Report("Exceptions", {text.c_str()}));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << k << ": " << status;
  }
  EXPECT_EQ(1, ChannelsMapped());
  std::map<std::string, int> texts = TextsInLog();
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(1, texts["child " + std::to_string(k) + " " + std::to_string(i)]);
      EXPECT_EQ(1, texts["parent " + std::to_string(k) + " " + std::to_string(i)]);
    }
}

TEST(ChannelTransport, AChildForkedWhileThreadsReportNeverSharesTheirChannels) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP()
      << "the sanitizer's run time (g++ 12) does not hold its allocator lock across fork: a child of a "
         "program whose threads allocate hangs in it";
#endif
  Service service(extest::SystemRootUnix());
  ASSERT_TRUE(service.Start()) << service.Messages();
  // Threads of the parent report through their channels while it forks.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<int> counts(3, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([t, &stop, &failures, &counts] {
      for (int i = 0; !stop.load(); ++i) {
        std::string text = "parent " + std::to_string(t) + " " + std::to_string(i);
        if (!Report("Exceptions", {text.c_str()})) ++failures;
        counts[size_t(t)] = i + 1;
      }
    });
  for (int k = 0; k < 6; ++k) {
    int status = InChild([k] { return ChildReports(k); });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << k << ": " << status;
  }
  stop = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  std::map<std::string, int> texts = TextsInLog();
  for (int k = 0; k < 6; ++k)
    for (int i = 0; i < 20; ++i) EXPECT_EQ(1, texts["child " + std::to_string(k) + " " + std::to_string(i)]);
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < counts[size_t(t)]; ++i)
      EXPECT_EQ(1, texts["parent " + std::to_string(t) + " " + std::to_string(i)]);
}

}  // namespace
