// The reply to a node operation (create a directory, remove a file or a
// directory): the result, and the object info unless it was a removal; and
// the reply to the worker's removal request: the result and the alive
// value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/worker_remove.h"
#include "fuzz/fuzz_channel.h"
#include "fuzz/fuzz_env.h"
#include "lib/proto_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  FuzzChannel ch(data + 1, size - 1, data[0] & 0x80 ? (data[0] & 0x70) + 1 : 0);
  if (data[0] & 4) {
    RemoveContext ctx;
    ctx.request.session = L"sess";
    ctx.request.obj.sync_id = 9;
    ctx.request.obj.path = L"/d/e";
    const int rc = ProtoRemoveObject(ch, ctx, "fuzz");
    FuzzCheck(rc == 0 || ctx.response.alive == 0, "a failed removal keeps no connection");
    return 0;
  }
  const uint8_t op = data[0] & 1 ? FOP_DEL : FOP_CREATE;
  const uint8_t type = data[0] & 2 ? SFT_DIR : SFT_FILE;
  ObjectInfo info;
  const int rc = ProtoDoNodeOperation(ch, L"sess", 9, type, op, L"/d/e", info);
  FuzzCheck(rc <= 0, "a result is 0 or an error");
  return 0;
}
