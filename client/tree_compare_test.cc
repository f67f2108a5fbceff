/*
 * Checks CompareTrees by building both trees from short text lines, running the comparison and
 * reading the plan back as strings. Build turns lines into FileList calls, and Steps renders each
 * step as a kind letter, a path and f or d. A table of Case rows feeds one loop that checks steps,
 * left_alone and a removal count derived from the expected steps. A second test shows a stop
 * callback ending the comparison part way.
 */
#include "client/tree_compare.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/utf8.h"

namespace {

// A tree from lines "f PATH MTIME SIZE", "d PATH", and for a local tree
// "u PATH": a directory whose listing was cut short.
void Build(FileList* list, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string kind, path;
    // Directory lines carry no numbers, so the extraction fails there and mtime and size stay 0.
    uint32_t mtime = 0;
    uint64_t size = 0;
    in >> kind >> path >> mtime >> size;
    const std::wstring wpath = FromUTF8(path);
    if (kind == "f") {
      // A fatal assertion in this void helper returns only from Build; the failure is still
      // recorded, and the streamed line names the entry.
      ASSERT_EQ(list->AddFile(wpath, mtime, size), 0) << line;
    } else {
      // Both "d" and "u" lines land here; any other kind letter does too.
      const int index = list->AddDirectory(wpath, mtime);
      ASSERT_GE(index, 0) << line;
      if (kind == "u") {
        list->MarkUnlisted(index);
      }
    }
  }
}

// The steps as "U /path d" (upload), "R" (remove), "D" (download); f or d
// for the kind.
std::vector<std::string> Steps(const RescanPlan& plan) {
  std::vector<std::string> out;
  for (const RescanStep& s : plan.steps) {
    // Any kind other than UPLOAD or REMOVE prints as D.
    const char* k = s.kind == RescanStep::UPLOAD   ? "U "
                    : s.kind == RescanStep::REMOVE ? "R "
                                                   : "D ";
    out.push_back(k + ToUTF8(s.path) + (s.is_dir ? " d" : " f"));
  }
  return out;
}

// One table row: both trees as Build lines, the merge flag, the expected Steps output in plan
// order, the expected left_alone and the scope as UTF-8.
struct Case {
  const char* label;
  std::vector<std::string> local;
  std::vector<std::string> recorded;
  bool merge;
  std::vector<std::string> want;
  size_t left_alone;
  std::string scope;
};

