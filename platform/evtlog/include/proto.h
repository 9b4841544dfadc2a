// The event-log service's wire protocol: what a process that reports events
// sends to exeventlogd over the Unix stream socket of a shared system root
// (System32/config/eventlog.sock), and what it gets back; and the
// shared-memory channel a connection may have beside its socket.
//
// Every message is one frame: a 16-byte header, then `length` bytes of
// payload. All numbers are little-endian; texts are UTF-16LE code units.
//
//   u32 magic    "EXEL" (0x4c455845)
//   u16 version  kVersion
//   u16 type     kReport, kAck, kChannel, kWake
//   u32 length   payload bytes, at most kMaxPayload
//   u32 sequence chosen by the client, echoed in the answer
//
// kReport (client -> service): one record.
//   u16 type, u16 category, u32 event id, u32 time generated (Unix seconds),
//   u16 number of strings (at most 256), text source (1-255 units),
//   bytes user SID (0 or a valid SID), bytes data (at most 61,440),
//   then each string as a text (at most 31,839 units).
//   A text is u32 count + the units; bytes are u32 count + the bytes. The
//   payload ends exactly after the last string.
// kAck (service -> client): u32 Win32 status, u32 record number (when the
//   status is 0: the record is in the file).
//
// kChannel (client -> service, no payload): asks for the connection's
//   channel. Answered with a kChannel frame: u32 Win32 status, u32 size; with
//   status 0 the answer's first byte carries the channel's descriptor
//   (SCM_RIGHTS). A connection has at most one channel; a service that does
//   not offer one (memory, --no-channels) answers a status, and a service
//   that does not know the type refuses it (kAck ERROR_INVALID_DATA, closed):
//   the client then uses frames only.
// kWake (either way, no payload): "look at the channel". Never answered.
// kClear (client -> service): clears a log. u16 length + that many bytes of
//   the log's name (ASCII), u8 flags (1: keep the cleared records for a
//   backup). Only root may clear a shared log: anyone else is answered
//   ERROR_ACCESS_DENIED. Answered with a kAck (status, record number 0);
//   with the flag and status 0 the cleared records are in the file
//   ClearedName(...) names, for the client to copy and remove.
//
// A frame the service cannot take (bad magic, another version, oversized,
// malformed payload) is answered with a kAck carrying the status when the
// header could be read, and the connection is closed.
//
// The channel: kChannelSize bytes of a memfd that the service made, sized
// and sealed (no shrinking, no growing, no more seals), mapped by both. It
// holds one slot: the record of the one report in flight on the connection
// (a thread takes a connection for its report; several threads of a process
// use several connections). Records whose payload exceeds kChannelPayloadMax
// go as kReport frames, on the same connection.
//   state           kSlotIdle, kSlotReady (the client's), kSlotTaken,
//                   kSlotAnswered (the service's)
//   sequence        chosen by the client, echoed in the answer
//   length          payload bytes at kChannelPayloadAt (a kReport payload)
//   status, number  the answer, as in kAck
//   service asleep  set by the service before it sleeps: a client that makes
//                   its slot ready then sends a kWake frame
//   client asleep   set by the client before it sleeps: the service that
//                   answers then sends a kWake frame (1), or wakes the
//                   futex of the state word (kClientAsleepOnFutex)
//   wakes           set by the service before it hands the channel over:
//                   kWakesByFutex when it wakes a client asleep on the state
//                   word's futex (0, from a service of an earlier build: it
//                   only sends kWake frames, and its clients sleep in poll())
// Each side stores its word, then reads the other's: a record is
// never left ready with its service asleep, nor an answer with its client
// asleep. While both are awake, nothing goes through the socket. A client
// asleep on the futex waits for a change of the state word from the value it
// last read, a few milliseconds at a time: between, it looks at its socket
// for the end of the connection (a service that died wakes nobody).
// The service copies the payload into its own memory before it checks it,
// takes nothing else from the slot but the length (read once, at most
// kChannelPayloadMax) and the sequence (only echoed), and sets kSlotTaken
// before it appends: a client whose service went away (the socket's end of
// file) with the slot still kSlotReady knows that it was not taken. A
// length beyond the slot, an unknown state or a malformed payload is refused
// as a bad frame is (logged, connection closed). kSlotAnswered with status 0
// is written only for a record in the file. The connection's peer (SO_PEERCRED)
// is the author of what comes through its channel; closing the connection
// ends the channel. The mapping is not inherited across fork(): a child makes
// its own connections.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "evtclock.h"
#include "evtfile.h"
#include "evtlimits.h"

