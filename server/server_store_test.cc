#include "server/server_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"
#include "server/content_ops.h"
#include "server/path_check.h"
#include "server/store_tree_test_util.h"

namespace {

// Content routines with a transparent format: a signature is a copy of the
// file, a delta is "+" followed by bytes to append to the basis. The digest
// is a 128-bit FNV variant, enough to tell contents apart.
class FakeContentOps : public ContentOps {
 public:
  int Md4Hex(const std::string& path, std::string* hex) override {
    if (fail_digest) {
      return ERR_IO;
    }
    *hex = Digest(ReadTextFile(path));
    return 0;
  }
  int Signature(const std::string& in, const std::string& out) override {
    return WriteTextFile(out, ReadTextFile(in)) ? 0 : ERR_IO;
  }
  int Delta(const std::string&, const std::string& in, const std::string& out, int64_t) override {
    return WriteTextFile(out, "+" + ReadTextFile(in)) ? 0 : ERR_IO;
  }
  int Patch(const std::string& basis, const std::string& delta, const std::string& out) override {
    if (access(basis.c_str(), R_OK) != 0) {
      return ERR_IO;
    }
    std::string d = ReadTextFile(delta);
    if (d.empty() || d[0] != '+') {
      return ERR_INVAL;
    }
    return WriteTextFile(out, ReadTextFile(basis) + d.substr(1)) ? 0 : ERR_IO;
  }
  static std::string Digest(const std::string& s) {
    uint64_t a = 1469598103934665603ull, b = 1099511628211ull * 7;
    for (unsigned char c : s) {
      a = (a ^ c) * 1099511628211ull;
      b = (b ^ c) * 1099511628211ull + 1;
    }
    char buf[40];
    snprintf(buf, sizeof(buf), "%016llx%016llx", static_cast<unsigned long long>(a),
             static_cast<unsigned long long>(b));
    return buf;
  }
  bool fail_digest = false;
};

class ServerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen(int versions = 8, uint64_t quota = 0) {
    ServerStore::Options o;
    o.versions_kept = versions;
    o.quota_bytes = quota;
    ReopenWith(o);
  }
  void ReopenWith(const ServerStore::Options& o) {
    store.reset();
    store = std::make_unique<ServerStore>(&ops);
    ASSERT_EQ(0, store->Open(dir.path(), o));
  }

  // Receives `bytes` whole (or as a delta on `base`) and commits it.
  int Upload(const std::string& path, uint64_t base, const std::string& bytes,
             ServerObject* out = nullptr, bool delta = false, const std::string& full = "") {
    ServerObject cur;
    int rc = store->CheckUpload(path, base, 0, bytes.size(), &cur);
    if (rc != STORE_OK) {
      return rc;
    }
    ScopedTempPath recv;
    EXPECT_EQ(0, store->NewTempPath(&recv));
    EXPECT_TRUE(WriteTextFile(recv.path(), delta ? "+" + bytes : bytes));
    const std::string content = delta ? full : bytes;
    StagedContent staged;
    rc = store->StageContent(path, base, delta, recv.path(), content.size(),
                             FakeContentOps::Digest(content), &staged);
    if (rc != STORE_OK) {
      return rc;
    }
    ServerObject tmp;
    return store->CommitFile(path, base, &staged, 1000, "tester", out ? out : &tmp);
  }

  int Mkdir(const std::string& path, uint64_t base, ServerObject* out = nullptr) {
    ServerObject tmp;
    return store->MakeDirectory(path, base, 2000, "tester", out ? out : &tmp);
  }

  std::string Content(const std::string& path) {
    return ReadTextFile(dir.path() + "/files" + path);
  }

  // "" when files/ and content/ agree with every row of the store.
  std::string TreeMismatch() {
    uint64_t reply = 0;
    std::vector<ServerObject> rows;
    if (store->Pull(0, 1000000, &reply, &rows) != 0) {
      return "pull failed";
    }
    return StoreTreeMismatch(dir.path(), rows, [](const std::string& f) {
      return FakeContentOps::Digest(ReadTextFile(f));
    });
  }

  TestDir dir;
  FakeContentOps ops;
  std::unique_ptr<ServerStore> store;
};

