// An index of one event-log file for the web view: for every whole record,
// where it lies and what the list filters and sorts on (number, times, type,
// event ID, source). Built once and brought up to date by reading only what
// was appended since; the records themselves are decoded from the file on
// demand, a page at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "records.h"

namespace exevt {

struct IndexEntry {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t number = 0;
  uint32_t timeGenerated = 0;
  uint32_t timeWritten = 0;
  uint32_t eventId = 0;
  uint16_t type = 0;
  uint16_t category = 0;
  uint32_t source = 0;  // index into LogIndex::sources()
};

// Where records lie in one file, copied out of an index: `first` is the
// index of the first of them; the file is the one of that name while it is
// the same file (device and inode).
struct SpanGroup {
  std::string path;
  bool followLink = true;
  uint64_t device = 0, inode = 0;
  size_t first = 0;
  struct Span {
    uint64_t offset;
    uint32_t length;
    uint32_t number;
  };
  std::vector<Span> spans;
};
// Decodes the records of `group` in order, reading its file in large
// pieces, and hands each to `take` (its index, first + k, and the record).
// Returns 0, or the errno of what could not be read (the others are read).
int ReadSpans(const SpanGroup &group, const std::function<void(size_t, Record &)> &take);

// What the list's questions are answered from: the entries, their source
// names, and whether file order is also time order.
struct IndexData {
  const std::vector<IndexEntry> &entries;
  const std::vector<std::string> &sources;            // UTF-8, each once
  const std::map<std::string, uint32_t> &sourceKeys;  // upper case -> index into sources
  bool timeOrdered;
};

class LogIndex {
 public:
  // With `followLink` false, a symbolic link at `path` is refused (for
  // names found in a directory rather than given by the user). With
  // `keepOpen` false the file is open only while it is read (an archive: a
  // log has thousands of them, more than a process may hold open), and
  // opened again by its name, that file only, when records are read.
  explicit LogIndex(std::string path, bool followLink = true, bool keepOpen = true);
  ~LogIndex();
  LogIndex(const LogIndex &) = delete;
  LogIndex &operator=(const LogIndex &) = delete;

  // Brings the index up to date with the file. Only bytes appended since the
  // last call are read; a file that was replaced (another inode: archived and
  // begun anew, or deleted and made again) or that shrank is indexed from its
  // start. Returns 0, or the errno of opening or reading it (ENOENT: there is
  // no file; the index is then empty).
  int Refresh();

  const std::string &path() const { return m_Path; }
  const std::vector<IndexEntry> &entries() const { return m_Entries; }
  // Source names in UTF-8, each once, in the order first seen.
  const std::vector<std::string> &sources() const { return m_Sources; }
  // Upper-case source name -> index into sources().
  const std::map<std::string, uint32_t> &sourceKeys() const { return m_SourceKeys; }
  // Changes whenever the indexed records change (appended, or started over).
  uint64_t generation() const { return m_Generation; }
  // Changes whenever the index starts over (entries already seen may now be
  // other records); appending leaves it alone.
  uint64_t epoch() const { return m_Epoch; }
  // True while the time generated never decreases from one record to the next.
  bool timeOrdered() const { return m_TimeOrdered; }

  IndexData Data() const { return IndexData{m_Entries, m_Sources, m_SourceKeys, m_TimeOrdered}; }

  // When the file holds something after its last whole record that is not
  // the EOF record: where, and what.
  bool damaged() const { return m_Damaged; }
  uint64_t damageOffset() const { return m_DamageOffset; }
  const std::string &problem() const { return m_Problem; }

  // Decodes entry i from the file (the file the index was built from, even
  // when the log has been replaced since; for an index that does not keep
  // its file open, the file of that name while it is the same file). False
  // when it cannot be read, with the errno in *error when given.
  bool Read(size_t i, Record *out, int *error = nullptr) const;
  // Where entries [from, to) lie, to be read later without the index
  // (ReadSpans), while the index itself goes on changing.
  std::vector<SpanGroup> Spans(size_t from, size_t to) const;

  // Names this index among all of the process, never reused.
  uint64_t id() const { return m_Id; }
  // The file indexed (after a successful Refresh): device and inode.
  uint64_t device() const { return m_Device; }
  uint64_t inode() const { return m_Inode; }

 private:
  void Reset();         // closes the file and forgets everything
  void ClearEntries();  // forgets what was indexed, keeps the file
  // The last indexed record is still where it was (not written over by a
  // log begun anew in the same file).
  bool LastStillThere() const;
  int IndexFrom(uint64_t size);

  // The file open for reading (kept open, or opened for one call): -1 with
  // the errno when it is not the indexed file any more.
  int OpenIndexed(int *error) const;
  void Release(int fd) const;

  const uint64_t m_Id;
  std::string m_Path;
  bool m_FollowLink = true;
  bool m_KeepOpen = true;
  int m_Fd = -1;
  // What the file looked like when last indexed (an index that does not
  // keep it open reads it again only when this changed).
  uint64_t m_SeenSize = 0;
  int64_t m_SeenModifiedNs = 0;
  uint64_t m_Device = 0, m_Inode = 0;
  uint64_t m_GoodEnd = 0;  // just past the last indexed record (0: header not read yet)
  uint64_t m_Generation = 0;
  uint64_t m_Epoch = 0;
  bool m_TimeOrdered = true;
  bool m_Damaged = false;
  uint64_t m_DamageOffset = 0;
  std::string m_Problem;
  std::vector<IndexEntry> m_Entries;
  std::vector<std::string> m_Sources;
  std::map<std::string, uint32_t> m_SourceKeys;
  std::map<std::u16string, uint32_t> m_SourceIds;
};

// The records of several files as one list, in the order of the files: a
// log's archives, oldest first, then the log itself. Each record is read from
// the file it is in.
class MergedIndex {
 public:
  // Brings the list up to date with `parts` (each refreshed already): what
  // the last part gained is appended when nothing else changed; otherwise
  // the list is made anew.
  void Update(const std::vector<const LogIndex *> &parts);

  const std::vector<IndexEntry> &entries() const { return m_Entries; }
  IndexData Data() const { return IndexData{m_Entries, m_Sources, m_SourceKeys, m_TimeOrdered}; }
  uint64_t generation() const { return m_Generation; }
  uint64_t epoch() const { return m_Epoch; }
  bool Read(size_t i, Record *out, int *error = nullptr) const;
  // The parts, in order, and where entry i comes from.
  size_t PartCount() const { return m_Parts.size(); }
  const LogIndex &Part(size_t p) const { return *m_Parts[p].part; }
  uint32_t PartOf(size_t i) const { return m_Part[i]; }
  uint32_t InPart(size_t i) const { return m_InPart[i]; }
  // As LogIndex::Spans, across the parts.
  std::vector<SpanGroup> Spans(size_t from, size_t to) const;

 private:
  struct Seen {
    const LogIndex *part;
    uint64_t epoch;
    size_t count;  // its entries taken so far
  };
  void Take(size_t part, size_t from);

  std::vector<Seen> m_Parts;
  std::vector<IndexEntry> m_Entries;
  std::vector<uint32_t> m_Part, m_InPart;          // where entry i comes from
  std::vector<std::vector<uint32_t>> m_SourceMap;  // per part: its source index -> ours
  std::vector<std::string> m_Sources;
  std::map<std::string, uint32_t> m_SourceKeys;
  bool m_TimeOrdered = true;
  uint64_t m_Generation = 0, m_Epoch = 0;
};

}  // namespace exevt