namespace evtproto {

constexpr uint32_t kMagic = 0x4c455845;  // "EXEL"
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 16;
// Large enough for the largest record a reader can be handed (0x7FFFF bytes),
// in UTF-16 with its framing.
constexpr uint32_t kMaxPayload = 1u << 20;

constexpr uint16_t kReport = 1;
constexpr uint16_t kAck = 2;
constexpr uint16_t kChannel = 3;
constexpr uint16_t kWake = 4;
constexpr uint16_t kClear = 5;

constexpr uint16_t kMaxStrings = evtlimits::kMaxStrings;
constexpr size_t kMaxStringUnits = evtlimits::kMaxStringChars;
constexpr size_t kMaxSourceUnits = 255;
constexpr size_t kMaxDataSize = evtlimits::kMaxDataSize;
constexpr size_t kMaxSidSize = 8 + 4 * 15;

// The name of the service's socket inside System32/config.
constexpr const char *kSocketName = "eventlog.sock";

struct Header {
  uint32_t magic = kMagic;
  uint16_t version = kVersion;
  uint16_t type = 0;
  uint32_t length = 0;
  uint32_t sequence = 0;
};

// Why a header or payload was refused.
enum class Fault { kNone, kBadMagic, kBadVersion, kBadType, kOversized, kMalformed };
const char *FaultText(Fault f);

void PutHeader(const Header &h, uint8_t out[kHeaderSize]);
// Reads a header and checks magic, version and length (not the type).
Fault GetHeader(const uint8_t in[kHeaderSize], Header *h);

// A whole kReport frame for `e` (record number, time written and computer
// name are the service's to fill in). Empty when the record is too large for
// one frame.
std::vector<uint8_t> EncodeReport(const evtfile::Event &e, uint32_t sequence);
// Decodes a kReport payload; kMalformed when it breaks any rule above.
Fault DecodeReport(const uint8_t *p, size_t n, evtfile::Event *out);

std::vector<uint8_t> EncodeAck(uint32_t sequence, uint32_t status, uint32_t number);
Fault DecodeAck(const uint8_t *p, size_t n, uint32_t *status, uint32_t *number);

// A frame without payload: a kChannel request or a kWake.
std::vector<uint8_t> EncodeEmpty(uint16_t type, uint32_t sequence);
// The answer to a kChannel request; the channel's descriptor goes with it
// when the status is 0.
std::vector<uint8_t> EncodeChannelAnswer(uint32_t sequence, uint32_t status, uint32_t size);
Fault DecodeChannelAnswer(const uint8_t *p, size_t n, uint32_t *status, uint32_t *size);

// A message for sendmsg of the bytes `frame` with the descriptor `fd` (SCM_RIGHTS), as a channel's
// answer goes with its channel. It points into itself and into `frame`, which outlives it.
class DescriptorMessage {
 public:
  DescriptorMessage(const std::vector<uint8_t> &frame, int fd);
  DescriptorMessage(const DescriptorMessage &) = delete;
  DescriptorMessage &operator=(const DescriptorMessage &) = delete;
  const struct msghdr *Get() const { return &m_msg; }