TEST(ServerPathTest, Rules) {
  struct Case {
    const char* label;
    std::string path;
    bool valid;
  } cases[] = {
      {"plain", "/a.txt", true},
      {"nested", "/a/b/c", true},
      {"utf8", "/\xc3\xa9t\xc3\xa9/\xe6\x96\x87", true},
      {"dot inside name", "/a..b/.hidden", true},
      {"empty", "", false},
      {"root alone", "/", false},
      {"relative", "a/b", false},
      {"double slash", "/a//b", false},
      {"trailing slash", "/a/", false},
      {"dot", "/a/./b", false},
      {"dotdot", "/a/../../etc", false},
      {"dotdot last", "/a/..", false},
      {"control char", "/a\nb", false},
      {"delete char", "/a\x7f", false},
      {"C1 control char",
       "/a\xc2\x85"
       "b",
       false},
      {"daemons' working directory", "/.VelmoraWorkingDirectory/x", false},
      {"zero byte", std::string("/a\0b", 4), false},
      {"bad utf8", "/a\xff", false},
      {"overlong utf8", "/\xc0\xaf", false},
      {"too long", "/" + std::string(kMaxPathBytes, 'x'), false},
      {"longest", "/" + std::string(kMaxPathBytes - 1, 'x'), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.valid, ServerPathValid(c.path)) << c.label;
  }
}

TEST_F(ServerStoreTest, UploadMakesParentsEachWithItsOwnSyncId) {
  ServerObject obj;
  ASSERT_EQ(STORE_OK, Upload("/a/b/c.txt", 0, "hello", &obj));
  EXPECT_EQ(3u, obj.sync_id);
  EXPECT_EQ("hello", Content("/a/b/c.txt"));
  uint64_t reply = 0;
  std::vector<ServerObject> ev;
  ASSERT_EQ(0, store->Pull(0, 100, &reply, &ev));
  EXPECT_EQ(3u, reply);
  ASSERT_EQ(3u, ev.size());
  const char* want[] = {"/a", "/a/b", "/a/b/c.txt"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(want[i], ev[i].path);
    EXPECT_EQ(i + 1, ev[i].sync_id);
    EXPECT_EQ(i < 2 ? 1 : 0, ev[i].type);
  }
  EXPECT_EQ(5u, ev[2].size);
  EXPECT_EQ(FakeContentOps::Digest("hello"), ev[2].hash);
  EXPECT_EQ(1000u, ev[2].mtime);
  // Nothing is left in staging.
  EXPECT_EQ(0, rmdir((dir.path() + "/tmp").c_str()));
}

TEST_F(ServerStoreTest, UploadChecks) {
  ASSERT_EQ(STORE_OK, Upload("/f", 0, "x"));     // 1
  ASSERT_EQ(STORE_OK, Mkdir("/d", 0));           // 2
  ASSERT_EQ(STORE_OK, Upload("/gone", 0, "x"));  // 3
  uint64_t id = 0;
  ASSERT_EQ(STORE_OK, store->Remove("/gone", 3, kAnyObjectType, &id));  // 4
  ASSERT_EQ(4u, id);
  ASSERT_EQ(STORE_OK, Upload("/f", 1, "xy"));  // 5
  struct Case {
    const char* label;
    std::string path;
    uint64_t base;
    uint8_t type;
    int want;
  } cases[] = {
      {"file over newer file", "/f", 1, 0, STORE_WAIT},
      {"file over current file", "/f", 5, 0, STORE_OK},
      {"new file with base 0 over live file", "/f", 0, 0, STORE_WAIT},
      {"directory over file", "/f", 5, 1, STORE_CONFLICT},
      {"file over directory", "/d", 2, 0, STORE_CONFLICT},
      {"directory over directory", "/d", 0, 1, STORE_EXISTS},
      {"base 0 over tombstone", "/gone", 0, 0, STORE_OK},
      {"older base over newer tombstone", "/gone", 3, 0, STORE_WAIT},
      {"current base over tombstone", "/gone", 4, 0, STORE_OK},
      {"directory over file tombstone", "/gone", 0, 1, STORE_OK},
      {"below a file", "/f/x", 0, 0, STORE_WAIT},
      {"below a directory", "/d/x", 0, 0, STORE_OK},
      {"nothing there", "/new/deep/x", 0, 0, STORE_OK},
  };
  for (const Case& c : cases) {
    ServerObject cur;
    EXPECT_EQ(c.want, store->CheckUpload(c.path, c.base, c.type, 1, &cur)) << c.label;
  }
  ServerObject d;
  EXPECT_EQ(STORE_EXISTS, Mkdir("/d", 0, &d));
  EXPECT_EQ(2u, d.sync_id);
  EXPECT_EQ(5u, store->CurrentSyncId());
}

