// Shipping of event logs to syslog collectors (see shipper.h).
//
// A lane ships one log to one collector. It reads the log's files - its
// archives ("<archive prefix>*.evt" beside it) and the live file - ordered by
// their first record number, with a cursor that keeps the file it reads open
// (so a file archived or deleted under it is still read to its end), and
// sends each record as one message. What the transport reports delivered
// moves the bookmark: the number of the next record and a hash of the last
// delivered one, with which the lane later checks that the log it finds is
// still the one it shipped from.
//
// When the cursor reaches the end of a file that is no longer the live log,
// the next file must begin with the next record number (or be the live log,
// empty, numbering on from it). Otherwise, looked at twice 100 ms apart (a
// directory listing taken while a writer archives can miss a name for an
// instant):
// - a file beginning further on: the records between were removed unshipped
//   (an archive deleted); they are skipped and the lane goes on there;
// - nothing after, or a record before the bookmark that is not the one
//   shipped: the log was cleared or replaced (or the bookmark is ahead of
//   the log); the lane begins the new log from its oldest record, under a
//   new identity.
// Either way a record saying what was skipped and why goes into the System
// log. The log's identity is derived from the log's name, the host and the
// bytes of the oldest record of the log when the lane first saw it (so two
// lanes of one log, or a lane that lost its state, find the same one).
#include "shipper.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "shiptransport.h"

namespace evtship {
namespace {

// ---- Texts.

void AppendUtf8(std::string &out, uint32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf8(const std::u16string &s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::u16string Utf16(const std::string &s) {
  std::u16string out;
  for (unsigned char c : s) out += char16_t(c < 0x80 ? c : u'?');
  return out;
}

// A header field: printable US-ASCII only, at most `max` characters, "-" when empty.
std::string HeaderField(const std::string &s, size_t max) {
  std::string out;
  for (char ch : s) {
    if (out.size() == max) break;
    unsigned char c = static_cast<unsigned char>(ch);
    out += (c >= 33 && c <= 126) ? ch : '_';
  }
  return out.empty() ? "-" : out;
}

void Param(std::string &out, const char *name, const std::string &value) {
  out += ' ';
  out += name;
  out += "=\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == ']') out += '\\';
    out += c;
  }
  out += '"';
}

const char *TypeName(uint16_t t) {
  switch (t) {
    case 0:
      return "success";
    case 1:
      return "error";
    case 2:
      return "warning";
    case 4:
      return "information";
    case 8:
      return "audit-success";
    case 16:
      return "audit-failure";
    default:
      return "unknown";
  }
}

int Severity(uint16_t t) {
  switch (t) {
    case 1:
      return 3;
    case 2:
    case 16:
      return 4;
    case 8:
      return 5;
    default:
      return 6;
  }
}

uint64_t Fnv(const uint8_t *p, size_t n, uint64_t h = 1469598103934665603ull) {
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

std::string Hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

uint32_t Get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- The files of a log.

struct FileInfo {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  uint32_t first = 0;  // number of its first record, 0: none
  uint32_t next = 0;   // the header's next number
  bool live = false;
};

// Reads a file's header and first record number; false when it is not a log.
bool Probe(int fd, FileInfo *f) {
  uint8_t buf[evtfile::kHeaderSize + 12];
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  if (n < ssize_t(evtfile::kHeaderSize)) return false;
  evtfile::FileHeader h;
  std::memcpy(&h, buf, sizeof h);
  if (h.Signature != evtfile::kSignature || h.HeaderSize != evtfile::kHeaderSize) return false;
  f->next = h.CurrentRecordNumber;
  f->first = 0;
  if (n == ssize_t(sizeof buf) && Get32(buf + evtfile::kHeaderSize + 4) == evtfile::kSignature &&
      Get32(buf + evtfile::kHeaderSize) != evtfile::kEofSize)
    f->first = Get32(buf + evtfile::kHeaderSize + 8);
  return true;
}

std::string DirOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The log's files, ordered by first record (live last); one entry per file.
// An archive's name is the prefix and its UTC time (a digit first), so the
// archives of a log called "Application-X" are not taken for Application's.
std::vector<FileInfo> Enumerate(const LogConfig &log) {
  std::vector<FileInfo> out;
  const std::string dir = DirOf(log.path);
  auto add = [&](const std::string &path, bool live) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    FileInfo f;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && Probe(fd, &f)) {
      f.path = path;
      f.dev = st.st_dev;
      f.ino = st.st_ino;
      f.live = live;
      bool dup = false;
      for (FileInfo &o : out)
        if (o.dev == f.dev && o.ino == f.ino) {
          dup = true;
          o.path = f.path;  // the live log just archived: read it by its lasting name
        }
      if (!dup && (f.first != 0 || live)) out.push_back(f);
    }
    close(fd);
  };
  // The live log first, then the directory: an archive made after the live
  // log was opened is that same file (found again below under its new name,
  // or read as the live log), and one made before is in the directory for
  // the whole of the listing. The other way round, a log archived between
  // the two would be missed, its records with it.
  add(log.path, true);
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *ent = readdir(d)) {
      const std::string name = ent->d_name;
      if (name.size() > log.archivePrefix.size() + 4 &&
          name.compare(0, log.archivePrefix.size(), log.archivePrefix) == 0 &&
          std::isdigit(static_cast<unsigned char>(name[log.archivePrefix.size()])) &&
          strcasecmp(name.c_str() + name.size() - 4, ".evt") == 0)
        add(dir + "/" + name, false);
    }
    closedir(d);
  }
  std::stable_sort(out.begin(), out.end(), [](const FileInfo &a, const FileInfo &b) {
    if (a.live != b.live) return b.live;
    return a.first < b.first;
  });
  return out;
}

