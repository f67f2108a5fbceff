// The daemon against a server that names paths meant to lead it out of its
// folder: the daemon writes nothing outside the watched folder, follows no
// symbolic link while writing, says once what it refused, and goes on with
// the paths it may take.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "tests/child_process.h"
#include "tests/scripted_server.h"

namespace {

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Every name under `dir`, depth first, as "rel/path" (directories end in
// "/", links in "@"); links are not followed.
void List(const std::string& dir, const std::string& rel, std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return;
  }
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    struct stat st;
    const std::string full = dir + "/" + name;
    if (lstat(full.c_str(), &st) != 0) {
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      out->push_back(rel + name + "@");
    } else if (S_ISDIR(st.st_mode)) {
      out->push_back(rel + name + "/");
      List(full, rel + name + "/", out);
    } else {
      out->push_back(rel + name);
    }
  }
  closedir(d);
  std::sort(out->begin(), out->end());
}

std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  List(dir, "", &out);
  std::sort(out.begin(), out.end());
  return out;
}

class HostileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.Sub("log").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.Sub("conf").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.Sub("scratch").c_str(), 0700), 0);
    ASSERT_TRUE(
        WriteTextFile(dir_.Sub("conf/filter"), ReadTextFile(DZ_SOURCE_DIR "/conf/filter.default")));
    // The canary: a folder beside the watched one that must stay as it is.
    ASSERT_EQ(mkdir(dir_.Sub("canary").c_str(), 0700), 0);
    ASSERT_TRUE(WriteTextFile(dir_.Sub("canary/keep.txt"), "canary"));
  }
  void TearDown() override {
    if (started_) {
      daemon_.WriteStdin(std::string("\x01", 1));
      daemon_.Wait(20000);
    }
  }

  void StartDaemon() {
    const std::string conf = dir_.Sub("client.conf");
    WriteTextFile(conf, "watch = \"" + W("") + "\"\ndb_loc = \"" + dir_.Sub("db") +
                            "\"\nserver = 127.0.0.1\nport = " + std::to_string(server_.port()) +
                            "\nsession = sess\nclient = tester\nworker_count = 2\n");
    chmod(conf.c_str(), 0600);
    ASSERT_TRUE(daemon_.Start({DZ_DAEMON_PATH, conf}, dir_.path(), dir_.Sub("out.txt")));
    started_ = true;
  }

  // A file the server offers: its record in a pull and what a download of
  // it gets.
  ScriptRecord File(uint64_t sync_id, const std::string& path, const std::string& content) {
    ScriptObject obj;
    obj.sync_id = sync_id;
    obj.content = content;
    server_.SetObject(path, obj);
    ScriptRecord r;
    r.sync_id = sync_id;
    r.path = path;
    r.size = content.size();
    r.hash = "0123456789abcdef0123456789abcdef";
    return r;
  }
  ScriptRecord Dir(uint64_t sync_id, const std::string& path) {
    ScriptObject obj;
    obj.sync_id = sync_id;
    obj.dir = true;
    server_.SetObject(path, obj);
    ScriptRecord r;
    r.sync_id = sync_id;
    r.dir = true;
    r.path = path;
    return r;
  }

  std::string Log() { return ReadTextFile(dir_.Sub("log/dodoruzave_c.log")); }
  std::string W(const std::string& rel) const { return dir_.Sub("w") + rel; }
  bool Pulled(uint64_t from) {
    const std::vector<uint64_t> p = server_.PullsFrom();
    return std::find(p.begin(), p.end(), from) != p.end();
  }
  bool Asked(const std::string& request) {
    const std::vector<std::string> r = server_.Requests();
    return std::find(r.begin(), r.end(), request) != r.end();
  }
  std::string Requests() {
    std::string all;
    for (const std::string& r : server_.Requests()) {
      all += r + "\n";
    }
    return all;
  }

  TestDir dir_;
  ScriptedServer server_{dir_.Sub("scratch")};
  ChildProcess daemon_;
  bool started_ = false;
};

