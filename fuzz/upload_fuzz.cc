// The upload exchange as the worker runs it: the acknowledgement that asks
// for blocks, the blocks sent in answer, and the response with the new
// object id, its attribute block and the keep-alive value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_channel.h"
#include "fuzz/fuzz_env.h"
#include "lib/base/utf8.h"
#include "lib/proto_common.h"
#include "lib/proto_sections.h"
#include "lib/proto_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::wstring content = FromUTF8(FuzzWriteFile("content", "hello, server\n"));
  static const std::wstring mac = FromUTF8(FuzzWriteFile("mac", "ea"));
  if (size < 1) {
    return 0;
  }
  // The first byte: protocol, blocks offered, the response alone, and how
  // the peer splits its sends.
  const uint8_t how = data[0];
  FuzzChannel ch(data + 1, size - 1, how & 0x80 ? (how & 0x70) + 1 : 0);
  const int proto = how & 1 ? 3 : 4;
  const SectionLog log = {"worker_debug", "fuzz"};
  if (how & 2) {
    UploadResponse resp;
    const int rc =
        ProtoReadUploadResponse(ch, proto == 3 ? SCMD_EVT_RECV : SCMD_EVT_RECV_2, resp, log);
    FuzzCheck(rc == 0 || resp.alive == 0, "a failed response closes the connection");
    return 0;
  }
  UploadContext ctx;
  UploadRequest& req = ctx.request;
  req.session = L"sess";
  req.meta_blocks = how & 4 ? 3 : 0;
  req.obj.sync_id = how & 8 ? 7 : 0;
  req.obj.path = L"/dir/a.txt";
  req.data_blocks = BLK_COMMON_ATTR | BLK_FILE | (how & 16 ? BLK_MAC_ATTR : 0);
  req.file.size = 14;
  req.file.hash = L"0123456789abcdef0123456789abcdef";
  req.file.tmpfile = content;
  req.mac_attr.size = 2;
  req.mac_attr.hash = L"fedcba9876543210fedcba9876543210";
  req.mac_attr.tmpfile = mac;
  const uint32_t offered = req.data_blocks;
  SectionFailure failure;
  const int rc = ProtoUploadObject(ch, proto, ctx, log, &failure);
  FuzzCheck((req.data_blocks & ~offered) == 0, "only blocks that were offered are sent");
  if (rc == 0 && ctx.response.code == SPROTO_RES_OK) {
    FuzzCheck(ctx.response.obj.path == req.obj.path, "an accepted reply is about the object sent");
  }
  FuzzCheck(rc == 0 || ctx.response.alive == 0, "a failed exchange closes the connection");
  return 0;
}