TEST_F(ServerStoreTest, DeltaPatchesTheVersionTheClientHolds) {
  ServerObject v1;
  ASSERT_EQ(STORE_OK, Upload("/f", 0, "base", &v1));
  ServerObject v2;
  ASSERT_EQ(STORE_OK, Upload("/f", v1.sync_id, "-more", &v2, true, "base-more"));
  EXPECT_EQ("base-more", Content("/f"));
  EXPECT_EQ(9u, v2.size);
  // A delta against a version the store no longer has as current is refused
  // and the stored content stays.
  ServerObject cur;
  ScopedTempPath recv;
  ASSERT_EQ(0, store->NewTempPath(&recv));
  WriteTextFile(recv.path(), "+x");
  StagedContent staged;
  EXPECT_EQ(STORE_BADCONTENT, store->StageContent("/f", v1.sync_id, true, recv.path(), 5,
                                                  FakeContentOps::Digest("basex"), &staged));
  EXPECT_EQ(STORE_BADCONTENT, store->StageContent("/none", 0, true, recv.path(), 2,
                                                  FakeContentOps::Digest("x"), &staged));
  EXPECT_EQ("base-more", Content("/f"));
}

TEST_F(ServerStoreTest, ContentMustMatchWhatWasAnnounced) {
  struct Case {
    const char* label;
    uint64_t size;
    std::string hash;
  } cases[] = {
      {"wrong size", 4, FakeContentOps::Digest("abc")},
      {"wrong hash", 3, FakeContentOps::Digest("abd")},
  };
  for (const Case& c : cases) {
    ScopedTempPath recv;
    ASSERT_EQ(0, store->NewTempPath(&recv));
    WriteTextFile(recv.path(), "abc");
    StagedContent staged;
    EXPECT_EQ(STORE_BADCONTENT,
              store->StageContent("/f", 0, false, recv.path(), c.size, c.hash, &staged))
        << c.label;
  }
  ServerObject o;
  EXPECT_EQ(STORE_NOENT, store->Get("/f", &o));
  EXPECT_EQ(0u, store->CurrentSyncId());
  // Upper-case hex from a client is the same digest.
  std::string upper = FakeContentOps::Digest("abc");
  for (char& ch : upper) {
    ch = static_cast<char>(toupper(ch));
  }
  ScopedTempPath recv;
  ASSERT_EQ(0, store->NewTempPath(&recv));
  WriteTextFile(recv.path(), "abc");
  StagedContent staged;
  EXPECT_EQ(STORE_OK, store->StageContent("/f", 0, false, recv.path(), 3, upper, &staged));
}

TEST_F(ServerStoreTest, CommitChecksTheBaseAgain) {
  ServerObject v1;
  ASSERT_EQ(STORE_OK, Upload("/f", 0, "one", &v1));
  // Two clients both start from v1; the second to commit must wait.
  StagedContent staged[2];
  for (int i = 0; i < 2; ++i) {
    ServerObject cur;
    ASSERT_EQ(STORE_OK, store->CheckUpload("/f", v1.sync_id, 0, 3, &cur));
    ScopedTempPath recv;
    ASSERT_EQ(0, store->NewTempPath(&recv));
    std::string text = i == 0 ? "AAA" : "BBB";
    WriteTextFile(recv.path(), text);
    ASSERT_EQ(STORE_OK, store->StageContent("/f", v1.sync_id, false, recv.path(), 3,
                                            FakeContentOps::Digest(text), &staged[i]));
  }
  ServerObject out;
  EXPECT_EQ(STORE_OK, store->CommitFile("/f", v1.sync_id, &staged[0], 1, "a", &out));
  EXPECT_EQ(STORE_WAIT, store->CommitFile("/f", v1.sync_id, &staged[1], 1, "b", &out));
  EXPECT_EQ("AAA", Content("/f"));
  EXPECT_EQ(2u, store->CurrentSyncId());
}