// A reader of one file, from a record on.
class Cursor {
 public:
  ~Cursor() { Close(); }
  void Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_buf.clear();
  }
  bool isOpen() const { return m_fd >= 0; }
  dev_t dev() const { return m_dev; }
  ino_t ino() const { return m_ino; }
  uint32_t number() const { return m_number; }  // the record it stands at

  // Opens `path` and walks to record `number` (or to the end, when the file
  // ends before it: then number() tells where it stands). With `expect`, only
  // the file it describes: false when the path names another file now (the
  // log was archived since it was listed).
  bool Open(const std::string &path, uint32_t number, const FileInfo *expect = nullptr) {
    Close();
    m_fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (m_fd < 0 || fstat(m_fd, &st) != 0 ||
        (expect != nullptr && (st.st_dev != expect->dev || st.st_ino != expect->ino))) {
      Close();
      return false;
    }
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    m_offset = evtfile::kHeaderSize;
    m_number = 0;
    const uint8_t *p;
    uint32_t len, num;
    if (!Peek(&p, &len, &num)) {
      FileInfo f;
      m_number = Probe(m_fd, &f) ? f.next : 0;
      return true;
    }
    m_number = num;
    while (m_number < number && Peek(&p, &len, &num)) Skip(len);
    return true;
  }

  // The record at the cursor: false at the end of what is written (an EOF
  // record, a torn tail, a record of another number).
  bool Peek(const uint8_t **p, uint32_t *len, uint32_t *num) {
    for (int round = 0; round < 2; ++round) {
      size_t at = size_t(m_offset - m_bufStart);
      if (m_offset >= m_bufStart && at + 8 <= m_buf.size()) {
        uint32_t l = Get32(m_buf.data() + at);
        if (l >= evtfile::kMinRecordSize && at + l <= m_buf.size()) {
          uint32_t checked = evtfile::CheckRecord(m_buf.data() + at, m_buf.size() - at);
          if (checked != l) return false;
          uint32_t n = Get32(m_buf.data() + at + 8);
          if (m_number != 0 && n != m_number) return false;
          *p = m_buf.data() + at;
          *len = l;
          *num = n;
          return true;
        }
        if (l < evtfile::kMinRecordSize) return false;  // the EOF record, or not a record
        if (round == 0) {
          Fill(l);
          continue;
        }
        return false;
      }
      if (round == 0) Fill(0);
    }
    return false;
  }
  void Skip(uint32_t len) {
    m_offset += len;
    m_number++;
  }
  // Drops what was read ahead (the file may have grown since).
  void Refresh() { m_buf.clear(); }
  uint64_t offset() const { return m_offset; }

 private:
  void Fill(uint32_t need) {
    size_t want = std::max<size_t>(1u << 20, need + 64);
    m_buf.resize(want);
    ssize_t n;
    do {
      n = pread(m_fd, m_buf.data(), want, off_t(m_offset));
    } while (n < 0 && errno == EINTR);
    m_buf.resize(n > 0 ? size_t(n) : 0);
    m_bufStart = m_offset;
  }

  int m_fd = -1;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  uint64_t m_offset = 0, m_bufStart = 0;
  uint32_t m_number = 0;
  std::vector<uint8_t> m_buf;
};

