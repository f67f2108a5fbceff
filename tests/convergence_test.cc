// Two daemons on two folders and one server under random operations and
// faults, round after round: after each round the folders and the server
// agree, no version a user wrote is gone unless that user saw it go, no
// file holds part of a version, the databases are intact and nothing lies
// beside the folders, databases, logs and the server's root. The run of
// each seed is fixed by the seed; a failure prints it with the operations,
// and scripts/soak --seed N runs it again.
#include <stdlib.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/convergence_run.h"

namespace {

struct SeedCase {
  uint64_t seed;
  int rounds;
  int ops;
  int fault_percent;
};

// The short budget of every test run: three seeds whose first five rounds
// bring, between them, connections cut, a daemon's renames failing, a
// daemon stopped and started, a stalled connection, a daemon killed and
// the server crashing in an upload; then each seed that once found a
// fault, with the budget it was found at.
const SeedCase kSeeds[] = {
    {9, 5, 20, 20},
    {36, 5, 20, 20},
    {37, 5, 20, 20},
};

// The run's directory: kept when the run fails, for its logs.
class RunDir {
 public:
  explicit RunDir(uint64_t seed) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/dz-conv-s" +
                       std::to_string(seed) + "-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) {
      m_path = tmpl;
    }
  }
  ~RunDir() {
    if (!m_path.empty() && !m_keep) {
      const std::string cmd = "rm -rf '" + m_path + "'";
      if (system(cmd.c_str()) != 0) {
        perror("RunDir cleanup");
      }
    }
  }
  RunDir(const RunDir&) = delete;
  RunDir& operator=(const RunDir&) = delete;

  const std::string& path() const { return m_path; }
  void Keep() { m_keep = true; }

 private:
  std::string m_path;
  bool m_keep = false;
};

std::string Summary(const RunOptions& o, const RunFigures& f) {
  std::string faults;
  int fault_count = 0;
  for (const auto& [kind, n] : f.faults) {
    faults += (faults.empty() ? "" : ",") + kind + ":" + std::to_string(n);
    fault_count += n;
  }
  char text[512];
  snprintf(text, sizeof(text),
           "SOAK seed=%llu rounds=%d/%d ops=%d done=%d versions=%d faults=%d(%s) converged=%d "
           "lost=%d partial=%d dbs=%d dbs_bad=%d outside=%d max_converge_s=%.1f "
           "mean_converge_s=%.1f result=%s",
           static_cast<unsigned long long>(o.seed), f.rounds, o.rounds, f.ops_planned, f.ops_done,
           f.versions, fault_count, faults.c_str(), f.converged, f.lost, f.partial, f.dbs_checked,
           f.dbs_bad, f.strangers, f.max_converge_sec,
           f.converged > 0 ? f.total_converge_sec / f.converged : 0.0,
           f.failures.empty() && f.rounds == o.rounds ? "ok" : "FAIL");
  return text;
}

// Runs one seed; a failure names the seed, what went wrong and every
// operation, and keeps the run's directory.
void RunSeed(const RunOptions& o) {
  RunDir dir(o.seed);
  ASSERT_FALSE(dir.path().empty());
  RunFigures f;
  {
    ConvergenceRun run(o, dir.path());
    f = run.Run();
  }
  const std::string summary = Summary(o, f);
  printf("%s\n", summary.c_str());
  if (getenv("DZ_SOAK_VERBOSE") != nullptr) {
    printf("%s", f.log.c_str());
  }
  fflush(stdout);
  if (!f.failures.empty() || f.rounds != o.rounds) {
    dir.Keep();
    std::string text;
    for (const std::string& failure : f.failures) {
      text += "  " + failure + "\n";
    }
    ADD_FAILURE() << "seed " << o.seed << " failed (replay: scripts/soak --seed " << o.seed
                  << " --rounds " << o.rounds << " --ops " << o.plan.ops << " --faults "
                  << o.plan.fault_percent << "); its files are in " << dir.path() << "\n"
                  << text << "operations:\n"
                  << f.log;
  }
}

class ConvergenceTest : public ::testing::TestWithParam<SeedCase> {};

TEST_P(ConvergenceTest, FoldersAndServerConvergeAndNoVersionIsLost) {
  RunOptions o;
  o.seed = GetParam().seed;
  o.rounds = GetParam().rounds;
  o.plan.ops = GetParam().ops;
  o.plan.fault_percent = GetParam().fault_percent;
  RunSeed(o);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConvergenceTest, ::testing::ValuesIn(kSeeds),
                         [](const ::testing::TestParamInfo<SeedCase>& info) {
                           return "seed" + std::to_string(info.param.seed);
                         });

int EnvInt(const char* name, int fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? atoi(v) : fallback;
}

// The long budget, one seed per run: scripts/soak sets DZ_SOAK_SEED,
// DZ_SOAK_ROUNDS, DZ_SOAK_OPS and DZ_SOAK_FAULT_PERCENT and collects the
// SOAK lines; DZ_SOAK_FAULT_KIND names the one kind of fault to bring.
// DZ_SOAK_MODE=kill: a tree of DZ_SOAK_FILES files (1,000)
// changes on both sides while one daemon is killed (kill -9) and started
// again in every round, and each round must converge within 30 s.
TEST(ConvergenceSoak, DISABLED_OneSeed) {
  RunOptions o;
  o.seed = static_cast<uint64_t>(EnvInt("DZ_SOAK_SEED", 1));
  o.rounds = EnvInt("DZ_SOAK_ROUNDS", 10);
  o.plan.ops = EnvInt("DZ_SOAK_OPS", 20);
  o.plan.fault_percent = EnvInt("DZ_SOAK_FAULT_PERCENT", 20);
  // Every fault of one kind, by its name in the figures.
  const char* kind = getenv("DZ_SOAK_FAULT_KIND");
  for (int k = kDaemonKill; kind != nullptr && *kind != '\0' && k <= kServerCrash; ++k) {
    if (std::string(kind) == FaultKindName(static_cast<FaultKind>(k))) {
      o.plan.only_fault = static_cast<FaultKind>(k);
    }
  }
  if (kind != nullptr && *kind != '\0' && o.plan.only_fault == kNoFault) {
    FAIL() << "no fault is called '" << kind << "'";
  }
  const char* mode = getenv("DZ_SOAK_MODE");
  if (mode != nullptr && std::string(mode) == "kill") {
    o.seed_files = EnvInt("DZ_SOAK_FILES", 1000);
    o.plan.fault_percent = 100;
    o.plan.only_fault = kDaemonKill;
    o.converge_limit_sec = 30;
  }
  o.converge_limit_sec = EnvInt("DZ_SOAK_LIMIT", o.converge_limit_sec);
  RunSeed(o);
}

}  // namespace