TEST_F(ServerStoreTest, RemoveRules) {
  ASSERT_EQ(STORE_OK, Upload("/d/old", 0, "1"));    // /d 1, /d/old 2
  ASSERT_EQ(STORE_OK, Upload("/d/sub/x", 0, "2"));  // /d/sub 3, x 4
  ASSERT_EQ(STORE_OK, Upload("/dz", 0, "3"));       // 5: shares the prefix "/d"
  uint64_t id = 0;
  ASSERT_EQ(STORE_OK, store->Remove("/d/old", 2, kAnyObjectType, &id));  // 6
  EXPECT_EQ(STORE_NOENT, store->Remove("/d/old", 6, kAnyObjectType, &id));
  EXPECT_EQ(STORE_NOENT, store->Remove("/never", 9, kAnyObjectType, &id));
  // Something live below is newer than what the client knows; the tombstone
  // at 6 does not count.
  EXPECT_EQ(STORE_WAIT, store->Remove("/d", 3, kAnyObjectType, &id));
  EXPECT_EQ(STORE_WAIT, store->Remove("/dz", 4, kAnyObjectType, &id));
  ASSERT_EQ(STORE_OK, store->Remove("/d", 4, kAnyObjectType, &id));
  EXPECT_EQ(7u, id);
  for (const char* p : {"/d", "/d/sub", "/d/sub/x"}) {
    ServerObject o;
    ASSERT_EQ(STORE_OK, store->Get(p, &o)) << p;
    EXPECT_FALSE(o.exists) << p;
    EXPECT_EQ(7u, o.sync_id) << p;
  }
  ServerObject old;
  ASSERT_EQ(STORE_OK, store->Get("/d/old", &old));
  EXPECT_EQ(6u, old.sync_id);
  ServerObject dz;
  ASSERT_EQ(STORE_OK, store->Get("/dz", &dz));
  EXPECT_TRUE(dz.exists);
  struct stat st;
  EXPECT_NE(0, lstat((dir.path() + "/files/d").c_str(), &st));
  EXPECT_EQ("3", Content("/dz"));

  // A fresh client sees the removals too: its first pull may be cut short
  // and made again from 0 after they happened. One that was at 5 sees them.
  uint64_t reply = 0;
  std::vector<ServerObject> ev;
  ASSERT_EQ(0, store->Pull(0, 100, &reply, &ev));
  std::vector<std::string> seen;
  for (const ServerObject& o : ev) {
    seen.push_back(o.path + (o.exists ? "@" : " gone@") + std::to_string(o.sync_id));
  }
  EXPECT_EQ((std::vector<std::string>{"/dz@5", "/d/old gone@6", "/d gone@7", "/d/sub gone@7",
                                      "/d/sub/x gone@7"}),
            seen);
  ASSERT_EQ(0, store->Pull(5, 100, &reply, &ev));
  EXPECT_EQ(4u, ev.size());
  EXPECT_EQ(7u, reply);

  // Deleted, then created again from base 0.
  ServerObject again;
  ASSERT_EQ(STORE_OK, Upload("/d/sub/x", 0, "new", &again));
  EXPECT_EQ(10u, again.sync_id);  // /d 8, /d/sub 9
  EXPECT_EQ("new", Content("/d/sub/x"));
}

TEST_F(ServerStoreTest, PullPagingKeepsOneChangeTogether) {
  for (const char* p : {"/a", "/b", "/c"}) {
    ASSERT_EQ(STORE_OK, Upload(p, 0, p));  // 1..3
  }
  ASSERT_EQ(STORE_OK, Upload("/t/1", 0, "x"));  // /t 4, 5
  ASSERT_EQ(STORE_OK, Upload("/t/2", 0, "x"));  // 6
  ASSERT_EQ(STORE_OK, Upload("/t/3", 0, "x"));  // 7
  uint64_t id = 0;
  ASSERT_EQ(STORE_OK, store->Remove("/t", 7, kAnyObjectType, &id));  // 8: four tombstones
  ASSERT_EQ(STORE_OK, Upload("/z", 0, "x"));                         // 9

  std::vector<std::vector<std::string>> pages;
  std::vector<uint64_t> replies;
  uint64_t from = 3;
  for (int guard = 0; guard < 10; ++guard) {
    uint64_t reply = 0;
    std::vector<ServerObject> ev;
    ASSERT_EQ(0, store->Pull(from, 3, &reply, &ev));
    if (ev.empty()) {
      EXPECT_EQ(from, reply);
      break;
    }
    std::vector<std::string> page;
    for (const ServerObject& o : ev) {
      page.push_back(o.path + "@" + std::to_string(o.sync_id));
    }
    pages.push_back(page);
    replies.push_back(reply);
    from = reply;
  }
  std::vector<std::vector<std::string>> want = {
      {"/t@8", "/t/1@8", "/t/2@8", "/t/3@8"},
      {"/z@9"},
  };
  EXPECT_EQ(want, pages);
  EXPECT_EQ((std::vector<uint64_t>{8, 9}), replies);

  // From 0 the pages are cut the same way, tombstones and all.
  uint64_t reply = 0;
  std::vector<ServerObject> ev;
  ASSERT_EQ(0, store->Pull(0, 3, &reply, &ev));
  EXPECT_EQ(3u, ev.size());
  EXPECT_EQ(3u, reply);
  ASSERT_EQ(0, store->Pull(0, 4, &reply, &ev));
  EXPECT_EQ(7u, ev.size());
  EXPECT_EQ(8u, reply);
  ASSERT_EQ(0, store->Pull(0, 8, &reply, &ev));
  EXPECT_EQ(8u, ev.size());
  EXPECT_EQ(9u, reply);

  // A client at or beyond the counter has nothing to learn, however large
  // the number it sends.
  for (uint64_t beyond : {uint64_t{9}, uint64_t{1} << 63, UINT64_MAX}) {
    ASSERT_EQ(0, store->Pull(beyond, 3, &reply, &ev)) << beyond;
    EXPECT_TRUE(ev.empty()) << beyond;
    EXPECT_EQ(9u, reply) << beyond;
  }
}

