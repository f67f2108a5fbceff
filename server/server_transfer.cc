// The requests of ServerConnection that move or change objects: download,
// upload (both forms), node operations and removal.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/scoped_fd.h"
#include "lib/base/utf8.h"
#include "lib/proto_client.h"
#include "lib/proto_common.h"
#include "lib/proto_file.h"
#include "lib/proto_record.h"
#include "server/content_ops.h"
#include "server/server_connection.h"
#include "server/server_options.h"
#include "server/server_store.h"
#include "server/wire_codes.h"

namespace {

// Tag passed to Logger::LogMsg with each message logged here.
const char kTag[] = "server_debug";

// Milliseconds PeekByte waits for the byte that tells an optional section from the next request;
// used by downloads and uploads.
constexpr int kPeekWaitMs = 2000;

// Maps a store result to the wire result. STORE_EXISTS counts as success because an upload of
// something already there is answered with the existing object. Any code not listed becomes
// SPROTO_RES_ERR.
uint8_t ResultOf(int store_rc) {
  switch (store_rc) {
    case STORE_OK:
    case STORE_EXISTS:
      return SPROTO_RES_OK;
    case STORE_CONFLICT:
      return SPROTO_RES_CONFLICT;
    case STORE_WAIT:
      return SPROTO_RES_WAIT;
    case STORE_NOENT:
      return SPROTO_RES_NOENT;
    case STORE_QUOTA:
      return SPROTO_RES_QUOTA;
    case STORE_UPTODATE:
      return SPROTO_RES_UPTODATE;
    default:
      return SPROTO_RES_ERR;
  }
}

// An rsync delta can exceed its file by its own framing; anything far beyond
// that is not a delta of this file.
uint64_t MaxDeltaBytes(uint64_t size) {
  // Allows a quarter more than the file plus 1 MiB: for size 4194304 (4 MiB) that is 4194304 +
  // 1048576 + 1048576 = 6291456 bytes; for size 0 it is 1048576.
  return size + size / 4 + (1u << 20);
}

// A copy of `from` with its last byte flipped: content that a delta built
// from it turns into something other than the announced hash.
int FlippedCopy(const std::string& from, const std::string& to) {
  // Copies block by block, then seeks both streams back to the last byte, rereads it and writes it
  // inverted at the same offset. Returns ERR_SYS on any open, read, write or seek failure, and for
  // an empty source, which has no last byte.
  ScopedFile in(fopen(from.c_str(), "rb"));
  ScopedFile out(fopen(to.c_str(), "wb"));
  if (in == nullptr || out == nullptr) {
    return ERR_SYS;
  }
  char buf[65536];
  size_t n = 0;
  // Kept as long so it can feed fseek directly: a 3-byte file gives total 3 and a seek to offset
  // 2.
  long total = 0;
  while ((n = fread(buf, 1, sizeof(buf), in.get())) > 0) {
    if (fwrite(buf, 1, n, out.get()) != n) {
      return ERR_SYS;
    }
    total += static_cast<long>(n);
  }
  // ferror separates a read error from the end of file that stops the loop.
  if (ferror(in.get()) || total == 0) {
    return ERR_SYS;
  }
  unsigned char last = 0;
  // The seek on `in` clears its end-of-file state, so the one-byte fread can succeed after the
  // copy loop.
  if (fseek(in.get(), total - 1, SEEK_SET) != 0 || fread(&last, 1, 1, in.get()) != 1 ||
      fseek(out.get(), total - 1, SEEK_SET) != 0) {
    return ERR_SYS;
  }
  // XOR with 0xFF changes every bit, so the byte always differs, e.g. 0x00 becomes 0xFF.
  last ^= 0xFF;
  // Flushing here reports a failed write as ERR_SYS instead of losing it when the stream closes.
  return fwrite(&last, 1, 1, out.get()) == 1 && fflush(out.get()) == 0 ? 0 : ERR_SYS;
}

// Seconds since the epoch, truncated to 32 bits. Used as the mtime of uploads without an attribute
// block and of node creations.
uint32_t Now() {
  return static_cast<uint32_t>(time(nullptr));
}

}  // namespace

