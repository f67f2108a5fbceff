/*
 * Tests the exception list at two levels. First come the pure line and file text functions: exact
 * round trips, lines from other writers, refused lines and paths, and damage that costs only its
 * own line. Then ExcepList works on a real file in a fresh TestDir: one record per origin and
 * path, replay flags, torn temporary files, rewrites cut short, malformed lines reported once,
 * unreadable files left in place and concurrent use. Its use by the task manager is tested last.
 * LogCapture sends the logger into the test folder so that warnings and errors can be counted by
 * their prefixes.
 */
#include "client/excep_list.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/task_manager.h"
#include "client/task_manager_test_util.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"

namespace {

// Sets only the four fields a record keeps; every other field stays default, so records built here
// compare field for field with parsed ones.
Event Ev(Event::Type type, uint32_t mode, uint64_t sync_id, const std::wstring& path) {
  Event e;
  e.m_type = type;
  e.m_mode = mode;
  e.m_syncID = sync_id;
  e.m_path = path;
  return e;
}

// Compares just the fields a line carries: size, time, hash and rename destination are not
// written, so a full comparison would fail after any round trip.
void ExpectSameRecord(const Event& got, const Event& want) {
  EXPECT_EQ(got.m_type, want.m_type);
  EXPECT_EQ(got.m_mode, want.m_mode);
  EXPECT_EQ(got.m_syncID, want.m_syncID);
  EXPECT_EQ(got.m_path, want.m_path);
}

// The mode of a server directory record; the first case below expects it written as the decimal
// number 35.
const uint32_t kServerDirExcep = Event::F_DIR | Event::F_SERVER | Event::F_EXCEP;

// Every line form the list writes, with the exact text, read back field
// for field, alone, with a carriage return, and all in one file.
TEST(ExcepListLineTest, RoundTripsOriginsFlagsAndOddPaths) {
  // One slash plus 1022 characters is 1023 wide characters, exactly kExcepMaxPathChars; the
  // refusing test goes one past it.
  const std::wstring longest = L"/" + std::wstring(1022, L'a');
  // One slash plus 511 two-byte characters is 1 + 1022 = 1023 bytes of UTF-8, exactly
  // kExcepMaxPathBytes, from only 512 characters.
  std::wstring longest_bytes = L"/";
  for (int i = 0; i < 511; ++i) {
    longest_bytes += L"\u00e9";  // two bytes of UTF-8 each
  }
  // Each case pins the exact line text, since other tools read the file by this layout and any
  // change of spacing or order would break them.
  struct Case {
    const char* label;
    Event record;
    std::string line;
  } cases[] = {
      {"local file", Ev(Event::EV_CREATE, 0, 0, L"/a.txt"), "1 0 0 /a.txt"},
      {"server directory, set aside, sync id above 32 bits",
       Ev(Event::EV_REMOVE, kServerDirExcep, 4294967296ULL, L"/d"), "2 35 4294967296 /d"},
      {"every flag, largest sync id", Ev(Event::EV_MODIFY, 63, UINT64_MAX, L"/x"),
       "3 63 18446744073709551615 /x"},
      {"rename, keyed by its source", Ev(Event::EV_RENAME, Event::F_SERVER, 9, L"/from"),
       "4 2 9 /from"},
      {"spaces inside and at the end", Ev(Event::EV_MODIFY, 0, 0, L"/my docs/a b.txt "),
       "3 0 0 /my docs/a b.txt "},
      {"a path that looks like more numbers", Ev(Event::EV_MODIFY, 0, 0, L"/12 34 /x"),
       "3 0 0 /12 34 /x"},
      {"equals signs, tabs and other separators", Ev(Event::EV_MODIFY, 0, 0, L"/a=b = c\t;#,/x"),
       "3 0 0 /a=b = c\t;#,/x"},
      {"non-ASCII",
       Ev(Event::EV_CREATE, Event::F_SERVER, 3, L"/Gr\u00fc\u00dfe/\u65e5\u672c/\U0001F600.txt"),
       "1 2 3 /Gr\xc3\xbc\xc3\x9f"
       "e/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80.txt"},
      {"longest path, 1023 characters", Ev(Event::EV_MODIFY, 0, 0, longest),
       "3 0 0 /" + std::string(1022, 'a')},
      {"longest path, 1023 bytes of UTF-8", Ev(Event::EV_MODIFY, 0, 0, longest_bytes),
       "3 0 0 " + ToUTF8(longest_bytes)},
      {"local side of a path", Ev(Event::EV_MODIFY, Event::F_EXCEP, 0, L"/same"), "3 32 0 /same"},
      {"server side of the same path",
       Ev(Event::EV_REMOVE, Event::F_SERVER | Event::F_EXCEP, 8, L"/same"), "2 34 8 /same"},
  };
  // Collects every case under its key; the two "/same" cases differ only in origin, so they must
  // land as two entries.
  ExcepMap all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string line;
    ASSERT_EQ(FormatExcepLine(c.record, &line), 0);
    EXPECT_EQ(line, c.line);
    // Each line is parsed as written and with a carriage return appended; the parser must drop the
    // carriage return instead of keeping it in the path.
    for (const std::string& form : {line, line + "\r"}) {
      Event back;
      ASSERT_EQ(ParseExcepLine(form, &back), 0);
      ExpectSameRecord(back, c.record);
    }
    all[ExcepKeyOf(c.record)] = c.record;
  }
  // A shared key would leave the map smaller than the array, and the file round trip below would
  // then cover fewer cases than intended.
  ASSERT_EQ(all.size(), sizeof(cases) / sizeof(cases[0]));
  ExcepMap back;
  std::vector<int> bad;
  // The whole text goes back through ParseExcepList: no line may be bad and each key must return
  // its record unchanged.
  ParseExcepList(FormatExcepList(all), &back, &bad);
  EXPECT_TRUE(bad.empty());
  ASSERT_EQ(back.size(), all.size());
  for (const auto& entry : all) {
    SCOPED_TRACE(ToUTF8(entry.first.first));
    ASSERT_EQ(back.count(entry.first), 1u);
    ExpectSameRecord(back[entry.first], entry.second);
  }
}

