// NT event-log files (.evt): the on-disk structures, a record encoder and
// decoder, and a reader that walks a file record by record. Appending is in
// evtwriter.h.
//
// Layout of a file this code writes: the 0x30-byte header, the records one
// after the other from offset 0x30 (the log never wraps: a full log is
// archived and begun anew), then the 0x28-byte EOF record, then nothing.
// All numbers are little-endian; texts are UTF-16LE.
//
// Readers need no lock and never trust the header alone: they walk from the
// start offset and stop at the EOF record or at the first byte that is not a
// whole, well-formed record with the expected record number. Whatever lies
// before that point stays readable, so a file left behind by a writer that was
// killed mid-append reads as the records that were complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace evtfile {

constexpr uint32_t kSignature = 0x654c664c;  // "LfLe"
constexpr uint32_t kHeaderSize = 0x30;
constexpr uint32_t kEofSize = 0x28;
constexpr uint32_t kRecordFixedSize = 0x38;  // EVENTLOGRECORD without its variable part
constexpr uint32_t kMinRecordSize = kRecordFixedSize + 2 + 2 + 4;

// Header flags.
constexpr uint32_t kFlagDirty = 1;
constexpr uint32_t kFlagWrapped = 2;
constexpr uint32_t kFlagFull = 4;
constexpr uint32_t kFlagArchiveSet = 8;

// ELF_LOGFILE_HEADER.
struct FileHeader {
  uint32_t HeaderSize;
  uint32_t Signature;
  uint32_t MajorVersion;
  uint32_t MinorVersion;
  uint32_t StartOffset;
  uint32_t EndOffset;            // offset of the EOF record
  uint32_t CurrentRecordNumber;  // number the next record gets
  uint32_t OldestRecordNumber;   // 0 while the log is empty
  uint32_t MaxSize;
  uint32_t Flags;
  uint32_t Retention;
  uint32_t EndHeaderSize;
};
static_assert(sizeof(FileHeader) == kHeaderSize, "header layout");

// ELF_EOF_RECORD.
struct EofRecord {
  uint32_t RecordSizeBeginning;
  uint32_t One, Two, Three, Four;  // 0x11111111 .. 0x44444444
  uint32_t BeginRecord;            // offset of the oldest record
  uint32_t EndRecord;              // offset of this EOF record
  uint32_t CurrentRecordNumber;
  uint32_t OldestRecordNumber;
  uint32_t RecordSizeEnd;
};
static_assert(sizeof(EofRecord) == kEofSize, "EOF record layout");

// One event: what the encoder writes and the decoder gives back.
struct Event {
  uint32_t recordNumber = 0;
  uint32_t timeGenerated = 0;  // Unix seconds
  uint32_t timeWritten = 0;
  uint32_t eventId = 0;
  uint16_t eventType = 0;
  uint16_t eventCategory = 0;
  std::u16string source;
  std::u16string computer;
  std::vector<std::u16string> strings;
  std::vector<uint8_t> userSid;  // empty: none
  std::vector<uint8_t> data;     // raw data, empty: none
};

FileHeader MakeHeader(uint32_t maxSize);
// A header this format accepts, for a file of fileSize bytes.
bool ValidHeader(const FileHeader &h, size_t fileSize);
EofRecord MakeEof(const FileHeader &h);
bool IsEof(const uint8_t *p, size_t n);  // an EOF record starts at p (n bytes available)

// The record bytes of `e` (EVENTLOGRECORD layout, record number e.recordNumber).
std::vector<uint8_t> EncodeRecord(const Event &e);
// The same into *out, whose space is kept (what it held is replaced).
void EncodeRecordInto(const Event &e, std::vector<uint8_t> *out);
// The record as the ANSI reading call hands it out: the same layout with the
// source, computer name and strings as NUL-terminated single-byte texts made
// by `toAnsi`.
std::vector<uint8_t> EncodeRecordAnsi(const Event &e, std::string (*toAnsi)(const std::u16string &));
// Size EncodeRecord would give, without building it.
size_t EncodedSize(const Event &e);

// Checks that a whole, well-formed record starts at p (n bytes available) and
// returns its length, or 0.
uint32_t CheckRecord(const uint8_t *p, size_t n);
// Decodes the record at p (n bytes available); false when it is not valid.
bool DecodeRecord(const uint8_t *p, size_t n, Event *out);

// A record found by the reader.
struct RecordRef {
  uint64_t offset;
  uint32_t length;
  uint32_t number;
};

// What the reader found in a file.
struct Scan {
  std::vector<uint8_t> bytes;  // the whole file as read
  FileHeader header{};
  bool headerValid = false;
  std::vector<RecordRef> records;  // in file order, record numbers consecutive
  uint64_t goodEnd = 0;            // offset just past the last good record
  bool clean = false;              // EOF record at goodEnd, nothing behind it
  uint64_t damageOffset = 0;       // when !clean: first offset that is not a record or the EOF record
  std::string problem;             // when !clean: what was found there
};

// Walks a file image. Never fails: a bad header leaves headerValid false and
// no records.
void ScanBytes(std::vector<uint8_t> bytes, Scan *out);
// Reads and walks a file (under a shared lock, so no writer is half-way).
// Returns 0, or the errno of opening or reading it.
// The same for an open file (left open).
[[nodiscard]] int ScanFd(int fd, Scan *out);
[[nodiscard]] int ScanFile(const std::string &path, Scan *out);

}  // namespace evtfile