// Serves a download in a fixed order: read the request and any block request, check admission,
// open the object, possibly swap the content for an rsync delta, then write id, type, blocks,
// attributes, content and the alive trailer. A read failure returns before anything is written; a
// refusal sends only the result and the trailer.
int ServerConnection::OnDownload() {
  ObjectRequest req;
  int rc = ReadObjectRequest(&req);
  // The default a client gets when it sends no block request.
  uint32_t want = BLK_FILE | BLK_COMMON_ATTR;
  if (rc >= 0) {
    uint8_t next = 0;
    // The block request is optional; what follows may already be the next
    // request's header.
    if (m_ch.PeekByte(&next, kPeekWaitMs) == 0 && next == SPROTO_ID_SYNC_BLOCK) {
      // Only a following SYNC_BLOCK section replaces `want`; a peek that times out or sees another
      // byte leaves the default and the byte unread.
      rc = ProtoReadSection(m_ch, SPROTO_ID_SYNC_BLOCK, want);
    }
  }
  if (rc < 0) {
    return rc;
  }
  // Refusals such as a bad session or an invalid path get the result and the trailer, which the
  // refusal tests expect and then find the stream in step.
  const uint8_t admitted = Admit(req.session_ok, req.valid);
  if (admitted != SPROTO_RES_OK) {
    return ReplyWithAlive(SCMD_EVT_SEND, admitted);
  }
  ServerObject obj;
  ScopedFd fd;
  std::string base_sig;
  // `req.known` is the version the client holds; the tests expect UPTODATE when it is current and
  // NOENT for a missing path. An empty `base_sig` means no delta is attempted.
  const int found = m_shared->store->OpenForDownload(req.path, req.known, &obj, &fd, &base_sig);
  if (found != STORE_OK) {
    return ReplyWithAlive(SCMD_EVT_SEND, ResultOf(found));
  }
  // A directory only ever gets its attributes, whatever was asked. For a file, `want` is masked,
  // so bits the client sets beyond these two are never echoed; e.g. want = BLK_COMMON_ATTR sends
  // attributes only.
  uint32_t blocks = BLK_COMMON_ATTR;
  if (obj.type == SFT_FILE) {
    blocks = want & (BLK_FILE | BLK_COMMON_ATTR);
  }
  ScopedTempPath delta;
  uint8_t is_delta = 0;
  // The delta needs content to go out, a base signature from the store and a temp path; if any is
  // missing, the file goes whole.
  if ((blocks & BLK_FILE) && !base_sig.empty() && m_shared->store->NewTempPath(&delta) == 0) {
    // Nothing goes out while the delta is made, and the client gives up
    // after 60 s of silence: a delta that takes too long is not worth it.
    const uint32_t limit = m_shared->options->delta_time_limit_sec;
    // The limit is in seconds and Delta takes milliseconds: 30 s becomes 30000 ms, and 0 becomes 0
    // ms, which the tests expect to time out.
    const int drc = m_shared->ops->Delta(base_sig, ServerStore::FdPath(fd.get()), delta.path(),
                                         int64_t{1000} * limit);
    struct stat st;
    // A timeout is logged; any other Delta failure falls through silently. In both cases is_delta
    // stays 0 and the whole file is sent.
    if (drc == ERR_TIMEOUT) {
      Logger::LogMsg(Logger::L_NOTICE, kTag,
                     "[NOTE] server(%d): no delta of '%s' within %u s, sending it whole\n",
                     __LINE__, req.path.c_str(), limit);
    } else if (drc == 0 && stat(delta.path().c_str(), &st) == 0 &&
               static_cast<uint64_t>(st.st_size) < obj.size) {
      // Only a delta strictly smaller than the file is used: for a 1 MiB file, a delta of 1 MiB or
      // more, or a failed stat, sends the file whole.
      is_delta = 1;
      ScopedTempPath flipped;
      // When CorruptDeltaDue() says so, the delta file is rebuilt from the flipped copy, so what
      // goes out does not patch to obj.hash. If that rebuild fails, the whole file is sent
      // instead. `flipped` lives only for this block.
      if (CorruptDeltaDue() && m_shared->store->NewTempPath(&flipped) == 0 &&
          FlippedCopy(ServerStore::FdPath(fd.get()), flipped.path()) == 0) {
        if (m_shared->ops->Delta(base_sig, flipped.path(), delta.path(), -1) != 0) {
          is_delta = 0;
        }
      }
    }
  }
  // Every section below is written in the order the client reads them; dropping or reordering one
  // would desynchronise the next request.
  rc = ReplyWithObjectId(SCMD_EVT_SEND, obj);
  if (rc >= 0) {
    rc = ProtoWriteSection(m_ch, SPROTO_ID_FILETYPE, obj.type);
  }
  if (rc >= 0) {
    rc = ProtoWriteSection(m_ch, SPROTO_ID_DATA_BLOCK, blocks);
  }
  // Only the mtime travels in the attribute block here.
  if (rc >= 0 && (blocks & BLK_COMMON_ATTR)) {
    CommonAttributeBlock attr;
    attr.mtime = obj.mtime;
    rc = ProtoWriteCommonAttributeBlock(m_ch, attr);
  }
  if (rc >= 0 && (blocks & BLK_FILE)) {
    rc = ProtoWriteSection(m_ch, SPROTO_ID_FILESIZE, obj.size);
    if (rc >= 0) {
      rc = WriteText(SPROTO_ID_FILEHASH, obj.hash);
    }
    ScopedFile fp;
    if (rc >= 0) {
      if (is_delta) {
        fp.reset(fopen(delta.path().c_str(), "rb"));
      } else {
        // On a whole send the store's descriptor is wrapped in a stream. It is released only after
        // fdopen succeeds, so exactly one owner closes it: `fd` on failure, `fp` on success.
        fp.reset(fdopen(fd.get(), "rb"));
        if (fp != nullptr) {
          fd.release();  // the stream owns it now
        }
      }
      // The is_delta flag goes with the content, so the client knows to patch rather than store
      // it.
      rc = fp == nullptr ? ERR_SYS : ProtoWriteFile(m_ch, is_delta, fp.get());
    }
  }
  if (rc >= 0) {
    // The trailer comes last, then Flush sends the buffered reply.
    rc = Alive();
  }
  return rc < 0 ? rc : Flush();
}