TEST_F(ServerStoreTest, RestartKeepsStateAndLoginSessions) {
  ASSERT_EQ(STORE_OK, Upload("/keep/f", 0, "data"));
  std::string sid;
  ASSERT_EQ(0, store->NewSession("alice", 1000, &sid));
  EXPECT_EQ(32u, sid.size());
  store->AddFixedSession("fixed");
  Reopen();
  std::string user;
  EXPECT_EQ(SESSION_LOGIN, store->FindSession(sid, 1000, &user));
  EXPECT_EQ("alice", user);
  EXPECT_EQ(SESSION_NONE, store->FindSession("fixed", 1000, &user));
  EXPECT_EQ(SESSION_NONE, store->FindSession("", 1000, &user));
  EXPECT_EQ(2u, store->CurrentSyncId());
  ServerObject o;
  ASSERT_EQ(STORE_OK, store->Get("/keep/f", &o));
  EXPECT_EQ(FakeContentOps::Digest("data"), o.hash);
  ServerObject next;
  ASSERT_EQ(STORE_OK, Upload("/keep/f", 2, "more", &next));
  EXPECT_EQ(3u, next.sync_id);
}

// Commits reach the disk in groups while other changes go on under the
// lock: every change made from several threads at once is answered, under
// a number of its own, and what the changes replaced or removed is gone
// from content/ and versions/ once they have all been answered, before and
// after a restart.
TEST_F(ServerStoreTest, ChangesFromManyThreadsAreEachCommittedAndTheirLeftoversDropped) {
  Reopen(1);
  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  std::mutex ids_mutex;
  std::vector<uint64_t> ids;
  std::atomic<int> failures{0};
  auto note = [&](uint64_t id) {
    std::lock_guard<std::mutex> lock(ids_mutex);
    ids.push_back(id);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string path = "/t" + std::to_string(t) + "/f" + std::to_string(r);
        ServerObject first;
        ServerObject second;
        // A new file (and the first time its directory), then a new
        // version of it, whose commit drops the first one's content.
        if (Upload(path, 0, path + " one", &first) != STORE_OK ||
            Upload(path, first.sync_id, path + " two", &second) != STORE_OK) {
          ++failures;
          continue;
        }
        note(first.sync_id);
        note(second.sync_id);
        uint64_t removed = 0;
        if (r % 3 == 0) {
          if (store->Remove(path, second.sync_id, kAnyObjectType, &removed) != STORE_OK) {
            ++failures;
            continue;
          }
          note(removed);
        }
        // One path for all: a stale base is refused, never lost.
        ServerObject now;
        ServerObject shared;
        const int got = store->Get("/shared", &now);
        const uint64_t base = got == STORE_OK && now.exists ? now.sync_id : 0;
        const int up = Upload("/shared", base, "from " + std::to_string(t), &shared);
        if (up == STORE_OK) {
          note(shared.sync_id);
        } else if (up != STORE_WAIT) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(0, failures.load());
  std::sort(ids.begin(), ids.end());
  EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
  ASSERT_FALSE(ids.empty());
  // Parents took numbers of their own as well.
  EXPECT_GE(store->CurrentSyncId(), ids.back());
  EXPECT_EQ("", TreeMismatch());
  size_t signatures = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/versions")) {
    signatures += e.is_regular_file() ? 1 : 0;
  }
  // One kept signature per live file: every thread's files but the third
  // it removed, and /shared.
  EXPECT_EQ(static_cast<size_t>(kThreads * (kRounds - kRounds / 3) + 1), signatures);
  Reopen(1);
  EXPECT_EQ("", TreeMismatch());
}

