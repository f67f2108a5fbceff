// The framing every reply is built from: the header, the sections of each
// kind, strings, and the small records (object id, view, metadata, common
// attributes, version texts, object info, pull records). The input is a
// script: a byte that picks the next reader, then the bytes that reader
// gets, again and again on one channel, so that readers meet the stream
// wherever the one before them left it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_channel.h"
#include "fuzz/fuzz_env.h"
#include "lib/event.h"
#include "lib/proto_client.h"
#include "lib/proto_common.h"
#include "lib/proto_record.h"

namespace {

// Every section identifier the protocol has, and one past each end.
uint8_t SectionOf(uint8_t pick) {
  return static_cast<uint8_t>(pick % (SPROTO_ID_PROTO_VERSION_2 + 2));
}

void RunOne(FuzzChannel& ch, uint8_t pick, uint8_t arg) {
  switch (pick % 20) {
    case 0: {
      uint16_t len = 0;
      uint8_t cmd = 0;
      uint8_t version = 0;
      ProtoReadHeader(ch, len, cmd, version);
      break;
    }
    case 1: {
      uint8_t v = 0;
      ProtoReadSection(ch, SectionOf(arg), v);
      break;
    }
    case 2: {
      uint16_t v = 0;
      ProtoReadSection(ch, SectionOf(arg), v);
      break;
    }
    case 3: {
      uint32_t v = 0;
      ProtoReadSection(ch, SectionOf(arg), v);
      break;
    }
    case 4: {
      uint64_t v = 0;
      ProtoReadSection(ch, SectionOf(arg), v);
      break;
    }
    case 5: {
      std::wstring v;
      ProtoReadSection(ch, SectionOf(arg), v);
      break;
    }
    case 6: {
      // Buffers of every size up to a whole body, exactly as large as asked.
      const size_t cap = 1 + static_cast<size_t>(arg) * 33;
      std::vector<char> buf(cap);
      size_t len = 0;
      const int rc = ProtoReadSection(ch, SectionOf(arg), buf.data(), cap, len);
      FuzzCheck(rc < 0 || len <= cap, "a section never fills more than its buffer");
      break;
    }
    case 7: {
      std::string v;
      const int rc = ProtoReadString(ch, v);
      FuzzCheck(rc < 0 || v.size() <= kProtoMaxData, "a string fits one body");
      break;
    }
    case 8: {
      std::wstring v;
      ProtoReadString(ch, v);
      break;
    }
    case 9: {
      std::vector<char> buf(1 + arg);
      ProtoReadVarData(ch, buf.data(), buf.size());
      break;
    }
    case 10: {
      ObjectID v;
      ProtoReadObjectId(ch, v);
      break;
    }
    case 11: {
      View v;
      ProtoReadView(ch, v);
      break;
    }
    case 12: {
      ObjectMetadata v;
      ProtoReadObjectMetadata(ch, v);
      break;
    }
    case 13: {
      CommonAttributeBlock v;
      ProtoReadCommonAttributeBlock(ch, v);
      break;
    }
    case 14: {
      FilterVersion v;
      ProtoReadFilterVersion(ch, v);
      break;
    }
    case 15: {
      ProtocolVersion v;
      ProtoReadProtocolVersion(ch, v);
      break;
    }
    case 16: {
      ObjectInfo v;
      ProtoReadObjectInfo(ch, v);
      break;
    }
    case 17: {
      uint32_t seq = 0;
      Event ev;
      uint8_t failed = 0;
      if (ProtoReadEventRecord(ch, seq, ev, failed) == 0) {
        FuzzCheck(
            ev.isServerEvent() && (ev.m_type == Event::EV_CREATE || ev.m_type == Event::EV_REMOVE),
            "a pull record is a server create or remove");
      }
      break;
    }
    case 18: {
      EventRecord rec;
      uint8_t failed = 0;
      if (ProtoReadEventRecordBytes(ch, rec, failed) == 0) {
        FuzzCheck(rec.hash.size() < kProtoMaxData && rec.path.size() < kProtoMaxData,
                  "a record's texts fit their sections");
      }
      break;
    }
    default: {
      int res = 0;
      ProtoReadResponse(ch, arg, res);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  // The first byte sets how the peer splits its sends (0: as the ring asks).
  FuzzChannel ch(data + 1, size - 1, data[0] % 8 == 0 ? 0 : data[0] % 64 + 1);
  // Each step takes at least its two script bytes, so the loop ends when
  // the peer has hung up.
  uint8_t pick = 0;
  uint8_t arg = 0;
  while (ch.ReadByte(&pick) == 0 && ch.ReadByte(&arg) == 0) {
    RunOne(ch, pick, arg);
  }
  return 0;
}
