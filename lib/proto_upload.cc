/*
 * Runs the upload exchange over a Channel. WriteRequest queues the description on a SectionWriter
 * and flushes it. A SectionReader built from that writer then reads the acknowledgement. WriteData
 * sends only the acknowledged blocks, and ReadResponse reads the result and the alive value.
 * Writer and reader keep the first failure, and Done reports it. TimeoutScope puts back the
 * channel's time-out, which the exchange raises for the acknowledgement and the final reply.
 */
#include "lib/proto_upload.h"

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/proto_common.h"
#include "lib/proto_file.h"
#include "lib/proto_sections.h"

namespace {

// How long the server may think before it says which blocks it wants, and
// before it answers once it has the content (it patches, hashes and signs
// the whole file first).
constexpr uint32_t kAckTimeoutSec = 30;
constexpr uint32_t kResponseTimeoutSec = 600;

// Puts the channel's time-out back when the exchange ends, so that the next
// exchange on a kept connection starts from its own.
class TimeoutScope {
 public:
  // The time-out is captured here, so the scope must exist before any SetTimeout of the exchange.
  // The destructor restores it on every return path.
  explicit TimeoutScope(Channel& ch) : m_ch(ch), m_saved(ch.GetTimeout()) {}
  ~TimeoutScope() { m_ch.SetTimeout(m_saved); }
  TimeoutScope(const TimeoutScope&) = delete;
  TimeoutScope& operator=(const TimeoutScope&) = delete;

 private:
  Channel& m_ch;
  const uint32_t m_saved;
};

// Sections go out in a fixed wire order. The meta block and the versions it names are written only
// for SCMD_EVT_RECV_2, the protocol 4 command.
void WriteRequest(SectionWriter& w, uint8_t cmd, const UploadRequest& req) {
  Channel& ch = w.channel();
  w.Step([&] { return ProtoWriteBasicRequest(ch, cmd, 0, req.session); },
         "UploadRequest: failed to send basic request. %s.\n");
  if (cmd == SCMD_EVT_RECV_2) {
    w.Section(SPROTO_ID_META_BLOCK, req.meta_blocks,
              "UploadRequest: fail to send meta blocks. %s.\n");
    if (req.meta_blocks & META_PROTO_VERSION) {
      w.Step([&] { return ProtoWriteProtocolVersion(ch, req.proto_version); },
             "UploadRequest: failed to send protocol version. %s.\n");
    }
    if (req.meta_blocks & META_FILTER_VERSION) {
      w.Step([&] { return ProtoWriteFilterVersion(ch, req.filter_version); },
             "UploadRequest: failed to send filter version. %s.\n");
    }
  }
  w.Step([&] { return ProtoWriteObjectId(ch, req.obj); },
         "UploadRequest: failed to send base object id. %s.\n");
  w.Section(SPROTO_ID_FILETYPE, req.new_obj_type,
            "UploadRequest: failed to send new object type. %s.\n");
  w.Section(SPROTO_ID_SYNC_BLOCK, req.sync_blocks,
            "UploadRequest: failed to send sync blocks. %s.\n");
  w.Section(SPROTO_ID_DATA_BLOCK, req.data_blocks,
            "UploadRequest: failed to send block description. %s.\n");
  if (req.data_blocks & BLK_COMMON_ATTR) {
    w.Step([&] { return ProtoWriteCommonAttributeBlock(ch, req.common_attr); },
           "UploadRequest: failed to send modified time. %s.\n");
  }
  if (req.data_blocks & BLK_FILE) {
    // Only a file type of 1 is sent as a delta; any other value, such as 2, goes out as 0, whole
    // content.
    w.Section(SPROTO_ID_DELTATYPE, static_cast<uint8_t>(req.file.type == 1 ? 1 : 0),
              "UploadRequest: failed to send file block. %s.\n");
    w.Section(SPROTO_ID_FILESIZE, req.file.size, "UploadRequest: failed to send file block. %s.\n");
    w.Section(SPROTO_ID_FILEHASH, req.file.hash, "UploadRequest: failed to send file block. %s.\n");
  }
  if (req.data_blocks & BLK_MAC_ATTR) {
    w.Section(SPROTO_ID_MACSIZE, req.mac_attr.size,
              "UploadRequest: failed to send Mac block. %s.\n");
    w.Section(SPROTO_ID_MACHASH, req.mac_attr.hash,
              "UploadRequest: failed to send Mac block. %s.\n");
  }
  // The request must be flushed before the acknowledgement is awaited.
  w.Flush("UploadRequest: failed to send data. %s.\n");
}

// The blocks the server asked for, on their way.
void WriteData(SectionReader& r, UploadRequest& req) {
  Channel& ch = r.channel();
  if (req.data_blocks & BLK_FILE) {
    const uint8_t is_delta = req.file.type == 1 ? 1 : 0;
    r.Step(
        [&] {
          // With `held`, the in-memory snapshot in `bytes` is sent, and `tmpfile` is ignored.
          return req.file.held ? ProtoWriteBytes(ch, is_delta, req.file.bytes)
                               : ProtoWriteFile(ch, is_delta, req.file.tmpfile);
        },
        "UploadData: failed to send file data. %s.\n");
  }
  if (req.data_blocks & BLK_MAC_ATTR) {
    r.Step([&] { return ProtoWriteFile(ch, 0, req.mac_attr.tmpfile); },
           "UploadData: failed to send Mac EA data. %s.\n");
  }
  // Flushed here because the response is read next.
  r.Step([&] { return ch.FlushWrite(0); }, "UploadData: failed to send data. %s.\n");
}

void ReadResponse(SectionReader& r, const SectionLog& log, uint8_t cmd, UploadResponse& resp) {
  Channel& ch = r.channel();
  // Cleared first, so a read that fails before the alive section leaves 0.
  resp.alive = 0;
  uint32_t alive = 0;
  r.Response(cmd, resp.code, "UploadResponse: failed to recv response code. %s.\n");
  // The object id and the attribute block come only with SPROTO_RES_OK. On a refusal, the next
  // section read is the alive value.
  if (r.ok() && resp.code == SPROTO_RES_OK) {
    r.Step([&] { return ProtoReadObjectId(ch, resp.obj); },
           "UploadResponse: failed to recv response object id. %s.\n");
    r.Step([&] { return ProtoReadCommonAttributeBlock(ch, resp.common_attr); },
           "UploadResponse: failed to recv common attribute. %s.\n");
  } else if (r.ok()) {
    // A refusal is the caller's to judge; the alive value follows all the
    // same.
    Logger::LogMsg(Logger::L_DEBUG, log.tag,
                   "[DEBUG] %s(%d): UploadResponse: erroneous response code %d.\n", log.module,
                   __LINE__, resp.code);
  }
  // Section returns true only when the value was read, so `alive` is copied only then.
  if (r.Section(SPROTO_ID_ALIVE, alive, "UploadResponse: failed to recv channel alive. %s.\n")) {
    resp.alive = alive;
  }
}

}  // namespace