// Lines that FormatExcepLine never writes but must accept: leading spaces and a tab, a text-mode
// line end, and leading zeros, so "0032" reads as mode 32.
TEST(ExcepListLineTest, ReadsLinesOfOtherWriters) {
  struct Case {
    const char* label;
    std::string line;
    Event want;
  } cases[] = {
      {"leading white space", "  \t3 0 0 /lead", Ev(Event::EV_MODIFY, 0, 0, L"/lead")},
      {"text mode line end", "2 34 5 /w x\r", Ev(Event::EV_REMOVE, 34, 5, L"/w x")},
      {"leading zeros", "003 0032 0 /z", Ev(Event::EV_MODIFY, 32, 0, L"/z")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Event got;
    ASSERT_EQ(ParseExcepLine(c.line, &got), 0);
    ExpectSameRecord(got, c.want);
  }
}

// Each line must give ERR_INVAL. Fields are split by exactly one space, so a doubled space fails.
// Extra numbers fail because the fourth field then does not begin with "/". The last line has 1 +
// 1023 = 1024 path characters, one over the limit.
TEST(ExcepListLineTest, RefusesMalformedLines) {
  const std::string cases[] = {
      "",
      "\r",
      "   ",
      "x 0 0 /a",
      "3 0 0",
      "3 0 0 ",
      "3 0 0 a",
      "3  0 0 /a",
      "3 0 0  /a",
      "-3 0 0 /a",
      "3 -1 0 /a",
      "0 0 0 /a",                      // no event
      "5 0 0 /a",                      // no such type
      "9 0 0 /a",                      // a digit above the largest type
      "3 4294967296 0 /a",             // mode beyond 32 bits
      "3 0 18446744073709551616 /a",   // sync id beyond 64 bits
      "3 32 0 1 1000030 /a",           // more numbers before the path: its path is not absolute
      "3 0 0 2147483648 5 /a",         // the same
      "3 0 0 1 /a",                    // one more number
      "3 0 0 1 2 a",                   // more numbers, then no path
      "3 0 0 /a\rb",                   // a carriage return inside
      std::string("3 0 0 /a\0b", 10),  // a zero byte inside
      "3 0 0 /\xff",                   // not UTF-8
      "3 0 0 /" + std::string(1023, 'a'),
  };
  // The event is preset so that a parse which fails part way and still writes into it shows up as
  // a changed path.
  for (const std::string& line : cases) {
    SCOPED_TRACE(line);
    Event r = Ev(Event::EV_MODIFY, 0, 7, L"/untouched");
    EXPECT_EQ(ParseExcepLine(line, &r), ERR_INVAL);
    EXPECT_EQ(r.m_path, L"/untouched");
  }
}

// Paths that FormatExcepLine must refuse without touching its output string, which stays "kept".
TEST(ExcepListLineTest, RefusesWhatOneLineCannotCarry) {
  // 1 + 1022 characters stays within the character limit, but at two bytes each it makes 1 + 2044
  // = 2045 bytes, over the byte limit.
  std::wstring wide_but_short = L"/";
  for (int i = 0; i < 1022; ++i) {
    wide_but_short += L"\u00e9";  // 1023 characters, 2045 bytes
  }
  struct Case {
    const char* label;
    Event record;
  } cases[] = {
      {"line feed", Ev(Event::EV_MODIFY, 0, 0, L"/a\nb")},
      {"carriage return", Ev(Event::EV_MODIFY, 0, 0, L"/a\rb")},
      {"trailing line feed", Ev(Event::EV_MODIFY, 0, 0, L"/a\n")},
      {"zero character", Ev(Event::EV_MODIFY, 0, 0, std::wstring(L"/a\0b", 4))},
      {"empty path", Ev(Event::EV_MODIFY, 0, 0, L"")},
      {"relative path", Ev(Event::EV_MODIFY, 0, 0, L"a")},
      {"1024 characters", Ev(Event::EV_MODIFY, 0, 0, L"/" + std::wstring(1023, L'a'))},
      {"1023 characters, more bytes", Ev(Event::EV_MODIFY, 0, 0, wide_but_short)},
      {"not Unicode", Ev(Event::EV_MODIFY, 0, 0, std::wstring(L"/") + wchar_t(0xD800))},
      {"no event", Ev(Event::EV_EMPTY, 0, 0, L"/a")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string line = "kept";
    EXPECT_EQ(FormatExcepLine(c.record, &line), ERR_INVAL);
    EXPECT_EQ(line, "kept");
  }
}

TEST(ExcepListLineTest, AMalformedLineCostsOnlyItself) {
  const std::string text =
      "3 0 0 /one\n"
      "\n"
      "3 0 0 /two\n"
      "garbage\n"
      "3 0 0 /dup\n"
      "3 32 0 1 30 /one\n"  // not a second record of /one: malformed
      "3 0 0 /" +
      std::string(2000, 'x') +
      "\n"
      "2 2 7 /dup\n"  // the other side of /dup: a second record
      "1 0 0 /dup\n"  // the same side again: replaces the first
      "3 0 0 /last";  // no end of line after the last line
  ExcepMap records;
  std::vector<int> bad;
  ParseExcepList(text, &records, &bad);
  EXPECT_EQ(bad, (std::vector<int>{2, 4, 6, 7}));
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records.count(ExcepKey(L"/one", false)), 1u);
  EXPECT_EQ(records.count(ExcepKey(L"/two", false)), 1u);
  EXPECT_EQ(records.count(ExcepKey(L"/last", false)), 1u);
  EXPECT_EQ(records[ExcepKey(L"/one", false)].m_mode, 0u);
  EXPECT_EQ(records[ExcepKey(L"/dup", false)].m_type, Event::EV_CREATE);
  EXPECT_EQ(records[ExcepKey(L"/dup", true)].m_syncID, 7u);
}

// Sends the log to a file for the life of the object.
class LogCapture {
 public:
  // Logs go to t.log inside the test folder while the object lives.
  explicit LogCapture(const TestDir& dir) : m_dir(dir) {
    Logger::Initialize(Logger::FILE_LOGGER, dir.wpath() + L"/t.log", dir.wpath() + L"/none", 20);
  }
  ~LogCapture() { Restore(); }
  // Restores the standard error logger before reading, so the file logger is destroyed before its
  // file is read and later lines stay out of the file.
  std::string Text() {
    Restore();
    return ReadTextFile(m_dir.Sub("t.log"));
  }
  // Counts every occurrence, overlapping ones included, because each search resumes one character
  // after the last match.
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  // Runs only once, from Text or from the destructor, whichever comes first.
  void Restore() {
    if (!m_restored) {
      Logger::Destroy();
      Logger::Initialize(Logger::STDERR_LOGGER, L"", m_dir.wpath() + L"/none", 0);
      m_restored = true;
    }
  }
  const TestDir& m_dir;
  bool m_restored = false;
};

// Each test gets its own TestDir; File is "excep.list" inside it, and WFile is the same path in
// the wide form ExcepList takes.
class ExcepListFileTest : public ::testing::Test {
 protected:
  std::string File() const { return dir.Sub("excep.list"); }
  std::wstring WFile() const { return FromUTF8(File()); }

  TestDir dir;
};

// Four Record calls give three keys: the local REMOVE of "/a" replaces the local event with id 1,
// and the server record of "/a" stays beside it. A second instance reads only the file, in key
// order ("/a" local, "/a" server, "/b").
TEST_F(ExcepListFileTest, KeepsOneRecordPerOriginAndPathAndReplaysBoth) {
  ExcepList list(WFile());
  EXPECT_TRUE(list.Load().empty()) << "no file yet";
  ASSERT_EQ(list.Record(Excep(LocalEv(L"/a", 1))), 0);
  ASSERT_EQ(list.Record(Excep(ServerEv(L"/a", 5, Event::EV_CREATE))), 0);
  ASSERT_EQ(list.Record(Excep(LocalEv(L"/a", 2, Event::EV_REMOVE))), 0);
  ASSERT_EQ(list.Record(Excep(LocalEv(L"/b"))), 0);

  ExcepList reopened(WFile());
  std::vector<Event> events = reopened.Load();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].m_path, L"/a");
  EXPECT_TRUE(events[0].isLocalEvent());
  EXPECT_EQ(events[0].m_type, Event::EV_REMOVE) << "the later local failure replaced the first";
  EXPECT_EQ(events[1].m_path, L"/a");
  EXPECT_TRUE(events[1].isServerEvent());
  EXPECT_EQ(events[1].m_syncID, 5u);
  EXPECT_EQ(events[2].m_path, L"/b");
  for (const Event& e : events) {
    EXPECT_TRUE(e.isExcep());
  }

  // Removing through one instance and loading through the other shows that the file is the only
  // state the instances share.
  ASSERT_EQ(reopened.Remove(LocalEv(L"/a")), 0);
  events = list.Load();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].isServerEvent()) << "removing the local record keeps the server one";
  EXPECT_EQ(events[1].m_path, L"/b");
}

