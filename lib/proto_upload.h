// The upload exchange: a local object sent to the server in two rounds, the
// description first and the content only when the server asks for it.
//
//   request   the basic request (header, session; flushed) with command
//             SCMD_EVT_RECV_2 (protocol 4) or SCMD_EVT_RECV (protocol 3);
//             protocol 4 only: SPROTO_ID_META_BLOCK and the versions it names
//             (META_PROTO_VERSION, then META_FILTER_VERSION);
//             the object id (base sync id, path), SPROTO_ID_FILETYPE,
//             SPROTO_ID_SYNC_BLOCK, SPROTO_ID_DATA_BLOCK (the blocks offered),
//             with BLK_COMMON_ATTR the common attribute block,
//             with BLK_FILE SPROTO_ID_DELTATYPE, SPROTO_ID_FILESIZE and
//             SPROTO_ID_FILEHASH, with BLK_MAC_ATTR SPROTO_ID_MACSIZE and
//             SPROTO_ID_MACHASH; flushed.
//   ack       SPROTO_ID_DATA_BLOCK: the blocks the server wants (0: none).
//   data      with BLK_FILE the file block's file, with BLK_MAC_ATTR the Mac
//             block's file (lib/proto_file.h); flushed.
//   response  header and result; on SPROTO_RES_OK the object id (new sync
//             id, path) and the common attribute block; then SPROTO_ID_ALIVE
//             whatever the result.
#ifndef DODORUZAVE_LIB_PROTO_UPLOAD_H_
#define DODORUZAVE_LIB_PROTO_UPLOAD_H_

#include <cstdint>
#include <string>

#include "lib/object_kind.h"
#include "lib/proto_client.h"
#include "lib/proto_record.h"

class Channel;
class SectionFailure;
struct SectionLog;

// Bits of SPROTO_ID_META_BLOCK: which version records follow it.
enum : uint32_t { META_PROTO_VERSION = 1, META_FILTER_VERSION = 2 };

// The new content: its description and the file that carries it.
struct UploadFileBlock {
  uint8_t type = 0;      // 0 whole content, 1 rsync delta against the base version
  uint64_t size = 0;     // bytes of the new file
  std::wstring hash;     // MD4 of the new file, 32 hexadecimal digits
  std::wstring tmpfile;  // what is sent: the snapshot copy or the delta
  // With `held`, the snapshot is kept in memory instead (a small file's
  // whole content) and `bytes` is sent; `tmpfile` is not used.
  bool held = false;
  std::string bytes;
};

// Extended attributes of a platform that has them; never filled here.
struct UploadMacBlock {
  uint64_t size = 0;
  std::wstring hash;
  std::wstring tmpfile;
};

struct UploadRequest {
  std::wstring session;
  uint32_t meta_blocks = 0;  // protocol 4 only
  ProtocolVersion proto_version;
  FilterVersion filter_version;
  ObjectID obj;  // the base version (0: none) and the path
  uint8_t new_obj_type = SFT_FILE;
  uint32_t sync_blocks = BLK_FILE | BLK_COMMON_ATTR;
  // The blocks offered; after the acknowledgement, those the server wants.
  uint32_t data_blocks = BLK_COMMON_ATTR;
  UploadFileBlock file;
  CommonAttributeBlock common_attr;  // the local modification time
  UploadMacBlock mac_attr;
};

struct UploadResponse {
  int code = 0;                      // SPROTO_RES_*
  ObjectID obj;                      // on SPROTO_RES_OK: the new sync id and the path
  CommonAttributeBlock common_attr;  // on SPROTO_RES_OK: the time the server stored
  uint32_t alive = 0;                // 0 unless the whole exchange was read
};

struct UploadContext {
  UploadRequest request;
  UploadResponse response;
};

// Runs the exchange for `proto_version` (3, else 4) on `ch`: the request,
// the acknowledgement (within 30 s), the blocks it asks for, the response
// (within 600 s after content was sent). The channel's time-out is put back
// as it was before returning. 0 with ctx.response filled (its code may be a
// refusal, which the caller judges), or the first failure's code:
//  - the channel's error, or ERR_SYS when a block's file cannot be read;
//  - ERR_PROTO for a directory that offers a file block (nothing is sent),
//    an acknowledgement that names a block that was not offered, or an
//    accepted response that names another path than the one asked about:
//    the server answered some other request, and the stream is out of step.
// After a failure ctx.response.alive is 0, so the connection is closed.
// The failure is logged at debug level under `log` in the words of its
// step and handed over through `failure` when given.
int ProtoUploadObject(Channel& ch, int proto_version, UploadContext& ctx, const SectionLog& log,
                      SectionFailure* failure = nullptr);

// The response alone (command `cmd`), as above.
int ProtoReadUploadResponse(Channel& ch, uint8_t cmd, UploadResponse& resp, const SectionLog& log,
                            SectionFailure* failure = nullptr);

#endif  // DODORUZAVE_LIB_PROTO_UPLOAD_H_
