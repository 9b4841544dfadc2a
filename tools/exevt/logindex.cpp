#include "logindex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include "text.h"

namespace exevt {

namespace {

// How much of the file one read takes while indexing.
const size_t kChunk = 4u << 20;

uint32_t Get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t Get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// Reads exactly n bytes at `offset` unless the file ends first; returns the
// count read, or -1 with errno.
ssize_t ReadAt(int fd, uint8_t *to, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, to + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// Holds a shared lock on the log for as long as it lives: writers take the
// exclusive one, so no record is half-way while it is held.
class SharedLock {
 public:
  explicit SharedLock(int fd) : m_Fd(fd) {
    while (flock(m_Fd, LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  ~SharedLock() { flock(m_Fd, LOCK_UN); }
  SharedLock(const SharedLock &) = delete;
  SharedLock &operator=(const SharedLock &) = delete;

 private:
  int m_Fd;
};

// A window onto the file that reads ahead in large chunks.
class Window {
 public:
  Window(int fd, uint64_t size) : m_Fd(fd), m_Size(size) {}
  // Makes [at, at + want) readable (less where the file ends first); returns
  // the count of bytes available from `at`, or -1 with errno.
  ssize_t Ensure(uint64_t at, size_t want, const uint8_t **p) {
    if (at >= m_Size) {
      *p = nullptr;
      return 0;
    }
    uint64_t left = m_Size - at;
    if (want > left) want = static_cast<size_t>(left);
    if (at < m_Start || at + want > m_Start + m_Bytes.size()) {
      size_t take = want > kChunk ? want : kChunk;
      if (take > left) take = static_cast<size_t>(left);
      m_Bytes.resize(take);
      ssize_t r = ReadAt(m_Fd, m_Bytes.data(), take, at);
      if (r < 0) return -1;
      m_Bytes.resize(static_cast<size_t>(r));
      m_Start = at;
      if (want > m_Bytes.size()) want = m_Bytes.size();
    }
    *p = m_Bytes.data() + (at - m_Start);
    return static_cast<ssize_t>(want);
  }

 private:
  int m_Fd;
  uint64_t m_Size;
  uint64_t m_Start = 0;
  std::vector<uint8_t> m_Bytes;
};

}  // namespace

static std::atomic<uint64_t> g_NextIndexId{1};

LogIndex::LogIndex(std::string path, bool followLink, bool keepOpen)
    : m_Id(g_NextIndexId++), m_Path(std::move(path)), m_FollowLink(followLink), m_KeepOpen(keepOpen) {}

LogIndex::~LogIndex() {
  if (m_Fd >= 0) close(m_Fd);
}

void LogIndex::Reset() {
  if (m_Fd >= 0) close(m_Fd);
  m_Fd = -1;
  m_Device = m_Inode = 0;
  m_SeenSize = 0;
  m_SeenModifiedNs = 0;
  ClearEntries();
}

void LogIndex::ClearEntries() {
  m_GoodEnd = 0;
  m_TimeOrdered = true;
  m_Damaged = false;
  m_DamageOffset = 0;
  m_Problem.clear();
  bool had = !m_Entries.empty();
  ++m_Epoch;
  m_Entries.clear();
  m_Sources.clear();
  m_SourceKeys.clear();
  m_SourceIds.clear();
  if (had) ++m_Generation;
}

int LogIndex::Refresh() {
  struct stat byName;
  if (stat(m_Path.c_str(), &byName) != 0) {
    int rc = errno;
    Reset();
    return rc;
  }
  if (m_Inode != 0 && (uint64_t(byName.st_dev) != m_Device || uint64_t(byName.st_ino) != m_Inode)) Reset();
  const int64_t modifiedNs = int64_t(byName.st_mtim.tv_sec) * 1000000000 + byName.st_mtim.tv_nsec;
  if (!m_KeepOpen && m_GoodEnd != 0 && uint64_t(byName.st_size) == m_SeenSize &&
      modifiedNs == m_SeenModifiedNs)
    return 0;  // the same file as it was: nothing to read
  if (m_Fd < 0) {
    // Opened read-only; a name found in a directory is not followed through
    // a link planted there.
    m_Fd = open(m_Path.c_str(), O_RDONLY | O_CLOEXEC | (m_FollowLink ? 0 : O_NOFOLLOW));
    if (m_Fd < 0) {
      int rc = errno;
      Reset();
      return rc;
    }
    struct stat st;
    if (fstat(m_Fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      Reset();
      return EINVAL;
    }
    // Another file under the name since it was looked at: what was indexed is not in it.
    if (m_Inode != 0 && (uint64_t(st.st_dev) != m_Device || uint64_t(st.st_ino) != m_Inode)) ClearEntries();
    m_Device = st.st_dev;
    m_Inode = st.st_ino;
  }
  int rc = 0;
  {
    SharedLock lock(m_Fd);
    struct stat st;
    if (fstat(m_Fd, &st) != 0) {
      rc = errno;
    } else {
      uint64_t size = static_cast<uint64_t>(st.st_size);
      if (m_GoodEnd != 0 && (size < m_GoodEnd || !LastStillThere())) {
        // Cut below what was indexed, or written over: begun anew in place.
        ClearEntries();
      }
      rc = IndexFrom(size);
      if (rc == 0) {
        m_SeenSize = size;
        m_SeenModifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      }
    }
  }
  if (!m_KeepOpen) {
    close(m_Fd);
    m_Fd = -1;
  }
  return rc;
}

int LogIndex::OpenIndexed(int *error) const {
  if (m_KeepOpen) {
    if (m_Fd < 0) *error = EBADF;
    return m_Fd;
  }
  int fd = open(m_Path.c_str(), O_RDONLY | O_CLOEXEC | (m_FollowLink ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || uint64_t(st.st_dev) != m_Device || uint64_t(st.st_ino) != m_Inode) {
    close(fd);
    *error = ESTALE;  // the name holds another file now
    return -1;
  }
  return fd;
}

void LogIndex::Release(int fd) const {
  if (!m_KeepOpen && fd >= 0) close(fd);
}

bool LogIndex::LastStillThere() const {
  // An index without records has nothing to lose: it is read again from the header.
  if (m_Entries.empty()) return false;
  const IndexEntry &e = m_Entries.back();
  uint8_t head[12];
  return ReadAt(m_Fd, head, sizeof head, e.offset) == ssize_t(sizeof head) && Get32(head) == e.length &&
         Get32(head + 4) == evtfile::kSignature && Get32(head + 8) == e.number;
}

int LogIndex::IndexFrom(uint64_t size) {
  Window w(m_Fd, size);
  const uint8_t *p = nullptr;
  if (m_GoodEnd == 0) {
    ssize_t n = w.Ensure(0, evtfile::kHeaderSize, &p);
    if (n < 0) return errno;
    uint32_t start = n == ssize_t(evtfile::kHeaderSize) ? Get32(p + 16) : 0;
    if (n < ssize_t(evtfile::kHeaderSize) || Get32(p) != evtfile::kHeaderSize ||
        Get32(p + 4) != evtfile::kSignature || start < evtfile::kHeaderSize || start > size) {
      m_Damaged = true;
      m_DamageOffset = 0;
      m_Problem = size == 0 ? "an empty file" : "no valid log header";
      return 0;
    }
    m_GoodEnd = start;
  }
  size_t before = m_Entries.size();
  uint64_t at = m_GoodEnd;
  m_Damaged = false;
  m_Problem.clear();
  for (;;) {
    ssize_t n = w.Ensure(at, evtfile::kEofSize, &p);
    if (n < 0) return errno;
    if (n > 0 && evtfile::IsEof(p, size_t(n))) {
      if (at + evtfile::kEofSize != size) {
        m_Damaged = true;
        m_DamageOffset = at + evtfile::kEofSize;
        m_Problem = "bytes after the EOF record";
      }
      break;
    }
    uint32_t len = n >= 4 ? Get32(p) : 0;
    uint32_t checked = 0;
    if (len >= evtfile::kMinRecordSize && len <= size - at) {
      n = w.Ensure(at, len, &p);
      if (n < 0) return errno;
      checked = evtfile::CheckRecord(p, size_t(n));
    }
    uint32_t number = checked ? Get32(p + 8) : 0;
    uint32_t expect = m_Entries.empty() ? 0 : m_Entries.back().number + 1;
    if (checked == 0 || (expect != 0 && number != expect)) {
      m_Damaged = true;
      m_DamageOffset = at;
      m_Problem = at == size ? "file ends without an EOF record"
                  : !checked ? "torn or malformed record"
                             : "record number out of sequence";
      break;
    }
    IndexEntry e;
    e.offset = at;
    e.length = len;
    e.number = number;
    e.timeGenerated = Get32(p + 12);
    e.timeWritten = Get32(p + 16);
    e.eventId = Get32(p + 20);
    e.type = Get16(p + 24);
    e.category = Get16(p + 28);
    // The source name: UTF-16LE from the end of the fixed part up to its NUL.
    std::u16string source;
    for (size_t i = evtfile::kRecordFixedSize; i + 1 < len - 4; i += 2) {
      char16_t c = Get16(p + i);
      if (c == 0) break;
      source.push_back(c);
    }
    auto it = m_SourceIds.find(source);
    if (it == m_SourceIds.end()) {
      uint32_t id = static_cast<uint32_t>(m_Sources.size());
      std::string utf8 = extools::WideToUtf8(source);
      m_Sources.push_back(utf8);
      m_SourceKeys.emplace(extools::AsciiUpper(utf8), id);
      it = m_SourceIds.emplace(std::move(source), id).first;
    }
    e.source = it->second;
    if (!m_Entries.empty() && e.timeGenerated < m_Entries.back().timeGenerated) m_TimeOrdered = false;
    m_Entries.push_back(e);
    at += len;
  }
  m_GoodEnd = at;
  if (m_Entries.size() != before) ++m_Generation;
  return 0;
}

bool LogIndex::Read(size_t i, Record *out, int *error) const {
  int ignored = 0;
  int &rc = error ? *error : ignored;
  if (i >= m_Entries.size()) {
    rc = ENOENT;
    return false;
  }
  int fd = OpenIndexed(&rc);
  if (fd < 0) return false;
  const IndexEntry &e = m_Entries[i];
  std::vector<uint8_t> bytes(e.length);
  ssize_t n = ReadAt(fd, bytes.data(), bytes.size(), e.offset);
  if (n < 0) rc = errno;
  Release(fd);
  Record r;
  r.file = m_Path;
  if (n != ssize_t(bytes.size()) || !evtfile::DecodeRecord(bytes.data(), bytes.size(), &r.event) ||
      r.event.recordNumber != e.number) {
    if (n >= 0) rc = EIO;
    return false;
  }
  *out = std::move(r);
  return true;
}

std::vector<SpanGroup> LogIndex::Spans(size_t from, size_t to) const {
  if (to > m_Entries.size()) to = m_Entries.size();
  if (from >= to) return {};
  SpanGroup g;
  g.path = m_Path;
  g.followLink = m_FollowLink;
  g.device = m_Device;
  g.inode = m_Inode;
  g.first = from;
  g.spans.reserve(to - from);
  for (size_t i = from; i < to; ++i)
    g.spans.push_back({m_Entries[i].offset, m_Entries[i].length, m_Entries[i].number});
  std::vector<SpanGroup> out;
  out.push_back(std::move(g));
  return out;
}

int ReadSpans(const SpanGroup &g, const std::function<void(size_t, Record &)> &take) {
  if (g.spans.empty()) return 0;
  int fd = open(g.path.c_str(), O_RDONLY | O_CLOEXEC | (g.followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0 || uint64_t(st.st_dev) != g.device || uint64_t(st.st_ino) != g.inode) {
    close(fd);
    return ESTALE;  // the name holds another file now
  }
  int rc = 0;
  const SpanGroup::Span &last = g.spans.back();
  Window w(fd, last.offset + last.length);
  for (size_t k = 0; k < g.spans.size(); ++k) {
    const SpanGroup::Span &s = g.spans[k];
    const uint8_t *p = nullptr;
    ssize_t n = w.Ensure(s.offset, s.length, &p);
    if (n < 0) {
      rc = errno;
      break;
    }
    Record r;
    r.file = g.path;
    if (n != ssize_t(s.length) || !evtfile::DecodeRecord(p, s.length, &r.event) ||
        r.event.recordNumber != s.number) {
      rc = EIO;
      continue;
    }
    take(g.first + k, r);
  }
  close(fd);
  return rc;
}

void MergedIndex::Take(size_t part, size_t from) {
  const LogIndex &ix = *m_Parts[part].part;
  std::vector<uint32_t> &map = m_SourceMap[part];
  for (size_t s = map.size(); s < ix.sources().size(); ++s) {
    const std::string &name = ix.sources()[s];
    auto it = m_SourceKeys.find(extools::AsciiUpper(name));
    if (it == m_SourceKeys.end()) {
      it = m_SourceKeys.emplace(extools::AsciiUpper(name), uint32_t(m_Sources.size())).first;
      m_Sources.push_back(name);
    }
    map.push_back(it->second);
  }
  const std::vector<IndexEntry> &entries = ix.entries();
  for (size_t i = from; i < entries.size(); ++i) {
    IndexEntry e = entries[i];
    e.source = map[e.source];
    if (!m_Entries.empty() && e.timeGenerated < m_Entries.back().timeGenerated) m_TimeOrdered = false;
    m_Entries.push_back(e);
    m_Part.push_back(uint32_t(part));
    m_InPart.push_back(uint32_t(i));
  }
  m_Parts[part].count = entries.size();
}

void MergedIndex::Update(const std::vector<const LogIndex *> &parts) {
  bool same = parts.size() == m_Parts.size();
  for (size_t p = 0; same && p < parts.size(); ++p) {
    const Seen &s = m_Parts[p];
    bool last = p + 1 == parts.size();
    same = s.part == parts[p] && s.epoch == parts[p]->epoch() &&
           (last ? parts[p]->entries().size() >= s.count : parts[p]->entries().size() == s.count);
  }
  if (same) {
    size_t before = m_Entries.size();
    if (!parts.empty()) Take(parts.size() - 1, m_Parts.back().count);
    if (m_Entries.size() != before) ++m_Generation;
    return;
  }
  // The parts that are as they were, from the first on, are kept (a log
  // archived adds an archive and begins the live log anew: only what comes
  // after is taken again).
  size_t keep = 0, kept = 0;
  while (keep < parts.size() && keep < m_Parts.size() && keep + 1 < m_Parts.size() &&
         m_Parts[keep].part == parts[keep] && m_Parts[keep].epoch == parts[keep]->epoch() &&
         parts[keep]->entries().size() == m_Parts[keep].count) {
    kept += m_Parts[keep].count;
    ++keep;
  }
  m_Parts.resize(keep);
  m_SourceMap.resize(keep);
  m_SourceMap.resize(parts.size());
  m_Entries.resize(kept);
  m_Part.resize(kept);
  m_InPart.resize(kept);
  if (keep == 0) {
    m_Sources.clear();
    m_SourceKeys.clear();
    m_TimeOrdered = true;
  }
  for (size_t p = keep; p < parts.size(); ++p) m_Parts.push_back(Seen{parts[p], parts[p]->epoch(), 0});
  for (size_t p = keep; p < parts.size(); ++p) Take(p, 0);
  ++m_Generation;
  ++m_Epoch;
}

bool MergedIndex::Read(size_t i, Record *out, int *error) const {
  if (i >= m_Entries.size()) {
    if (error) *error = ENOENT;
    return false;
  }
  return m_Parts[m_Part[i]].part->Read(m_InPart[i], out, error);
}

std::vector<SpanGroup> MergedIndex::Spans(size_t from, size_t to) const {
  if (to > m_Entries.size()) to = m_Entries.size();
  std::vector<SpanGroup> out;
  // Entries of one part lie together, in the part's order.
  for (size_t i = from; i < to;) {
    uint32_t part = m_Part[i];
    size_t end = i;
    while (end < to && m_Part[end] == part) ++end;
    for (SpanGroup &g : m_Parts[part].part->Spans(m_InPart[i], m_InPart[end - 1] + 1)) {
      g.first = i;
      out.push_back(std::move(g));
    }
    i = end;
  }
  return out;
}

}  // namespace exevt