TEST_F(ServerStoreTest, KeepsTheLastSignaturesForDownloads) {
  Reopen(2);
  uint64_t base = 0;
  std::vector<uint64_t> ids;
  for (const char* text : {"v1", "v2", "v3"}) {
    ServerObject o;
    ASSERT_EQ(STORE_OK, Upload("/f", base, text, &o));
    base = o.sync_id;
    ids.push_back(base);
  }
  struct Case {
    const char* label;
    uint64_t known;
    int want;
    bool has_sig;
  } cases[] = {
      {"pruned version", ids[0], STORE_OK, false},
      {"kept version", ids[1], STORE_OK, true},
      {"nothing held", 0, STORE_OK, false},
      {"current", ids[2], STORE_UPTODATE, false},
  };
  for (const Case& c : cases) {
    ServerObject o;
    ScopedFd fd;
    std::string sig;
    EXPECT_EQ(c.want, store->OpenForDownload("/f", c.known, &o, &fd, &sig)) << c.label;
    EXPECT_EQ(c.has_sig, !sig.empty()) << c.label;
    if (c.has_sig) {
      EXPECT_EQ("v2", ReadTextFile(sig)) << c.label;
    }
    if (c.want == STORE_OK) {
      ASSERT_TRUE(fd.valid()) << c.label;
      EXPECT_EQ("v3", ReadTextFile(ServerStore::FdPath(fd.get()))) << c.label;
    }
  }
  struct stat st;
  EXPECT_NE(0, stat((dir.path() + "/versions/" + std::to_string(ids[0])).c_str(), &st));
  uint64_t id = 0;
  ASSERT_EQ(STORE_OK, store->Remove("/f", ids[2], kAnyObjectType, &id));
  ServerObject o;
  ScopedFd fd;
  std::string sig;
  EXPECT_EQ(STORE_NOENT, store->OpenForDownload("/f", 0, &o, &fd, &sig));
  EXPECT_NE(0, stat((dir.path() + "/versions/" + std::to_string(ids[2])).c_str(), &st));
}

TEST_F(ServerStoreTest, LinksInsideTheTreeDoNotRedirectWrites) {
  TestDir outside;
  ASSERT_EQ(0, symlink(outside.path().c_str(), (dir.path() + "/files/evil").c_str()));
  ASSERT_EQ(0, symlink((outside.path() + "/target").c_str(), (dir.path() + "/files/leaf").c_str()));
  EXPECT_LT(Upload("/evil/x", 0, "payload"), 0);
  EXPECT_LT(Mkdir("/evil/sub", 0), 0);
  EXPECT_EQ(0u, store->CurrentSyncId());
  ServerObject o;
  EXPECT_EQ(STORE_NOENT, store->Get("/evil", &o));
  // A link in the leaf's place is replaced, not written through.
  ASSERT_EQ(STORE_OK, Upload("/leaf", 0, "payload"));
  struct stat st;
  EXPECT_NE(0, lstat((outside.path() + "/target").c_str(), &st));
  EXPECT_NE(0, lstat((outside.path() + "/x").c_str(), &st));
  EXPECT_NE(0, lstat((outside.path() + "/sub").c_str(), &st));
  EXPECT_EQ("payload", Content("/leaf"));
}

TEST_F(ServerStoreTest, QuotaCountsLiveFiles) {
  Reopen(8, 10);
  ServerObject v1;
  ASSERT_EQ(STORE_OK, Upload("/a", 0, "123456", &v1));
  EXPECT_EQ(STORE_QUOTA, Upload("/b", 0, "12345"));
  // Replacing a file counts only the difference.
  ASSERT_EQ(STORE_OK, Upload("/a", v1.sync_id, "1234567890"));
  uint64_t id = 0;
  ASSERT_EQ(STORE_OK, store->Remove("/a", 10, kAnyObjectType, &id));
  EXPECT_EQ(STORE_OK, Upload("/b", 0, "12345"));
  // An announced size so large that adding it wraps round is still over.
  for (uint64_t size : {UINT64_MAX, UINT64_MAX - 4}) {
    ServerObject cur;
    EXPECT_EQ(STORE_QUOTA, store->CheckUpload("/c", 0, 0, size, &cur)) << size;
  }
}