// Handles both upload forms: SCMD_EVT_RECV_2 has a meta block after the session, and SCMD_EVT_RECV
// may instead be a node operation. The whole header is read before any decision, so a refusal
// still leaves the stream in step. Then the offered blocks are acknowledged, or 0 on refusal, and
// the content and any foreign attribute block are read before the store commits.
int ServerConnection::OnRecv(uint8_t cmd) {
  bool session_ok = false;
  std::string user;
  int rc = ReadSession(&session_ok, &user);
  if (rc >= 0 && cmd == SCMD_EVT_RECV_2) {
    rc = ReadMetaBlock();
  }
  // The sync id the client's change is based on; the tests use 0 for a creation.
  uint64_t base = 0;
  if (rc >= 0) {
    rc = ProtoReadSection(m_ch, SPROTO_ID_SID, base);
  }
  if (rc >= 0 && cmd == SCMD_EVT_RECV) {
    // The node operation carries the file type right after the sync id,
    // the upload its path.
    uint8_t next = 0;
    // Unlike the download peek, a peek failure here ends the request with its code.
    rc = m_ch.PeekByte(&next, kPeekWaitMs);
    if (rc >= 0 && next == SPROTO_ID_FILETYPE) {
      // OnNodeOperation reads its own sections, starting at the file type.
      return OnNodeOperation(session_ok, user, base);
    }
  }
  std::string path;
  bool valid = false;
  uint8_t type = 0;
  uint32_t sync_blocks = 0;
  uint32_t offered = 0;
  if (rc >= 0) {
    rc = ReadPath(&path, &valid);
  }
  if (rc >= 0) {
    rc = ProtoReadSection(m_ch, SPROTO_ID_FILETYPE, type);
  }
  if (rc >= 0) {
    rc = ProtoReadSection(m_ch, SPROTO_ID_SYNC_BLOCK, sync_blocks);
  }
  if (rc >= 0) {
    rc = ProtoReadSection(m_ch, SPROTO_ID_DATA_BLOCK, offered);
  }
  // E.g. offered = BLK_FILE | BLK_COMMON_ATTR passes; any other bit makes the request fail with
  // ERR_PROTO before any reply.
  if (rc >= 0 && (offered & ~(BLK_FILE | BLK_COMMON_ATTR | BLK_MAC_ATTR)) != 0) {
    // Blocks whose layout we do not know would leave us out of step.
    rc = ERR_PROTO;
  }
  CommonAttributeBlock attr;
  // Uploads without an attribute block get the server's current time as their mtime.
  attr.mtime = Now();
  if (rc >= 0 && (offered & BLK_COMMON_ATTR)) {
    rc = ProtoReadCommonAttributeBlock(m_ch, attr);
  }
  uint8_t announced_delta = 0;
  uint64_t size = 0;
  std::string hash;
  // Starts true, so a request without content is not refused over a hash it never sent. ReadText
  // clears it for an unacceptable hash, which makes the request malformed rather than ending the
  // connection.
  bool hash_ok = true;
  if (rc >= 0 && (offered & BLK_FILE)) {
    rc = ProtoReadSection(m_ch, SPROTO_ID_DELTATYPE, announced_delta);
    if (rc >= 0) {
      rc = ProtoReadSection(m_ch, SPROTO_ID_FILESIZE, size);
    }
    if (rc >= 0) {
      rc = ReadText(SPROTO_ID_FILEHASH, &hash, &hash_ok);
    }
  }
  // Only mac_size is kept, as the length to read later; the hash and its flag are read just to
  // take them off the stream.
  uint64_t mac_size = 0;
  if (rc >= 0 && (offered & BLK_MAC_ATTR)) {
    std::string mac_hash;
    bool mac_ok = false;
    rc = ProtoReadSection(m_ch, SPROTO_ID_MACSIZE, mac_size);
    if (rc >= 0) {
      rc = ReadText(SPROTO_ID_MACHASH, &mac_hash, &mac_ok);
    }
  }
  // Any read error returns here, with no reply written.
  if (rc < 0) {
    return rc;
  }

  // The whole request is in; decide.
  ServerObject cur;
  int check = STORE_OK;
  // A directory comes without content, a file always with it.
  const bool well_formed = valid && type <= SFT_DIR && hash_ok &&
                           !(type == SFT_DIR && (offered & BLK_FILE)) &&
                           !(type == SFT_FILE && !(offered & BLK_FILE));
  // Only an admitted request reaches CheckUpload; otherwise `check` stays STORE_OK and `res`
  // carries the refusal.
  uint8_t res = Admit(session_ok, well_formed);
  if (res == SPROTO_RES_OK) {
    // The store judges path, base, type and size before any content moves. The tests expect
    // conflict, wait and quota refusals from here.
    check = m_shared->store->CheckUpload(path, base, type, size, &cur);
    res = ResultOf(check);
  }
  // A refusal acknowledges no blocks. The tests then find the stream in step, so a client answered
  // with 0 sends no body.
  if (res != SPROTO_RES_OK) {
    rc = ProtoWriteSection(m_ch, SPROTO_ID_DATA_BLOCK, static_cast<uint32_t>(0));
    return rc < 0 ? rc : ReplyWithAlive(cmd, res);
  }
  // The acknowledgement echoes `offered` exactly. Including BLK_MAC_ATTR commits the server to
  // read that block later.
  rc = ProtoWriteSection(m_ch, SPROTO_ID_DATA_BLOCK, offered);
  if (rc >= 0) {
    // Flushed now because the client reads this acknowledgement before it sends any content.
    rc = Flush();
  }
  // Extended attributes of another platform: acknowledged, so the client
  // sends them after the content (if any) whatever the object is; received
  // and dropped, or the stream would be out of step.
  auto drop_mac = [&]() {
    if (!(offered & BLK_MAC_ATTR)) {
      return 0;
    }
    ScopedTempPath mac;
    uint8_t mac_delta = 0;
    int r = m_shared->store->NewTempPath(&mac);
    return r < 0 ? r : ReadTransfer(mac.path(), mac_size, &mac_delta);
  };
  ServerObject obj;
  int done = check;
  // A directory has no content, so its attribute block follows the acknowledgement directly. It is
  // read first, for new and existing directories alike.
  if (type == SFT_DIR) {
    rc = drop_mac();
    if (rc < 0) {
      return rc;
    }
  }
  // STORE_EXISTS answers with the object already stored. A directory uploaded again keeps its
  // first sync id and mtime (77, not 99, in the round-trip test).
  if (check == STORE_EXISTS) {
    obj = cur;
  } else if (type == SFT_DIR) {
    done = m_shared->store->MakeDirectory(path, base, attr.mtime, user, &obj);
  } else {
    ScopedTempPath received;
    uint8_t is_delta = 0;
    rc = m_shared->store->NewTempPath(&received);
    if (rc >= 0) {
      // A whole file may not exceed its announced size; a delta may reach MaxDeltaBytes(size),
      // e.g. 7 bytes whole but up to 1048583 bytes as a delta.
      rc = ReadTransfer(received.path(), announced_delta ? MaxDeltaBytes(size) : size, &is_delta);
    }
    if (rc >= 0) {
      // The foreign attribute block comes after the content, so it is dropped only once the
      // transfer is in.
      rc = drop_mac();
    }
    // A failed transfer returns its error with no reply.
    if (rc < 0) {
      return rc;
    }
    // StageContent checks the received bytes against base, size and hash, and CommitFile runs only
    // on STORE_OK. The tests expect a delta on a stale base, or a hash mismatch, to come back as
    // SPROTO_RES_ERR with the stored file unchanged.
    StagedContent staged;
    done = m_shared->store->StageContent(path, base, is_delta != 0, received.path(), size, hash,
                                         &staged);
    if (done == STORE_OK) {
      done = m_shared->store->CommitFile(path, base, &staged, attr.mtime, user, &obj);
    }
  }
  if (rc < 0) {
    return rc;
  }
  // The content has been fully read, so even a store failure gets a normal result and trailer.
  res = ResultOf(done);
  if (res != SPROTO_RES_OK) {
    return ReplyWithAlive(cmd, res);
  }
  Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] server(%d): stored '%s' as %llu\n", __LINE__,
                 path.c_str(), static_cast<unsigned long long>(obj.sync_id));
  // The reply carries the stored object's id and the mtime the store kept, which may differ from
  // what the client sent.
  rc = ReplyWithObjectId(cmd, obj);
  if (rc >= 0) {
    CommonAttributeBlock stored;
    stored.mtime = obj.mtime;
    rc = ProtoWriteCommonAttributeBlock(m_ch, stored);
  }
  if (rc >= 0) {
    rc = Alive();
  }
  return rc < 0 ? rc : Flush();
}