 private:
  struct iovec m_iov;
  struct msghdr m_msg;
  union {
    char buf[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } m_control;  // last: a cmsghdr ends in a flexible array
};

// A kClear frame, and its payload read back (kMalformed when it is not one).
inline std::vector<uint8_t> EncodeClear(const std::string &log, bool keep, uint32_t sequence) {
  std::vector<uint8_t> out(kHeaderSize);
  Header h;
  h.type = kClear;
  h.length = uint32_t(2 + log.size() + 1);
  h.sequence = sequence;
  PutHeader(h, out.data());
  out.push_back(uint8_t(log.size()));
  out.push_back(uint8_t(log.size() >> 8));
  out.insert(out.end(), log.begin(), log.end());
  out.push_back(keep ? 1 : 0);
  return out;
}
inline Fault DecodeClear(const uint8_t *p, size_t n, std::string *log, bool *keep) {
  if (n < 3) return Fault::kMalformed;
  size_t length = size_t(p[0]) | size_t(p[1]) << 8;
  if (length == 0 || length > 255 || n != 2 + length + 1 || p[2 + length] > 1) return Fault::kMalformed;
  log->assign(reinterpret_cast<const char *>(p + 2), length);
  for (char c : *log)
    if (c < 0x20 || c > 0x7E || c == '/' || c == '\\') return Fault::kMalformed;
  *keep = p[2 + length] == 1;
  return Fault::kNone;
}
// Where the service keeps a cleared log's records for the client `pid`'s
// request `sequence`: a hidden file in the config directory.
inline std::string ClearedName(const std::string &configDir, const std::string &log, int pid,
                               uint32_t sequence) {
  return configDir + "/.cleared-" + log + "." + std::to_string(pid) + "." + std::to_string(sequence) + ".evt";
}

// ---- The shared-memory channel of a connection (see the top of this file).

constexpr uint32_t kChannelMagic = 0x48435845;  // "EXCH"
constexpr size_t kChannelSize = 8192;
constexpr size_t kChannelPayloadAt = 256;
constexpr size_t kChannelPayloadMax = kChannelSize - kChannelPayloadAt;

// The slot's states. Only the client sets kSlotReady (and kSlotIdle); only the
// service sets kSlotTaken and kSlotAnswered.
constexpr uint32_t kSlotIdle = 0;
constexpr uint32_t kSlotReady = 1;
constexpr uint32_t kSlotTaken = 2;
constexpr uint32_t kSlotAnswered = 3;

// Offsets of the channel's words (u32, naturally aligned; each side keeps to
// its own cache line where it can).
constexpr size_t kChMagic = 0;
constexpr size_t kChSize = 4;
constexpr size_t kChServiceAsleep = 64;
constexpr size_t kChState = 128;
constexpr size_t kChSequence = 132;
constexpr size_t kChLength = 136;
constexpr size_t kChStatus = 140;
constexpr size_t kChNumber = 144;
constexpr size_t kChClientAsleep = 192;
constexpr size_t kChWakes = 8;

// The client-asleep word of a client asleep on the state word's futex, and the
// wakes word of a service that wakes it there.
constexpr uint32_t kClientAsleepOnFutex = 2;
constexpr uint32_t kWakesByFutex = 1;

// One word of a mapped channel, read and written atomically, all in one
// order (sequentially consistent): a side that stores its word and then
// reads the other's cannot miss both the peer's record and its request to be
// woken. The peer may change any word at any time: a value read is only ever
// a value.
inline uint32_t *ChannelWord(uint8_t *channel, size_t at) {
  return reinterpret_cast<uint32_t *>(channel + at);
}
inline uint32_t LoadWord(uint8_t *channel, size_t at) {
  return __atomic_load_n(ChannelWord(channel, at), __ATOMIC_SEQ_CST);
}
inline void StoreWord(uint8_t *channel, size_t at, uint32_t v) {
  __atomic_store_n(ChannelWord(channel, at), v, __ATOMIC_SEQ_CST);
}

// Sleeps while the word still holds `seen`, at most timeoutNs (the futex of
// a shared mapping: the peer's WakeWord on its own mapping of the same word
// ends it); a change, a wake, a signal or the time ends the wait alike.
void WaitWord(uint8_t *channel, size_t at, uint32_t seen, int64_t timeoutNs);
// Wakes the thread asleep in WaitWord on the word, if one is.
void WakeWord(uint8_t *channel, size_t at);

// The service's side: a new channel, sealed so that its size can never
// change (the client cannot make the service fault by shrinking it), and
// mapped. -1 with errno on failure.
int MakeChannel(uint8_t **mapped);
// The client's side: maps the channel received as `fd` (taking it: the
// descriptor is closed) when it is one: sealed, kChannelSize bytes, with the
// magic. The mapping is not inherited by children (fork). nullptr when not.
uint8_t *MapChannel(int fd);
void UnmapChannel(uint8_t *mapped);

// What a thread waiting awake does between two looks: tells the CPU that it
// spins (which spares a hyperthread's sibling), no system call.
inline void Pause() { evtfile::SpinPause(); }

// Whether a thread that waits for its peer (a client for its answer, the
// service for the next record) should wait awake, polling, rather than
// asleep: awake, what it waits for is taken as soon as it is there, without
// the wake-up of a sleeping process (two a record when both sides sleep).
// That pays while what it waits for comes within the awake time at least
// half the times; when it does not (the peer is idle, or does not get a CPU
// because others want them all: then waiting awake takes the CPU from it and
// from them), the thread waits asleep for a second. Judged over every kWindow
// awake waits. A thread waiting awake gives its CPU up now and then
// (sched_yield), for a peer that the scheduler put on the same CPU.
class AwakePolicy {
 public:
  // Whether the next wait may be awake; then Done tells how it went: whether
  // what it waited for came while it was awake.
  bool Allowed();
  void Done(bool caught);

 private:
  static constexpr unsigned kWindow = 32;
  static constexpr unsigned kMaxMisses = 16;  // in a window
  static constexpr int64_t kAsleepNs = 1000000000;
  int64_t m_asleepUntil = 0;
  unsigned m_waits = 0, m_misses = 0;
};

// The registry's commit counter of a system root: the 64-bit word at the start
// of System32/config/registry.db-gen, mapped shared. Every commit of the
// registry made through this system's code bumps it, and so does the service
// when it starts and stops listening: a process that found no service (or
// learnt what the registry says) looks again only when it has moved, without
// a system call. Changes made without this code do not bump it.
class Generation {
 public:
  Generation() = default;
  ~Generation();
  Generation(const Generation &) = delete;
  Generation &operator=(const Generation &) = delete;

  // Maps the counter of the root whose System32/config is `configDir`; false
  // when there is none, or it is not a regular file of the directory's owner,
  // of root or of this user (then Read fails). `writable` maps it for Bump,
  // which only a process that may write the file can do; with `createMode`
  // (the registry's store, which owns the file) a writable counter that is
  // missing is made with that mode (whatever the umask) and one that is too
  // short is grown. This is the only code that maps the counter.
  bool Map(const std::string &configDir, bool writable, unsigned createMode = 0);
  void Unmap();
  bool Read(uint64_t *out) const;
  void Bump();
  bool mapped() const { return m_word != nullptr; }

 private:
  uint64_t *m_word = nullptr;
  bool m_writable = false;
};

}  // namespace evtproto