// Both lines are written without the 32 mode bit that the other cases show for set-aside records;
// Load must still return each as F_EXCEP.
TEST_F(ExcepListFileTest, RecordsWithoutTheFlagAreReplayedAsFailures) {
  ASSERT_TRUE(WriteTextFile(File(), "3 2 5 /s\n1 0 0 /l\n"));
  ExcepList list(WFile());
  std::vector<Event> events = list.Load();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].isExcep());
  EXPECT_TRUE(events[1].isExcep());
}

// A kill during a rewrite leaves the temporary file, cut anywhere.
TEST_F(ExcepListFileTest, TornTemporaryFileDoesNotAffectTheLoadAndIsRemoved) {
  // The temporary file holds a complete first line and a cut second one. Load must ignore it,
  // leave excep.list byte for byte as it was, and remove it.
  ExcepList list(WFile());
  ASSERT_EQ(list.Record(Excep(LocalEv(L"/kept one"))), 0);
  ASSERT_EQ(list.Record(Excep(ServerEv(L"/kept two", 4))), 0);
  const std::string before = ReadTextFile(File());
  ASSERT_TRUE(WriteTextFile(dir.Sub("excep.list.tmp"), "3 32 0 /kept one\n3 3"));

  ExcepList restarted(WFile());
  std::vector<Event> events = restarted.Load();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].m_path, L"/kept one");
  EXPECT_EQ(events[1].m_path, L"/kept two");
  EXPECT_EQ(ReadTextFile(File()), before);
  struct stat st;
  EXPECT_NE(stat(dir.Sub("excep.list.tmp").c_str(), &st), 0) << "the torn file is cleaned up";
}

