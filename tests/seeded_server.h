// Objects put on the reference server as another client would, and the
// server's current tree as its files/ folder shows it.
#ifndef DODORUZAVE_TESTS_SEEDED_SERVER_H_
#define DODORUZAVE_TESTS_SEEDED_SERVER_H_

#include <cstdint>
#include <map>
#include <string>

#include "client/worker_remove_test_util.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "server/wire_test_client.h"

// Talks to the server at 127.0.0.1:`port` with `session`, one connection
// per request. Each call returns the new sync id, or 0 on failure.
class ServerSeed {
 public:
  ServerSeed(int port, std::wstring session, std::string scratch)
      : m_port(port), m_session(std::move(session)), m_scratch(std::move(scratch)) {}

  uint64_t Mkdir(const std::wstring& path) {
    Channel ch;
    if (ch.Open("127.0.0.1", m_port, false) != 0) {
      return 0;
    }
    WireReply r = WireNodeOp(ch, m_session, 0, SFT_DIR, FOP_CREATE, path);
    return r.rc == 0 && r.res == SPROTO_RES_OK ? r.info.sync_id : 0;
  }

  // A new version of the file at `path` over `base` (0: a new file).
  uint64_t Upload(const std::wstring& path, const std::string& content, uint64_t base = 0,
                  uint32_t mtime = SyncedTree::kMTime) {
    if (!WriteTextFile(m_scratch, content)) {
      return 0;
    }
    Channel ch;
    if (ch.Open("127.0.0.1", m_port, false) != 0) {
      return 0;
    }
    WireReply r = WireUpload(ch, SCMD_EVT_RECV_2, m_session, base, path, SFT_FILE, m_scratch, false,
                             content.size(), WireMd4(m_scratch), mtime);
    return r.rc == 0 && r.res == SPROTO_RES_OK ? r.obj.sync_id : 0;
  }

 private:
  int m_port;
  std::wstring m_session;
  std::string m_scratch;  // a file the uploads are sent from
};

// What the server at `root` holds now: path -> content, "<dir>" for a
// directory.
inline std::map<std::string, std::string> ServerTree(const std::string& root) {
  return SyncedTree(root + "/files").Tree();
}

#endif  // DODORUZAVE_TESTS_SEEDED_SERVER_H_
