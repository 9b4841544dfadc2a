// The .evt format library: records round-trip, the reader stops at damage and
// keeps what precedes it, the appender repairs and archives.
#include "evtfile.h"

#include <glob.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winerror.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "evtfork.h"
#include "evtstatus.h"
#include "evttypes.h"
#include "evtwriter.h"
#include "proto.h"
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

// Little-endian bytes of 32-bit words, for writing out expected layouts.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
  return out;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A record with a user SID, one string and two bytes of data, and the NT
// EVENTLOGRECORD bytes it must be: the fixed part (0x38 bytes), the source
// and computer names (UTF-16LE, NUL-terminated), the SID at the next 4-byte
// boundary, the strings, the data, padding to 4 bytes, the length again.
evtfile::Event GoldenEvent() {
  evtfile::Event e;
  e.recordNumber = 1;
  e.timeGenerated = 1700000000;  // 0x6553F100
  e.timeWritten = 1700000001;
  e.eventId = 0xC1010002;
  e.eventType = 1;
  e.eventCategory = 3;
  e.source = u"Ex";
  e.computer = u"PC";
  e.userSid = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
  e.strings = {u"Hi"};
  e.data = {0xAB, 0xCD};
  return e;
}

const std::vector<uint8_t> kGoldenRecord = Concat({
    Words({0x5C, 0x654C664C, 1, 0x6553F100, 0x6553F101, 0xC1010002}),  // length, "LfLe", number, times, ID
    {0x01, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00},  // type 1, 1 string, category 3, reserved flags
    Words({0, 0x50, 12, 0x44, 2, 0x56}),               // closing number, strings, SID, data
    {'E', 0, 'x', 0, 0, 0, 'P', 0, 'C', 0, 0, 0},      // 0x38: source, computer
    {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0},             // 0x44: the SID
    {'H', 0, 'i', 0, 0, 0},                            // 0x50: the string
    {0xAB, 0xCD},                                      // 0x56: the data, then no padding
    Words({0x5C}),                                     // 0x58: the length again
});

TEST(EvtRecord, EncodesTheNtLayoutByteForByte) {
  EXPECT_EQ(evtfile::EncodeRecord(GoldenEvent()), kGoldenRecord);
  evtfile::Event d;
  ASSERT_TRUE(evtfile::DecodeRecord(kGoldenRecord.data(), kGoldenRecord.size(), &d));
  EXPECT_EQ(d.strings, GoldenEvent().strings);
  EXPECT_EQ(d.userSid, GoldenEvent().userSid);
  EXPECT_EQ(d.data, GoldenEvent().data);
}

TEST(EvtFile, NewLogWithOneRecordIsTheNtFileByteForByte) {
  evtfile::AppendOptions opt;
  opt.maxSize = 0x10000;
  opt.archivePrefix = "Archive-Test-";
  uint32_t n = 0;
  ASSERT_EQ(0, evtfile::AppendRecord(LogPath(), GoldenEvent(), opt, &n));
  EXPECT_EQ(n, 1u);
  // Closed, as NT leaves a log it has closed: the header exact, not DIRTY.
  evtfile::CloseLogs();
  const std::vector<uint8_t> header =  // ELF_LOGFILE_HEADER: version 1.1, the record at 0x30, EOF at 0x8C
      Words({0x30, 0x654C664C, 1, 1, 0x30, 0x8C, 2, 1, 0x10000, 0, 0, 0x30});
  const std::vector<uint8_t> eof =  // ELF_EOF_RECORD: begin 0x30, end 0x8C, next number 2, oldest 1
      Words({0x28, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x30, 0x8C, 2, 1, 0x28});
  EXPECT_EQ(ReadFile(LogPath()), Concat({header, kGoldenRecord, eof}));
}

// The registry's commit counter: made and grown only by its owner (the
// registry's store maps it with a create mode), and mapped by nobody when it
// belongs to another user than root, this one or the directory's owner.
TEST(RegistryCounter, MadeByTheStoreAndTrustedOnlyFromItsOwners) {
  const std::string dir = extest::SystemRootUnix() + "/config";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  const std::string file = dir + "/registry.db-gen";
  {
    evtproto::Generation reader;
    EXPECT_FALSE(reader.Map(dir, false));  // none yet, and a reader makes none
    EXPECT_FALSE(reader.Map(dir, true));
    EXPECT_NE(0, access(file.c_str(), F_OK));
  }
  const mode_t umask0 = umask(077);
  evtproto::Generation store;
  ASSERT_TRUE(store.Map(dir, true, 0644));
  umask(umask0);
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 4096);
  uint64_t before = 0, after = 0;
  evtproto::Generation reader;
  ASSERT_TRUE(reader.Map(dir, false));
  ASSERT_TRUE(reader.Read(&before));
  store.Bump();
  reader.Bump();  // mapped read-only: moves nothing
  ASSERT_TRUE(reader.Read(&after));
  EXPECT_EQ(after, before + 1);

  // A short file is grown by the store only.
  ASSERT_EQ(0, truncate(file.c_str(), 8));
  store.Unmap();
  reader.Unmap();
  EXPECT_FALSE(reader.Map(dir, true));
  EXPECT_TRUE(store.Map(dir, true, 0644));
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(st.st_size, 4096);

  // Another user's file, planted in a directory it does not own.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  store.Unmap();
  ASSERT_EQ(0, chown(file.c_str(), 65534, 65534));
  EXPECT_FALSE(reader.Map(dir, false));
  EXPECT_FALSE(store.Map(dir, true, 0644));
  ASSERT_EQ(0, chown(dir.c_str(), 65534, 65534));  // the directory's owner is trusted
  EXPECT_TRUE(reader.Map(dir, false));
}

