// The event-log service's wire protocol (see proto.h).
#include "proto.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "evtsys.h"

namespace evtproto {
namespace {

// Builds a frame's payload by appending to one vector. Callers first resize out() to kHeaderSize,
// so the payload lands behind room that Frame fills in at the end. Integers go out in the
// machine's own byte order, so both ends must share it.
class Writer {
 public:
  void u16(uint16_t v) { Raw(&v, 2); }
  void u32(uint32_t v) { Raw(&v, 4); }
  // The length prefix counts UTF-16 units, not bytes: a three-unit text takes 4 + 6 = 10 bytes.
  void Text(const std::u16string &s) {
    u32(uint32_t(s.size()));
    Raw(s.data(), s.size() * 2);
  }
  void Bytes(const std::vector<uint8_t> &b) {
    u32(uint32_t(b.size()));
    Raw(b.data(), b.size());
  }
  std::vector<uint8_t> &out() { return m_out; }

 private:
  void Raw(const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    m_out.insert(m_out.end(), b, b + n);
  }
  std::vector<uint8_t> m_out;
};

// Walks a payload it does not own, so the buffer must outlive it. After a read returns false the
// position may already be past a length prefix, so callers give up on the whole payload.
class Reader {
 public:
  Reader(const uint8_t *p, size_t n) : m_p(p), m_n(n) {}
  bool u16(uint16_t *v) { return Raw(v, 2); }
  bool u32(uint32_t *v) { return Raw(v, 4); }
  bool Text(size_t maxUnits, std::u16string *s) {
    uint32_t n = 0;
    // Both limits are checked before resize, so a false length cannot cause a large allocation.
    // Widening to size_t keeps the doubling from wrapping in 32 bits.
    if (!u32(&n) || n > maxUnits || size_t(n) * 2 > m_n - m_at) return false;
    s->resize(n);
    return Raw(&(*s)[0], size_t(n) * 2);
  }
  bool Bytes(size_t max, std::vector<uint8_t> *b) {
    uint32_t n = 0;
    if (!u32(&n) || n > max || n > m_n - m_at) return false;
    b->assign(m_p + m_at, m_p + m_at + n);
    m_at += n;
    return true;
  }
  bool AtEnd() const { return m_at == m_n; }