bool SameFile(const std::string &path, dev_t dev, ino_t ino) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// Finds record `number` among `files`: its hash, and the hash of the oldest
// record when asked. False when no file holds it.
bool HashOf(const std::vector<FileInfo> &files, uint32_t number, uint64_t *hash) {
  for (size_t i = files.size(); i-- > 0;) {
    if (files[i].first == 0 || files[i].first > number) continue;
    Cursor c;
    if (!c.Open(files[i].path, number, &files[i]) || c.number() != number) return false;
    const uint8_t *p;
    uint32_t len, num;
    if (!c.Peek(&p, &len, &num)) return false;
    *hash = Fnv(p, len);
    return true;
  }
  return false;
}

// The highest record number in the files (0: none).
uint32_t LastOf(const std::vector<FileInfo> &files) {
  for (size_t i = files.size(); i-- > 0;) {
    Cursor c;
    if (files[i].first == 0 || !c.Open(files[i].path, UINT32_MAX, &files[i])) continue;
    return c.number() - 1;
  }
  return 0;
}

std::string Identity(const std::string &log, const std::u16string &computer, const uint8_t *p, size_t n) {
  uint64_t h = Fnv(reinterpret_cast<const uint8_t *>(log.data()), log.size());
  h = Fnv(reinterpret_cast<const uint8_t *>(computer.data()), computer.size() * 2, h);
  return Hex(Fnv(p, n, h));
}

}  // namespace

// ---- The state file.

struct StateFile {
  std::mutex mu;
  std::string path;
  int lockFd = -1;
  std::map<std::string, LaneStatus> lanes;   // by log + '\t' + target
  std::map<std::string, uint32_t> seen;      // highest record seen, by the same key
  std::map<std::string, std::string> check;  // hash of record next-1, by the same key
  int64_t savedMs = 0;
  bool dirty = false;

  static std::string Key(const std::string &log, const std::string &target) { return log + "\t" + target; }

  void Load() {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> f;
      std::stringstream ss(line);
      std::string field;
      while (std::getline(ss, field, '\t')) f.push_back(field);
      if (f.size() < 8) continue;
      LaneStatus s;
      s.log = f[0];
      s.target = f[1];
      s.logid = f[2] == "-" ? "" : f[2];
      s.next = uint32_t(std::strtoul(f[3].c_str(), nullptr, 10));
      s.shipped = std::strtoull(f[5].c_str(), nullptr, 10);
      s.skipped = std::strtoull(f[6].c_str(), nullptr, 10);
      const std::string key = Key(s.log, s.target);
      check[key] = f[4];
      seen[key] = uint32_t(std::strtoul(f[7].c_str(), nullptr, 10));
      if (f.size() > 8) s.lastError = f[8];
      lanes[key] = s;
    }
  }

  // Replaces the file whole. Under mu.
  void Save() {
    std::string text = "# log\ttarget\tlogid\tnext\tcheck\tshipped\tskipped\tseen\terror\n";
    for (auto &kv : lanes) {
      const LaneStatus &s = kv.second;
      std::string err = s.lastError;
      for (char &c : err)
        if (c == '\t' || c == '\n') c = ' ';
      text += s.log + "\t" + s.target + "\t" + (s.logid.empty() ? "-" : s.logid) + "\t" +
              std::to_string(s.next) + "\t" + (check[kv.first].empty() ? "-" : check[kv.first]) + "\t" +
              std::to_string(s.shipped) + "\t" + std::to_string(s.skipped) + "\t" +
              std::to_string(seen[kv.first]) + "\t" + err + "\n";
    }
    const std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
      unlink(tmp.c_str());
      return;
    }
    int dfd = open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
    savedMs = NowMs();
    dirty = false;
  }
};

// ---- A lane.