// What the fork handlers did, in order: prepare handlers note upper-case
// letters, parent handlers lower case, child handlers digits.
char g_forkNotes[32];
int g_forkNoted = 0;
void Note(char c) {
  if (g_forkNoted < int(sizeof g_forkNotes)) g_forkNotes[g_forkNoted++] = c;
}

TEST(ForkOrder, HandlersRunByRankWhateverTheOrderOfRegistration) {
  using evtfile::ForkRank;
  evtfile::AtFork(
      ForkRank::kLogHandles, [] { Note('F'); }, [] { Note('f'); }, [] { Note('5'); });
  evtfile::AtFork(
      ForkRank::kServiceClient, [] { Note('C'); }, [] { Note('c'); }, [] { Note('2'); });
  evtfile::AtFork(
      ForkRank::kRegistryStore, [] { Note('E'); }, [] { Note('e'); }, [] { Note('4'); });
  evtfile::AtFork(
      ForkRank::kSourceCache, [] { Note('D'); }, nullptr, [] { Note('3'); });
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  g_forkNoted = 0;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(write(fds[1], g_forkNotes, size_t(g_forkNoted)) == g_forkNoted ? 0 : 1);
  }
  close(fds[1]);
  const std::string parent(g_forkNotes, size_t(g_forkNoted));
  char buf[32];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(parent, "CDEFfec");  // the writer's own handlers note nothing
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, size_t(n)), "CDEF5432");
}

TEST(EvtStatus, ErrnoValuesGiveTheirWin32Status) {
  const struct {
    int err;
    uint32_t status;
  } rows[] = {{0, ERROR_SUCCESS},
              {EACCES, ERROR_ACCESS_DENIED},
              {EPERM, ERROR_ACCESS_DENIED},
              {EROFS, ERROR_ACCESS_DENIED},
              {ENOENT, ERROR_PATH_NOT_FOUND},
              {ENOSPC, ERROR_DISK_FULL},
              {EDQUOT, ERROR_DISK_FULL},
              {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
              {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
              {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
              {EBADMSG, ERROR_EVENTLOG_FILE_CORRUPT},
              {EFBIG, ERROR_LOG_FILE_FULL},
              {EIO, ERROR_WRITE_FAULT},
              {ELOOP, ERROR_WRITE_FAULT}};
  for (const auto &row : rows)
    EXPECT_EQ(evtfile::StatusFromErrno(row.err), row.status) << "errno " << row.err;
}

TEST(EvtTypes, KeysAndNamesOfEveryType) {
  const struct {
    uint16_t type;
    const char *key, *name;
  } rows[] = {{0, "success", "Success"},
              {1, "error", "Error"},
              {2, "warning", "Warning"},
              {4, "information", "Information"},
              {8, "audit-success", "Success Audit"},
              {16, "audit-failure", "Failure Audit"}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_STREQ(evtfile::EventTypeKey(row.type), row.key);
    EXPECT_STREQ(evtfile::EventTypeName(row.type), row.name);
    uint16_t back = 0xFFFF;
    EXPECT_TRUE(evtfile::EventTypeFromKey(row.key, &back));
    EXPECT_EQ(back, row.type);
  }
  for (uint16_t other : {3, 5, 32, 0xFFFF}) {
    EXPECT_EQ(evtfile::EventTypeKey(other), nullptr);
    EXPECT_EQ(evtfile::EventTypeName(other), nullptr);
  }
  uint16_t type = 0;
  EXPECT_TRUE(evtfile::EventTypeFromKey("Audit-FAILURE", &type));
  EXPECT_EQ(type, 16);
  EXPECT_TRUE(evtfile::EventTypeFromKey("info", &type));
  EXPECT_EQ(type, 4);
  for (const char *bad : {"", "err", "errors", "Success Audit", "4"}) {
    type = 77;
    EXPECT_FALSE(evtfile::EventTypeFromKey(bad, &type)) << bad;
    EXPECT_EQ(type, 77);
  }
}

}  // namespace