TEST_F(ServerStoreTest, FailedStagingChangesNothing) {
  ops.fail_digest = true;
  EXPECT_LT(Upload("/f", 0, "x"), 0);
  ServerObject o;
  EXPECT_EQ(STORE_NOENT, store->Get("/f", &o));
  EXPECT_EQ(0u, store->CurrentSyncId());
}

}  // namespace

namespace {

TEST_F(ServerStoreTest, RemovalKeepsToTheTypeItNames) {
  ServerObject f, d;
  ASSERT_EQ(STORE_OK, Upload("/f", 0, "x", &f));
  ASSERT_EQ(STORE_OK, Mkdir("/d", 0, &d));
  uint64_t id = 0;
  EXPECT_EQ(STORE_CONFLICT, store->Remove("/f", f.sync_id, 1, &id));
  EXPECT_EQ(STORE_CONFLICT, store->Remove("/d", d.sync_id, 0, &id));
  EXPECT_EQ("x", Content("/f"));
  EXPECT_EQ(2u, store->CurrentSyncId());
  EXPECT_EQ(STORE_OK, store->Remove("/f", f.sync_id, 0, &id));
  EXPECT_EQ(STORE_OK, store->Remove("/d", d.sync_id, 1, &id));
}

TEST_F(ServerStoreTest, LoginSessionsExpireAndEnd) {
  ServerStore::Options o;
  o.session_lifetime_sec = 100;
  ReopenWith(o);
  store->AddFixedSession("fixed");
  std::string a, b, user;
  ASSERT_EQ(0, store->NewSession("alice", 1000, &a));
  ASSERT_EQ(0, store->NewSession("bob", 1000, &b));
  struct Step {
    const char* label;
    std::string id;
    int64_t now;
    int want;
  } steps[] = {
      {"young", a, 1099, SESSION_LOGIN},
      {"a clock set back", a, 10, SESSION_LOGIN},
      {"at its lifetime", a, 1100, SESSION_NONE},
      {"ended for good", a, 1000, SESSION_NONE},
      {"fixed ones do not age", "fixed", 1 << 30, SESSION_FIXED},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.want, store->FindSession(s.id, s.now, &user)) << s.label;
  }
  EXPECT_EQ(SESSION_LOGIN, store->EndSession(b));
  EXPECT_EQ(SESSION_NONE, store->FindSession(b, 1000, &user));
  EXPECT_EQ(SESSION_NONE, store->EndSession(b));
  EXPECT_EQ(SESSION_FIXED, store->EndSession("fixed"));
  EXPECT_EQ(SESSION_FIXED, store->FindSession("fixed", 1000, &user));
}

TEST_F(ServerStoreTest, OneStorePerRootAndTheStoredCounterCounts) {
  ServerStore second(&ops);
  EXPECT_EQ(ERR_CONFLICT, second.Open(dir.path(), ServerStore::Options()));
  ServerObject o;
  ASSERT_EQ(STORE_OK, Upload("/a", 0, "a", &o));
  EXPECT_EQ(1u, o.sync_id);
  // The counter is the database's, not a copy the store holds: a number
  // written meanwhile is where the next change goes on from.
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(dir.Sub("meta.sqlite").c_str(), &db));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "UPDATE meta SET value = 10 WHERE key = 'sync_id'", nullptr,
                                    nullptr, nullptr));
  sqlite3_close(db);
  EXPECT_EQ(10u, store->CurrentSyncId());
  ASSERT_EQ(STORE_OK, Upload("/b", 0, "b", &o));
  EXPECT_EQ(11u, o.sync_id);
  store.reset();
  EXPECT_EQ(0, second.Open(dir.path(), ServerStore::Options()));
}