 private:
  bool Raw(void *v, size_t n) {
    // m_at never passes m_n, so the subtraction cannot wrap, whereas m_at + n could.
    if (n > m_n - m_at) return false;
    if (n) std::memcpy(v, m_p + m_at, n);
    m_at += n;
    return true;
  }
  const uint8_t *m_p;
  size_t m_n;
  size_t m_at = 0;
};

// Called last, when the payload is complete, because the length is taken from the vector's size.
// `out` must already hold the kHeaderSize bytes reserved at its front, or the subtraction wraps.
void Frame(std::vector<uint8_t> &out, uint16_t type, uint32_t sequence) {
  Header h;
  h.type = type;
  h.length = uint32_t(out.size() - kHeaderSize);
  h.sequence = sequence;
  PutHeader(h, out.data());
}

// An empty SID is accepted and means the event has none. Otherwise the count in byte 1 fixes the
// size: 5 sub-authorities need exactly 8 + 4 * 5 = 28 bytes.
bool ValidSid(const std::vector<uint8_t> &sid) {
  if (sid.empty()) return true;
  // Revision 1, at most 15 sub-authorities, exactly as long as they say.
  return sid.size() >= 8 && sid[0] == 1 && sid[1] <= 15 && sid.size() == 8 + 4 * size_t(sid[1]);
}

}  // namespace

const char *FaultText(Fault f) {
  switch (f) {
    case Fault::kNone:
      return "none";
    case Fault::kBadMagic:
      return "not a frame of this protocol";
    case Fault::kBadVersion:
      return "unsupported protocol version";
    case Fault::kBadType:
      return "unknown message type";
    case Fault::kOversized:
      return "frame larger than the limit";
    case Fault::kMalformed:
      return "malformed payload";
  }
  return "unknown";
}

// Fields are copied one at a time to fixed offsets, 16 bytes in all, so neither struct padding nor
// the alignment of `out` matters.
void PutHeader(const Header &h, uint8_t out[kHeaderSize]) {
  std::memcpy(out, &h.magic, 4);
  std::memcpy(out + 4, &h.version, 2);
  std::memcpy(out + 6, &h.type, 2);
  std::memcpy(out + 8, &h.length, 4);
  std::memcpy(out + 12, &h.sequence, 4);
}

// Fills *h even when it returns a fault. The type is not checked here; the length is, so a caller
// can refuse an oversized frame before reading its payload.
Fault GetHeader(const uint8_t in[kHeaderSize], Header *h) {
  std::memcpy(&h->magic, in, 4);
  std::memcpy(&h->version, in + 4, 2);
  std::memcpy(&h->type, in + 6, 2);
  std::memcpy(&h->length, in + 8, 4);
  std::memcpy(&h->sequence, in + 12, 4);
  if (h->magic != kMagic) return Fault::kBadMagic;
  if (h->version != kVersion) return Fault::kBadVersion;
  if (h->length > kMaxPayload) return Fault::kOversized;
  return Fault::kNone;
}

// The order of the fields is the format: DecodeReport reads them in the same order. With a
// three-unit source and no SID, data or strings, the payload is 14 + 10 + 4 + 4 = 32 bytes.
std::vector<uint8_t> EncodeReport(const evtfile::Event &e, uint32_t sequence) {
  Writer w;
  w.out().resize(kHeaderSize);
  w.u16(e.eventType);
  w.u16(e.eventCategory);
  w.u32(e.eventId);
  w.u32(e.timeGenerated);
  w.u16(uint16_t(e.strings.size()));
  w.Text(e.source);
  w.Bytes(e.userSid);
  w.Bytes(e.data);
  for (const auto &s : e.strings) w.Text(s);
  // An empty vector tells the caller that the event does not fit in a frame.
  if (w.out().size() - kHeaderSize > kMaxPayload) return {};
  Frame(w.out(), kReport, sequence);
  // out() returns a reference, so without the move the frame would be copied.
  return std::move(w.out());
}

// Decodes into a local event and moves it to *out only once every check has passed, so a fault
// leaves *out untouched.
Fault DecodeReport(const uint8_t *p, size_t n, evtfile::Event *out) {
  Reader r(p, n);
  evtfile::Event e;
  uint16_t count = 0;
  if (!r.u16(&e.eventType) || !r.u16(&e.eventCategory) || !r.u32(&e.eventId) || !r.u32(&e.timeGenerated) ||
      !r.u16(&count) || count > kMaxStrings || !r.Text(kMaxSourceUnits, &e.source) || e.source.empty() ||
      !r.Bytes(kMaxSidSize, &e.userSid) || !ValidSid(e.userSid) || !r.Bytes(kMaxDataSize, &e.data))
    return Fault::kMalformed;
  // `count` was held to kMaxStrings above, which bounds this allocation.
  e.strings.resize(count);
  for (auto &s : e.strings)
    if (!r.Text(kMaxStringUnits, &s)) return Fault::kMalformed;
  // Bytes left over mean that the sender's idea of the layout differs, so the report is refused.
  if (!r.AtEnd()) return Fault::kMalformed;
  // A NUL inside a text would end it early in the file: refused, not cut.
  auto hasNul = [](const std::u16string &s) { return s.find(char16_t(0)) != std::u16string::npos; };
  if (hasNul(e.source)) return Fault::kMalformed;
  for (const auto &s : e.strings)
    if (hasNul(s)) return Fault::kMalformed;
  *out = std::move(e);
  return Fault::kNone;
}

namespace {

// A frame whose payload is two u32: a status and what goes with it.
std::vector<uint8_t> EncodeStatus(uint16_t type, uint32_t sequence, uint32_t status, uint32_t value) {
  Writer w;
  w.out().resize(kHeaderSize);
  w.u32(status);
  w.u32(value);
  Frame(w.out(), type, sequence);
  return std::move(w.out());
}

}  // namespace

std::vector<uint8_t> EncodeAck(uint32_t sequence, uint32_t status, uint32_t number) {
  return EncodeStatus(kAck, sequence, status, number);
}

Fault DecodeAck(const uint8_t *p, size_t n, uint32_t *status, uint32_t *number) {
  Reader r(p, n);
  if (!r.u32(status) || !r.u32(number) || !r.AtEnd()) return Fault::kMalformed;
  return Fault::kNone;
}

std::vector<uint8_t> EncodeEmpty(uint16_t type, uint32_t sequence) {
  std::vector<uint8_t> out(kHeaderSize);
  Frame(out, type, sequence);
  return out;
}

// Prepares a message that carries `frame` and passes `fd` along with it. Nothing is copied or
// duplicated here: the frame must stay alive and unchanged, and fd open, until the message is
// sent. m_msg points into this object's own members, so it must not be relocated bytewise.
DescriptorMessage::DescriptorMessage(const std::vector<uint8_t> &frame, int fd)
    : m_iov{const_cast<uint8_t *>(frame.data()), frame.size()}, m_msg{} {
  std::memset(&m_control, 0, sizeof m_control);
  m_msg.msg_iov = &m_iov;
  m_msg.msg_iovlen = 1;
  m_msg.msg_control = m_control.buf;
  m_msg.msg_controllen = sizeof m_control.buf;
  // CMSG_FIRSTHDR looks at msg_controllen and gives null when it is too small, so the control
  // buffer has to be set first.
  struct cmsghdr *cm = CMSG_FIRSTHDR(&m_msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
}

std::vector<uint8_t> EncodeChannelAnswer(uint32_t sequence, uint32_t status, uint32_t size) {
  return EncodeStatus(kChannel, sequence, status, size);
}

// The payload has the same two u32 as an acknowledgement, so that decoder serves here too.
Fault DecodeChannelAnswer(const uint8_t *p, size_t n, uint32_t *status, uint32_t *size) {
  return DecodeAck(p, n, status, size);
}

// ---- The channel.

int MakeChannel(uint8_t **mapped) {
  // The caller owns both the returned descriptor and the mapping. Sealing must be allowed at
  // creation, since a memfd otherwise refuses further seals.
  int fd = evtsys::g_calls.memfd_create("exeventlog-channel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  void *p = MAP_FAILED;
  // The size is set before the seals, which forbid changing it afterwards; F_SEAL_SEAL then fixes
  // the set of seals. The new pages read as zero, so only words that start otherwise are stored
  // below.
  if (evtsys::g_calls.ftruncate(fd, off_t(kChannelSize)) == 0 &&
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
    p = mmap(nullptr, kChannelSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    // close may overwrite errno, and the caller needs the reason of the first failure.
    int err = errno;
    evtsys::g_calls.close(fd);
    errno = err;
    return -1;
  }
  *mapped = static_cast<uint8_t *>(p);
  StoreWord(*mapped, kChMagic, kChannelMagic);
  StoreWord(*mapped, kChSize, uint32_t(kChannelSize));
  StoreWord(*mapped, kChServiceAsleep, 1);
  return fd;
}

// Takes over `fd` and closes it whatever the outcome; the mapping outlives it. Returns nullptr
// when anything does not match.
uint8_t *MapChannel(int fd) {
  struct stat st;
  const int seals = fcntl(fd, F_GET_SEALS);
  const int needed = F_SEAL_SHRINK | F_SEAL_GROW;
  void *p = MAP_FAILED;
  // Without the shrink seal the other process could truncate the file, and touching the lost pages
  // would raise SIGBUS. The test for a negative value is needed because -1 has every bit set and
  // would pass the mask.
  if (seals >= 0 && (seals & needed) == needed && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size == off_t(kChannelSize))
    p = mmap(nullptr, kChannelSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return nullptr;
  uint8_t *channel = static_cast<uint8_t *>(p);
  // MADV_DONTFORK keeps the mapping out of children of fork(), where touching its address faults.
  if (madvise(p, kChannelSize, MADV_DONTFORK) != 0 || LoadWord(channel, kChMagic) != kChannelMagic) {
    munmap(p, kChannelSize);
    return nullptr;
  }
  return channel;
}

void UnmapChannel(uint8_t *mapped) {
  if (mapped) munmap(mapped, kChannelSize);
}

// Sleeps only while the word still equals `seen`, so a change made just before the call is not
// missed. It may also return on a timeout or a signal, and the result is dropped: callers must
// read the word again. The timeout is relative: 1500000000 ns becomes 1 s and 500000000 ns. The
// futex is not a private one, since the word is shared between processes.
void WaitWord(uint8_t *channel, size_t at, uint32_t seen, int64_t timeoutNs) {
  struct timespec t = {time_t(timeoutNs / 1000000000), long(timeoutNs % 1000000000)};
  (void)syscall(SYS_futex, ChannelWord(channel, at), FUTEX_WAIT, seen, &t, nullptr, 0);
}

// Wakes at most one waiter. The word must be changed before this call, or the waiter may see the
// old value and sleep again.
void WakeWord(uint8_t *channel, size_t at) {
  (void)syscall(SYS_futex, ChannelWord(channel, at), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// ---- Waiting awake.

using evtfile::CoarseNs;

// Says whether waiting awake is worth trying now. Once a pause has run out, counting starts
// afresh.
bool AwakePolicy::Allowed() {
  if (m_asleepUntil) {
    if (CoarseNs() < m_asleepUntil) return false;
    m_asleepUntil = 0;
    m_waits = m_misses = 0;
  }
  return true;
}

// Reports how one awake wait ended. Waits are judged in blocks of kWindow: more than kMaxMisses
// misses in a block stop awake waiting for kAsleepNs, while exactly kMaxMisses do not.
void AwakePolicy::Done(bool caught) {
  if (!caught) ++m_misses;
  if (++m_waits < kWindow) return;
  if (m_misses > kMaxMisses) m_asleepUntil = CoarseNs() + kAsleepNs;
  m_waits = m_misses = 0;
}

// ---- The registry's commit counter.

namespace {
constexpr size_t kGenerationMapSize = 4096;  // the size the registry's store gives the file
}

Generation::~Generation() { Unmap(); }

// Drops any earlier mapping first, so after a failure Read returns false. When opening for writing
// fails, it falls back to a read-only mapping and still succeeds, with Bump then doing nothing.
bool Generation::Map(const std::string &configDir, bool writable, unsigned createMode) {
  Unmap();
  struct stat dir;
  if (stat(configDir.c_str(), &dir) != 0) return false;
  const std::string path = configDir + "/registry.db-gen";
  int fd = -1;
  if (writable) {
    fd = createMode != 0 ? open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, createMode)
                         : open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat made;
    // The umask may have removed bits from createMode at open; they are restored only on a file
    // that is still empty and belongs to this user.
    if (fd >= 0 && createMode != 0 && fstat(fd, &made) == 0 && made.st_size == 0 && made.st_uid == geteuid())
      (void)fchmod(fd, createMode);
  }
  const bool rw = fd >= 0;
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            (st.st_uid == 0 || st.st_uid == geteuid() || st.st_uid == dir.st_uid);
  // Touching a mapped page past the end of the file raises SIGBUS, so a short file is extended
  // with zeros when creating is allowed, and refused otherwise.
  if (ok && st.st_size < off_t(kGenerationMapSize))
    ok = rw && createMode != 0 && ftruncate(fd, kGenerationMapSize) == 0;
  void *p = ok ? mmap(nullptr, kGenerationMapSize, rw ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0)
               : MAP_FAILED;
  close(fd);
  if (p == MAP_FAILED) return false;
  m_word = static_cast<uint64_t *>(p);
  m_writable = rw;
  return true;
}

void Generation::Unmap() {
  if (m_word) munmap(m_word, kGenerationMapSize);
  m_word = nullptr;
  m_writable = false;
}

bool Generation::Read(uint64_t *out) const {
  if (!m_word) return false;
  *out = __atomic_load_n(m_word, __ATOMIC_SEQ_CST);
  return true;
}

// The atomic add keeps increments from several processes from being lost. On a read-only mapping a
// store would fault, hence the check.
void Generation::Bump() {
  if (m_word && m_writable) __atomic_add_fetch(m_word, 1, __ATOMIC_SEQ_CST);
}

}  // namespace evtproto
