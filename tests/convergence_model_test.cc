// The convergence test's oracle and planner: a lost version, a partial file
// and a divergence are each caught, what the user saw go is not counted
// lost, and a seed plans the same round every time.
#include "tests/convergence_model.h"

#include <gtest/gtest.h>

namespace {

TEST(ConvergenceModelTest, LedgerJudgesTheConvergedTree) {
  struct Row {
    const char* label;
    Tree start;
    std::vector<std::string> written;     // in order, each labelled by itself
    std::vector<std::string> superseded;  // seen go by an operation
    std::vector<std::string> detached;
    Tree end;
    std::vector<std::string> lost;
    std::vector<std::string> partial;
  };
  const Row rows[] = {
      {"kept where written", {}, {"v1"}, {}, {}, {{"/f", "v1"}}, {}, {}},
      {"kept under a conflict name", {}, {"v1"}, {}, {}, {{"/f_b_Dec-06-1405-2026", "v1"}}, {}, {}},
      {"the other side's edit survives a removal",
       {{"/f", "v0"}},
       {"v1"},
       {"v0"},
       {},
       {},
       {"v1"},
       {}},
      {"an edit the user saw replaced", {}, {"v1", "v2"}, {"v1"}, {}, {{"/f", "v2"}}, {}, {}},
      {"an older round's file is still required", {{"/g", "v0"}}, {}, {}, {}, {}, {"v0"}, {}},
      {"a version written into a swapped-out file", {}, {"v1"}, {}, {"v1"}, {}, {}, {}},
      {"a torn file", {}, {"v1"}, {}, {}, {{"/f", "v"}, {"/g", "v1"}}, {}, {"/f"}},
      {"an upload never acknowledged is whole, not required",
       {},
       {},
       {},
       {},
       {{"/f", "maybe"}},
       {},
       {}},
      {"directories are not versions", {}, {}, {}, {}, {{"/d", kDirMark}}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    VersionLedger ledger;
    ledger.Written("v0", "v0");
    ledger.StartRound(row.start);
    ledger.Maybe("maybe", "maybe");
    for (const std::string& v : row.written) {
      ledger.Written(v, v);
    }
    for (const std::string& v : row.superseded) {
      ledger.Superseded(v);
    }
    for (const std::string& v : row.detached) {
      ledger.Detached(v);
    }
    EXPECT_EQ(ledger.Lost(row.end), row.lost);
    std::vector<std::string> partial;
    for (const std::string& p : ledger.Partial(row.end)) {
      partial.push_back(p.substr(0, p.find(' ')));
    }
    EXPECT_EQ(partial, row.partial);
  }
}

TEST(ConvergenceModelTest, DifferencesNameEachPath) {
  const Tree a = {{"/d", kDirMark}, {"/d/f", "one\n"}, {"/g", "same"}};
  const Tree b = {{"/d", kDirMark}, {"/d/f", "two\n"}, {"/g", "same"}, {"/h", kDirMark}};
  EXPECT_EQ(TreeDifferences(a, b, "a", "b"),
            (std::vector<std::string>{"/d/f: a has 4 bytes 'one', b has 4 bytes 'two'",
                                      "/h: a has nothing, b has a directory"}));
  EXPECT_EQ(TreeDifferences(a, b, "a", "b", 1).back(), "... and 1 more");
  EXPECT_TRUE(TreeDifferences(a, a, "a", "b").empty());
}

TEST(ConvergenceModelTest, ConflictNames) {
  EXPECT_TRUE(IsConflictName("/d/f_b_Dec-06-1405-2026.txt"));
  EXPECT_TRUE(IsConflictName("/d_a_Jan-31-0000-2025_3/f.txt"));
  EXPECT_FALSE(IsConflictName("/d/f_b.txt"));
  EXPECT_FALSE(IsConflictName("/d/Dec-06-1405-2026"));
}

// A replay by seed depends on the plan being a function of the seed, the
// round and the tree the round starts from; the tree steers the targets.
TEST(ConvergenceModelTest, PlansAreFixedBySeedRoundAndTree) {
  const Tree start = {
      {"/d0", kDirMark}, {"/d0/f1.txt", "x"}, {"/f2", "y"}, {"/f2_a_Dec-06-1405-2026", "z"}};
  PlanOptions options;
  options.ops = 40;
  options.fault_percent = 100;
  const RoundPlan one = PlanRound(7, 3, start, options);
  const RoundPlan two = PlanRound(7, 3, start, options);
  ASSERT_EQ(one.ops.size(), 40u);
  ASSERT_EQ(two.ops.size(), one.ops.size());
  for (size_t i = 0; i < one.ops.size(); ++i) {
    EXPECT_EQ(one.ops[i].Describe(), two.ops[i].Describe());
    EXPECT_EQ(one.ops[i].content, two.ops[i].content);
    EXPECT_EQ(one.ops[i].pause_ms, two.ops[i].pause_ms);
    // Conflict copies are never targets.
    EXPECT_FALSE(IsConflictName(one.ops[i].path)) << one.ops[i].Describe();
    // Every write names its operation in its first line.
    if (!one.ops[i].content.empty()) {
      EXPECT_NE(one.ops[i].content.find(" r3 #" + std::to_string(i) + " "), std::string::npos);
    }
  }
  EXPECT_EQ(one.fault.Describe(), two.fault.Describe());
  EXPECT_NE(one.fault.kind, kNoFault);
  const RoundPlan other = PlanRound(8, 3, start, options);
  std::string a;
  std::string b;
  for (size_t i = 0; i < one.ops.size(); ++i) {
    a += one.ops[i].Describe() + one.ops[i].content;
    b += other.ops[i].Describe() + other.ops[i].content;
  }
  EXPECT_NE(a, b);
}

// Over many rounds the planner reaches every kind of operation, the same
// path on both sides within a round, and every kind of fault.
TEST(ConvergenceModelTest, PlansCoverEveryKindAndFault) {
  std::set<std::string> kinds;
  std::set<std::string> faults;
  int shared_paths = 0;
  Tree start = {{"/d0", kDirMark}, {"/d0/f1.txt", "x"}, {"/d1", kDirMark}, {"/f2", "y"}};
  PlanOptions options;
  for (int round = 0; round < 200; ++round) {
    const RoundPlan plan = PlanRound(11, round, start, options);
    faults.insert(FaultKindName(plan.fault.kind));
    std::map<std::string, std::set<int>> by_path;
    for (const Op& op : plan.ops) {
      kinds.insert(OpKindName(op.kind));
      by_path[op.path].insert(op.actor);
    }
    for (const auto& [path, actors] : by_path) {
      shared_paths += actors.count(kSideA) && actors.count(kSideB);
    }
  }
  EXPECT_EQ(kinds.size(), 14u);
  EXPECT_EQ(faults.size(), 8u);
  EXPECT_GT(shared_paths, 200);
}

}  // namespace