struct Shipper::Lane {
  LogConfig log;
  std::string url;
  Target target;
  Config config;  // the shipper's computer name, System log and log line (no logs)
  std::shared_ptr<StateFile> state;
  std::string key;

  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;

  // The lane's own (only its thread touches these).
  std::unique_ptr<Transport> transport;
  Cursor cursor;
  uint32_t readNext = 0;  // the next record to send
  struct Sent {
    uint32_t number;
    uint64_t hash;
  };
  std::deque<Sent> inFlight;  // sent on this connection, not yet known delivered
  uint64_t deliveredSeen = 0;
  std::string lastSaid;
  bool connected = false;
  bool drained = false;  // read a file no longer the live log to its end, all delivered

  void Say(const std::string &line) {
    if (config.say) config.say(line);
  }
  bool Sleep(int ms) {
    std::unique_lock<std::mutex> lock(mu);
    return !cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stop; });
  }
  bool Stopped() {
    std::lock_guard<std::mutex> lock(mu);
    return stop;
  }

  LaneStatus Get() {
    std::lock_guard<std::mutex> lock(state->mu);
    return state->lanes[key];
  }

  void SetError(const std::string &e) {
    {
      std::lock_guard<std::mutex> lock(state->mu);
      LaneStatus &s = state->lanes[key];
      if (s.lastError == e) return;
      s.lastError = e;
      s.connected = e.empty();
      state->Save();
    }
    if (!e.empty())
      Say("shipping " + log.log + " to " + url + ": " + e + "; retrying");
    else
      Say("shipping " + log.log + " to " + url + ": connected");
  }

  // Records what the transport reports delivered.
  bool Commit(int waitMs) {
    uint64_t delivered = 0;
    std::string error;
    if (!transport->Settle(waitMs, &delivered, &error)) {
      Fail(error);
      return false;
    }
    if (delivered <= deliveredSeen) return true;
    uint64_t n = delivered - deliveredSeen;
    deliveredSeen = delivered;
    Sent last{};
    for (uint64_t i = 0; i < n && !inFlight.empty(); ++i) {
      last = inFlight.front();
      inFlight.pop_front();
    }
    std::lock_guard<std::mutex> lock(state->mu);
    LaneStatus &s = state->lanes[key];
    s.next = last.number + 1;
    s.shipped += n;
    state->check[key] = Hex(last.hash);
    state->dirty = true;
    if (NowMs() - state->savedMs >= 100 || inFlight.empty()) state->Save();
    return true;
  }

  void Fail(const std::string &error) {
    transport.reset();
    connected = false;
    inFlight.clear();
    cursor.Close();
    SetError(error);
  }

  // A gap: `count` records (0: not known) were not shipped, for `why`.
  // A gap: `count` records (kUnknown: not known) were not shipped, for `why`.
  static constexpr uint64_t kUnknown = ~uint64_t(0);
  void Gap(uint32_t from, uint64_t count, const std::string &why, const std::string &oldId,
           const std::string &newId, uint32_t resume) {
    std::string text = "Records of the " + log.log + " log were not shipped to " + url + ": " + why + ". ";
    if (count == 0)
      text += "Every record of the previous log (log identity " + oldId + ") up to record " +
              std::to_string(from - 1) + " was shipped before; shipping goes on from record " +
              std::to_string(resume) + " (log identity " + newId + ").";
    if (count == 0) {
    } else if (count != kUnknown)
      text += std::to_string(count) + " record" + (count == 1 ? "" : "s") + " from record " +
              std::to_string(from);
    else
      text += "An unknown number of records from record " + std::to_string(from);
    if (count != 0)
      text += " (log identity " + (oldId.empty() ? std::string("-") : oldId) +
              ") were skipped; shipping goes on from record " + std::to_string(resume) + " (log identity " +
              newId + ").";
    Say("shipping " + log.log + " to " + url + ": " + text);
    evtfile::Event e;
    e.timeGenerated = e.timeWritten = uint32_t(time(nullptr));
    e.eventId = 6100;
    e.eventType = 2;
    e.source = u"EventLog";
    e.computer = config.computer;
    e.strings = {Utf16(text)};
    uint32_t number = 0;
    int rc = evtfile::AppendRecord(config.systemLogPath, e, config.systemOptions, &number);
    if (rc != 0) Say("cannot write to the System log " + config.systemLogPath + ": " + ErrnoText(rc));
  }

  // Begins the log anew from its oldest record (a first sight, or a log
  // cleared or replaced).
  bool Begin(const std::vector<FileInfo> &files, const char *why) {
    if (files.empty() || files.front().first == 0) return false;
    Cursor c;
    const uint8_t *p;
    uint32_t len, num;
    if (!c.Open(files.front().path, 0, &files.front()) || !c.Peek(&p, &len, &num)) return false;
    const std::string id = Identity(log.log, config.computer, p, len);
    LaneStatus old = Get();
    uint32_t seen;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      seen = state->seen[key];
      LaneStatus &s = state->lanes[key];
      s.log = log.log;
      s.target = url;
      if (why) {
        uint64_t lost = seen >= old.next && old.next ? uint64_t(seen) - old.next + 1 : 0;
        s.skipped += lost;  // what is known to be lost
      }
      s.logid = id;
      s.next = num;
      state->check[key] = "-";
      state->seen[key] = 0;
      state->Save();
    }
    if (why) {
      // Records seen but not delivered are known lost; when the lane had read
      // the previous log's last file to its end, nothing else was; otherwise
      // what it held after the bookmark is not known.
      uint64_t lost = seen >= old.next && old.next ? uint64_t(seen) - old.next + 1 : drained ? 0 : kUnknown;
      Gap(old.next, lost, why, old.logid, id, num);
    }
    readNext = num;
    return cursor.Open(files.front().path, num, &files.front());
  }

  // Skips to record `to` of the same log (records before it are gone).
  bool SkipTo(const std::vector<FileInfo> &files, const FileInfo &f, const std::string &id) {
    const uint32_t from = readNext;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      LaneStatus &s = state->lanes[key];
      s.skipped += f.first - from;
      s.next = f.first;
      state->check[key] = "-";
      state->Save();
    }
    (void)files;
    Gap(from, f.first - from, "they were removed from the log (an archive deleted) before they were shipped",
        id, id, f.first);
    readNext = f.first;
    return cursor.Open(f.path, f.first, &f);
  }

  // Puts the cursor at readNext (from the bookmark when it is closed),
  // dealing with gaps. False when there is nothing to read yet.
  bool Position() {
    for (int look = 0; look < 2; ++look) {
      if (look) Sleep(100);
      std::vector<FileInfo> files = Enumerate(log);
      LaneStatus s = Get();
      std::string check;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        check = state->check[key];
      }
      if (s.next == 0 || s.logid.empty()) {
        if (files.empty() || files.front().first == 0) return false;
        return Begin(files, nullptr);
      }
      uint32_t want = cursor.isOpen() ? readNext : s.next;
      readNext = want;
      // The record before `want`: where it is, and whether it is the one shipped.
      const FileInfo *holder = nullptr;
      for (const FileInfo &f : files)
        if (f.first != 0 && f.first <= want) holder = &f;
      const FileInfo *after = nullptr;
      for (const FileInfo &f : files)
        if (f.first > want && (!after || f.first < after->first)) after = &f;
      bool emptyLiveContinues = false;
      for (const FileInfo &f : files)
        if (f.live && f.first == 0 && f.next == want) emptyLiveContinues = true;
      if (holder) {
        Cursor c;
        if (!c.Open(holder->path, want, holder)) continue;
        if (c.number() == want) {
          // The record before it, when it is in this file and was shipped from here.
          uint64_t h = 0;
          if (want > holder->first && !cursor.isOpen() && check != "-" && HashOf(files, want - 1, &h) &&
              Hex(h) != check) {
            if (look) return Begin(files, "the log was cleared or replaced");
            continue;
          }
          readNext = want;
          return cursor.Open(holder->path, want, holder);
        }
        // The holder ends before `want`.
        if (after) {
          if (after->first == c.number()) continue;  // a file boundary seen mid-archive
        }
        if (emptyLiveContinues) return false;
        if (holder->live) {
          // The live log ends below the bookmark: it is not the log shipped.
          if (look) return Begin(files, "the bookmark is ahead of the log (the log was cleared or replaced)");
          continue;
        }
        if (!after) {
          if (look) return Begin(files, "the log was cleared or replaced");
          continue;
        }
        if (look) return SkipTo(files, *after, s.logid);
        continue;
      }
      if (emptyLiveContinues) return false;
      if (after) {
        if (look) return SkipTo(files, *after, s.logid);
        continue;
      }
      if (files.empty()) return false;  // no log yet (a log deleted and not begun anew)
      // Only an empty live log numbering elsewhere.
      for (const FileInfo &f : files)
        if (f.live && f.first == 0 && f.next < want) {
          if (look) {
            // Nothing to begin from yet: wait for its first record, then begin.
            return false;
          }
        }
      return false;
    }
    return false;
  }

  // The next record to send: false when there is none yet.
  bool NextRecord(std::vector<uint8_t> *bytes, uint32_t *number) {
    if (!cursor.isOpen() && !Position()) return false;
    const uint8_t *p;
    uint32_t len, num;
    for (int tries = 0; tries < 3; ++tries) {
      if (cursor.Peek(&p, &len, &num)) {
        bytes->assign(p, p + len);
        *number = num;
        cursor.Skip(len);
        readNext = num + 1;
        return true;
      }
      if (tries == 0) {
        cursor.Refresh();
        continue;
      }
      // At the end of what the file holds.
      if (SameFile(log.path, cursor.dev(), cursor.ino())) return false;  // the live log: wait
      // Archived, deleted or replaced: the next file.
      std::vector<FileInfo> files = Enumerate(log);
      bool found = false;
      for (const FileInfo &f : files)
        if (f.first == readNext && cursor.Open(f.path, readNext, &f)) found = true;
      if (found) continue;
      for (const FileInfo &f : files)
        if (f.live && f.first == 0 && f.next == readNext)
          return false;  // begun anew, numbering on: empty yet
      // Nothing follows: settle what is in flight, then look for a gap.
      if (!Commit(5000)) return false;
      if (!inFlight.empty()) {
        Fail("the collector did not take the last records in time");
        return false;
      }
      cursor.Close();
      drained = true;
      const bool positioned = Position();
      drained = false;
      return positioned && NextRecord(bytes, number);
    }
    return false;
  }

  void Run() {
    int backoffMs = 50;
    int64_t lastNote = 0;
    while (!Stopped()) {
      if (!transport) {
        auto t = MakeTransport(target, log.tls);
        std::string error;
        if (!t->Connect(&error)) {
          SetError(error);
          if (!Sleep(backoffMs)) break;
          backoffMs = std::min(backoffMs * 2, 5000);
          continue;
        }
        backoffMs = 50;
        transport = std::move(t);
        deliveredSeen = 0;
        inFlight.clear();
        cursor.Close();
        SetError("");
      }
      // A batch: at most 1024 records, and at most 4096 in flight.
      size_t sent = 0;
      std::vector<uint8_t> bytes;
      uint32_t number = 0;
      bool failed = false;
      std::string logid = Get().logid;
      while (sent < 1024 && inFlight.size() < 4096 && NextRecord(&bytes, &number)) {
        if (!transport) {
          failed = true;
          break;
        }
        evtfile::Event e;
        if (!evtfile::DecodeRecord(bytes.data(), bytes.size(), &e)) continue;
        if (e.computer.empty()) e.computer = config.computer;
        logid = Get().logid;
        std::string error;
        if (!transport->Send(Format(e, log.log, logid), &error)) {
          Fail(error);
          failed = true;
          break;
        }
        inFlight.push_back(Sent{number, Fnv(bytes.data(), bytes.size())});
        {
          std::lock_guard<std::mutex> lock(state->mu);
          uint32_t &seen = state->seen[key];
          if (number > seen) seen = number;
        }
        ++sent;
      }
      if (failed || !transport) continue;
      if (sent == 0) {
        // Nothing new: what is in flight is settled, the state saved, and the
        // lane looks again soon.
        if (!inFlight.empty() && !Commit(200)) continue;
        {
          std::lock_guard<std::mutex> lock(state->mu);
          if (state->dirty) state->Save();
        }
        if (NowMs() - lastNote > 60000) lastNote = NowMs();
        if (!Sleep(100)) break;
        continue;
      }
      Commit(inFlight.size() >= 4096 ? 1000 : 0);
    }
    if (transport && !inFlight.empty()) Commit(1000);
    std::lock_guard<std::mutex> lock(state->mu);
    state->Save();
  }
};

