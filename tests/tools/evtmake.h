// Event-log files made byte for byte for the viewer's tests: records that no
// writer would let through (a hostile source name, control characters,
// another user's SID), as many as a test needs.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "evtfile.h"

namespace evtmake {

// The bytes of a whole log holding `events`, numbered from `first` on.
inline std::string LogBytes(std::vector<evtfile::Event> events, uint32_t first = 1) {
  std::string bytes(evtfile::kHeaderSize, '\0');
  for (size_t i = 0; i < events.size(); ++i) {
    events[i].recordNumber = first + static_cast<uint32_t>(i);
    std::vector<uint8_t> r = evtfile::EncodeRecord(events[i]);
    bytes.append(r.begin(), r.end());
  }
  evtfile::FileHeader h = evtfile::MakeHeader(0x7FFFFFFF);
  h.StartOffset = evtfile::kHeaderSize;
  h.EndOffset = static_cast<uint32_t>(bytes.size());
  h.CurrentRecordNumber = first + static_cast<uint32_t>(events.size());
  h.OldestRecordNumber = events.empty() ? 0 : first;
  std::memcpy(&bytes[0], &h, sizeof h);
  evtfile::EofRecord eof = evtfile::MakeEof(h);
  bytes.append(reinterpret_cast<const char *>(&eof), sizeof eof);
  return bytes;
}

// A record of `source` with `strings`, generated at `time`.
inline evtfile::Event Event(const std::u16string &source, std::vector<std::u16string> strings,
                            uint32_t time = 1700000000, uint32_t id = 1, uint16_t type = 4) {
  evtfile::Event e;
  e.timeGenerated = e.timeWritten = time;
  e.eventId = id;
  e.eventType = type;
  e.source = source;
  e.computer = u"HOST";
  e.strings = std::move(strings);
  return e;
}

// The SID S-1-<authority>-<subs...> as bytes.
inline std::vector<uint8_t> Sid(uint8_t authority, std::vector<uint32_t> subs) {
  std::vector<uint8_t> sid = {1, static_cast<uint8_t>(subs.size()), 0, 0, 0, 0, 0, authority};
  for (uint32_t s : subs)
    for (int b = 0; b < 4; ++b) sid.push_back(static_cast<uint8_t>(s >> (8 * b)));
  return sid;
}

}  // namespace evtmake