// A rewrite that stops part way (a full disk, a crash) leaves the old list.
TEST_F(ExcepListFileTest, ARewriteThatStopsPartWayLeavesTheOldListWhole) {
  ExcepList list(WFile());
  ASSERT_EQ(list.Record(Excep(LocalEv(L"/a"))), 0);
  ASSERT_EQ(list.Record(Excep(LocalEv(L"/b"))), 0);
  const std::string before = ReadTextFile(File());
  // Cuts before the first line, inside it, and just short of the shorter new text.
  for (long limit : {0L, 5L, 9L}) {
    SCOPED_TRACE(limit);
    list.SetWriteLimit(limit);
    EXPECT_EQ(list.Record(Excep(LocalEv(L"/c"))), ERR_IO);
    EXPECT_EQ(list.Record(Excep(LocalEv(L"/a"))), 0) << "the same record again writes nothing";
    EXPECT_EQ(list.Remove(LocalEv(L"/a")), ERR_IO);
    EXPECT_EQ(ReadTextFile(File()), before);
    struct stat st;
    EXPECT_NE(stat(dir.Sub("excep.list.tmp").c_str(), &st), 0);
  }
  // With the limit off, both original records are still there after all the failed rewrites.
  list.SetWriteLimit(-1);
  EXPECT_EQ(list.Load().size(), 2u);
}

