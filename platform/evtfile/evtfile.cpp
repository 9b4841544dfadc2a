// NT event-log files: encoding, walking and appending (see evtfile.h).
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
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

size_t Pad4(size_t n) { return (n + 3) & ~size_t(3); }

size_t TextBytes(const std::u16string &s) { return (s.size() + 1) * 2; }

void PutText(std::vector<uint8_t> &b, size_t &at, const std::u16string &s) {
  std::memcpy(b.data() + at, s.data(), s.size() * 2);
  at += s.size() * 2;
  b[at] = b[at + 1] = 0;
  at += 2;
}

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
Layout LayoutOf(const Event &e, SizeOf textBytes) {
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
// and advances it.
template <typename PutTextFn>
std::vector<uint8_t> Encode(const Event &e, const Layout &l, PutTextFn putText) {
  std::vector<uint8_t> b(l.length, 0);
  Put32(b, 0, uint32_t(l.length));
  Put32(b, 4, kSignature);
  Put32(b, 8, e.recordNumber);
  Put32(b, 12, e.timeGenerated);
  Put32(b, 16, e.timeWritten);
  Put32(b, 20, e.eventId);
  Put16(b, 24, e.eventType);
  Put16(b, 26, uint16_t(e.strings.size()));
  Put16(b, 28, e.eventCategory);
  Put16(b, 30, 0);
  Put32(b, 32, 0);  // ClosingRecordNumber
  Put32(b, 36, uint32_t(l.stringOffset));
  Put32(b, 40, uint32_t(e.userSid.size()));
  Put32(b, 44, uint32_t(l.sidOffset));
  Put32(b, 48, uint32_t(e.data.size()));
  Put32(b, 52, uint32_t(l.dataOffset));
  size_t at = kRecordFixedSize;
  putText(b, at, e.source);
  putText(b, at, e.computer);
  if (!e.userSid.empty()) std::memcpy(b.data() + l.sidOffset, e.userSid.data(), e.userSid.size());
  at = l.stringOffset;
  for (const auto &s : e.strings) putText(b, at, s);
  if (!e.data.empty()) std::memcpy(b.data() + l.dataOffset, e.data.data(), e.data.size());
  Put32(b, l.length - 4, uint32_t(l.length));
  return b;
}

[[nodiscard]] int WriteAll(int fd, const void *buf, size_t n, off_t at) {
  const uint8_t *p = static_cast<const uint8_t *>(buf);
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    p += w;
    n -= size_t(w);
    at += w;
  }
  return 0;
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

bool HeaderOk(const FileHeader &h, size_t fileSize) {
  return h.HeaderSize == kHeaderSize && h.EndHeaderSize == kHeaderSize && h.Signature == kSignature &&
         h.MajorVersion == 1 && h.MinorVersion == 1 && h.StartOffset == kHeaderSize &&
         fileSize >= kHeaderSize;
}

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

std::string ArchiveName(const std::string &logPath, const std::string &prefix, int attempt) {
  std::string dir;
  size_t slash = logPath.rfind('/');
  if (slash != std::string::npos) dir = logPath.substr(0, slash + 1);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  gmtime_r(&tv.tv_sec, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d-%02d-%02d-%02d-%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(tv.tv_usec / 1000));
  std::string name = dir + prefix + stamp;
  if (attempt > 0) name += "-" + std::to_string(attempt);
  return name + ".evt";
}

// Writes a fresh, empty log (header and EOF record) over fd's contents.
[[nodiscard]] int InitEmpty(int fd, uint32_t maxSize, uint32_t nextNumber, FileHeader *h) {
  *h = MakeHeader(maxSize);
  h->CurrentRecordNumber = nextNumber;
  EofRecord eof = MakeEof(*h);
  // EOF first, then the header, then cut: a reader or writer that comes
  // between sees an empty log followed by stale bytes, which it ignores.
  if (int rc = WriteAll(fd, &eof, sizeof eof, kHeaderSize)) return rc;
  if (int rc = WriteAll(fd, h, sizeof *h, 0)) return rc;
  if (ftruncate(fd, off_t(kHeaderSize + kEofSize)) != 0) return errno;
  return 0;
}

// The record just before the header's EOF offset is whole and carries the
// number before CurrentRecordNumber (or the log is empty).
bool LastRecordOk(int fd, const FileHeader &h) {
  if (h.EndOffset == h.StartOffset) return h.OldestRecordNumber == 0;
  if (h.EndOffset < h.StartOffset + kMinRecordSize) return false;
  uint8_t tail[4];
  if (pread(fd, tail, 4, off_t(h.EndOffset) - 4) != 4) return false;
  uint32_t len = Get32(tail);
  if (len < kMinRecordSize || len > h.EndOffset - h.StartOffset) return false;
  std::vector<uint8_t> rec(len);
  if (pread(fd, rec.data(), len, off_t(h.EndOffset - len)) != ssize_t(len)) return false;
  return CheckRecord(rec.data(), len) == len && Get32(rec.data() + 8) + 1 == h.CurrentRecordNumber;
}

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

std::vector<uint8_t> EncodeRecord(const Event &e) { return Encode(e, LayoutOf(e), PutText); }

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
  return Encode(e, l, [&](std::vector<uint8_t> &b, size_t &at, const std::u16string &) {
    const std::string &t = texts[next++];
    std::memcpy(b.data() + at, t.data(), t.size());
    at += t.size();
    b[at++] = 0;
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
  s.headerValid = n >= kHeaderSize && HeaderOk(s.header, n);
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

int ScanFile(const std::string &path, Scan *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  LockedFile lock(fd, LOCK_SH);
  std::vector<uint8_t> bytes;
  if (int rc = ReadAll(fd, &bytes)) return rc;
  ScanBytes(std::move(bytes), out);
  return 0;
}

int AppendRecord(const std::string &path, const Event &e, const AppendOptions &opt, uint32_t *number,
                 std::string *archived) {
  if (archived) archived->clear();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, opt.fileMode);
  if (fd < 0) return errno;
  LockedFile lock(fd, LOCK_EX);
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  // A file we just made gets the requested permissions whatever the umask.
  if (st.st_size == 0 && st.st_uid == geteuid()) fchmod(fd, opt.fileMode);

  FileHeader h{};
  if (st.st_size < off_t(kHeaderSize)) {
    // Empty, or a creator died before its header was complete.
    if (int rc = InitEmpty(fd, opt.maxSize, 1, &h)) return rc;
  } else {
    if (pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h)) return EIO;
    if (!HeaderOk(h, size_t(st.st_size))) return EBADMSG;
    // Fast path: the EOF record the header names is intact and ends the file.
    uint8_t eofBytes[kEofSize];
    bool consistent = off_t(h.EndOffset) + off_t(kEofSize) == st.st_size &&
                      pread(fd, eofBytes, kEofSize, h.EndOffset) == ssize_t(kEofSize) &&
                      IsEof(eofBytes, kEofSize) && Get32(eofBytes + 28) == h.CurrentRecordNumber &&
                      LastRecordOk(fd, h);
    if (!consistent) {
      // Repair: keep every whole record, cut what follows the last of them.
      std::vector<uint8_t> bytes;
      if (int rc = ReadAll(fd, &bytes)) return rc;
      Scan s;
      ScanBytes(std::move(bytes), &s);
      if (!s.headerValid) return EBADMSG;
      h = s.header;
      h.EndOffset = uint32_t(s.goodEnd);
      if (!s.records.empty()) {
        h.OldestRecordNumber = s.records.front().number;
        h.CurrentRecordNumber = s.records.back().number + 1;
      } else {
        h.OldestRecordNumber = 0;
      }
      EofRecord eof = MakeEof(h);
      if (int rc = WriteAll(fd, &eof, sizeof eof, h.EndOffset)) return rc;
      if (ftruncate(fd, off_t(h.EndOffset) + kEofSize) != 0) return errno;
      if (int rc = WriteAll(fd, &h, sizeof h, 0)) return rc;
    }
  }

  Event rec = e;
  rec.recordNumber = h.CurrentRecordNumber;
  std::vector<uint8_t> bytes = EncodeRecord(rec);

  if (uint64_t(h.EndOffset) + bytes.size() + kEofSize > opt.maxSize && h.EndOffset > h.StartOffset) {
    // Full: copy the log to an archive, then begin anew. The numbering goes on.
    std::vector<uint8_t> image;
    if (int rc = ReadAll(fd, &image)) return rc;
    image.resize(h.EndOffset + kEofSize);
    int afd = -1;
    std::string name;
    for (int attempt = 0; attempt < 100 && afd < 0; ++attempt) {
      name = ArchiveName(path, opt.archivePrefix, attempt);
      afd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, opt.fileMode);
      if (afd < 0 && errno != EEXIST) return errno;
    }
    if (afd < 0) return EEXIST;
    fchmod(afd, opt.fileMode);
    int rc = WriteAll(afd, image.data(), image.size(), 0);
    if (rc == 0 && fsync(afd) != 0) rc = errno;
    close(afd);
    if (rc != 0) {
      unlink(name.c_str());
      return rc;
    }
    if (archived) *archived = name;
    uint32_t next = h.CurrentRecordNumber;
    if (int rc2 = InitEmpty(fd, opt.maxSize, next, &h)) return rc2;
  }

  // The record and the new EOF record in one write over the old EOF record,
  // then the header. Until the header is written the new record is past the
  // header's end; a killed writer leaves either a whole record (kept by the
  // next writer) or a torn one (cut by it).
  FileHeader nh = h;
  uint32_t oldEnd = h.EndOffset;
  nh.EndOffset = oldEnd + uint32_t(bytes.size());
  nh.CurrentRecordNumber = h.CurrentRecordNumber + 1;
  if (nh.OldestRecordNumber == 0) nh.OldestRecordNumber = rec.recordNumber;
  nh.MaxSize = opt.maxSize;
  EofRecord eof = MakeEof(nh);
  size_t recLen = bytes.size();
  bytes.resize(recLen + kEofSize);
  std::memcpy(bytes.data() + recLen, &eof, kEofSize);
  int rc = WriteAll(fd, bytes.data(), bytes.size(), oldEnd);
  if (rc == 0) rc = WriteAll(fd, &nh, sizeof nh, 0);
  if (rc != 0) {
    // Give the record back: restore the old end so that a failure reported to
    // the caller leaves no record behind.
    // Cutting the file there leaves at most the record's first bytes, never
    // a whole record; when even that fails, its signature is spoilt so that
    // no reader or later writer takes it for one.
    EofRecord old = MakeEof(h);
    int undo = ftruncate(fd, off_t(oldEnd) + kEofSize) == 0 ? 0 : errno;
    if (undo == 0) undo = WriteAll(fd, &old, sizeof old, oldEnd);
    if (undo == 0) undo = WriteAll(fd, &h, sizeof h, 0);
    if (undo != 0) {
      const uint32_t spoilt = 0;
      if (WriteAll(fd, &spoilt, sizeof spoilt, off_t(oldEnd) + 4) != 0) return undo;
    }
    return rc;
  }
  *number = rec.recordNumber;
  return 0;
}

}  // namespace evtfile