// Handles the node-operation form of SCMD_EVT_RECV: after the sync id come type, operation and
// path. Only FOP_DEL and FOP_CREATE are admitted; the tests expect FOP_PATCH to be refused as
// INVALID. Unlike the other requests, the reply has no alive trailer, and only a successful create
// adds the object info.
int ServerConnection::OnNodeOperation(bool session_ok, const std::string& user, uint64_t sync_id) {
  uint8_t type = 0;
  uint8_t op = 0;
  std::string path;
  bool valid = false;
  int rc = ProtoReadSection(m_ch, SPROTO_ID_FILETYPE, type);
  if (rc >= 0) {
    rc = ProtoReadSection(m_ch, SPROTO_ID_FILEOP, op);
  }
  if (rc >= 0) {
    rc = ReadPath(&path, &valid);
  }
  if (rc < 0) {
    return rc;
  }
  ServerObject obj;
  // `valid` comes from ReadPath. The op check is why any other operation is refused even on a good
  // session.
  uint8_t res = Admit(session_ok, valid && type <= SFT_DIR && (op == FOP_DEL || op == FOP_CREATE));
  if (res == SPROTO_RES_OK) {
    int done;
    if (op == FOP_DEL) {
      // The type is the client's word on what it removes: a directory
      // removal must not take a file, nor the other way round.
      uint64_t new_id = 0;
      // The new sync id of the removal is not sent back; the reply is the result alone.
      done = m_shared->store->Remove(path, sync_id, type, &new_id);
    } else if (type == SFT_DIR) {
      // A created directory takes the server's current time as its mtime.
      done = m_shared->store->MakeDirectory(path, sync_id, Now(), user, &obj);
    } else {
      // An empty file.
      ScopedTempPath empty;
      std::string hash;
      StagedContent staged;
      // A fresh temp path supplies the content, hashed with Md4Hex and staged as size 0. The empty
      // file is committed through the same StageContent and CommitFile steps as an upload.
      done = m_shared->store->NewTempPath(&empty);
      if (done >= 0) {
        done = m_shared->ops->Md4Hex(empty.path(), &hash);
      }
      if (done >= 0) {
        done = m_shared->store->StageContent(path, sync_id, false, empty.path(), 0, hash, &staged);
      }
      if (done == STORE_OK) {
        done = m_shared->store->CommitFile(path, sync_id, &staged, Now(), user, &obj);
      }
    }
    res = ResultOf(done);
  }
  // No alive trailer follows, matching the refusal tests' expectation for node operations.
  rc = Reply(SCMD_EVT_RECV, res);
  // A successful delete sends only the result.
  if (rc >= 0 && res == SPROTO_RES_OK && op != FOP_DEL) {
    rc = WriteObjectInfo(obj);
  }
  return rc < 0 ? rc : Flush();
}

// Removes whatever is at the path, file or directory, if `req.known` matches what the store
// expects; the tests expect WAIT when the server holds a newer version. The reply is always the
// result plus the trailer.
int ServerConnection::OnRemove() {
  ObjectRequest req;
  const int rc = ReadObjectRequest(&req);
  if (rc < 0) {
    return rc;
  }
  uint8_t res = Admit(req.session_ok, req.valid);
  if (res == SPROTO_RES_OK) {
    uint64_t new_id = 0;
    res = ResultOf(m_shared->store->Remove(req.path, req.known, kAnyObjectType, &new_id));
  }
  return ReplyWithAlive(SCMD_EVT_REMOVE, res);
}
