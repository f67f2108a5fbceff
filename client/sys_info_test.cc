/*
 * Tests SFSysInfo by writing a configuration file into a temporary folder and checking what the
 * getters return: values read from the file, built-in defaults, store paths derived from the
 * database folder, paths resolved against the start directory, the whole-file fallback and its
 * single warning, ReloadIP, and the range checks of two numeric keys. AbsolutePath is checked
 * directly at the end.
 */
#include "client/sys_info.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/sync_pass.h"

namespace {

class SysInfoTest : public ::testing::Test {
 protected:
  // Every call rewrites the same client.conf, so a path returned earlier reads the new text; the
  // ReloadIP test depends on that. The file is made owner-only before the object reads it.
  std::wstring Conf(const std::string& text) {
    const std::string path = dir_.Sub("client.conf");
    WriteTextFile(path, text);
    chmod(path.c_str(), 0600);
    return std::wstring(path.begin(), path.end());
  }
  TestDir dir_;
};

// With no user key the session doubles as user, and the client name is the session plus a fixed
// suffix. native_client is written as "True", which is not taken, so the worker count is the
// non-native 3. proto_version 0 reads back as 40. Each store path is db_loc plus a fixed file
// name.
TEST_F(SysInfoTest, ValuesDefaultsAndDerivedPaths) {
  SFSysInfo info(Conf("watch = /w\n"
                      "db_loc = /d/db\n"
                      "server = 10.0.0.1\n"
                      "port = 7000\n"
                      "session = sess\n"
                      "native_client = True\n"
                      "UseSSL = true\n"
                      "proto_version = 0\n"),
                 L"/start");
  EXPECT_TRUE(info.FromFile());
  EXPECT_EQ(info.FolderLocGet(), L"/w");
  EXPECT_EQ(info.DBLocGet(), L"/d/db");
  EXPECT_EQ(info.IPGet(), L"10.0.0.1");
  EXPECT_EQ(info.PortGet(), 7000);
  EXPECT_EQ(info.UserGet(), L"sess");  // user absent: the session
  EXPECT_EQ(info.ClientGet(), L"sess@Brimvault");
  EXPECT_FALSE(info.IsNativeClient());  // only the exact "true" counts
  EXPECT_TRUE(info.IsUseSSL());
  EXPECT_EQ(info.WorkerCountGet(), 3);
  EXPECT_EQ(info.ProtoVersionGet(), 40);
  EXPECT_EQ(info.CFEDBLocGet(), L"/d/db/event-db.sqlite");
  EXPECT_EQ(info.SignLocGet(), L"/d/db/sign");
  EXPECT_EQ(info.CFSTATDBLocGet(), L"/d/db/file-status.sqlite");
  EXPECT_EQ(info.CWINFODBLocGet(), L"/d/db/watch-info.sqlite");
  EXPECT_EQ(info.EXCEPLISTLocGet(), L"/d/db/excep.list");
}

// Compared with the 3 above, a native client gets 2 workers, and explicit user and client keys are
// kept as written.
TEST_F(SysInfoTest, NativeClientGetsTwoWorkers) {
  SFSysInfo info(Conf("native_client = true\nuser = u\nclient = c\n"), L"/");
  EXPECT_TRUE(info.IsNativeClient());
  EXPECT_EQ(info.WorkerCountGet(), 2);
  EXPECT_EQ(info.UserGet(), L"u");
  EXPECT_EQ(info.ClientGet(), L"c");
}

TEST_F(SysInfoTest, MalformedFileFallsBackToDefaultsWhole) {
  // The unquoted value with a space spoils the whole file, the good lines too.
  SFSysInfo info(Conf("server = 10.0.0.1\nport = 7000\nwatch = /my files\n"), L"/start");
  EXPECT_FALSE(info.FromFile());
  EXPECT_EQ(info.IPGet(), L"");
  EXPECT_EQ(info.PortGet(), 6690);
  EXPECT_EQ(info.FolderLocGet(), L"/dodoruzave");
  EXPECT_EQ(info.SessionGet(), L"wordwuxapedu");
  // The default database folder "." is the start directory, with its stores.
  EXPECT_EQ(info.DBLocGet(), L"/start");
  EXPECT_EQ(info.CFEDBLocGet(), L"/start/event-db.sqlite");
}

// Two objects are built while a file log is open, one from a bad file and one from a good one. The
// log must hold exactly one warning. The first bad line is the third because the comment line
// counts, and the fourth line, also bad, is not named.
TEST_F(SysInfoTest, FallbackIsLoggedOnceWithFileAndFirstBadLine) {
  const std::string log = dir_.Sub("sys.log");
  ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, FromUTF8(log), dir_.wpath() + L"/none", 20), 0);
  const std::wstring conf = Conf("port = 7000\n# fine\nwatch = /my files\nuser = a b\n");
  SFSysInfo bad(conf, L"/start");
  SFSysInfo good(Conf("port = 7000\n"), L"/start");
  Logger::Destroy();
  const std::string text = ReadTextFile(log);
  const std::string want = "[WARNING] sysinfo-mgr(";
  const size_t at = text.find(want);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(want, at + 1), std::string::npos) << "one warning, for the bad file only";
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_NE(line.find(ToUTF8(conf)), std::string::npos) << line;
  EXPECT_NE(line.find("line 3"), std::string::npos) << line;
}