// ---- Public.

bool ParseTarget(const std::string &url, Target *out, std::string *why) {
  auto fail = [&](const char *w) {
    if (why) *why = w;
    return false;
  };
  static const struct {
    const char *scheme;
    Target::Kind kind;
  } kSchemes[] = {{"tcp://", Target::kTcp},
                  {"tls://", Target::kTls},
                  {"relp://", Target::kRelp},
                  {"relp+tls://", Target::kRelpTls}};
  std::string rest;
  bool known = false;
  for (const auto &s : kSchemes)
    if (url.compare(0, std::strlen(s.scheme), s.scheme) == 0) {
      out->kind = s.kind;
      rest = url.substr(std::strlen(s.scheme));
      known = true;
    }
  if (!known) return fail("not tcp://, tls://, relp:// or relp+tls://host:port");
  size_t colon;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return fail("a bad [address]");
    out->host = rest.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = rest.rfind(':');
    if (colon == std::string::npos) return fail("no port");
    out->host = rest.substr(0, colon);
    if (out->host.find(':') != std::string::npos) return fail("an IPv6 address must be in brackets");
  }
  out->port = rest.substr(colon + 1);
  if (out->host.empty() || out->port.empty() || out->port.size() > 5) return fail("no host or a bad port");
  for (char c : out->port)
    if (c < '0' || c > '9') return fail("a bad port");
  long p = std::strtol(out->port.c_str(), nullptr, 10);
  if (p < 1 || p > 65535) return fail("a bad port");
  for (char c : out->host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_'))
      return fail("a bad host name");
  return true;
}

