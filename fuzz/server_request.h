// Request scripts for the reference server, as the code base's client
// routines send them: the server target's set-up and its seeds.
#ifndef DODORUZAVE_FUZZ_SERVER_REQUEST_H_
#define DODORUZAVE_FUZZ_SERVER_REQUEST_H_

#include <string>

#include "fuzz/wire_script.h"
#include "lib/base/utf8.h"
#include "lib/proto_sections.h"
#include "rsapi/md4.h"

// The bytes a client sends to upload the file `content_file` as `path`
// over `base` (protocol 4 when `cmd` is SCMD_EVT_RECV_2), the content
// included: the server asks for it, so the script can carry it ahead of
// the answer.
inline std::string UploadScript(uint8_t cmd, const std::wstring& path, uint64_t base,
                                const std::string& content_file, uint64_t size) {
  unsigned char digest[kMD4DigestBytes] = {};
  RSCalcMD4(FromUTF8(content_file), digest);
  const std::wstring md4 = RSMD4Hex(digest);
  const std::string ack = WireSection(SPROTO_ID_DATA_BLOCK, uint32_t{BLK_FILE | BLK_COMMON_ATTR});
  return SentAgainst(ack, [&](Channel& ch) {
    UploadContext ctx;
    UploadRequest& req = ctx.request;
    req.session = L"sess";
    req.meta_blocks = cmd == SCMD_EVT_RECV_2 ? META_PROTO_VERSION | META_FILTER_VERSION : 0;
    req.proto_version = {4, 0, 0};
    req.filter_version = {1, 1, 0};
    req.obj.sync_id = base;
    req.obj.path = path;
    req.data_blocks = BLK_FILE | BLK_COMMON_ATTR;
    req.file.size = size;
    req.file.hash = md4;
    req.file.tmpfile = FromUTF8(content_file);
    req.common_attr.mtime = 1700000000;
    ProtoUploadObject(ch, cmd == SCMD_EVT_RECV ? 3 : 4, ctx, SectionLog{"fuzz_debug", "fuzz"});
  });
}

inline std::string NodeOpScript(uint8_t type, uint8_t op, uint64_t base, const std::wstring& path) {
  return SentAgainst(
      "", [&](Channel& ch) { ProtoWriteUploadRequest(ch, L"sess", base, type, op, path); });
}

inline std::string DownloadScript(const std::wstring& path, uint64_t held) {
  return SentAgainst("", [&](Channel& ch) { ProtoWriteDownloadRequest(ch, L"sess", held, path); });
}

inline std::string PullScript(uint64_t from) {
  return SentAgainst("", [&](Channel& ch) { ProtoWritePullEventRequest(ch, L"sess", from); });
}

#endif  // DODORUZAVE_FUZZ_SERVER_REQUEST_H_