// "./state/../db" against /home/u first gives /home/u/state/../db, then /home/u/db.
TEST_F(SysInfoTest, RelativePathsResolveAgainstStartDirectory) {
  SFSysInfo info(Conf("watch = sync\ndb_loc = ./state/../db\n"), L"/home/u");
  EXPECT_EQ(info.FolderLocGet(), L"/home/u/sync");
  EXPECT_EQ(info.DBLocGet(), L"/home/u/db");
  EXPECT_FALSE(info.DBInsideWatch());
}

// Paths are compared by component, so /ab/db is not below /a although its text starts with /a. The
// relative a/db resolves against /s to /s/a/db, which lies below the watched /s/a.
TEST_F(SysInfoTest, DatabaseInsideWatchedFolderIsDetected) {
  struct Case {
    const char* label;
    const char* conf;
    bool inside;
  } cases[] = {
      {"same folder", "watch = /a\ndb_loc = /a\n", true},
      {"below", "watch = /a\ndb_loc = /a/b/db\n", true},
      {"relative below", "watch = /s/a\ndb_loc = a/db\n", true},
      {"sibling sharing a prefix", "watch = /a\ndb_loc = /ab/db\n", false},
      {"above", "watch = /a/b\ndb_loc = /a\n", false},
      {"log folder beside the database is the watched folder", "watch = /a/log\ndb_loc = /a/db\n",
       true},
      {"log folder beside the database lies below it", "watch = /a\ndb_loc = /a/b/db\n", true},
  };
  for (const auto& c : cases) {
    SFSysInfo info(Conf(c.conf), L"/s");
    EXPECT_EQ(info.DBInsideWatch(), c.inside) << c.label;
  }
}

// The second Conf call rewrites the file behind path. Only server and port follow it, and the
// watched folder stays /w. A file that fails to parse leaves the last good address.
TEST_F(SysInfoTest, ReloadIPTakesOnlyAddressAndPort) {
  const std::wstring path = Conf("watch = /w\nserver = 1.1.1.1\nport = 1\n");
  SFSysInfo info(path, L"/");
  Conf("watch = /other\nserver = 2.2.2.2\nport = 2\n");
  info.ReloadIP(path);
  EXPECT_EQ(info.IPGet(), L"2.2.2.2");
  EXPECT_EQ(info.PortGet(), 2);
  EXPECT_EQ(info.FolderLocGet(), L"/w");
  Conf("server = 3.3.3.3 x\n");  // malformed: nothing changes
  info.ReloadIP(path);
  EXPECT_EQ(info.IPGet(), L"2.2.2.2");
}

// The stored value is the SyncPassEnc form of the password, in quotes, and the getter returns it
// decoded. A value that does not decode gives an empty password, not the raw text.
TEST_F(SysInfoTest, ProxyPasswordIsStoredScrambled) {
  std::string scrambled;
  ASSERT_EQ(SyncPassEnc("pr\xc3\xb6xy pass", scrambled), 0);
  SFSysInfo info(Conf("ProxyPassword = \"" + scrambled + "\"\nProxyUsrName = bob\n"), L"/");
  EXPECT_EQ(info.ProxyUsrPasswordGet(), L"pr\u00f6xy pass");
  SFSysInfo garbage(Conf("ProxyPassword = %%%\n"), L"/");
  EXPECT_EQ(garbage.ProxyUsrPasswordGet(), L"");
}

// A missing key keeps 50. Numbers are clamped to 0..100, so 250 gives 100 and -5 gives 0. Text
// that is not a number keeps the default.
TEST_F(SysInfoTest, MaxDeletePercentIsAShare) {
  const struct {
    const char* line;
    int want;
  } rows[] = {
      {"", 50},
      {"max_delete_percent = 30\n", 30},
      {"max_delete_percent = 0\n", 0},
      {"max_delete_percent = 250\n", 100},
      {"max_delete_percent = -5\n", 0},
      {"max_delete_percent = many\n", 50},
  };
  for (const auto& r : rows) {
    SFSysInfo info(Conf(std::string("watch = /w\n") + r.line), L"/start");
    EXPECT_EQ(info.MaxDeletePercentGet(), r.want) << r.line;
  }
}

// An empty path gives the base, and a trailing separator is dropped. ".." never climbs above the
// root. Repeated separators and "." are removed, and "z/.." cancels out.
TEST(AbsolutePathTest, Normalises) {
  EXPECT_EQ(AbsolutePath(L"", L"/b"), L"/b");
  EXPECT_EQ(AbsolutePath(L".", L"/b/"), L"/b");
  EXPECT_EQ(AbsolutePath(L"../../..", L"/b"), L"/");
  EXPECT_EQ(AbsolutePath(L"/x//y/./z/..", L"/b"), L"/x/y");
}

}  // namespace

// A value of 0, 70000 or text falls back to 6695. FromFile is asserted, so the fallback comes from
// the key and not from a rejected file.
TEST(SysInfoUIPortTest, ThePortOfTheUserInterface) {
  const struct {
    const char* line;
    int want;
  } cases[] = {{"", 6695},
               {"ui_port = 40123\n", 40123},
               {"ui_port = 0\n", 6695},
               {"ui_port = 70000\n", 6695},
               {"ui_port = none\n", 6695}};
  TestDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string path = dir.Sub("client.conf");
    WriteTextFile(path, std::string("watch = /w\ndb_loc = /d\n") + c.line);
    chmod(path.c_str(), 0600);
    SFSysInfo info(FromUTF8(path), L"/");
    ASSERT_TRUE(info.FromFile());
    EXPECT_EQ(info.UIPortGet(), c.want);
  }
}