TEST(TreeCompareTest, EachPathIsClassifiedOnce) {
  // Four entries: /a, /b, /b/z, /c. Under an unlisted top all four are left alone, hence 4 in that
  // row.
  const std::vector<std::string> synced = {"f /a 5 1", "d /b", "f /b/z 5 2", "f /c 5 3"};
  // Expected steps are in plan order: a directory's step before its contents, e.g. R /b d before R
  // /b/z f.
  const Case cases[] = {
      {"an unchanged tree pushes nothing", synced, synced, true, {}, 0, "/"},
      // A directory's subtree comes before the files beside it in a walk
      // that yields whole subtrees first: /b/z is met before /c although
      // /c sorts after /b/z, and /c was taken for missing and present.
      {"/b/z new beside an unchanged /c",
       {"f /b/z 5 2", "f /c 5 3"},
       {"f /c 5 3"},
       false,
       {"U /b d", "U /b/z f"},
       0,
       "/"},
      {"/b/z recorded beside a modified /c, merge",
       {"f /c 6 3"},
       {"d /b", "f /b/z 5 2", "f /c 5 3"},
       true,
       {"D /b d", "D /b/z f", "U /c f"},
       0,
       "/"},
      {"deleted and modified, without merge",
       {"f /a 5 1", "d /b", "f /c 5 4"},
       synced,
       false,
       {"R /b/z f", "U /c f"},
       0,
       "/"},
      {"a deleted directory and all below it",
       {"f /a 5 1", "f /c 5 3"},
       synced,
       false,
       {"R /b d", "R /b/z f"},
       0,
       "/"},
      {"file became a directory: one upload of the new kind, and its content",
       {"d /a", "f /a/n 5 1", "d /b", "f /b/z 5 2", "f /c 5 3"},
       synced,
       true,
       {"U /a d", "U /a/n f"},
       0,
       "/"},
      {"directory became a file: nothing for what it held",
       {"f /a 5 1", "f /b 7 9", "f /c 5 3"},
       synced,
       true,
       {"U /b f"},
       0,
       "/"},
      {"directory became a file, without merge",
       {"f /a 5 1", "f /b 7 9", "f /c 5 3"},
       synced,
       false,
       {"U /b f"},
       0,
       "/"},
      {"the working directory at the top is never compared",
       {"d /.VelmoraWorkingDirectory", "f /.VelmoraWorkingDirectory/t 1 1"},
       {"f /.VelmoraWorkingDirectory/old 1 1"},
       false,
       {},
       0,
       "/"},
      {"a working directory deeper down is an ordinary one",
       {"d /d", "d /d/.VelmoraWorkingDirectory", "f /d/.VelmoraWorkingDirectory/t 1 1"},
       {"d /d", "f /d/.VelmoraWorkingDirectory/old 1 1"},
       false,
       {"R /d/.VelmoraWorkingDirectory/old f", "U /d/.VelmoraWorkingDirectory/t f"},
       0,
       "/"},
      {"an unreadable subdirectory pushes nothing for its rows",
       {"f /a 5 1", "u /b", "f /c 5 3"},
       synced,
       false,
       {},
       1,
       "/"},
      {"a partly listed directory: what was seen is compared, the rest left alone",
       {"u /b", "f /b/z 6 2", "f /a 5 1", "f /c 5 3"},
       {"f /a 5 1", "d /b", "f /b/y 5 1", "d /b/x", "f /b/x/w 1 1", "f /b/z 5 2", "f /c 5 3"},
       false,
       {"U /b/z f"},
       3,
       "/"},
      {"an unlisted top: nothing is missing", {"u /"}, synced, false, {}, 4, "/"},
      {"a rescan below the top compares only there",
       {"d /b", "f /b/y 5 1"},
       {"d /b", "f /b/z 5 2"},
       false,
       {"U /b/y f", "R /b/z f"},
       0,
       "/b"},
      {"a rescan of a directory gone from disk",
       {},
       {"d /b", "f /b/z 5 2"},
       false,
       {"R /b d", "R /b/z f"},
       0,
       "/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StringBuffer buf;
    FileList local(buf);
    FileList recorded(buf);
    Build(&local, c.local);
    Build(&recorded, c.recorded);
    RescanPlan plan;
    // nullptr becomes an empty std::function, which Stopped never calls, so every row is expected
    // complete.
    CompareTrees(local, recorded, FromUTF8(c.scope), c.merge, nullptr, &plan);
    EXPECT_TRUE(plan.complete);
    EXPECT_EQ(Steps(plan), c.want);
    EXPECT_EQ(plan.left_alone, c.left_alone);
    size_t removals = 0;
    // The expected removal count is the number of rows starting with R, matching the counter Add
    // keeps.
    for (const std::string& s : c.want) {
      removals += s[0] == 'R';
    }
    EXPECT_EQ(plan.removals, removals);
  }
}

TEST(TreeCompareTest, AStopEndsTheComparisonAtTheNextEntry) {
  StringBuffer buf;
  FileList local(buf);
  FileList recorded(buf);
  // 100 local files against an empty recorded tree: each would be an upload.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(local.AddFile(L"/f" + std::to_wstring(i), 1, 1), 0);
  }
  int asked = 0;
  RescanPlan plan;
  // The callback answers false 10 times, then true. Dirs asks once before each entry, so 10
  // uploads are added and the 11th call ends the loop.
  CompareTrees(
      local, recorded, L"/", false, [&] { return ++asked > 10; }, &plan);
  EXPECT_FALSE(plan.complete);
  EXPECT_EQ(plan.steps.size(), 10u);
}

}  // namespace
