// Two daemons on two folders against the reference server, as a user with
// two machines sees them: whatever is done in one folder turns up in the
// other and on the server, and nothing either side wrote is lost.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "tests/child_process.h"
#include "tests/two_daemons.h"

namespace {

const char kDaemonLevels[] = "client_debug = 6\nclient_task_mgr_debug = 6\nworker_debug = 7\n";
const char kServerLevels[] = "server_debug = 6\n";
// A path that a step removes from the expected tree.
const char kGone[] = "\x01gone";

int CountLines(const std::string& text, const std::string& a, const std::string& b) {
  int n = 0;
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string l = text.substr(line, end - line);
    n += l.find(a) != std::string::npos && l.find(b) != std::string::npos ? 1 : 0;
    line = end + 1;
  }
  return n;
}

// What a user does in a folder; each true when done.
bool Write(const PeerDaemon& p, const std::string& rel, const std::string& content) {
  return WriteTextFile(p.Full(rel), content);
}
bool MkdirAll(const PeerDaemon& p, const std::string& rel) {
  for (size_t at = rel.find('/', 1);; at = rel.find('/', at + 1)) {
    const std::string part = rel.substr(0, at);
    if (mkdir(p.Full(part).c_str(), 0755) != 0 && errno != EEXIST) {
      return false;
    }
    if (at == std::string::npos) {
      return true;
    }
  }
}
bool Move(const PeerDaemon& p, const std::string& from, const std::string& to) {
  return rename(p.Full(from).c_str(), p.Full(to).c_str()) == 0;
}
// As a user's "rm -r" run again until it succeeds: the daemon may still be
// settling an entry of the tree (its last times, a staged file) while the
// walk passes, and a directory that gained an entry meanwhile is not empty.
bool RemoveTree(const PeerDaemon& p, const std::string& rel) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int rc = nftw(
        p.Full(rel).c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
    struct stat st;
    if (rc == 0 || lstat(p.Full(rel).c_str(), &st) != 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// A path of `levels` directories below "/deep", as a list of the
// directories and the file at the bottom.
std::vector<std::string> DeepPath(int levels) {
  std::vector<std::string> out;
  std::string at = "/deep";
  out.push_back(at);
  for (int i = 0; i < levels; ++i) {
    at += "/level " + std::to_string(i);
    out.push_back(at);
  }
  out.push_back(at + "/bottom.txt");
  return out;
}

class TwoClientsE2ETest : public ::testing::Test {
 protected:
  void Begin(const std::vector<std::string>& server_args) {
    t0_ = NowMs();
    ASSERT_TRUE(sides_.StartServer(server_args, kServerLevels, kDaemonLevels))
        << sides_.ServerLog();
    ASSERT_TRUE(sides_.StartBoth()) << sides_.alice.Log() << sides_.bob.Log();
  }
  void End() {
    EXPECT_TRUE(sides_.alice.Stop());
    EXPECT_TRUE(sides_.bob.Stop());
    printf("[ TIMING   ] %ld ms\n", NowMs() - t0_);
  }
  // Applies `changes` (kGone removes) to the expected tree and waits for
  // both folders and the server to hold it; a fatal failure when they do
  // not, since every later step builds on the tree.
  void ExpectEverywhere(const std::map<std::string, std::string>& changes, int ms = 30000) {
    for (const auto& c : changes) {
      if (c.second == kGone) {
        want_.erase(c.first);
      } else {
        want_[c.first] = c.second;
      }
    }
    std::string why;
    const long start = NowMs();
    ASSERT_TRUE(sides_.Converge(want_, ms, &why)) << why << "--- alice\n"
                                                  << sides_.alice.RunLog() << "--- bob\n"
                                                  << sides_.bob.RunLog();
    printf("[ TIMING   ] converged in %ld ms\n", NowMs() - start);
  }

  // Both edit `rel` (already everywhere) while neither can reach the
  // server (paused); alice goes first, so hers is the server's version,
  // and bob's is kept under a conflict name, on both sides.
  void ConflictingEdits(const std::string& rel, const std::string& conflict_name) {
    ASSERT_TRUE(sides_.alice.Pause());
    ASSERT_TRUE(sides_.bob.Pause());
    ASSERT_TRUE(Write(sides_.alice, rel, "alice's words"));
    ASSERT_TRUE(Write(sides_.bob, rel, "bob's words, which are longer"));
    ASSERT_TRUE(sides_.alice.Resume());
    ASSERT_TRUE(WaitFor([&] { return sides_.ServerFiles()[rel] == "alice's words"; }, 30000))
        << sides_.alice.RunLog();
    ASSERT_TRUE(sides_.bob.Resume());
    ASSERT_NO_FATAL_FAILURE(ExpectEverywhere(
        {{rel, "alice's words"}, {conflict_name, "bob's words, which are longer"}}));
  }

  // alice writes `rel` without a pause for 5 s: it is sent once it settles,
  // after few attempts in between.
  void FileThatKeepsChanging(const std::string& rel) {
    const int fd = open(sides_.alice.Full(rel).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    const std::string chunk = RandomBytes(256, 5);
    std::string written;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
      written += chunk;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(fd);
    const long settled = NowMs();
    ASSERT_NO_FATAL_FAILURE(ExpectEverywhere({{rel, written}}));
    const long reached = NowMs() - settled;
    const std::string log = sides_.alice.Log();
    const int attempts = CountLines(log, "processEvent Event<", " " + rel + " (local");
    const int sent = CountLines(log, "content sent:", "'" + rel + "'");
    // An attempt that finds the file changing waits 0.5 s, then 1, 2 and
    // 4 s before the next: within 5 s of writing at most 4 such attempts
    // precede each version sent (a writer the scheduler holds back for a
    // moment lets one through, and the pauses start over). Without the
    // pauses the attempts follow each other as fast as the file is hashed.
    EXPECT_GE(sent, 1);
    EXPECT_LE(attempts - sent, 4 * sent) << log;
    EXPECT_LE(reached, 15000) << "from the last write to both sides";
    printf("[ MEASURED ] %d attempts, %d versions sent, both sides %ld ms after the last write\n",
           attempts, sent, reached);
  }

  TwoDaemons sides_;
  std::map<std::string, std::string> want_;
  long t0_ = 0;
};

struct Step {
  const char* label;
  PeerDaemon TwoDaemons::*side;  // who acts
  std::function<bool(const PeerDaemon&)> act;
  std::map<std::string, std::string> changes;  // to the tree all three then hold
  std::function<void()> then = nullptr;        // further checks
};

// One change at a time, on alternating sides; after each, both folders and
// the server's files/ hold the same tree. Then edits of one file on both
// sides at once, and a file that keeps changing for a while.
TEST_F(TwoClientsE2ETest, ChangesOnEitherSideReachTheOtherAndNothingIsLost) {
  Begin({});
  const std::vector<std::string> deep = DeepPath(30);
  std::map<std::string, std::string> deep_tree;
  for (size_t i = 0; i + 1 < deep.size(); ++i) {
    deep_tree[deep[i]] = "<dir>";
  }
  deep_tree[deep.back()] = "at the bottom";
  std::map<std::string, std::string> deep_gone;
  for (const auto& d : deep_tree) {
    deep_gone[d.first] = kGone;
  }
  const std::string kUnicode = "/Ärger über Öl, naïve café, 日本語 и кириллица.txt";

  const Step steps[] = {
      {"a file created",
       &TwoDaemons::alice,
       [](const PeerDaemon& p) { return Write(p, "/a.txt", "first words"); },
       {{"/a.txt", "first words"}},
       [&] {
         // alice's own upload comes back to her from the server as an
         // event: she knows it and downloads nothing.
         EXPECT_TRUE(WaitFor(
             [&] {
               return sides_.alice.Log().find(
                          "File '/a.txt' is already up-to-date (server echo)") != std::string::npos;
             },
             10000))
             << sides_.alice.Log();
         EXPECT_EQ(CountLines(sides_.alice.Log(), "DownloadRemote: '/a.txt': received", ""), 0);
         EXPECT_EQ(CountLines(sides_.bob.Log(), "DownloadRemote: '/a.txt': received", ""), 1);
       }},
      {"the file edited on the other side",
       &TwoDaemons::bob,
       [](const PeerDaemon& p) { return Write(p, "/a.txt", "first words, and bob's"); },
       {{"/a.txt", "first words, and bob's"}}},
      {"the file renamed",
       &TwoDaemons::alice,
       [](const PeerDaemon& p) { return Move(p, "/a.txt", "/b.txt"); },
       {{"/a.txt", kGone}, {"/b.txt", "first words, and bob's"}}},
      {"a directory made",
       &TwoDaemons::bob,
       [](const PeerDaemon& p) { return MkdirAll(p, "/dir"); },
       {{"/dir", "<dir>"}}},
      {"the file moved into it",
       &TwoDaemons::alice,
       [](const PeerDaemon& p) { return Move(p, "/b.txt", "/dir/b.txt"); },
       {{"/b.txt", kGone}, {"/dir/b.txt", "first words, and bob's"}}},
      {"the file deleted",
       &TwoDaemons::bob,
       [](const PeerDaemon& p) { return unlink(p.Full("/dir/b.txt").c_str()) == 0; },
       {{"/dir/b.txt", kGone}}},
      {"an empty file, and two for later steps",
       &TwoDaemons::alice,
       [](const PeerDaemon& p) {
         return Write(p, "/empty", "") && Write(p, "/kind", "a file for now") &&
                Write(p, "/c.txt", "common ground");
       },
       {{"/empty", ""}, {"/kind", "a file for now"}, {"/c.txt", "common ground"}}},
      {"names with spaces and other letters, and a deep path", &TwoDaemons::bob,
       [&](const PeerDaemon& p) {
         return Write(p, "/with  two spaces .txt", "spaced") && Write(p, kUnicode, "unicode") &&
                MkdirAll(p, deep[deep.size() - 2]) && Write(p, deep.back(), "at the bottom");
       },
       [&] {
         auto c = deep_tree;
         c["/with  two spaces .txt"] = "spaced";
         c[kUnicode] = "unicode";
         return c;
       }()},
      {"the deep tree removed on the other side", &TwoDaemons::alice,
       [](const PeerDaemon& p) { return RemoveTree(p, "/deep"); }, deep_gone},
      {"a directory tree created",
       &TwoDaemons::bob,
       [](const PeerDaemon& p) {
         return MkdirAll(p, "/tree/sub/subsub") && Write(p, "/tree/x.txt", "x") &&
                Write(p, "/tree/sub/y.txt", "y") && Write(p, "/tree/sub/subsub/z.txt", "z");
       },
       {{"/tree", "<dir>"},
        {"/tree/x.txt", "x"},
        {"/tree/sub", "<dir>"},
        {"/tree/sub/y.txt", "y"},
        {"/tree/sub/subsub", "<dir>"},
        {"/tree/sub/subsub/z.txt", "z"}}},
      {"the tree removed on the same side",
       &TwoDaemons::bob,
       [](const PeerDaemon& p) { return RemoveTree(p, "/tree"); },
       {{"/tree", kGone},
        {"/tree/x.txt", kGone},
        {"/tree/sub", kGone},
        {"/tree/sub/y.txt", kGone},
        {"/tree/sub/subsub", kGone},
        {"/tree/sub/subsub/z.txt", kGone}}},
      {"a file that became a directory",
       &TwoDaemons::bob,
       [](const PeerDaemon& p) {
         return unlink(p.Full("/kind").c_str()) == 0 && MkdirAll(p, "/kind") &&
                Write(p, "/kind/inner.txt", "inside");
       },
       {{"/kind", "<dir>"}, {"/kind/inner.txt", "inside"}}},
      {"a directory that became a file",
       &TwoDaemons::alice,
       [](const PeerDaemon& p) {
         return rmdir(p.Full("/dir").c_str()) == 0 && Write(p, "/dir", "a file now");
       },
       {{"/dir", "a file now"}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    printf("[ STEP     ] %s\n", s.label);
    ASSERT_TRUE(s.act(sides_.*(s.side)));
    ASSERT_NO_FATAL_FAILURE(ExpectEverywhere(s.changes));
    if (s.then) {
      s.then();
    }
  }
  {
    SCOPED_TRACE("conflicting edits");
    ASSERT_NO_FATAL_FAILURE(ConflictingEdits("/c.txt", "/c_CONFLICT.txt"));
  }
  {
    SCOPED_TRACE("a file that keeps changing");
    ASSERT_NO_FATAL_FAILURE(FileThatKeepsChanging("/stream.log"));
  }
  End();
}

// Every delta the server sends is spoiled: bob's digest check fails, and
// after the third failure he asks for the whole content, which arrives
// intact.
TEST_F(TwoClientsE2ETest, SpoiledDeltasGiveWayToTheWholeContent) {
  Begin({"--fault-corrupt-delta-every", "1"});
  const std::string v1 = RandomBytes(200000, 11);
  ASSERT_TRUE(Write(sides_.alice, "/f.bin", v1));
  ASSERT_NO_FATAL_FAILURE(ExpectEverywhere({{"/f.bin", v1}}));
  std::string v2 = v1;
  v2.replace(100000, 6, "edited");
  ASSERT_TRUE(Write(sides_.alice, "/f.bin", v2));
  ASSERT_NO_FATAL_FAILURE(ExpectEverywhere({{"/f.bin", v2}}, 60000));
  // bob's downloads: the new file whole, three spoiled deltas of the edit,
  // then the edit whole.
  const std::string log = sides_.bob.Log();
  EXPECT_EQ(CountLines(log, "'/f.bin': received a delta", ""), 3) << log;
  EXPECT_EQ(CountLines(log, "Basis unchanged but cannot prepare file (incorrect patch file)", ""),
            3)
      << log;
  EXPECT_NE(log.find("asking for the whole content instead"), std::string::npos) << log;
  EXPECT_EQ(CountLines(log, "'/f.bin': received the whole content", ""), 2) << log;
  EXPECT_NE(sides_.ServerLog().find("fault switch: corrupting delta"), std::string::npos);
  End();
}

}  // namespace
