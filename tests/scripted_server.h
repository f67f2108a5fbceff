// A server written for one test: it speaks the protocol through the code
// base's own readers and writers and answers from a script the test fills
// in, so that it can say what no honest server would.
#ifndef DODORUZAVE_TESTS_SCRIPTED_SERVER_H_
#define DODORUZAVE_TESTS_SCRIPTED_SERVER_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/platform/socket.h"
#include "lib/proto_client.h"
#include "lib/proto_common.h"
#include "lib/proto_file.h"
#include "lib/proto_record.h"
#include "lib/proto_upload.h"
#include "rsapi/md4.h"

// One pull record as bytes: the path travels exactly as given (with the
// terminating zero a string section carries), whatever it holds.
struct ScriptRecord {
  uint64_t sync_id = 0;
  bool dir = false;
  bool exists = true;
  std::string path;
  uint64_t size = 0;  // an existing file only
  std::string hash;   // an existing file only
};

// What a download of one path is answered with.
struct ScriptObject {
  uint64_t sync_id = 0;
  bool dir = false;
  std::string content;
  // The path the reply names; empty: the path asked for.
  std::string reply_path;
  // The content size and transfer length announced; UINT64_MAX: the
  // content's own size. Only the content itself is ever sent.
  uint64_t announced = UINT64_MAX;
};