TEST_F(ExcepListFileTest, MalformedLineIsDroppedAndReportedOnceWithItsNumber) {
  ASSERT_TRUE(WriteTextFile(File(), "3 32 0 /a\n3 32 zero /bad\n2 34 9 /b\n"));
  LogCapture log(dir);
  ExcepList list(WFile());
  for (int i = 0; i < 2; ++i) {
    std::vector<Event> events = list.Load();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].m_path, L"/a");
    EXPECT_EQ(events[1].m_syncID, 9u);
  }
  EXPECT_EQ(ReadTextFile(File()), "3 32 0 /a\n2 34 9 /b\n");
  const std::string text = log.Text();
  EXPECT_EQ(LogCapture::Count(text, "[WARNING] excep-list("), 1u) << text;
  EXPECT_NE(text.find(File() + ": line 2 is malformed"), std::string::npos) << text;
}

TEST_F(ExcepListFileTest, PathThatCannotBeWrittenIsRefusedAndLogged) {
  ExcepList list(WFile());
  ASSERT_EQ(list.Record(Excep(LocalEv(L"/a"))), 0);
  const std::string before = ReadTextFile(File());
  LogCapture log(dir);
  for (const std::wstring& path : {std::wstring(L"/x\ny"), std::wstring(L"/x\r\n3 32 0 /y")}) {
    EXPECT_EQ(list.Record(Excep(LocalEv(path))), ERR_INVAL);
  }
  EXPECT_EQ(ReadTextFile(File()), before);
  const std::string text = log.Text();
  EXPECT_EQ(LogCapture::Count(text, "[ERROR] excep-list("), 2u) << text;
  EXPECT_NE(text.find("'/x??3 32 0 /y'"), std::string::npos) << "one log line each: " << text;
}

// A read that fails for another reason than a missing file must not lead
// to a rewrite from an empty list.
TEST_F(ExcepListFileTest, AListThatCannotBeReadIsNotReplaced) {
  // A FIFO at the list's path exists but is not a regular file, so every write fails with ERR_IO
  // and Load returns empty. lstat shows the FIFO itself is still in place.
  ASSERT_EQ(mkfifo(File().c_str(), 0600), 0);
  ExcepList list(WFile());
  EXPECT_EQ(list.Record(Excep(LocalEv(L"/a"))), ERR_IO);
  EXPECT_EQ(list.Remove(LocalEv(L"/a")), ERR_IO);
  EXPECT_TRUE(list.Load().empty());
  struct stat st;
  ASSERT_EQ(lstat(File().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Each read-modify-write, start-up's load and its clean-up included, is
// whole with respect to the others: no record is lost and no rewrite fails.
TEST_F(ExcepListFileTest, ConcurrentWritersAndLoadsLoseNothing) {
  // Four threads handle 15 paths each. For each path they add a local and a server record and then
  // remove the server one, so exactly 60 local records must remain.
  const int kThreads = 4;
  const int kPerThread = 15;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread uses its own instance; the static mutex still serialises them, and the file
      // holds all the records.
      ExcepList own(WFile());  // instances share the mutex
      for (int i = 0; i < kPerThread; ++i) {
        const std::wstring path = L"/t" + std::to_wstring(t) + L"/" + std::to_wstring(i);
        if (own.Record(Excep(LocalEv(path))) != 0 || own.Record(Excep(ServerEv(path))) != 0 ||
            own.Remove(ServerEv(path)) != 0) {
          ++failures;
        }
      }
    });
  }
  // Loads run against the writers to include Load's temporary-file clean-up in the race; the loop
  // is bounded and ends once the writers finish.
  std::thread loader([&] {
    ExcepList own(WFile());
    for (int i = 0; i < 10000 && writing.load(); ++i) {
      own.Load();
    }
  });
  for (std::thread& t : threads) {
    t.join();
  }
  writing.store(false);
  loader.join();
  EXPECT_EQ(failures.load(), 0);
  ExcepList list(WFile());
  EXPECT_EQ(list.Load().size(), static_cast<size_t>(kThreads * kPerThread));
}

