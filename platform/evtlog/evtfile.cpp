// NT event-log files: encoding and walking (see evtfile.h).
#include <evtfile.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the .evt layout is written from host integers");

namespace evtfile {
namespace {

uint32_t Get32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t Get16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void Put32(uint8_t *p, size_t at, uint32_t v) { std::memcpy(p + at, &v, 4); }
void Put16(uint8_t *p, size_t at, uint16_t v) { std::memcpy(p + at, &v, 2); }

size_t Pad4(size_t n) { return (n + 3) & ~size_t(3); }

size_t TextBytes(const std::u16string &s) { return (s.size() + 1) * 2; }

// Writes a text of the record, UTF-16LE with its terminator, at p + at.
struct PutText {
  void operator()(uint8_t *p, size_t &at, const std::u16string &s) const {
    std::memcpy(p + at, s.data(), s.size() * 2);
    at += s.size() * 2;
    p[at] = p[at + 1] = 0;
    at += 2;
  }
};

// Reads a NUL-terminated UTF-16LE text in [at, end); false when unterminated.
bool GetText(const uint8_t *p, size_t &at, size_t end, std::u16string *out) {
  out->clear();
  while (at + 2 <= end) {
    char16_t c = static_cast<char16_t>(Get16(p + at));
    at += 2;
    if (c == 0) return true;
    out->push_back(c);
  }
  return false;
}

// Layout offsets of a record, shared by EncodedSize and the encoders. Text
// sizes are in bytes, terminator included: UTF-16LE in the file, single-byte
// in what the ANSI reading call hands out.
struct Layout {
  size_t sidOffset, stringOffset, dataOffset, length;
};

template <typename SizeOf>
inline Layout LayoutOf(const Event &e, SizeOf textBytes) {
  Layout l;
  size_t at = kRecordFixedSize + textBytes(e.source) + textBytes(e.computer);
  l.sidOffset = Pad4(at);
  l.stringOffset = l.sidOffset + e.userSid.size();
  at = l.stringOffset;
  for (const auto &s : e.strings) at += textBytes(s);
  l.dataOffset = at;
  l.length = Pad4(at + e.data.size()) + 4;
  return l;
}

Layout LayoutOf(const Event &e) { return LayoutOf(e, TextBytes); }

// The record bytes with the given layout; putText writes one text at `at`
// and advances it. Every byte is written: the fields, the texts, the SID, the
// data and the padding (zeros, at most three bytes before the SID and after
// the data: zeroed first by the four bytes that end each padded part, which
// the texts and the data then partly cover).
template <typename PutTextFn>
void EncodeInto(const Event &e, const Layout &layout, PutTextFn putText, std::vector<uint8_t> &b) {
  // Read once: the stores go through a byte pointer, which may alias them.
  const Layout l = layout;
  const size_t sidSize = e.userSid.size(), dataSize = e.data.size();
  b.resize(l.length);
  uint8_t *const p = b.data();
  Put32(p, 0, uint32_t(l.length));
  Put32(p, 4, kSignature);
  Put32(p, 8, e.recordNumber);
  Put32(p, 12, e.timeGenerated);
  Put32(p, 16, e.timeWritten);
  Put32(p, 20, e.eventId);
  Put16(p, 24, e.eventType);
  Put16(p, 26, uint16_t(e.strings.size()));
  Put16(p, 28, e.eventCategory);
  Put16(p, 30, 0);
  Put32(p, 32, 0);  // ClosingRecordNumber
  Put32(p, 36, uint32_t(l.stringOffset));
  Put32(p, 40, uint32_t(sidSize));
  Put32(p, 44, uint32_t(l.sidOffset));
  Put32(p, 48, uint32_t(dataSize));
  Put32(p, 52, uint32_t(l.dataOffset));
  // Both at or after the fixed part (the source's and computer's texts take
  // at least four bytes, the length at the end four).
  Put32(p, l.sidOffset - 4, 0);
  Put32(p, l.length - 8, 0);
  size_t at = kRecordFixedSize;
  putText(p, at, e.source);
  putText(p, at, e.computer);
  if (sidSize != 0) std::memcpy(p + l.sidOffset, e.userSid.data(), sidSize);
  at = l.stringOffset;
  for (const auto &s : e.strings) putText(p, at, s);
  if (dataSize != 0) std::memcpy(p + l.dataOffset, e.data.data(), dataSize);
  Put32(p, l.length - 4, uint32_t(l.length));
}

template <typename PutTextFn>
std::vector<uint8_t> Encode(const Event &e, const Layout &l, PutTextFn putText) {
  std::vector<uint8_t> b;
  EncodeInto(e, l, putText, b);
  return b;
}

[[nodiscard]] int ReadAll(int fd, std::vector<uint8_t> *out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  out->resize(size_t(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t r = pread(fd, out->data() + got, out->size() - got, off_t(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) break;  // shrank meanwhile
    got += size_t(r);
  }
  out->resize(got);
  return 0;
}

}  // namespace

bool ValidHeader(const FileHeader &h, size_t fileSize) {
  return h.HeaderSize == kHeaderSize && h.EndHeaderSize == kHeaderSize && h.Signature == kSignature &&
         h.MajorVersion == 1 && h.MinorVersion == 1 && h.StartOffset == kHeaderSize &&
         fileSize >= kHeaderSize;
}

namespace {

// Holds an fd and an flock on it for the lifetime of the object.
class LockedFile {
 public:
  LockedFile(int fd, int how) : m_fd(fd) {
    while (flock(m_fd, how) != 0 && errno == EINTR) {
    }
  }
  ~LockedFile() {
    flock(m_fd, LOCK_UN);
    close(m_fd);
  }
  LockedFile(const LockedFile &) = delete;
  LockedFile &operator=(const LockedFile &) = delete;
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

FileHeader MakeHeader(uint32_t maxSize) {
  FileHeader h{};
  h.HeaderSize = kHeaderSize;
  h.Signature = kSignature;
  h.MajorVersion = 1;
  h.MinorVersion = 1;
  h.StartOffset = kHeaderSize;
  h.EndOffset = kHeaderSize;
  h.CurrentRecordNumber = 1;
  h.OldestRecordNumber = 0;
  h.MaxSize = maxSize;
  h.Flags = 0;
  h.Retention = 0;
  h.EndHeaderSize = kHeaderSize;
  return h;
}

EofRecord MakeEof(const FileHeader &h) {
  EofRecord e{};
  e.RecordSizeBeginning = kEofSize;
  e.One = 0x11111111;
  e.Two = 0x22222222;
  e.Three = 0x33333333;
  e.Four = 0x44444444;
  e.BeginRecord = h.StartOffset;
  e.EndRecord = h.EndOffset;
  e.CurrentRecordNumber = h.CurrentRecordNumber;
  e.OldestRecordNumber = h.OldestRecordNumber;
  e.RecordSizeEnd = kEofSize;
  return e;
}

bool IsEof(const uint8_t *p, size_t n) {
  return n >= kEofSize && Get32(p) == kEofSize && Get32(p + 4) == 0x11111111 && Get32(p + 8) == 0x22222222 &&
         Get32(p + 12) == 0x33333333 && Get32(p + 16) == 0x44444444 && Get32(p + 36) == kEofSize;
}

size_t EncodedSize(const Event &e) { return LayoutOf(e).length; }

void EncodeRecordInto(const Event &e, std::vector<uint8_t> *out) {
  EncodeInto(e, LayoutOf(e), PutText(), *out);
}

std::vector<uint8_t> EncodeRecord(const Event &e) {
  std::vector<uint8_t> b;
  EncodeRecordInto(e, &b);
  return b;
}

std::vector<uint8_t> EncodeRecordAnsi(const Event &e, std::string (*toAnsi)(const std::u16string &)) {
  // Each text converted once, in the order the record holds them.
  std::vector<std::string> texts;
  texts.reserve(e.strings.size() + 2);
  texts.push_back(toAnsi(e.source));
  texts.push_back(toAnsi(e.computer));
  for (const auto &s : e.strings) texts.push_back(toAnsi(s));
  size_t next = 0;
  const Layout l = LayoutOf(e, [&](const std::u16string &) { return texts[next++].size() + 1; });
  next = 0;
  return Encode(e, l, [&](uint8_t *p, size_t &at, const std::u16string &) {
    const std::string &t = texts[next++];
    std::memcpy(p + at, t.data(), t.size());
    at += t.size();
    p[at++] = 0;
  });
}

uint32_t CheckRecord(const uint8_t *p, size_t n) {
  if (n < kMinRecordSize) return 0;
  uint32_t len = Get32(p);
  if (len < kMinRecordSize || len % 4 != 0 || len > n) return 0;
  if (Get32(p + 4) != kSignature || Get32(p + len - 4) != len) return 0;
  uint32_t body = len - 4;
  uint32_t strOff = Get32(p + 36), sidLen = Get32(p + 40), sidOff = Get32(p + 44);
  uint32_t dataLen = Get32(p + 48), dataOff = Get32(p + 52);
  if (strOff < kRecordFixedSize || strOff > body) return 0;
  if (sidLen != 0 && (sidOff < kRecordFixedSize || sidOff > body || sidLen > body - sidOff)) return 0;
  if (dataOff < kRecordFixedSize || dataOff > body || dataLen > body - dataOff) return 0;
  return len;
}

bool DecodeRecord(const uint8_t *p, size_t n, Event *out) {
  uint32_t len = CheckRecord(p, n);
  if (len == 0) return false;
  Event e;
  e.recordNumber = Get32(p + 8);
  e.timeGenerated = Get32(p + 12);
  e.timeWritten = Get32(p + 16);
  e.eventId = Get32(p + 20);
  e.eventType = Get16(p + 24);
  uint16_t numStrings = Get16(p + 26);
  e.eventCategory = Get16(p + 28);
  uint32_t strOff = Get32(p + 36), sidLen = Get32(p + 40), sidOff = Get32(p + 44);
  uint32_t dataLen = Get32(p + 48), dataOff = Get32(p + 52);
  size_t body = len - 4;
  size_t at = kRecordFixedSize;
  if (!GetText(p, at, body, &e.source) || !GetText(p, at, body, &e.computer)) return false;
  if (sidLen) e.userSid.assign(p + sidOff, p + sidOff + sidLen);
  at = strOff;
  // Strings end where the data begins; when the data comes first (other
  // writers), they may run to the end of the record.
  size_t strEnd = dataOff >= strOff ? dataOff : body;
  for (uint16_t i = 0; i < numStrings; ++i) {
    std::u16string s;
    if (!GetText(p, at, strEnd, &s)) return false;
    e.strings.push_back(std::move(s));
  }
  if (dataLen) e.data.assign(p + dataOff, p + dataOff + dataLen);
  *out = std::move(e);
  return true;
}

void ScanBytes(std::vector<uint8_t> bytes, Scan *out) {
  Scan s;
  s.bytes = std::move(bytes);
  const uint8_t *p = s.bytes.data();
  size_t n = s.bytes.size();
  if (n >= kHeaderSize) std::memcpy(&s.header, p, kHeaderSize);
  s.headerValid = n >= kHeaderSize && ValidHeader(s.header, n);
  if (!s.headerValid) {
    s.problem = "no valid log header";
    *out = std::move(s);
    return;
  }
  size_t at = s.header.StartOffset;
  uint32_t expect = 0;
  for (;;) {
    if (IsEof(p + at, n - at)) {
      s.goodEnd = at;
      s.clean = at + kEofSize == n;
      if (!s.clean) {
        s.damageOffset = at + kEofSize;
        s.problem = "bytes after the EOF record";
      }
      break;
    }
    uint32_t len = CheckRecord(p + at, n - at);
    uint32_t number = len ? Get32(p + at + 8) : 0;
    if (len == 0 || (expect != 0 && number != expect)) {
      s.goodEnd = at;
      s.damageOffset = at;
      s.problem = at == n    ? "file ends without an EOF record"
                  : len == 0 ? "torn or malformed record"
                             : "record number out of sequence";
      break;
    }
    s.records.push_back(RecordRef{at, len, number});
    expect = number + 1;
    at += len;
  }
  *out = std::move(s);
}

// Reads and scans the open file. The writer of the log's shared queue
// appends under a shared flock, which a reader's does not keep out: a file
// that does not end cleanly is read again a few times, since a group being
// written ends cleanly microseconds later.
int ScanLocked(int fd, Scan *out) {
  for (int attempt = 0;; ++attempt) {
    std::vector<uint8_t> bytes;
    if (int rc = ReadAll(fd, &bytes)) return rc;
    ScanBytes(std::move(bytes), out);
    if (out->clean || attempt == 3) return 0;
    const struct timespec pause = {0, 100000};
    nanosleep(&pause, nullptr);
  }
}

int ScanFd(int fd, Scan *out) {
  while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  int rc = ScanLocked(fd, out);
  flock(fd, LOCK_UN);
  return rc;
}

int ScanFile(const std::string &path, Scan *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  LockedFile lock(fd, LOCK_SH);
  return ScanLocked(fd, out);
}

}  // namespace evtfile
