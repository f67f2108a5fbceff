// The reference server of a test that syncs against it, and the ways to fill
// it as another client would: the base of the two-process tests.
#ifndef DODORUZAVE_TESTS_TEST_SERVER_H_
#define DODORUZAVE_TESTS_TEST_SERVER_H_

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "server/wire_test_client.h"
#include "tests/child_process.h"
#include "tests/server_process.h"

// One dodoruzave-server on 127.0.0.1 at a free port, its state under
// `dir`/root, its output in `dir`/server.out, accepting the fixed session
// `session` and logging in the users added before Start. `dir` is the
// test's scratch folder (a TestDir's path) and must outlive the server.
//
// The server is stopped by SIGTERM to its PID, by Stop or by the
// destructor; a test may start it again on the same root, on a new port.
// The seeding calls open one loopback connection (or one command-line
// tool) each and are called from the test's thread; a failed call fails
// the test and returns 0.
class TestServer {
 public:
  explicit TestServer(std::string dir, std::string session = "sess")
      : m_dir(std::move(dir)), m_session(std::move(session)) {}
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // A user who may log in with `password`; before Start.
  void AddUser(const std::string& user, const std::string& password) {
    m_users += user + ":" + password + "\n";
  }

  // True once the server listens. `extra`: more switches (faults, limits).
  bool Start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--session", m_session};
    if (!m_users.empty()) {
      if (!WriteTextFile(Sub("users"), m_users)) {
        return false;
      }
      args.insert(args.end(), {"--users", Sub("users")});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    m_process.reset(new ServerProcess);
    return m_process->Start(root(), Sub("server.out"), args);
  }
  // SIGTERM to the server's PID and a bounded wait; nothing when stopped.
  void Stop() { m_process.reset(); }

  int port() const { return m_process ? m_process->port() : 0; }
  std::string port_text() const { return std::to_string(port()); }
  const std::string& session() const { return m_session; }
  std::string root() const { return Sub("root"); }
  // What the server printed; shown when a test fails.
  std::string Output() const { return ReadTextFile(Sub("server.out")); }
  // The configuration lines that lead a client here.
  std::string ClientConf() const {
    return "server = 127.0.0.1\nport = " + port_text() + "\nsession = " + m_session + "\n";
  }

  // ---- Seeding, as another client would.

  // A new version of the file at `path` over `base` (0: a new file), sent
  // over the wire (the command-line tool has no upload): its sync id.
  uint64_t Put(const std::string& path, const std::string& content, uint64_t base = 0,
               uint32_t mtime = 1700000000) {
    const std::string body = Sub("seed-body");
    EXPECT_TRUE(WriteTextFile(body, content));
    Channel ch;
    EXPECT_EQ(ch.Open("127.0.0.1", port(), false), 0);
    const WireReply r = WireUpload(ch, SCMD_EVT_RECV_2, FromUTF8(m_session), base, FromUTF8(path),
                                   SFT_FILE, body, false, content.size(), WireMd4(body), mtime);
    EXPECT_EQ(r.rc, 0) << path;
    EXPECT_EQ(r.res, SPROTO_RES_OK) << path;
    return r.rc == 0 && r.res == SPROTO_RES_OK ? r.obj.sync_id : 0;
  }
  // A directory, made by the command-line tool: its sync id.
  uint64_t Mkdir(const std::string& path) {
    std::string out;
    EXPECT_EQ(Cli("mkdir", {"0", path}, &out), 0) << out;
    const size_t at = out.find("sync id: ");
    return at != std::string::npos ? strtoull(out.c_str() + at + 9, nullptr, 10) : 0;
  }
  // Removes the file or directory at `path`, of which the caller knows
  // version `known`.
  void Remove(const std::string& path, uint64_t known) {
    Channel ch;
    EXPECT_EQ(ch.Open("127.0.0.1", port(), false), 0);
    const WireReply r = WireRemove(ch, FromUTF8(m_session), known, FromUTF8(path));
    EXPECT_EQ(r.res, SPROTO_RES_OK) << path;
  }
  // Runs `dodoruzave-cli COMMAND 127.0.0.1 PORT SESSION ARGS...`: its exit
  // status (-1: it did not end within 20 s), and what it printed in *out.
  int Cli(const std::string& command, const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {DZ_CLI_PATH, command, "127.0.0.1", port_text(), m_session};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess cli;
    const std::string out_path = Sub("cli.out");
    if (!cli.Start(argv, "", out_path)) {
      return -1;
    }
    const int status = cli.Wait(20000);
    *out = ReadTextFile(out_path);
    return status;
  }

  // ---- What the server holds.

  // The content of the object at `rel` in its files/ folder.
  std::string File(const std::string& rel) const { return ReadTextFile(root() + "/files" + rel); }
  // The first row of `sql` on the server's metadata, with `rel` bound to its
  // one "?", the columns joined by " "; "" when there is none.
  std::string MetaRow(const char* sql, const std::string& rel) const {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2((root() + "/meta.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, rel.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) {
          for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char* text = sqlite3_column_text(st, i);
            out += (i > 0 ? " " : "") +
                   std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "");
          }
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

 private:
  std::string Sub(const std::string& rel) const { return m_dir + "/" + rel; }

  const std::string m_dir;
  const std::string m_session;
  std::string m_users;
  std::unique_ptr<ServerProcess> m_process;
};

#endif  // DODORUZAVE_TESTS_TEST_SERVER_H_
