// The download reply as the worker receives it: the response code, the
// object the server describes, its attribute block, and the content and
// Mac blocks with their transfer framing, written to temporary files.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_channel.h"
#include "fuzz/fuzz_env.h"
#include "lib/base/utf8.h"
#include "lib/proto_client.h"
#include "lib/proto_file.h"
#include "lib/proto_sections.h"
#include "lib/temp_file.h"

// The first input byte steers the run (chunk size and sync id) and every later byte is the
// server's reply, read through FuzzChannel.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static runs once per process, so the temporary folder is set up for the first input and
  // reused by every later one.
  static const bool ready = TempFile::initialize(FromUTF8(FuzzScratch())) == 0;
  FuzzCheck(ready, "the temporary folder is set");
  // Without the selector byte there is nothing to steer, so an empty input ends here.
  if (size < 1) {
    return 0;
  }
  // A multiple of 8 gives unlimited receives; otherwise the limit is data[0] + 1, between 2 and
  // 256 bytes, e.g. 5 gives 6-byte receives.
  FuzzChannel ch(data + 1, size - 1, data[0] % 8 == 0 ? 0 : data[0] % 512 + 1);
  DownloadContext ctx;
  ctx.request.session = L"sess";
  // Bit 0 picks the sync id; odd selectors are never multiples of 8, so they always read in
  // limited chunks.
  ctx.request.obj.sync_id = data[0] & 1 ? 5 : 0;
  ctx.request.obj.path = L"/dir/a.txt";
  SectionFailure failure;
  bool sent = false;
  const SectionLog log = {"worker_debug", "fuzz"};
  const int rc = ProtoDownloadObject(ch, ctx, log, &failure, &sent);
  // FuzzChannel accepts every write, so the request must have gone out whatever the reply holds.
  FuzzCheck(sent, "the request goes out on a writable channel");
  if (rc == 0 && ctx.response.code == SPROTO_RES_OK) {
    FuzzCheck(ctx.response.obj.path == ctx.request.obj.path,
              "an accepted reply is about the object asked for");
    FuzzCheck(ctx.response.new_obj_type == SFT_FILE || ctx.response.new_obj_type == SFT_DIR,
              "an accepted object is a file or a directory");
    if (ctx.response.data_blocks & BLK_FILE) {
      struct stat st;
      // The received content lives in the temporary file, and its size on disk is bounded by what
      // its announced type and size allow.
      FuzzCheck(stat(ToUTF8(ctx.response.file.tmpfile.getPath()).c_str(), &st) == 0 &&
                    static_cast<uint64_t>(st.st_size) <=
                        ProtoMaxTransferBytes(ctx.response.file.type, ctx.response.file.size),
                "no more content is received than its announced size can need");
    }
  }
  // Any nonzero result must leave alive at 0, so the caller drops the connection.
  FuzzCheck(rc == 0 || ctx.response.alive == 0, "a failed exchange closes the connection");
  return 0;
}
