// libFuzzer entry for the .evt reader (platform/evtfile): the walk over a file
// image and the decoder of each record it finds.
//
// Input: the bytes of a file. Every record the walk accepts lies inside the
// file and passes the record check at its length; one that decodes has the
// number the walk expects, and encodes to a record that decodes to the same
// event.
#include <evtfile.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  evtfile::Scan scan;
  evtfile::ScanBytes(std::vector<uint8_t>(data, data + size), &scan);
  Require(scan.goodEnd <= scan.bytes.size());
  for (const evtfile::RecordRef &r : scan.records) {
    Require(r.offset + r.length <= scan.bytes.size());
    const uint8_t *p = scan.bytes.data() + r.offset;
    Require(evtfile::CheckRecord(p, r.length) == r.length);
    // A record whose parts lie outside it may still fail to decode: its
    // readers report the damage there.
    evtfile::Event e;
    if (!evtfile::DecodeRecord(p, r.length, &e)) continue;
    Require(e.recordNumber == r.number);
    const std::vector<uint8_t> encoded = evtfile::EncodeRecord(e);
    Require(evtfile::EncodedSize(e) == encoded.size());
    evtfile::Event back;
    Require(evtfile::DecodeRecord(encoded.data(), encoded.size(), &back));
    Require(back.recordNumber == e.recordNumber && back.eventId == e.eventId &&
            back.eventType == e.eventType && back.eventCategory == e.eventCategory &&
            back.timeGenerated == e.timeGenerated && back.timeWritten == e.timeWritten &&
            back.source == e.source && back.computer == e.computer && back.strings == e.strings &&
            back.userSid == e.userSid && back.data == e.data);
  }
  return 0;
}