std::string Format(const evtfile::Event &e, const std::string &log, const std::string &logid) {
  std::string m;
  m.reserve(256);
  m += '<';
  m += std::to_string(1 * 8 + Severity(e.eventType));
  m += ">1 ";
  time_t t = time_t(e.timeGenerated);
  struct tm tm;
  gmtime_r(&t, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  m += stamp;
  m += ' ';
  const std::string source = Utf8(e.source), host = Utf8(e.computer);
  m += HeaderField(host, 255);
  m += ' ';
  m += HeaderField(source, 48);
  m += " - ";
  m += HeaderField(log, 32);
  m += " [event@32473";
  Param(m, "host", host);
  Param(m, "log", log);
  Param(m, "logid", logid);
  Param(m, "record", std::to_string(e.recordNumber));
  Param(m, "source", source);
  Param(m, "eventID", std::to_string(e.eventId));
  Param(m, "code", std::to_string(e.eventId & 0xFFFF));
  Param(m, "type", TypeName(e.eventType));
  Param(m, "category", std::to_string(e.eventCategory));
  std::string text;
  for (size_t i = 0; i < e.strings.size(); ++i) {
    std::string s = Utf8(e.strings[i]);
    Param(m, "string", s);
    if (i) text += '\n';
    text += s;
  }
  m += ']';
  if (!text.empty()) {
    m += ' ';
    m += text;
  }
  return m;
}

std::vector<LaneStatus> Status(const Config &config) {
  StateFile st;
  st.path = config.stateFile;
  st.Load();
  std::vector<LaneStatus> out;
  for (auto &kv : st.lanes) {
    LaneStatus s = kv.second;
    for (const LogConfig &l : config.logs) {
      if (l.log != s.log) continue;
      std::vector<FileInfo> files = Enumerate(l);
      uint32_t last = LastOf(files);
      uint32_t oldest = 0;
      for (const FileInfo &f : files)
        if (f.first && (!oldest || f.first < oldest)) oldest = f.first;
      uint32_t from = std::max(s.next, oldest);
      s.pending = last >= from && from ? uint64_t(last) - from + 1 : 0;
      if (s.next == 0 && oldest) s.pending = uint64_t(last) - oldest + 1;
    }
    out.push_back(s);
  }
  return out;
}

Shipper::Shipper(Config config) : m_state(std::make_shared<StateFile>()) {
  m_state->path = config.stateFile;
  const std::string lock = config.stateFile + ".lock";
  m_lockFd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (m_lockFd >= 0 && flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
    close(m_lockFd);
    m_lockFd = -1;
    if (config.say) config.say("another shipper uses " + config.stateFile + ": this one ships nothing");
    return;
  }
  if (m_lockFd < 0) {
    if (config.say) config.say("cannot open " + lock + ": " + ErrnoText(errno) + ": nothing shipped");
    return;
  }
  m_state->Load();
  Reconfigure(config);
}

Shipper::~Shipper() {
  Stop();
  if (m_lockFd >= 0) close(m_lockFd);
}

void Shipper::Reconfigure(const Config &config) {
  if (m_lockFd < 0) return;
  std::lock_guard<std::mutex> lock(m_mu);
  m_config.stateFile = config.stateFile;
  m_config.systemLogPath = config.systemLogPath;
  m_config.systemOptions = config.systemOptions;
  m_config.computer = config.computer;
  if (!m_config.say) m_config.say = config.say;
  auto same = [](const LogConfig &a, const LogConfig &b) {
    return a.log == b.log && a.path == b.path && a.archivePrefix == b.archivePrefix &&
           a.tls.caFile == b.tls.caFile && a.tls.certFile == b.tls.certFile && a.tls.keyFile == b.tls.keyFile;
  };
  // Lanes no longer wanted (or whose settings changed) stop.
  std::vector<std::unique_ptr<Lane>> keep;
  for (auto &lane : m_lanes) {
    bool wanted = false;
    for (const LogConfig &l : config.logs)
      if (same(l, lane->log) && std::find(l.targets.begin(), l.targets.end(), lane->url) != l.targets.end())
        wanted = true;
    if (wanted) {
      keep.push_back(std::move(lane));
      continue;
    }
    {
      std::lock_guard<std::mutex> g(lane->mu);
      lane->stop = true;
    }
    lane->cv.notify_all();
    lane->thread.join();
  }
  m_lanes = std::move(keep);
  for (const LogConfig &l : config.logs) {
    for (const std::string &url : l.targets) {
      bool have = false;
      for (auto &lane : m_lanes)
        if (lane->log.log == l.log && lane->url == url) have = true;
      if (have) continue;
      Target t;
      std::string why;
      if (!ParseTarget(url, &t, &why)) {
        if (m_config.say)
          m_config.say("log " + l.log + ": ForwardTo \"" + url + "\": " + why + ": not shipped");
        continue;
      }
      auto lane = std::make_unique<Lane>();
      lane->log = l;
      lane->url = url;
      lane->target = t;
      lane->config = m_config;
      lane->config.logs.clear();
      lane->state = m_state;
      lane->key = StateFile::Key(l.log, url);
      {
        std::lock_guard<std::mutex> g(m_state->mu);
        LaneStatus &s = m_state->lanes[lane->key];
        s.log = l.log;
        s.target = url;
      }
      Lane *raw = lane.get();
      lane->thread = std::thread([raw] { raw->Run(); });
      m_lanes.push_back(std::move(lane));
    }
  }
}

void Shipper::Stop() {
  std::lock_guard<std::mutex> lock(m_mu);
  for (auto &lane : m_lanes) {
    std::lock_guard<std::mutex> g(lane->mu);
    lane->stop = true;
    lane->cv.notify_all();
  }
  for (auto &lane : m_lanes)
    if (lane->thread.joinable()) lane->thread.join();
  m_lanes.clear();
}

std::vector<LaneStatus> Shipper::Lanes() {
  Config c;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    c.stateFile = m_config.stateFile;
    for (auto &lane : m_lanes) c.logs.push_back(lane->log);
  }
  {
    std::lock_guard<std::mutex> g(m_state->mu);
    m_state->Save();
  }
  return Status(c);
}

std::vector<LaneStatus> Shipper::Counts() {
  std::vector<LaneStatus> out;
  std::lock_guard<std::mutex> g(m_state->mu);
  for (auto &kv : m_state->lanes) out.push_back(kv.second);
  return out;
}

void Shipper::SayStatus() {
  for (const LaneStatus &s : Lanes()) {
    if (!m_config.say) break;
    m_config.say("shipping " + s.log + " to " + s.target + ": shipped " + std::to_string(s.shipped) +
                 ", pending " + std::to_string(s.pending) + ", skipped " + std::to_string(s.skipped) +
                 (s.lastError.empty() ? std::string() : ", last error: " + s.lastError));
  }
}

}  // namespace evtship
