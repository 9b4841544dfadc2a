// The .evt format library: records round-trip, the reader stops at damage and
// keeps what precedes it, the appender repairs and archives.
#include "evtfile.h"

#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "evtwriter.h"
#include "testroot.h"

namespace {

evtfile::Event Sample(const std::u16string &text, size_t dataBytes = 0, bool sid = false) {
  evtfile::Event e;
  e.source = u"Exceptions";
  e.computer = u"HOST";
  e.eventId = 0xC1010002;
  e.eventType = 1;
  e.eventCategory = 3;
  e.timeGenerated = 1700000000;
  e.timeWritten = 1700000001;
  e.strings = {text};
  for (size_t i = 0; i < dataBytes; ++i) e.data.push_back(uint8_t(i * 7));
  if (sid) e.userSid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  return e;
}

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

std::vector<std::string> Glob(const std::string &pattern) {
  std::vector<std::string> out;
  glob_t g;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
  globfree(&g);
  return out;
}

std::string LogPath() { return extest::SystemRootUnix() + "/test.evt"; }

uint32_t Append(const std::string &path, const evtfile::Event &e, uint32_t maxSize = 1u << 20,
                std::string *archived = nullptr) {
  evtfile::AppendOptions opt;
  opt.maxSize = maxSize;
  opt.archivePrefix = "Archive-Test-";
  uint32_t n = 0;
  EXPECT_EQ(0, evtfile::AppendRecord(path, e, opt, &n, archived));
  return n;
}

TEST(EvtRecord, RoundTrips) {
  const evtfile::Event cases[] = {
      Sample(u""),
      Sample(u"one string"),
      Sample(u"odd", 1),
      Sample(u"with sid and data", 13, true),
      [] {
        evtfile::Event e = Sample(u"a");
        e.strings = {u"first", u"", u"third \u00e9\u20ac"};
        return e;
      }(),
      [] {
        evtfile::Event e = Sample(u"");
        e.strings.clear();
        return e;
      }(),
  };
  for (const auto &e : cases) {
    std::vector<uint8_t> b = evtfile::EncodeRecord(e);
    EXPECT_EQ(b.size(), evtfile::EncodedSize(e));
    EXPECT_EQ(0u, b.size() % 4);
    evtfile::Event d;
    ASSERT_TRUE(evtfile::DecodeRecord(b.data(), b.size(), &d));
    EXPECT_EQ(e.source, d.source);
    EXPECT_EQ(e.computer, d.computer);
    EXPECT_EQ(e.strings, d.strings);
    EXPECT_EQ(e.data, d.data);
    EXPECT_EQ(e.userSid, d.userSid);
    EXPECT_EQ(e.eventId, d.eventId);
    EXPECT_EQ(e.eventType, d.eventType);
    EXPECT_EQ(e.eventCategory, d.eventCategory);
    // Every shorter prefix is not a record.
    for (size_t cut = 0; cut < b.size(); cut += 5) EXPECT_EQ(0u, evtfile::CheckRecord(b.data(), cut));
  }
}

TEST(EvtFile, AppendsConsecutiveRecordsIntoACleanFile) {
  std::string path = LogPath();
  for (uint32_t i = 1; i <= 5; ++i) EXPECT_EQ(i, Append(path, Sample(u"record")));
  evtfile::Scan s;
  // While the log is open its header may be DIRTY and lag behind: the EOF
  // record says where the log ends. Closed, the header is exact again.
  ASSERT_EQ(0, evtfile::ScanFile(path, &s));
  EXPECT_TRUE(s.clean) << s.problem;
  ASSERT_EQ(5u, s.records.size());
  evtfile::EofRecord eof;
  std::memcpy(&eof, s.bytes.data() + s.goodEnd, sizeof eof);
  EXPECT_EQ(6u, eof.CurrentRecordNumber);
  EXPECT_EQ(s.goodEnd, eof.EndRecord);
  EXPECT_TRUE(s.header.Flags & evtfile::kFlagDirty);
  evtfile::CloseLogs();
  ASSERT_EQ(0, evtfile::ScanFile(path, &s));
  EXPECT_EQ(0u, s.header.Flags & evtfile::kFlagDirty);
  EXPECT_TRUE(s.clean) << s.problem;
  ASSERT_EQ(5u, s.records.size());
  EXPECT_EQ(1u, s.header.OldestRecordNumber);
  EXPECT_EQ(6u, s.header.CurrentRecordNumber);
  EXPECT_EQ(s.goodEnd, s.header.EndOffset);
  EXPECT_EQ(s.bytes.size(), s.header.EndOffset + evtfile::kEofSize);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(i + 1, s.records[i].number);
}

// Damage relative to the start of the last of three records: the reader
// must keep the records before it. What a killed writer can leave (a torn
// tail) the next writer repairs in place; anything else it sets aside and
// begins a new log with the readable records.
struct Damage {
  const char *what;
  int keep;       // records still readable
  bool setAside;  // the file is set aside rather than repaired in place
  void (*apply)(std::vector<uint8_t> &file, size_t lastStart, size_t lastLen);
};

const Damage kDamage[] = {
    {"cut inside the fixed part", 2, true,
     [](std::vector<uint8_t> &f, size_t at, size_t) { f.resize(at + 20); }},
    {"cut inside the strings", 2, true,
     [](std::vector<uint8_t> &f, size_t at, size_t len) { f.resize(at + len / 2); }},
    {"cut before the trailing length", 2, true,
     [](std::vector<uint8_t> &f, size_t at, size_t len) { f.resize(at + len - 2); }},
    {"cut inside the EOF record", 3, false,
     [](std::vector<uint8_t> &f, size_t at, size_t len) { f.resize(at + len + 10); }},
    {"EOF record missing", 3, false,
     [](std::vector<uint8_t> &f, size_t at, size_t len) { f.resize(at + len); }},
    {"garbage after the EOF record", 3, false,
     [](std::vector<uint8_t> &f, size_t, size_t) { f.insert(f.end(), 17, 0xAB); }},
    {"trailing length wrong", 2, true,
     [](std::vector<uint8_t> &f, size_t at, size_t len) { f[at + len - 4] ^= 0x40; }},
    {"zeros over the last record", 2, true,
     [](std::vector<uint8_t> &f, size_t at, size_t len) {
       std::fill(f.begin() + long(at), f.begin() + long(at + len), 0);
     }},
    {"header not updated for the last record", 3, false,
     [](std::vector<uint8_t> &f, size_t at, size_t) {
       evtfile::FileHeader h;
       std::memcpy(&h, f.data(), sizeof h);
       h.EndOffset = uint32_t(at);
       h.CurrentRecordNumber = 3;
       std::memcpy(f.data(), &h, sizeof h);
     }},
};

TEST(EvtFile, ReaderKeepsRecordsBeforeDamageAndTheNextWriterRepairs) {
  for (const Damage &d : kDamage) {
    SCOPED_TRACE(d.what);
    std::string path = LogPath();
    unlink(path.c_str());
    for (int i = 0; i < 3; ++i)
      Append(path, Sample(u"intact record " + std::u16string(size_t(i + 1), u'x'), 6));
    evtfile::Scan before;
    ASSERT_EQ(0, evtfile::ScanFile(path, &before));
    ASSERT_EQ(3u, before.records.size());
    std::vector<uint8_t> f = ReadFile(path);
    d.apply(f, size_t(before.records[2].offset), before.records[2].length);
    WriteFile(path, f);

    evtfile::Scan torn;
    ASSERT_EQ(0, evtfile::ScanFile(path, &torn));
    EXPECT_EQ(size_t(d.keep), torn.records.size());
    if (d.keep == 2) {
      EXPECT_FALSE(torn.clean);
      EXPECT_EQ(before.records[2].offset, torn.damageOffset);
    }
    for (const auto &r : torn.records) {
      evtfile::Event e;
      EXPECT_TRUE(evtfile::DecodeRecord(torn.bytes.data() + r.offset, r.length, &e));
    }

    EXPECT_EQ(uint32_t(d.keep + 1), Append(path, Sample(u"after repair")));
    evtfile::Scan repaired;
    ASSERT_EQ(0, evtfile::ScanFile(path, &repaired));
    EXPECT_TRUE(repaired.clean) << repaired.problem;
    ASSERT_EQ(size_t(d.keep + 1), repaired.records.size());
    EXPECT_EQ(uint32_t(d.keep + 2), repaired.header.CurrentRecordNumber);
    std::vector<std::string> aside = Glob(extest::SystemRootUnix() + "/Corrupt-Test-*.evt");
    if (d.setAside) {
      ASSERT_EQ(1u, aside.size());
      EXPECT_EQ(f, ReadFile(aside[0])) << "the damaged file is kept as it was";
      unlink(aside[0].c_str());
    } else {
      EXPECT_TRUE(aside.empty());
    }
  }
}

TEST(EvtFile, FileThatIsNotALogIsSetAsideAndANewLogBegins) {
  std::string path = LogPath();
  std::vector<uint8_t> junk(100, 'j');
  WriteFile(path, junk);
  EXPECT_EQ(1u, Append(path, Sample(u"x")));
  std::vector<std::string> aside = Glob(extest::SystemRootUnix() + "/Corrupt-Test-*.evt");
  ASSERT_EQ(1u, aside.size());
  EXPECT_EQ(junk, ReadFile(aside[0]));
  evtfile::Scan s;
  ASSERT_EQ(0, evtfile::ScanFile(path, &s));
  EXPECT_TRUE(s.clean) << s.problem;
  EXPECT_EQ(1u, s.records.size());
}

TEST(EvtFile, FullLogIsArchivedAndNumberingGoesOn) {
  std::string path = LogPath();
  const uint32_t maxSize = 4096;
  std::vector<std::string> archives;
  uint32_t last = 0;
  for (int i = 0; i < 40; ++i) {
    std::string archived;
    last = Append(path, Sample(u"a record of some length to fill the log quickly"), maxSize, &archived);
    if (!archived.empty()) archives.push_back(archived);
  }
  EXPECT_EQ(40u, last);
  ASSERT_FALSE(archives.empty());
  size_t total = 0;
  uint32_t expectNext = 1;
  for (const auto &a : archives) {
    EXPECT_NE(std::string::npos, a.find("/Archive-Test-")) << a;
    evtfile::Scan s;
    ASSERT_EQ(0, evtfile::ScanFile(a, &s));
    EXPECT_TRUE(s.clean) << s.problem;
    EXPECT_LE(s.bytes.size(), maxSize);
    ASSERT_FALSE(s.records.empty());
    EXPECT_EQ(expectNext, s.records.front().number);
    expectNext = s.records.back().number + 1;
    total += s.records.size();
  }
  evtfile::Scan cur;
  ASSERT_EQ(0, evtfile::ScanFile(path, &cur));
  EXPECT_TRUE(cur.clean);
  ASSERT_FALSE(cur.records.empty());
  EXPECT_EQ(expectNext, cur.records.front().number) << "nothing lost between archive and log";
  total += cur.records.size();
  EXPECT_EQ(40u, total);
}

TEST(EvtFile, RecordLargerThanTheLimitStillGoesIntoAnEmptyLog) {
  std::string path = LogPath();
  Append(path, Sample(u"small"), 65536);
  std::string archived;
  Append(path, Sample(std::u16string(40000, u'L')), 65536, &archived);
  EXPECT_FALSE(archived.empty()) << "the log holding the small record was archived first";
  evtfile::Scan s;
  ASSERT_EQ(0, evtfile::ScanFile(path, &s));
  ASSERT_EQ(1u, s.records.size());
  EXPECT_EQ(2u, s.records[0].number);
}

TEST(EvtFile, NewFileGetsTheRequestedMode) {
  std::string path = LogPath();
  mode_t old = umask(077);
  Append(path, Sample(u"x"));
  umask(old);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777);
}

}  // namespace