// The list as the task manager uses it.

TEST_F(ExcepListFileTest, RecordsNeverReplaceNewerEventsOfTheRunningTasks) {
  // Starts with a local MODIFY and a server CREATE recorded for "/a"; the one-shot expander and
  // syncer then push newer events for the same path.
  ExcepList list(WFile());
  ASSERT_EQ(list.Record(Excep(LocalEv(L"/a", 1, Event::EV_MODIFY))), 0);
  ASSERT_EQ(list.Record(Excep(ServerEv(L"/a", 5, Event::EV_CREATE))), 0);
  // The expander and the puller bring newer events for the recorded path as
  // soon as they run.
  OnceFactory factory;
  factory.expander_once = [](Task* t) {
    t->owner()->PushLocalEvent(LocalEv(L"/a", 2, Event::EV_REMOVE));
  };
  factory.syncer_once = [](Task* t) {
    t->owner()->PushServerEvent(ServerEv(L"/a", 9, Event::EV_REMOVE));
  };
  TaskManagerServices services;
  services.tasks = &factory;
  services.excep_list = &list;
  TaskManager tm(1, 40, services);
  tm.Start();
  for (int i = 0; i < 500 && !factory.AllDone(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(factory.AllDone());
  Event l, s;
  // The server event pulled is the newer one (id 9, not F_EXCEP). The local event pulled is the
  // newer REMOVE, still F_EXCEP, so its success can clear the local record.
  ASSERT_EQ(tm.PullEvent(&l, &s, tm.GetWorker(0)), 2);
  EXPECT_EQ(s.m_syncID, 9u);
  EXPECT_EQ(s.m_type, Event::EV_REMOVE);
  EXPECT_FALSE(s.isExcep());
  EXPECT_EQ(l.m_type, Event::EV_REMOVE);
  EXPECT_TRUE(l.isExcep()) << "its success must clear the local record";
  // The newer server event superseded the server record; the local record
  // stays until a local success.
  std::vector<Event> left = list.Load();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].isLocalEvent());
  tm.Stop();
}

// The local record of "/a" stays throughout. The server event is pulled, a newer one arrives, and
// the failed event is recorded, giving two records. PushExcepEvent then returns -1, and the server
// record leaves the file while the local one stays.
TEST_F(ExcepListFileTest, ADroppedSetAsideEventLeavesTheFile) {
  ExcepList list(WFile());
  FakeTaskFactory factory;
  TaskManagerServices services;
  services.tasks = &factory;
  services.excep_list = &list;
  TaskManager tm(2, 40, services);
  ASSERT_EQ(list.Record(Excep(LocalEv(L"/a"))), 0);  // the other side's record stays
  tm.PushServerEvent(ServerEv(L"/a", 1));
  Event l, s;
  ASSERT_EQ(tm.PullEvent(&l, &s, tm.GetWorker(0)), 1);
  tm.PushServerEvent(ServerEv(L"/a", 2));  // arrives while the worker tries
  // The worker gives up: it sets the event aside, which records it, and the
  // newer event in its context supersedes it.
  const Event failed = Excep(s);
  tm.AddEventToExcepList(failed);
  ASSERT_EQ(list.Load().size(), 2u);
  tm.DecPendingServerEvent(failed);
  EXPECT_EQ(tm.PushExcepEvent(failed), -1);
  std::vector<Event> left = list.Load();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].isLocalEvent());
}

}  // namespace
