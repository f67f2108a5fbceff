// Writes the seed corpus of every fuzz target: well-formed inputs made by
// the code base's own writers (and, for the text formats, typical files),
// so that each target starts from the shapes its reader accepts.
//
//   dz_fuzz_seeds DIR     writes DIR/<target>/<seed>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/server_request.h"
#include "fuzz/wire_script.h"
#include "lib/base/test_util.h"
#include "lib/ui_message.h"
#include "velmtunnelclient/velm_crypto.h"
#include "velmtunnelclient/velm_tunnel_handshake.h"

namespace {

// The output folder from the command line; every seed goes into a target's subfolder below it.
std::string g_out;
// Failed writes are counted rather than aborting, so one bad seed still lets the rest be written,
// and main's exit code reports them.
int g_failures = 0;

// Writes one seed file as DIR/target/name.
void Seed(const std::string& target, const std::string& name, const std::string& bytes) {
  const std::string dir = g_out + "/" + target;
  // The result is not checked because the folder already exists from that target's earlier seeds;
  // a real failure surfaces in the write below.
  mkdir(dir.c_str(), 0755);
  if (!WriteTextFile(dir + "/" + name, bytes)) {
    perror((dir + "/" + name).c_str());
    ++g_failures;
  }
}

// One raw byte as a string, for the selector, pick and length bytes the fuzz targets read ahead of
// the wire data.
std::string B(uint8_t b) {
  return std::string(1, static_cast<char>(b));
}

// Shared path and 32-character hash, so the records and replies across seeds describe the same
// object.
const std::wstring kPath = L"/dir/a.txt";
const std::wstring kHash = L"0123456789abcdef0123456789abcdef";

// For each text format, a typical file and one or more files meant to reach the reader's error
// paths.
void TextSeeds() {
  Seed("config", "typical",
       "# written by the user interface\n"
       "watch = \"/home/u/Shared Files\"\n"
       "db_loc = /home/u/.dodoruzave/db\n"
       "server = 192.168.1.20\nport = 6690\nsession = 'abc123' # kept\n"
       "user = alice\npassword = secret\nclient = laptop\nworker_count = 3\n"
       "proto_version = 40\nnative_client = true\nui_port = 6695\nmax_delete_percent = 50\n");
  // CRLF line endings and a quoted value, to exercise line splitting and quote removal.
  Seed("config", "proxy",
       "watch = /w\r\ndb_loc = /d\r\nUseProxy = true\r\nProxySrvIP = 10.0.0.1\r\n"
       "ProxySrvPort = 3128\r\nProxyUsrName = bob\r\nProxyPassword = \"AAECAwQ=\"\r\n"
       "UseTunnel = false\r\nTunnelSrvIP = 10.0.0.2\r\nTunnelSrvPort = 443\r\n"
       "ConnectionMode = direct\r\nUseSSL = true\r\n");
  // One key with an empty value and one whose value contains a space.
  Seed("config", "malformed", "watch =\nport = 66 90\n");
  Seed("log_threshold", "typical",
       "worker_debug = 7\nsyncer_debug = 3\ndefault_component = 6\n# a comment\n");
  // Thresholds below zero and beyond the range of an int, which the log target checks are still
  // ordered consistently.
  Seed("log_threshold", "odd", "channel_debug = -1\nfile_op_debug = 99999999999\n");
  // Escapes in a quoted value, a list continued on an indented line, and the largest 64-bit size.
  Seed("filter", "small",
       "[Version]\nmajor = 1\nminor = 1\n[Common]\nblack_char = \"\\x01\\t\\101\"\n"
       "max_length = 255\n[File]\nblack_ext = \"tmp\", \"swp\",\n  \"part\"\n"
       "black_name = \"Thumbs.db\"\nmax_size = 18446744073709551615\n"
       "[Directory]\nblack_prefix = \".~lock.\"\n[EA]\nblack_ea_name = \"com.apple.x\"\n");
  // The default filter from the source tree, so the corpus holds the rules as actually shipped.
  Seed("filter", "default", ReadTextFile(DZ_SOURCE_DIR "/conf/filter.default"));
  // The last field runs to the end of the line, so paths may contain spaces; it also has a CRLF
  // ending and the largest 64-bit number.
  Seed("excep_list", "typical",
       "1 2 0 /a.txt\n3 6 18446744073709551615 /my docs/a b.txt\r\n2 3 7 /d\n");
  // A relative path, a blank line and a line with a field missing.
  Seed("excep_list", "malformed", "1 2 0 a.txt\n\n9 0 0 /x\n1 2 /y\n");
}

// Each UI message kind built by its own encoder and appended to one stream.
void UiSeeds() {
  std::string all;
  UiEncodeEvent(UI_STATUS_SYNCING, &all);
  UiEncodeEvent(-6, &all);
  UiEncodeFileEvent(1, "/d/\xC3\xA9t\xC3\xA9.txt", &all);
  UiEncodeSession("abc123", &all);
  UiEncodeTerminate(&all);
  Seed("ui_message", "every_kind", all);

  // Rows, columns, piece seed, the daemon's output, the folder, the stream
  // (see monitor_fuzz.cc).
  const auto monitor = [](uint8_t rows, uint8_t cols, const std::string& said,
                          const std::string& folder, const std::string& stream) {
    // The layout is rows + 2, cols + 2, the piece seed 7, the output length as two bytes high
    // first, the output, a one-byte folder length, the folder and the stream; e.g. the 29-byte
    // output below becomes bytes 0, 29.
    return B(rows + 2) + B(cols + 2) + B(7) + B(static_cast<uint8_t>(said.size() >> 8)) +
           B(static_cast<uint8_t>(said.size())) + said + B(static_cast<uint8_t>(folder.size())) +
           folder + stream;
  };
  Seed("monitor", "every_kind",
       monitor(24, 80, "starting\nfilter file missing\n", "/home/u/Sync", all));
  // Encoded messages followed by a hand-built one, so the stream ends in bytes that no encoder
  // wrote.
  std::string broken;
  UiEncodeFileEvent(3, "/a.txt", &broken);
  UiEncodeEvent(UI_STATUS_IDLE, &broken);
  broken += B(UI_MSG_STATUS) + B(0) + B(4) + B(0) + B(0) + B(0) + B(13);  // status 13
  // A small screen and empty daemon output.
  Seed("monitor", "malformed", monitor(5, 20, "", "/w", broken));
}

// Each step is a pick byte, an argument byte and then the bytes that pick's reader consumes; one
// leading byte comes before the first step.
void SectionSeeds() {
  // Script: pick, argument, then the reader's bytes (see sections_fuzz.cc).
  const std::string header = WireOf([](Channel& ch) { ProtoWriteHeader(ch, 0, SCMD_EVT_PULL); });
  std::string s = B(0);
  s += B(0) + B(0) + header;
  // For the section picks the argument byte is the section id being read.
  s += B(4) + B(SPROTO_ID_SID) + WireSection(SPROTO_ID_SID, uint64_t{42});
  s += B(3) + B(SPROTO_ID_ALIVE) + WireAlive(30);
  s += B(1) + B(SPROTO_ID_FILETYPE) + WireSection(SPROTO_ID_FILETYPE, uint8_t{1});
  s += B(5) + B(SPROTO_ID_PATH) + WireText(SPROTO_ID_PATH, kPath);
  s += B(10) + B(0) + WireObjectId(7, kPath);
  s += B(13) + B(0) + WireMtime(1700000000);
  s += B(17) + B(0) + WireRecord(0, 9, false, true, kPath, 5, kHash);
  s += B(18) + B(0) + WireRecord(1, 10, true, false, L"/gone");
  Seed("sections", "mixed", s);

  // A second script, built from the protocol's own writers for compound structures.
  std::string r = B(3);
  r += B(11) + B(0) + WireOf([](Channel& ch) { ProtoWriteView(ch, View{1, L"root"}); });
  r += B(14) + B(0) + WireOf([](Channel& ch) { ProtoWriteFilterVersion(ch, {1, 1, 0}); });
  r += B(15) + B(0) + WireOf([](Channel& ch) { ProtoWriteProtocolVersion(ch, {4, 0, 2}); });
  ObjectMetadata meta;
  meta.mtime = 5;
  meta.size = 6;
  meta.hash = kHash;
  // The metadata is captured by reference and also embedded in the object info further down.
  r += B(12) + B(0) + WireOf([&](Channel& ch) { ProtoWriteObjectMetadata(ch, meta); });
  ObjectInfo info;
  info.sync_id = 3;
  info.path = kPath;
  info.updator = L"bob";
  info.metadata = meta;
  r += B(16) + B(0) + WireOf([&](Channel& ch) { ProtoWriteObjectInfo(ch, info); });
  r += B(7) + B(0) + WireOf([](Channel& ch) { ProtoWriteString(ch, std::wstring(L"text")); });
  // This pick takes the command as its argument.
  r += B(19) + B(SCMD_TEST_CONN) + WireResponse(SCMD_TEST_CONN, SPROTO_RES_OK);
  Seed("sections", "records", r);
}

// The same pull reply in the forms the daemon reader and the plain reader each expect.
void PullSeeds() {
  const std::string ok = WireResponse(SCMD_EVT_PULL, SPROTO_RES_OK);
  // The event count of 4 matches the four records that follow.
  std::string daemon = B(0) + ok + WireSection(SPROTO_ID_SID, uint64_t{20}) +
                       WireSection(SPROTO_ID_EVT_COUNT, uint64_t{4});
  daemon += WireRecord(0, 11, true, true, L"/docs");
  daemon += WireRecord(1, 12, false, true, L"/docs/a.txt", 5, kHash);
  daemon += WireRecord(2, 13, false, false, L"/old.txt");
  // A path that climbs out through "..", so the path checks on pulled records get input to reject.
  daemon += WireRecord(3, 14, false, true, L"/../escape", 1, kHash);
  Seed("pull", "daemon", daemon + WireAlive(30));
  // A refused pull that also tells the client to drop the connection.
  Seed("pull", "refused", B(0) + WireResponse(SCMD_EVT_PULL, SPROTO_RES_SESSIONERR) + WireAlive(0));

  // The plain reader takes no size and hash sections.
  std::string plain = B(1) + ok + WireSection(SPROTO_ID_SID, uint64_t{20}) +
                      WireSection(SPROTO_ID_EVT_COUNT, uint64_t{2});
  // Hand-written records: sequence id, sync id, type, status and path, without the size and hash.
  plain += WireSection(SPROTO_ID_SEQID, uint32_t{0}) + WireSection(SPROTO_ID_SID, uint64_t{5}) +
           WireSection(SPROTO_ID_FILETYPE, uint8_t{0}) +
           WireSection(SPROTO_ID_FILESTATUS, uint8_t{1}) + WireText(SPROTO_ID_PATH, kPath);
  plain += WireSection(SPROTO_ID_SEQID, uint32_t{1}) + WireSection(SPROTO_ID_SID, uint64_t{6}) +
           WireSection(SPROTO_ID_FILETYPE, uint8_t{1}) +
           WireSection(SPROTO_ID_FILESTATUS, uint8_t{0}) + WireText(SPROTO_ID_PATH, L"/d");
  Seed("pull", "plain", plain + WireAlive(30));
}

// The reply is built in order: response, object id, type and block mask, then only the parts the
// mask names, in the order attribute, content, Mac data, and finally alive 30.
std::string DownloadReply(const std::wstring& path, uint8_t type, uint32_t blocks,
                          const std::string& content, uint8_t is_delta, uint64_t size) {
  std::string r = WireResponse(SCMD_EVT_SEND, SPROTO_RES_OK) + WireObjectId(8, path) +
                  WireSection(SPROTO_ID_FILETYPE, type) + WireSection(SPROTO_ID_DATA_BLOCK, blocks);
  if (blocks & BLK_COMMON_ATTR) {
    r += WireMtime(1700000000);
  }
  if (blocks & BLK_FILE) {
    r += WireSection(SPROTO_ID_FILESIZE, size) + WireText(SPROTO_ID_FILEHASH, kHash) +
         WireTransfer(content, is_delta);
  }
  if (blocks & BLK_MAC_ATTR) {
    r += WireSection(SPROTO_ID_MACSIZE, uint64_t{2}) + WireText(SPROTO_ID_MACHASH, kHash) +
         WireTransfer("ea", 0);
  }
  return r + WireAlive(30);
}

// The leading byte is the download target's selector: 0 reads without limit at sync id 0, 5 uses
// sync id 5 and 6-byte receives, and 1 uses sync id 5 and 2-byte receives.
void DownloadSeeds() {
  const std::string big(20000, 'x');
  Seed("download", "whole", B(0) + DownloadReply(kPath, 0, 3, "hello\n", 0, 6));
  // 20000 bytes of content, so the transfer is split over thousands of 6-byte receives.
  Seed("download", "blocks", B(5) + DownloadReply(kPath, 0, 3, big, 0, big.size()));
  // Marked as a delta transfer, with an announced size larger than the bytes sent.
  Seed("download", "delta", B(1) + DownloadReply(kPath, 0, 3, "rs\x02\x36 delta", 1, 100));
  Seed("download", "mac", B(0) + DownloadReply(kPath, 0, 7, "abc", 0, 3));
  Seed("download", "dir", B(0) + DownloadReply(kPath, 1, 2, "", 0, 0));
  // A reply about a different path than the one requested, which the target's path check must not
  // accept.
  Seed("download", "other_path", B(0) + DownloadReply(L"/etc/passwd", 0, 3, "x", 0, 1));
  // No such object: only the response and alive, with no object sections.
  Seed("download", "gone", B(0) + WireResponse(SCMD_EVT_SEND, SPROTO_RES_NOENT) + WireAlive(30));
}

void UploadSeeds() {
  // The block mask comes first, naming the parts the server wants sent before its final response.
  const std::string ack = WireSection(SPROTO_ID_DATA_BLOCK, uint32_t{BLK_FILE | BLK_COMMON_ATTR});
  const std::string ok = WireResponse(SCMD_EVT_RECV_2, SPROTO_RES_OK) + WireObjectId(12, kPath) +
                         WireMtime(1700000000) + WireAlive(30);
  Seed("upload", "accepted", B(0) + ack + ok);
  // The server wants nothing and answers with a conflict.
  Seed("upload", "nothing_wanted",
       B(0) + WireSection(SPROTO_ID_DATA_BLOCK, uint32_t{0}) +
           WireResponse(SCMD_EVT_RECV_2, SPROTO_RES_CONFLICT) + WireAlive(30));
  Seed("upload", "v3_with_mac",
       B(17) + WireSection(SPROTO_ID_DATA_BLOCK, uint32_t{7}) +
           WireResponse(SCMD_EVT_RECV, SPROTO_RES_OK) + WireObjectId(12, kPath) + WireMtime(1) +
           WireAlive(0));
  // The reply without the leading block mask.
  Seed("upload", "response_only", B(2) + ok);
}

// The login selectors follow its switch on data[0] % 6; 4 falls to the default case, so the
// refusal is read by the session-based view login.
void ReplySeeds() {
  Seed("login", "conn", B(0) + WireResponse(SCMD_REQUEST_CONNECT, SPROTO_RES_OK) + WireAlive(30));
  Seed("login", "auth",
       B(1) + WireResponse(SCMD_AUTH, SPROTO_RES_OK) + WireText(SPROTO_ID_SESSION, L"s-1"));
  Seed("login", "check_user",
       B(2) + WireResponse(SCMD_USER_CHECK, SPROTO_RES_OK) +
           WireText(SPROTO_ID_SERIAL_NUMBER, L"DZ0000000001"));
  Seed("login", "auth2",
       B(3) + WireResponse(SCMD_AUTH_2, SPROTO_RES_OK) + WireText(SPROTO_ID_SESSION, L"s-2"));
  Seed("login", "auth2_refused", B(4) + WireResponse(SCMD_AUTH_2, SPROTO_RES_INVALID_VIEW));
  Seed("login", "channel_request",
       B(5) + WireResponse(SCMD_REQUEST_CONNECT, SPROTO_RES_OK) + WireAlive(30));

  // The count of 2 precedes two entries, each a sequence id followed by a view.
  std::string views =
      WireResponse(SCMD_LIST_VIEW, SPROTO_RES_OK) + WireSection(SPROTO_ID_VIEW_COUNT, uint32_t{2});
  views += WireSection(SPROTO_ID_SEQID, uint32_t{0}) + WireOf([](Channel& ch) {
             ProtoWriteView(ch, View{1, L"root"});
           });
  views += WireSection(SPROTO_ID_SEQID, uint32_t{1}) + WireOf([](Channel& ch) {
             ProtoWriteView(ch, View{2, L"team"});
           });
  Seed("view", "two", B(0) + views);
  Seed("view", "none",
       B(1) + WireResponse(SCMD_LIST_VIEW, SPROTO_RES_OK) +
           WireSection(SPROTO_ID_VIEW_COUNT, uint32_t{0}));

  Seed("test_conn", "ok",
       B(0) + WireResponse(SCMD_TEST_CONN, SPROTO_RES_OK) +
           WireSection(SPROTO_ID_PROTO_VERSION, uint8_t{4}) +
           WireText(SPROTO_ID_SERIAL_NUMBER, L"DZ0000000001") +
           WireText(SPROTO_ID_SERVER_ID, L"dodoruzave-server"));

  // A created directory, whose info comes back with the reply.
  ObjectInfo info;
  info.sync_id = 3;
  info.type = SFT_DIR;
  info.status = FS_EXIST;
  info.path = L"/d/e";
  info.updator = L"bob";
  Seed("node_op", "created",
       B(2) + WireResponse(SCMD_EVT_RECV, SPROTO_RES_OK) +
           WireOf([&](Channel& ch) { ProtoWriteObjectInfo(ch, info); }));
  Seed("node_op", "removed", B(1) + WireResponse(SCMD_EVT_RECV, SPROTO_RES_OK));
  Seed("node_op", "conflict", B(0) + WireResponse(SCMD_EVT_RECV, SPROTO_RES_CONFLICT));
  Seed("node_op", "remove_request",
       B(4) + WireResponse(SCMD_EVT_REMOVE, SPROTO_RES_NOENT) + WireAlive(30));
}

// These seeds hold the requests as a client sends them, each taken against an empty reply.
void ServerSeeds(const std::string& scratch) {
  const std::string content = scratch + "/content";
  // The file is 14 bytes, which matches the size passed to UploadScript below.
  WriteTextFile(content, "hello, server\n");
  const std::string test = SentAgainst("", [](Channel& ch) {
    int v = 0;
    std::wstring a, b;
    ProtoTestConnection(ch, v, a, b);
  });
  const std::string login =
      SentAgainst("", [](Channel& ch) { ProtoWriteAuthRequest(ch, L"alice", L"pw", L"laptop"); });
  const std::string auth2 = SentAgainst("", [](Channel& ch) {
    std::wstring s;
    ProtoAuth2(ch, L"alice", L"pw", L"laptop", 1, s);
  });
  const std::string views = SentAgainst("", [](Channel& ch) {
    std::vector<View> v;
    ProtoListViewBySession(ch, L"sess", v);
  });
  const std::string conn = SentAgainst("", [](Channel& ch) { ProtoWriteConnRequest(ch, L"sess"); });
  const std::string check =
      SentAgainst("", [](Channel& ch) { ProtoWriteCheckUser(ch, L"alice", L"pw"); });
  // A conversation from connection test through login, user check, view listing and channel
  // request.
  Seed("server", "hello", test + login + check + auth2 + views + conn);
  Seed("server", "pull_and_download",
       conn + PullScript(0) + DownloadScript(L"/d/a.txt", 0) + DownloadScript(L"/d/b.txt", 2));
  Seed("server", "upload_v4",
       UploadScript(SCMD_EVT_RECV_2, L"/d/new.txt", 0, content, 14) + PullScript(0));
  Seed("server", "upload_v3", UploadScript(SCMD_EVT_RECV, L"/up3.txt", 0, content, 14));
  // Creates, deletes and finally a hand-built remove request whose path contains "..".
  Seed("server", "node_ops",
       NodeOpScript(SFT_DIR, FOP_CREATE, 0, L"/x") +
           NodeOpScript(SFT_FILE, FOP_CREATE, 0, L"/x/e") +
           NodeOpScript(SFT_DIR, FOP_DEL, 0, L"/x") + SentAgainst("", [](Channel& ch) {
             ProtoWriteBasicRequest(ch, SCMD_EVT_REMOVE, 0, L"sess");
             ProtoWriteSection(ch, SPROTO_ID_SID, uint64_t{0});
             ProtoWriteSection(ch, SPROTO_ID_PATH, std::wstring(L"/d/../x"));
           }));
  // A logout built directly from the header and session section.
  Seed("server", "logout", SentAgainst("", [](Channel& ch) {
         ProtoWriteHeader(ch, 0, SCMD_LOGOUT);
         ProtoWriteSection(ch, SPROTO_ID_SESSION, std::wstring(L"sess"));
       }));
}

// A token as a client seals it, with the envelope's random bytes zero so
// that the seed stays the same from one writing to the next.
std::string FixedToken(const std::string& target) {
  // The first four bytes are set and every other byte starts at zero, so the output is
  // deterministic.
  unsigned char env[VELMCryptoEncryptLength(kVelmLineBufferSize)] = {0xFF, 0xFF, 0x00, 0x01};
  const unsigned char seed[4] = {0x12, 0x34, 0x56, 0x78};
  // The same four bytes are written into the envelope and used to derive the key below.
  memcpy(env + 10, seed, sizeof(seed));
  unsigned char key[kVelmKeyMaterialSize];
  // The target string is sealed together with its terminating NUL.
  const std::string plain = target + std::string(1, '\0');
  // If key generation fails, encryption is skipped and n becomes -1; otherwise the ciphertext is
  // written from byte 24 onward.
  const int n = VELMCryptoGenerateKey(key, sizeof(key), seed) < 0
                    ? -1
                    : VELMCrypto3DESEncryptUpdate(
                          key, env + 24, sizeof(env) - 26,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  // An empty token fails the check in RelaySeeds, so the failure is counted.
  if (n < 0) {
    return "";
  }
  // The ciphertext length is stored high byte first, e.g. n = 40 gives 0, 0, 0, 40.
  env[20] = static_cast<unsigned char>(n >> 24);
  env[21] = static_cast<unsigned char>(n >> 16);
  env[22] = static_cast<unsigned char>(n >> 8);
  env[23] = static_cast<unsigned char>(n);
  char b64[2 * kVelmLineBufferSize];
  // The first n + 26 bytes of the envelope are base64-encoded.
  if (VELMCryptoBase64Encode(b64, sizeof(b64), env, static_cast<size_t>(n) + 26) < 0) {
    return "";
  }
  return b64;
}

void RelaySeeds() {
  Seed("relay_reply", "accepted",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: VelmoraTunnel\r\nConnection: Upgrade\r\n"
       "X-Target-Status: 0\r\n\r\n");
  Seed("relay_reply", "refused",
       "HTTP/1.1 403 Forbidden\r\nUpgrade: VelmoraTunnel\r\nConnection: Upgrade\r\n"
       "X-Target-Status: 401\r\n\r\n");
  const std::string token = FixedToken("127.0.0.1:6690");
  // The token is checked against its target before it is written, so the token seeds are known to
  // open.
  if (!VELMTunnelTokenMatches(token, "127.0.0.1", 6690)) {
    fprintf(stderr, "the fixed token does not open to its target\n");
    ++g_failures;
  }
  const auto request = [](const std::string& port, const std::string& token) {
    return "GET /velm-tunnel HTTP/1.1\r\nHost: dodoruzave-relay\r\nUpgrade: VelmoraTunnel\r\n"
           "X-Target-Host: 127.0.0.1\r\nX-Target-Port: " +
           port + "\r\nX-AuthToken: " + token + "\r\n\r\n";
  };
  Seed("relay_request", "sealed", request("6690", token));
  // A literal word where the token should be.
  Seed("relay_request", "seal_word", request("6690", "SEAL"));
  // A token sealed for port 6690 sent with port 6691, so target and token disagree.
  Seed("relay_request", "other_port", request("6691", token));
  Seed("relay_token", "token", token);
  Seed("relay_token", "not_base64", "AAA*====");
}

}  // namespace

// Takes exactly one argument, the output folder, and returns 2 on misuse.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  mkdir(g_out.c_str(), 0755);
  // The scratch folder lives until main returns, so the content file still exists when ServerSeeds
  // reads it.
  TestDir scratch;
  TextSeeds();
  UiSeeds();
  SectionSeeds();
  PullSeeds();
  DownloadSeeds();
  UploadSeeds();
  ReplySeeds();
  ServerSeeds(scratch.path());
  RelaySeeds();
  // Exits with 1 if any seed failed to write or the token check failed.
  return g_failures == 0 ? 0 : 1;
}