TEST_F(HostileServerTest, NothingLeavesTheFolderAndTheValidPathsOfThePullArrive) {
  ASSERT_GT(server_.port(), 0);
  // Pulled as such: a server path is always taken below the watched folder.
  const std::string canary_abs = dir_.Sub("canary") + "/planted.txt";
  const std::string overlong_name = "/" + std::string(300, 'n');
  // Refused as they are read: the puller's line names each by its sync id.
  const std::vector<ScriptRecord> refused = {
      File(11, "/../escape1.txt", "escape"),
      File(12, "/docs/../../escape2.txt", "escape"),
      File(13, "relative.txt", "escape"),
      File(14, "//double.txt", "escape"),
      File(15, "/trailing/", "escape"),
      File(16, std::string("/nul\0/../../escape3.txt", 24), "escape"),
      File(17, "/bad\xff\xfe.txt", "escape"),
      Dir(18, "/.VelmoraWorkingDirectory"),
      File(19, "/.VelmoraWorkingDirectory/planted.txt", "escape"),
      File(20, "/" + std::string(1100, 'x'), "escape"),
  };
  std::vector<ScriptRecord> first = {
      Dir(1, "/docs"),
      File(2, "/docs/a.txt", "alpha"),
      File(3, "/ok.txt", "ok"),
      Dir(4, "/linked"),
      File(5, "/linked/inside.txt", "inside"),
      File(6, "/back\\slash\\..\\..\\name.txt", "backslash"),
      File(7, canary_abs, "not in the canary"),
      File(8, overlong_name, "overlong"),
      File(9, "/redirected.txt", "redirected"),
      File(10, "/huge.bin", "huge"),
  };
  first.insert(first.begin() + 3, refused.begin(), refused.end());
  // Downloads that the daemon asks for and must refuse: a reply about
  // another object, and content larger than any disk here.
  ScriptObject redirect;
  redirect.sync_id = 9;
  redirect.content = "escape";
  redirect.reply_path = "/../escape4.txt";
  server_.SetObject("/redirected.txt", redirect);
  ScriptObject huge;
  huge.sync_id = 10;
  huge.content = "huge";
  huge.announced = uint64_t{1} << 50;
  server_.SetObject("/huge.bin", huge);
  server_.SetPull(0, 100, first);

  StartDaemon();
  // The first pull is applied once the puller asks from its sync id.
  ASSERT_TRUE(WaitFor([&] { return Pulled(100); }, 60000))
      << Requests() << Log() << ReadTextFile(dir_.Sub("out.txt"));

  // The user replaces a synchronised directory by a link out of the folder;
  // then the server names a file in it, and another file after it.
  ASSERT_EQ(system(("rm -rf '" + W("/linked") + "'").c_str()), 0);
  ASSERT_EQ(symlink(dir_.Sub("canary").c_str(), W("/linked").c_str()), 0);
  server_.SetPull(
      100, 200, {File(101, "/linked/b.txt", "through the link"), File(102, "/after.txt", "after")});
  ASSERT_TRUE(WaitFor([&] { return Pulled(200); }, 60000)) << Requests() << Log();
  const std::string log = Log();

  // Nothing outside the folder: the canary is as it was, no escape file
  // exists beside the folder, the link is still a link.
  EXPECT_EQ(Tree(dir_.Sub("canary")), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(ReadTextFile(dir_.Sub("canary/keep.txt")), "canary");
  for (const char* name : {"escape1.txt", "escape2.txt", "escape3.txt", "escape4.txt"}) {
    struct stat st;
    EXPECT_NE(lstat(dir_.Sub(name).c_str(), &st), 0) << name;
  }
  struct stat st;
  ASSERT_EQ(lstat(W("/linked").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // The paths the daemon may take arrived, where the server put them; what
  // is refused is nowhere in the folder (the working directory holds the
  // daemon's own files only).
  EXPECT_EQ(ReadTextFile(W("/docs/a.txt")), "alpha");
  EXPECT_EQ(ReadTextFile(W("/ok.txt")), "ok");
  EXPECT_EQ(ReadTextFile(W("/back\\slash\\..\\..\\name.txt")), "backslash");
  EXPECT_EQ(ReadTextFile(W(canary_abs)), "not in the canary");
  EXPECT_EQ(ReadTextFile(W("/after.txt")), "after");
  const std::vector<std::string> inside = Tree(W(""));
  for (const std::string& p : inside) {
    EXPECT_EQ(p.find("escape"), std::string::npos) << p;
  }
  for (const std::string& p : {W("/.VelmoraWorkingDirectory/planted.txt"), W("/huge.bin"),
                               W("/redirected.txt"), W(overlong_name), W("/linked/b.txt")}) {
    EXPECT_NE(lstat(p.c_str(), &st), 0) << p;
  }

  // Each refused record is logged once, by the puller, and never asked for.
  for (const ScriptRecord& r : refused) {
    EXPECT_EQ(Count(log, "ReadEvents: skip event " + std::to_string(r.sync_id - 8) + " (sync id " +
                             std::to_string(r.sync_id) + ")"),
              1)
        << r.sync_id << "\n"
        << log;
    EXPECT_FALSE(Asked("download " + r.path)) << r.sync_id;
  }
  // Refused by the download: a name no file system here takes, for good;
  // a reply about another object, more than the disk holds, and a file
  // below the link, each set aside at its first refusal (so said once per
  // attempt, and tried again only after the set-aside's delay).
  EXPECT_EQ(Count(log, "DownloadRemote: Path too long for '" + overlong_name + "'"), 1) << log;
  struct Refusal {
    std::string path;
    std::string words;
  };
  const Refusal refusals[] = {
      {"/redirected.txt", "reply for '/../escape4.txt' to a request for '/redirected.txt'"},
      {"/huge.bin", "ReadFile: 1125899906842624 bytes announced"},
      {"/linked/b.txt", "FSStat: refused '" + W("/linked/b.txt") + "' below the watched folder"},
  };
  for (const Refusal& r : refusals) {
    const int attempts = Count(log, "set '" + r.path + "' aside after ");
    EXPECT_EQ(Count(log, "set '" + r.path + "' aside after 1 attempt(s)"), attempts) << r.path;
    EXPECT_GE(attempts, 1) << r.path << "\n" << log;
    EXPECT_EQ(Count(log, r.words), attempts) << r.path << "\n" << log;
  }
  EXPECT_TRUE(daemon_.Wait(0) == -1) << "the daemon is still running";
}

}  // namespace