// What an interrupted change, or a hand in files/, can leave under the
// root; the next Open makes files/ and content/ agree with the rows again.
TEST_F(ServerStoreTest, OpenPutsTheTreesRightFromTheRows) {
  ServerObject kept;
  ASSERT_EQ(STORE_OK, Upload("/kept", 0, "kept", &kept));  // 1
  ASSERT_EQ(STORE_OK, Upload("/dir/in", 0, "in"));         // /dir 2, 3
  ASSERT_EQ(STORE_OK, Mkdir("/empty", 0));                 // 4
  ASSERT_EQ(STORE_OK, Upload("/gone/x", 0, "x"));          // /gone 5, 6
  uint64_t id = 0;
  ASSERT_EQ(STORE_OK, store->Remove("/gone", 6, kAnyObjectType, &id));  // 7
  ASSERT_EQ("", TreeMismatch());
  store.reset();
  const std::string files = dir.Sub("files");
  // Content left under a tombstone, and a directory where a file went.
  ASSERT_EQ(0, mkdir((files + "/gone").c_str(), 0755));
  ASSERT_EQ(0, mkdir((files + "/gone/x").c_str(), 0755));
  ASSERT_TRUE(WriteTextFile(files + "/gone/x/y", "left"));
  // Bytes of an upload whose row never came, under the old row.
  ASSERT_EQ(0, unlink((files + "/kept").c_str()));
  ASSERT_TRUE(WriteTextFile(files + "/kept", "newer"));
  // files/ behind the rows.
  ASSERT_EQ(0, unlink((files + "/dir/in").c_str()));
  ASSERT_EQ(0, rmdir((files + "/empty").c_str()));
  // Names no row holds.
  ASSERT_TRUE(WriteTextFile(files + "/stray", "s"));
  ASSERT_EQ(0, symlink("/tmp", (files + "/dir/link").c_str()));
  ASSERT_TRUE(WriteTextFile(dir.Sub("content/99"), "orphan"));
  ASSERT_TRUE(WriteTextFile(dir.Sub("versions/99"), "orphan"));
  ASSERT_TRUE(WriteTextFile(dir.Sub("tmp/t1-x"), "staged"));
  Reopen();
  EXPECT_EQ("", TreeMismatch());
  EXPECT_EQ("kept", Content("/kept"));
  EXPECT_EQ("in", Content("/dir/in"));
  struct stat st;
  EXPECT_NE(0, lstat(dir.Sub("versions/99").c_str(), &st));
  EXPECT_NE(0, lstat(dir.Sub("tmp/t1-x").c_str(), &st));
  EXPECT_EQ(7u, store->CurrentSyncId());
  // Nothing in the way of a file where the directory was.
  EXPECT_EQ(STORE_OK, Upload("/gone", 0, "file now"));
  EXPECT_EQ("file now", Content("/gone"));
}

// A root from before content/ existed: the files in files/ become the
// versions their rows name; one that does not match its row is what an
// upload left before its row could follow, and one that is missing is lost.
// Either takes a new sync id, so that every client hears of it.
TEST_F(ServerStoreTest, OpenAdoptsTheContentOfAnOlderRoot) {
  ServerObject same, changed;
  ASSERT_EQ(STORE_OK, Upload("/same", 0, "same", &same));       // 1
  ASSERT_EQ(STORE_OK, Upload("/changed", 0, "old", &changed));  // 2
  ASSERT_EQ(STORE_OK, Upload("/lost", 0, "lost"));              // 3
  store.reset();
  std::filesystem::remove_all(dir.Sub("content"));
  ASSERT_EQ(0, unlink(dir.Sub("files/changed").c_str()));
  ASSERT_TRUE(WriteTextFile(dir.Sub("files/changed"), "newer bytes"));
  ASSERT_EQ(0, unlink(dir.Sub("files/lost").c_str()));
  Reopen();
  EXPECT_EQ("", TreeMismatch());
  ServerObject o;
  ASSERT_EQ(STORE_OK, store->Get("/same", &o));
  EXPECT_EQ(same.sync_id, o.sync_id);
  ASSERT_EQ(STORE_OK, store->Get("/changed", &o));
  EXPECT_GT(o.sync_id, 3u);
  EXPECT_EQ(11u, o.size);
  EXPECT_EQ(FakeContentOps::Digest("newer bytes"), o.hash);
  ScopedFd fd;
  std::string sig;
  ASSERT_EQ(STORE_OK, store->OpenForDownload("/changed", changed.sync_id, &o, &fd, &sig));
  EXPECT_EQ("newer bytes", ReadTextFile(ServerStore::FdPath(fd.get())));
  EXPECT_EQ("old", ReadTextFile(sig));  // still the basis of a client at "old"
  ASSERT_EQ(STORE_OK, store->Get("/lost", &o));
  EXPECT_FALSE(o.exists);
  EXPECT_EQ(5u, o.sync_id);
}

}  // namespace