int ProtoUploadObject(Channel& ch, int proto_version, UploadContext& ctx, const SectionLog& log,
                      SectionFailure* failure) {
  UploadRequest& req = ctx.request;
  UploadResponse& resp = ctx.response;
  // Only 3 selects SCMD_EVT_RECV; any other value, such as 5, selects SCMD_EVT_RECV_2.
  const uint8_t cmd = proto_version == 3 ? SCMD_EVT_RECV : SCMD_EVT_RECV_2;
  resp.alive = 0;
  TimeoutScope restore(ch);

  SectionWriter w(ch, log);
  // The writer is failed before WriteRequest, so none of the request is sent.
  if (req.new_obj_type == SFT_DIR && (req.data_blocks & BLK_FILE)) {
    w.Fail(ERR_PROTO, "UploadRequest: uploading directory with file block.\n");
  }
  WriteRequest(w, cmd, req);

  // The reader takes over the writer's state, including a failure from the request.
  SectionReader r(w);
  if (r.ok()) {
    // The 30 s wait applies only if the request went out.
    ch.SetTimeout(kAckTimeoutSec);
  }
  const uint32_t offered = req.data_blocks;
  uint32_t ack = 0;
  // An acknowledgement of 0 asks for nothing: no data is sent, and data_blocks keeps the offer.
  if (r.Section(SPROTO_ID_DATA_BLOCK, ack, "ReadUploadAck: failed to recv ack block. %s.\n") &&
      ack != 0) {
    // Offered COMMON_ATTR|FILE with an acknowledgement of COMMON_ATTR|FILE|MAC_ATTR leaves
    // MAC_ATTR in ack & ~offered, so the exchange fails.
    if ((ack & ~offered) != 0) {
      // Whatever the server then waits for, we cannot send it.
      r.Failf(ERR_PROTO, __LINE__,
              "ReadUploadAck: the server asks for blocks 0x%x, of the 0x%x offered\n", ack,
              offered);
    } else {
      // Narrowed to the acknowledgement, so WriteData sends only those blocks and the caller sees
      // what was wanted.
      req.data_blocks = ack;
      WriteData(r, req);
      if (r.ok()) {
        // The 600 s wait starts only once the data has been sent.
        ch.SetTimeout(kResponseTimeoutSec);
      }
    }
  }
  ReadResponse(r, log, cmd, resp);
  // The paths are compared exactly, so "/A" in a reply about "/a" fails.
  if (r.ok() && resp.code == SPROTO_RES_OK && resp.obj.path != req.obj.path) {
    // Not about what was sent: recording it would tie this content to
    // another path's version.
    r.Failf(ERR_PROTO, __LINE__, "UploadResponse: the reply names another path than '%s'\n",
            ToUTF8(req.obj.path).c_str());
  }
  // Zeroed on any failure so that the caller does not reuse the connection.
  if (!r.ok()) {
    resp.alive = 0;
  }
  return r.Done(failure);
}

int ProtoReadUploadResponse(Channel& ch, uint8_t cmd, UploadResponse& resp, const SectionLog& log,
                            SectionFailure* failure) {
  // Reads the response alone, without touching the channel's time-out.
  SectionReader r(ch, log);
  ReadResponse(r, log, cmd, resp);
  if (!r.ok()) {
    resp.alive = 0;
  }
  return r.Done(failure);
}
