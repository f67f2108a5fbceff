/*
 * Tests ConflictChecker with a fixed client name "laptop", a temporary watched folder and a pinned
 * clock, against a fresh file event database per test. The fixture pins the time zone to UTC so
 * that the expected tags hold, and restores it afterwards. The tests cover the decision table of
 * checkEventConflict and its effect on the path's record, how checkConflict rewrites its first
 * event, the shape of conflict tags and names, renames that never replace an existing name, and
 * shortening of names that would pass the byte limit of one name.
 */
#include "client/conflict_checker.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "client/file_event_db.h"
#include "client/file_event_info.h"
#include "lib/base/errors.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/event.h"

namespace {

// 14:05 on 6 December 2026, UTC.
time_t FixedNow() {
  return 1796565900;
}

// The tag ConflictTag builds for "laptop" at FixedNow under UTC; the rename tests build expected
// names from it, so Names checks that the two agree.
const wchar_t kTag[] = L"_laptop_Dec-06-1405-2026";

class ConflictCheckerTest : public ::testing::Test {
 protected:
  // TZ is saved before it is overwritten so that TearDown can put it back; tzset makes localtime_r
  // use the new zone. The database is destroyed before it is initialised so that each test starts
  // from an empty one in its own directory.
  void SetUp() override {
    // Conflict names use local time; pin the zone so the expected names hold.
    const char* tz = getenv("TZ");
    m_had_tz = tz != nullptr;
    if (m_had_tz) {
      m_old_tz = tz;
    }
    setenv("TZ", "UTC0", 1);
    tzset();
    FileEventDB::destroy();
    ASSERT_EQ(0, FileEventDB::initialize(FromUTF8(m_dir.Sub("event-db.sqlite"))));
    ASSERT_EQ(0, mkdir(m_dir.Sub("w").c_str(), 0700));
  }
  // Restores TZ as it was: set again when it was set, removed when it was not, then tzset so later
  // local times follow it.
  void TearDown() override {
    FileEventDB::destroy();
    if (m_had_tz) {
      setenv("TZ", m_old_tz.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Writes a record for `path` as an existing file or directory with `sync_id`; baseName is the
  // part after the last "/", so "/docs/a.txt" gives "a.txt". The ASSERT only leaves this helper,
  // not the test.
  static void Record(const std::wstring& path, bool dir, uint64_t sync_id) {
    ClientFileEventInfo r;
    r.fileType = dir ? SFT_DIR : SFT_FILE;
    r.isExist = FS_EXIST;
    r.syncID = sync_id;
    r.path = path;
    r.baseName = path.substr(path.rfind(L'/') + 1);
    ASSERT_EQ(0, FileEventDB::setEventInfo(r));
  }

  // The default path is the one Record and the Decisions table use, so only a case that passes
  // another path sees two different paths.
  static Event Make(Event::Type type, bool server, bool dir, uint64_t sync_id,
                    const std::wstring& path = L"/docs/a.txt") {
    Event e;
    e.m_type = type;
    if (server) {
      e.setServerEvent();
    }
    if (dir) {
      e.setDir();
    }
    e.m_syncID = sync_id;
    e.m_path = path;
    return e;
  }

  std::wstring Folder() const { return FromUTF8(m_dir.Sub("w")); }

  TestDir m_dir;
  bool m_had_tz = false;
  std::string m_old_tz;
};

// The server event always carries sync id 5, so a record of 5 or 6 means it is already applied
// (record >= 5 gives push) and 4 means it is not. record_after tells whether the record must
// remain after the decision: it is gone where the server removal meets a surviving local object,
// and where no record was made.
TEST_F(ConflictCheckerTest, Decisions) {
  const Event::Type C = Event::EV_CREATE, M = Event::EV_MODIFY, R = Event::EV_REMOVE;
  struct Case {
    const char* label;
    long record;  // the path's recorded sync id, -1 for none
    Event::Type svr;
    bool svr_dir;
    Event::Type clt;
    bool clt_dir;
    const wchar_t* clt_path;
    ConflictType want;
    bool record_after;
  } cases[] = {
      {"echo of own upload", 5, M, false, M, false, L"/docs/a.txt", SvrClt_PushFile2Svr, true},
      {"record newer than server", 6, M, false, M, false, L"/docs/a.txt", SvrClt_PushFile2Svr,
       true},
      {"echo of own removal", 5, R, false, M, false, L"/docs/a.txt", SvrClt_PushFile2Svr, true},
      {"both removed", 4, R, false, R, false, L"/docs/a.txt", SvrClt_Svr2DB, true},
      {"local removal, server change", 4, M, false, R, false, L"/docs/a.txt", SvrClt_SvrApply,
       true},
      {"server removal, local change", 4, R, false, M, false, L"/docs/a.txt", SvrClt_PushFile2Svr,
       false},
      {"server removal of a directory, a name changed in it", 4, R, true, M, true, L"/docs/a.txt",
       SvrClt_SvrApply, true},
      {"server removal of a directory, created here", 4, R, true, C, true, L"/docs/a.txt",
       SvrClt_PushFile2Svr, false},
      {"server removal, local create, no record", -1, R, false, C, false, L"/docs/a.txt",
       SvrClt_PushFile2Svr, false},
      {"both changed a file", 4, M, false, M, false, L"/docs/a.txt", SvrClt_SvrApply, true},
      {"both created a file, no record", -1, C, false, C, false, L"/docs/a.txt", SvrClt_SvrApply,
       false},
      {"both created a directory", -1, C, true, C, true, L"/docs/a.txt", SvrClt_Svr2DB, false},
      {"server directory, local file", 4, C, true, M, false, L"/docs/a.txt", SvrClt_SvrApply, true},
      {"different paths", 4, M, false, M, false, L"/docs/b.txt", UnknownConflictType, true},
      {"paths differing in case", 4, M, false, M, false, L"/docs/A.txt", UnknownConflictType, true},
  };
  ConflictChecker checker(nullptr, L"laptop", Folder(), &FixedNow);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case left; its result is ignored, since the path may have no
    // record.
    FileEventDB::rmEventInfo(L"/docs/a.txt");
    if (c.record >= 0) {
      // The record takes the server event's kind, so a directory case records a directory.
      Record(L"/docs/a.txt", c.svr_dir, static_cast<uint64_t>(c.record));
    }
    const Event svr = Make(c.svr, true, c.svr_dir, 5);
    // The local event carries sync id 0 and may name another path to reach the path check.
    const Event clt = Make(c.clt, false, c.clt_dir, 0, c.clt_path);
    EXPECT_EQ(checker.checkEventConflict(svr, clt), c.want);
    ClientFileEventInfo info;
    EXPECT_EQ(FileEventDB::getEventInfo(L"/docs/a.txt", info), c.record_after ? 0 : ERR_NOENT);
  }
}

// With a record of 4, older than the server's 5, either order gives SvrClt_SvrApply and leaves the
// server event in e1; two local events are of the same origin, so the second replaces the first
// and the result is Svr_IgnorThisEvent.
TEST_F(ConflictCheckerTest, CheckConflictRewritesTheFirstEvent) {
  ConflictChecker checker(nullptr, L"laptop", Folder(), &FixedNow);
  Record(L"/docs/a.txt", false, 4);
  const Event svr = Make(Event::EV_MODIFY, true, false, 5);
  const Event local = Make(Event::EV_MODIFY, false, false, 0);
  const Event local_removal = Make(Event::EV_REMOVE, false, false, 0);

  struct Case {
    const char* label;
    Event e1;
    Event e2;
    ConflictType want;
    Event want_e1;
  } cases[] = {
      {"server first, server applied", svr, local, SvrClt_SvrApply, svr},
      {"local first, server applied", local, svr, SvrClt_SvrApply, svr},
      {"two local events: the second replaces the first", local, local_removal, Svr_IgnorThisEvent,
       local_removal},
  };
  // Not const: checkConflict rewrites both events of the case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(checker.checkConflict(c.e1, c.e2), c.want);
    // The events are compared by their text and their mode.
    EXPECT_EQ(c.e1.toString(), c.want_e1.toString());
    EXPECT_EQ(c.e1.m_mode, c.want_e1.m_mode);
  }

  // The server event is already recorded: the local event is carried out,
  // whichever came first.
  Record(L"/docs/a.txt", false, 5);
  for (bool server_first : {true, false}) {
    Event e1 = server_first ? svr : local;
    Event e2 = server_first ? local : svr;
    EXPECT_EQ(checker.checkConflict(e1, e2), SvrClt_PushFile2Svr) << server_first;
    EXPECT_TRUE(e1.isLocalEvent()) << server_first;
    EXPECT_EQ(e1.m_type, Event::EV_MODIFY) << server_first;
  }
}

TEST_F(ConflictCheckerTest, Names) {
  EXPECT_EQ(ConflictChecker::ConflictTag(L"laptop", FixedNow()), kTag);
  EXPECT_EQ(ConflictChecker::ConflictTag(L"pc", 1798859040), L"_pc_Jan-02-0304-2027");
  // Each "/" in the client name becomes "_": "../x/" gives ".._x_", and the separator after it
  // makes the double underscore.
  EXPECT_EQ(ConflictChecker::ConflictTag(L"../x/", FixedNow()), L"_.._x__Dec-06-1405-2026");

  const std::wstring t = kTag;
  struct Case {
    const char* label;
    const wchar_t* path;
    int attempt;
    std::wstring want;
  } cases[] = {
      {"with extension", L"/w/report.txt", 0, L"/w/report" + t + L".txt"},
      {"first addition", L"/w/report.txt", 1, L"/w/report" + t + L"_1.txt"},
      {"99th addition", L"/w/report.txt", 99, L"/w/report" + t + L"_99.txt"},
      {"past 99", L"/w/report.txt", 100, L"/w/report" + t + L"_100.txt"},
      {"last dot decides", L"/w/a.tar.gz", 0, L"/w/a.tar" + t + L".gz"},
      {"without extension", L"/w/Makefile", 0, L"/w/Makefile" + t},
      {"without extension, addition", L"/w/Makefile", 2, L"/w/Makefile" + t + L"_2"},
      {"leading dot", L"/w/.profile", 0, L"/w/" + t + L".profile"},
      {"dot only in a directory", L"/w/dir.v2/file", 0, L"/w/dir.v2/file" + t},
      {"dot only in a directory, addition", L"/w/dir.v2/file", 3, L"/w/dir.v2/file" + t + L"_3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConflictChecker::ConflictName(c.path, t, c.attempt), c.want) << c.label;
  }
}

// The first rename takes the counter-free name; then names with counters 1 to 99 are taken by
// other files, so the loop in renameConflictFile passes over counters 0 to 99 and lands on 100.
TEST_F(ConflictCheckerTest, RenameNeverReplacesAndCountsPast99) {
  ConflictChecker checker(nullptr, L"laptop", Folder(), &FixedNow);
  const std::string w = m_dir.Sub("w");
  ASSERT_TRUE(WriteTextFile(w + "/report.txt", "mine"));
  const std::wstring full = FromUTF8(w + "/report.txt");

  // The first free name.
  std::wstring got;
  ASSERT_EQ(checker.renameConflictFile(full, &got), 0);
  EXPECT_EQ(got, ConflictChecker::ConflictName(full, kTag, 0));
  EXPECT_EQ(ReadTextFile(ToUTF8(got)), "mine");

  // With the plain name and _1 to _99 taken, the 100th copy gets _100 and
  // every earlier copy keeps its content.
  for (int i = 1; i <= 99; ++i) {
    ASSERT_TRUE(
        WriteTextFile(ToUTF8(ConflictChecker::ConflictName(full, kTag, i)), std::to_string(i)));
  }
  ASSERT_TRUE(WriteTextFile(w + "/report.txt", "newest"));
  ASSERT_EQ(checker.renameConflictFile(full, &got), 0);
  EXPECT_EQ(got, ConflictChecker::ConflictName(full, kTag, 100));
  EXPECT_EQ(ReadTextFile(ToUTF8(got)), "newest");
  EXPECT_EQ(ReadTextFile(ToUTF8(ConflictChecker::ConflictName(full, kTag, 0))), "mine");
  for (int i = 1; i <= 99; ++i) {
    EXPECT_EQ(ReadTextFile(ToUTF8(ConflictChecker::ConflictName(full, kTag, i))),
              std::to_string(i));
  }
  struct stat st;
  // The object no longer exists under its old name.
  EXPECT_NE(lstat((w + "/report.txt").c_str(), &st), 0);

  // The event form resolves the path below the watched folder; a directory
  // moves as a whole.
  ASSERT_EQ(mkdir((w + "/dir.v2").c_str(), 0700), 0);
  ASSERT_TRUE(WriteTextFile(w + "/dir.v2/inner", "x"));
  // The event's path is joined to Folder(); ".v2" counts as the extension because its dot lies in
  // the last component, so the tag goes between "dir" and ".v2".
  ASSERT_EQ(checker.renameConflictFile(Make(Event::EV_MODIFY, false, true, 0, L"/dir.v2"), &got),
            0);
  EXPECT_EQ(got, FromUTF8(w) + L"/dir" + kTag + L".v2");
  EXPECT_EQ(ReadTextFile(ToUTF8(got) + "/inner"), "x");

  // Nothing to move.
  EXPECT_EQ(checker.renameConflictFile(FromUTF8(w + "/missing")), ERR_SYS);
}

// A conflict name longer than one name may be could never be created: the
// object could never be set aside, and its event would fail for ever.
TEST_F(ConflictCheckerTest, LongNamesAreShortenedToFitOneName) {
  ConflictChecker checker(nullptr, L"laptop", Folder(), &FixedNow);
  const std::wstring w = Folder();
  auto repeat = [](const std::wstring& piece, int n) {
    std::wstring out;
    for (int i = 0; i < n; ++i) {
      out += piece;
    }
    return out;
  };
  // For 80 such characters plus a 3-character extension the stem is cut to 73 characters, 219
  // bytes, since 74 would take 222 of the 221 left.
  const std::wstring kanji = L"\u6f22";  // three bytes in UTF-8
  const std::wstring ascii240 = std::wstring(240, L'a');
  struct Case {
    const char* label;
    std::wstring stem;
    std::wstring ext;
    int taken;       // conflict names already taken: the copy gets this counter
    bool ext_whole;  // the extension survives whole
  } cases[] = {
      {"ASCII 240 with extension", ascii240, L".txt", 0, true},
      {"ASCII 240 without extension", ascii240, L"", 0, true},
      {"CJK 85 (255 bytes)", repeat(kanji, 85), L"", 0, true},
      {"CJK 80 with CJK extension", repeat(kanji, 80), L"." + repeat(kanji, 3), 0, true},
      {"short stem, long extension", L"x", L"." + std::wstring(250, L'e'), 0, false},
      {"short stem, long CJK extension", L"x", L"." + repeat(kanji, 80), 0, false},
      {"long stem, long extension", std::wstring(130, L's'), L"." + std::wstring(120, L'e'), 0,
       false},
      {"leading dot, long", L"", L"." + std::wstring(250, L'p'), 0, false},
      {"ASCII 240 past 99", ascii240, L".txt", 100, true},
      {"CJK 85 past 99", repeat(kanji, 85), L"", 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::wstring full = w + L"/" + c.stem + c.ext;
    // The file's content is the case label, so the copy that arrives can be told apart from the
    // taken names.
    ASSERT_TRUE(WriteTextFile(ToUTF8(full), c.label));
    for (int i = 0; i < c.taken; ++i) {
      ASSERT_TRUE(WriteTextFile(ToUTF8(ConflictChecker::ConflictName(full, kTag, i)), "taken"));
    }
    std::wstring got;
    ASSERT_EQ(checker.renameConflictFile(full, &got), 0);
    EXPECT_EQ(got, ConflictChecker::ConflictName(full, kTag, c.taken));
    EXPECT_EQ(ReadTextFile(ToUTF8(got)), c.label);

    // One name of valid UTF-8 within the limit, in the same directory.
    ASSERT_EQ(got.rfind(w + L"/", 0), 0u);
    const std::wstring name = got.substr(w.size() + 1);
    std::string bytes;
    // A round trip through UTF-8 shows that no character was cut in half.
    ASSERT_EQ(NativeStrToUTF8(name, bytes), 0);
    std::wstring back;
    EXPECT_EQ(UTF8ToNativeStr(bytes, back), 0);
    EXPECT_EQ(back, name);
    EXPECT_LE(bytes.size(), ConflictChecker::kMaxNameBytes);
    EXPECT_EQ(name.find(L'/'), std::wstring::npos);

    // A start of the stem, the whole tag and counter, a start of the
    // extension (all of it where it fits).
    const std::wstring addition =
        std::wstring(kTag) + (c.taken > 0 ? L"_" + std::to_wstring(c.taken) : L"");
    // The last occurrence of tag and counter splits the name into what is left of the stem and of
    // the extension.
    const size_t at = name.rfind(addition);
    ASSERT_NE(at, std::wstring::npos);
    const std::wstring head = name.substr(0, at);
    const std::wstring rest = name.substr(at + addition.size());
    EXPECT_EQ(c.stem.rfind(head, 0), 0u);
    // Only the leading-dot case has an empty stem, so only there may the head be empty.
    EXPECT_EQ(head.empty(), c.stem.empty());
    EXPECT_EQ(c.ext.rfind(rest, 0), 0u);
    if (!c.ext.empty()) {
      // A shortened extension still keeps more than its dot.
      EXPECT_GT(rest.size(), 1u);
    }
    if (c.ext_whole) {
      EXPECT_EQ(rest, c.ext);
    }
  }

  // A client name far longer than a host name still leaves room for the
  // object's own name.
  EXPECT_EQ(ConflictChecker::ConflictTag(std::wstring(300, L'c'), FixedNow()),
            L"_" + std::wstring(64, L'c') + L"_Dec-06-1405-2026");
}

}  // namespace
