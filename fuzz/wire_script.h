// Wire bytes made by the code base's own writers: the replies a server
// sends (for the client targets' seeds) and the requests a client sends
// (for the server target's seeds and set-up). A client's request is
// recorded by playing the client routine against a canned reply.
#ifndef DODORUZAVE_FUZZ_WIRE_SCRIPT_H_
#define DODORUZAVE_FUZZ_WIRE_SCRIPT_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_channel.h"
#include "lib/event.h"
#include "lib/proto_client.h"
#include "lib/proto_common.h"
#include "lib/proto_file.h"
#include "lib/proto_record.h"
#include "lib/proto_upload.h"

// What `write` (a callable taking a Channel&) puts on the wire.
template <typename Write>
std::string WireOf(Write write) {
  FuzzChannel ch;
  write(ch);
  ch.FlushWrite(0);
  return ch.Written();
}

// What `client` (a callable taking a Channel&) sends while `reply` is what
// it receives.
template <typename Client>
std::string SentAgainst(const std::string& reply, Client client) {
  FuzzChannel ch(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  client(ch);
  ch.FlushWrite(0);
  return ch.Written();
}

// --- server replies --------------------------------------------------------

inline std::string WireResponse(uint8_t cmd, uint8_t res) {
  return WireOf([&](Channel& ch) { ProtoWriteResponse(ch, cmd, res); });
}

template <typename T>
std::string WireSection(uint8_t sec, T value) {
  return WireOf([&](Channel& ch) { ProtoWriteSection(ch, sec, value); });
}

inline std::string WireText(uint8_t sec, const std::wstring& text) {
  return WireOf([&](Channel& ch) { ProtoWriteSection(ch, sec, text); });
}

inline std::string WireAlive(uint32_t seconds) {
  return WireSection(SPROTO_ID_ALIVE, seconds);
}

// A transfer (type, total, numbered blocks) of `content`.
inline std::string WireTransfer(const std::string& content, uint8_t is_delta) {
  return WireOf([&](Channel& ch) {
    FILE* fp = fmemopen(const_cast<char*>(content.data()), content.size(), "rb");
    if (content.empty()) {
      fp = tmpfile();
    }
    ProtoWriteFile(ch, is_delta, fp);
    fclose(fp);
  });
}

inline std::string WireObjectId(uint64_t sync_id, const std::wstring& path) {
  ObjectID id;
  id.sync_id = sync_id;
  id.path = path;
  return WireOf([&](Channel& ch) { ProtoWriteObjectId(ch, id); });
}

inline std::string WireMtime(uint32_t mtime) {
  CommonAttributeBlock attr;
  attr.mtime = mtime;
  return WireOf([&](Channel& ch) { ProtoWriteCommonAttributeBlock(ch, attr); });
}

// A pull record as the daemon's puller reads it (size and hash with an
// existing file).
inline std::string WireRecord(uint32_t seq, uint64_t sync_id, bool dir, bool exists,
                              const std::wstring& path, uint64_t size = 0,
                              const std::wstring& hash = L"") {
  Event ev;
  ev.m_type = exists ? Event::EV_CREATE : Event::EV_REMOVE;
  ev.m_mode = Event::F_SERVER | (dir ? Event::F_DIR : 0);
  ev.m_syncID = sync_id;
  ev.m_size = size;
  ev.m_hash = hash;
  ev.m_path = path;
  return WireOf([&](Channel& ch) { ProtoWriteEventRecord(ch, seq, ev); });
}

#endif  // DODORUZAVE_FUZZ_WIRE_SCRIPT_H_