// Listens on 127.0.0.1 at a free port and serves every connection on a
// thread of its own until the peer leaves or the server is destroyed:
// keep-connection requests, pulls (answered by the sync id they start
// from; a start without a script gets "nothing new"), downloads (by the
// path asked for; an unknown path is answered "no such object"), removals
// and uploads (accepted, the content received and dropped). Every wait is
// bounded by the channels' time-outs and the stop flag.
//
// Owned by one test; the script may change while connections run.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string scratch) : m_scratch(std::move(scratch)) {
    if (SockListen("127.0.0.1", 0, 16, &m_listen, &m_port) == 0) {
      m_accept = std::thread([this] { AcceptLoop(); });
    }
  }
  ~ScriptedServer() {
    __atomic_store_n(&m_stop, 1, __ATOMIC_SEQ_CST);
    if (m_accept.joinable()) {
      m_accept.join();
    }
    for (std::thread& t : m_conns) {
      t.join();
    }
    SockClose(m_listen);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return m_port; }

  void SetPull(uint64_t from, uint64_t to, std::vector<ScriptRecord> records) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_pulls[from] = Pull{to, std::move(records)};
  }
  void SetObject(const std::string& path, ScriptObject obj) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_objects[path] = std::move(obj);
  }

  // The paths of the downloads, removals and uploads asked for, in order,
  // as "download /a", "remove /b", "upload /c"; and the sync ids pulls
  // started from.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_requests;
  }
  std::vector<uint64_t> PullsFrom() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_pulls_from;
  }

 private:
  struct Pull {
    uint64_t to = 0;
    std::vector<ScriptRecord> records;
  };

  // A channel that keeps what is written: records are laid out with the
  // writers, then sent as raw bytes.
  class Recorder : public Channel {
   public:
    ~Recorder() override { m_open = false; }
    bool IsClosed() const override { return !m_open; }
    std::string bytes;

   protected:
    long WriteFd(const void* buf, size_t len) override {
      bytes.append(static_cast<const char*>(buf), len);
      return static_cast<long>(len);
    }

   private:
    bool m_open = true;
  };

  static std::string RecordBytes(uint32_t seq, const ScriptRecord& r) {
    Recorder ch;
    ProtoWriteSection(ch, SPROTO_ID_SEQID, seq);
    ProtoWriteSection(ch, SPROTO_ID_SID, r.sync_id);
    ProtoWriteSection(ch, SPROTO_ID_FILETYPE, static_cast<uint8_t>(r.dir ? SFT_DIR : SFT_FILE));
    ProtoWriteSection(ch, SPROTO_ID_FILESTATUS, static_cast<uint8_t>(r.exists ? FS_EXIST : FS_DEL));
    if (r.exists && !r.dir) {
      ProtoWriteSection(ch, SPROTO_ID_FILESIZE, r.size);
      const std::string hash = r.hash + '\0';
      ProtoWriteSection(ch, SPROTO_ID_FILEHASH, hash.data(), hash.size());
    }
    const std::string path = r.path + '\0';
    ProtoWriteSection(ch, SPROTO_ID_PATH, path.data(), path.size());
    ch.FlushWrite(0);
    return ch.bytes;
  }

  static int WriteRaw(Channel& ch, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += ch.Capacity()) {
      const size_t n = std::min(ch.Capacity(), bytes.size() - at);
      const int rc = ch.Write(bytes.data() + at, n);
      if (rc < 0) {
        return rc;
      }
    }
    return 0;
  }

  std::string Md4(const std::string& content) {
    const std::string path = m_scratch + "/md4." + std::to_string(++m_md4_files);
    WriteTextFile(path, content);
    unsigned char digest[kMD4DigestBytes] = {};
    RSCalcMD4(FromUTF8(path), digest);
    remove(path.c_str());
    return ToUTF8(RSMD4Hex(digest));
  }

  void Note(const std::string& what) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_requests.push_back(what);
  }

  void AcceptLoop() {
    while (__atomic_load_n(&m_stop, __ATOMIC_SEQ_CST) == 0) {
      int fd = -1;
      if (SockAccept(m_listen, 100, &fd) == 0) {
        m_conns.emplace_back([this, fd] { Serve(fd); });
      }
    }
  }

  void Serve(int fd) {
    Channel ch;
    if (ch.Open(fd, false, true) != 0) {
      SockClose(fd);
      return;
    }
    ch.SetFlag(&m_stop);
    ch.SetPollWait(100);
    for (;;) {
      uint16_t len = 0;
      uint8_t cmd = 0;
      uint8_t version = 0;
      // Idle connections are kept; the stop flag ends the wait.
      ch.SetTimeout(3600);
      if (ProtoReadHeader(ch, len, cmd, version) < 0 || Answer(ch, cmd) < 0 ||
          ch.FlushWrite(0) < 0) {
        break;
      }
    }
    ch.Close();
  }

  int Answer(Channel& ch, uint8_t cmd) {
    std::wstring session;
    switch (cmd) {
      case SCMD_REQUEST_CONNECT:
        if (ProtoReadSection(ch, SPROTO_ID_SESSION, session) < 0) {
          return ERR_PROTO;
        }
        return Ok(ch, cmd) < 0 ? ERR_IO : Alive(ch);
      case SCMD_EVT_PULL:
        return AnswerPull(ch);
      case SCMD_EVT_SEND:
        return AnswerDownload(ch);
      case SCMD_EVT_REMOVE: {
        ObjectID obj;
        if (ProtoReadSection(ch, SPROTO_ID_SESSION, session) < 0 ||
            ProtoReadObjectId(ch, obj) < 0) {
          return ERR_PROTO;
        }
        Note("remove " + ToUTF8(obj.path));
        return Ok(ch, cmd) < 0 ? ERR_IO : Alive(ch);
      }
      case SCMD_EVT_RECV_2:
        return AnswerUpload(ch);
      default:
        Note("unexpected command " + std::to_string(cmd));
        return ERR_PROTO;
    }
  }

  static int Ok(Channel& ch, uint8_t cmd) { return ProtoWriteResponse(ch, cmd, SPROTO_RES_OK); }
  static int Alive(Channel& ch) { return ProtoWriteSection(ch, SPROTO_ID_ALIVE, uint32_t{30}); }

  int AnswerPull(Channel& ch) {
    std::wstring session;
    uint64_t from = 0;
    if (ProtoReadSection(ch, SPROTO_ID_SESSION, session) < 0 ||
        ProtoReadSection(ch, SPROTO_ID_SID, from) < 0) {
      return ERR_PROTO;
    }
    Pull pull{from, {}};
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_pulls_from.push_back(from);
      auto it = m_pulls.find(from);
      if (it != m_pulls.end()) {
        pull = it->second;
      }
    }
    std::string records;
    for (size_t i = 0; i < pull.records.size(); ++i) {
      records += RecordBytes(static_cast<uint32_t>(i), pull.records[i]);
    }
    int rc = Ok(ch, SCMD_EVT_PULL);
    if (rc >= 0) {
      rc = ProtoWriteSection(ch, SPROTO_ID_SID, pull.to);
    }
    if (rc >= 0) {
      rc = ProtoWriteSection(ch, SPROTO_ID_EVT_COUNT, static_cast<uint64_t>(pull.records.size()));
    }
    if (rc >= 0) {
      rc = WriteRaw(ch, records);
    }
    return rc < 0 ? rc : Alive(ch);
  }

  int AnswerDownload(Channel& ch) {
    std::wstring session;
    uint64_t held = 0;
    char path[kProtoMaxData];
    size_t len = 0;
    uint32_t blocks = 0;
    if (ProtoReadSection(ch, SPROTO_ID_SESSION, session) < 0 ||
        ProtoReadSection(ch, SPROTO_ID_SID, held) < 0 ||
        ProtoReadSection(ch, SPROTO_ID_PATH, path, sizeof(path), len) < 0 ||
        ProtoReadSection(ch, SPROTO_ID_SYNC_BLOCK, blocks) < 0) {
      return ERR_PROTO;
    }
    const std::string asked(path, len > 0 && path[len - 1] == '\0' ? len - 1 : len);
    Note("download " + asked);
    ScriptObject obj;
    bool found = false;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      auto it = m_objects.find(asked);
      if (it != m_objects.end()) {
        obj = it->second;
        found = true;
      }
    }
    if (!found) {
      const int rc = ProtoWriteResponse(ch, SCMD_EVT_SEND, SPROTO_RES_NOENT);
      return rc < 0 ? rc : Alive(ch);
    }
    const std::string named = (obj.reply_path.empty() ? asked : obj.reply_path) + '\0';
    Recorder head;
    ProtoWriteResponse(head, SCMD_EVT_SEND, SPROTO_RES_OK);
    ProtoWriteSection(head, SPROTO_ID_SID, obj.sync_id);
    ProtoWriteSection(head, SPROTO_ID_PATH, named.data(), named.size());
    ProtoWriteSection(head, SPROTO_ID_FILETYPE, static_cast<uint8_t>(obj.dir ? SFT_DIR : SFT_FILE));
    const uint32_t sent = obj.dir ? BLK_COMMON_ATTR : BLK_FILE | BLK_COMMON_ATTR;
    ProtoWriteSection(head, SPROTO_ID_DATA_BLOCK, sent);
    ProtoWriteCommonAttributeBlock(head, CommonAttributeBlock{1700000000});
    if (!obj.dir) {
      const uint64_t size = obj.announced == UINT64_MAX ? obj.content.size() : obj.announced;
      ProtoWriteSection(head, SPROTO_ID_FILESIZE, size);
      ProtoWriteSection(head, SPROTO_ID_FILEHASH, FromUTF8(Md4(obj.content)));
      ProtoWriteSection(head, SPROTO_ID_DELTATYPE, uint8_t{0});
      ProtoWriteSection(head, SPROTO_ID_DELTALEN, size);
      for (size_t at = 0, block = 0; at < obj.content.size(); at += kProtoMaxData, ++block) {
        const size_t n = std::min(kProtoMaxData, obj.content.size() - at);
        ProtoWriteSection(head, SPROTO_ID_DELTAID, static_cast<uint32_t>(block));
        ProtoWriteSection(head, SPROTO_ID_DELTADATA, obj.content.data() + at, n);
      }
    }
    head.FlushWrite(0);
    const int rc = WriteRaw(ch, head.bytes);
    return rc < 0 ? rc : Alive(ch);
  }

  // An upload of protocol 4, read whole and accepted.
  int AnswerUpload(Channel& ch) {
    std::wstring session;
    uint32_t meta = 0;
    ProtocolVersion pv;
    FilterVersion fv;
    ObjectID obj;
    uint8_t type = 0;
    uint32_t sync_blocks = 0;
    uint32_t offered = 0;
    CommonAttributeBlock attr;
    uint8_t delta = 0;
    uint64_t size = 0;
    std::wstring hash;
    if (ProtoReadSection(ch, SPROTO_ID_SESSION, session) < 0 ||
        ProtoReadSection(ch, SPROTO_ID_META_BLOCK, meta) < 0 ||
        ((meta & META_PROTO_VERSION) && ProtoReadProtocolVersion(ch, pv) < 0) ||
        ((meta & META_FILTER_VERSION) && ProtoReadFilterVersion(ch, fv) < 0) ||
        ProtoReadObjectId(ch, obj) < 0 || ProtoReadSection(ch, SPROTO_ID_FILETYPE, type) < 0 ||
        ProtoReadSection(ch, SPROTO_ID_SYNC_BLOCK, sync_blocks) < 0 ||
        ProtoReadSection(ch, SPROTO_ID_DATA_BLOCK, offered) < 0 ||
        ((offered & BLK_COMMON_ATTR) && ProtoReadCommonAttributeBlock(ch, attr) < 0) ||
        ((offered & BLK_FILE) && (ProtoReadSection(ch, SPROTO_ID_DELTATYPE, delta) < 0 ||
                                  ProtoReadSection(ch, SPROTO_ID_FILESIZE, size) < 0 ||
                                  ProtoReadSection(ch, SPROTO_ID_FILEHASH, hash) < 0)) ||
        (offered & BLK_MAC_ATTR) != 0) {
      return ERR_PROTO;
    }
    Note("upload " + ToUTF8(obj.path));
    if (ProtoWriteSection(ch, SPROTO_ID_DATA_BLOCK, offered & BLK_FILE) < 0 ||
        ch.FlushWrite(0) < 0) {
      return ERR_IO;
    }
    if (offered & BLK_FILE) {
      uint8_t is_delta = 0;
      const std::string into = m_scratch + "/upload." + std::to_string(++m_md4_files);
      const int rc = ProtoReadFile(ch, is_delta, FromUTF8(into), size);
      remove(into.c_str());
      if (rc < 0) {
        return ERR_PROTO;
      }
    }
    obj.sync_id = m_next_upload_id.fetch_add(1);
    if (Ok(ch, SCMD_EVT_RECV_2) < 0 || ProtoWriteObjectId(ch, obj) < 0 ||
        ProtoWriteCommonAttributeBlock(ch, attr) < 0) {
      return ERR_IO;
    }
    return Alive(ch);
  }

  const std::string m_scratch;
  int m_listen = kSockInvalid;
  int m_port = 0;
  int m_stop = 0;  // every channel's cancel flag; written atomically
  std::thread m_accept;
  std::list<std::thread> m_conns;  // the accept thread's; joined after it
  std::atomic<uint64_t> m_next_upload_id{100000};
  std::atomic<int> m_md4_files{0};  // names of scratch files
  std::mutex m_mutex;
  std::map<uint64_t, Pull> m_pulls;
  std::map<std::string, ScriptObject> m_objects;
  std::vector<std::string> m_requests;
  std::vector<uint64_t> m_pulls_from;
};

#endif  // DODORUZAVE_TESTS_SCRIPTED_SERVER_H_
