// The pure half of the randomized convergence test: the seeded generator,
// the contents that name the operation that wrote them, the plan of a
// round's operations and faults, and the oracle that judges the trees the
// round ends with. No process, file or clock is touched here; the rig
// (tests/convergence_rig.h) carries plans out.
#ifndef DODORUZAVE_TESTS_CONVERGENCE_MODEL_H_
#define DODORUZAVE_TESTS_CONVERGENCE_MODEL_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// A tree as the checks see it: path below the folder ("/d0/f1.txt") to
// the file's content, or kDirMark for a directory.
using Tree = std::map<std::string, std::string>;
extern const char kDirMark[];

// splitmix64: the same seed gives the same sequence on every machine and
// library, which a replay by seed needs. Copyable; one owner.
class Prng {
 public:
  explicit Prng(uint64_t seed) : m_state(seed) {}
  uint64_t Next();
  // Uniform in [0, n); 0 for n <= 0.
  int Below(int n);
  bool Chance(int percent) { return Below(100) < percent; }

 private:
  uint64_t m_state;
};

// Who acts: the two daemons' folders and the server (through the
// command-line client and the wire client).
enum Actor { kSideA = 0, kSideB = 1, kServer = 2 };
const char* ActorName(Actor a);

enum OpKind {
  kCreate,      // a new file (or, when one arrived meanwhile, over it)
  kOverwrite,   // the whole content replaced in place
  kAppend,      // a line added at the end
  kEdit,        // bytes in the middle replaced in place
  kTruncate,    // cut short, then a line added
  kRenameFile,  // to a new name, possibly in another directory
  kMoveDir,     // a directory to a new name or parent
  kDelete,      // a file removed
  kMkdir,       // nested directories made
  kRmTree,      // a directory removed with everything below it
  kSrvUpload,   // a new version put on the server over the one it knows
  kSrvMkdir,
  kSrvRmFile,  // a file removed on the server, the version seen given
  kSrvRmDir,
};
const char* OpKindName(OpKind k);

// One planned operation. `content` is what a write makes the file hold
// (for appends, edits and truncations the bytes added), its first line
// naming the operation.
struct Op {
  int index = 0;
  Actor actor = kSideA;
  OpKind kind = kCreate;
  std::string path;
  std::string to;  // renames and moves
  std::string content;
  uint32_t pick = 0;  // where an edit or truncation falls, scaled to the size
  int pause_ms = 0;   // waited before the operation
  std::string Describe() const;
};

enum FaultKind {
  kNoFault,
  kDaemonKill,     // kill -9 of a daemon at op `at`, started again at op `until`
  kDaemonRestart,  // a clean stop at `at`, started again at `until`
  kDaemonPause,    // paused by its standard input at `at`, resumed at `until`
  kDaemonFsFault,  // started again with DZ_FAULT `arg` for the round
  kServerKill,     // kill -9 of the server at `at`, started again at `until`
  kServerSwitch,   // the server started again with switch `arg` for the round
  kServerCrash,    // the server started again to crash (as kill -9 would) at
                   // point `arg`, and started once more after it has
};
const char* FaultKindName(FaultKind k);

struct Fault {
  FaultKind kind = kNoFault;
  Actor daemon = kSideA;  // the daemon it hits
  int at = 0;
  int until = 0;
  std::vector<std::string> arg;  // server options, or the DZ_FAULT text
  std::string Describe() const;
};

struct RoundPlan {
  int round = 0;
  Fault fault;
  std::vector<Op> ops;
};

// What each actor believes it holds; plans pick their targets from it.
// Updated by the plan itself as if every operation succeeded, so that a
// plan depends on the seed and the trees the rounds begin with only, never
// on the timing of a run.
struct SideModel {
  std::set<std::string> files;
  std::set<std::string> dirs;
};

// The knobs of a run.
struct PlanOptions {
  int ops = 20;
  int fault_percent = 20;  // rounds with a fault
  int stall_sec = 3;       // how long a stalled request waits
  bool platform_faults = true;
  FaultKind only_fault = kNoFault;  // every fault of this kind; kNoFault: any
};

// The plan of round `round` of run `seed`, from the converged tree the
// round begins with. Conflict copies are left out of the choice of targets
// (their names hold a time), so that a replay by seed plans the same.
RoundPlan PlanRound(uint64_t seed, int round, const Tree& start, const PlanOptions& options);

// The content a version holds: `head` (one line naming the operation), then
// pseudo-random printable lines, mostly short, sometimes hundreds of KiB
// (deltas and whole transfers both get used).
std::string VersionBody(const std::string& head, Prng& rng);

// Whether a path's last component is a conflict copy's name.
bool IsConflictName(const std::string& path);

// Every version the run made and which of them an operation saw go: the
// oracle. One per run; used by one thread.
class VersionLedger {
 public:
  // A version came into being; `label` names the operation.
  void Written(const std::string& content, const std::string& label);
  // A version that may have come into being: an upload whose answer never
  // came (the server crashed after its commit, say). Whole, but not
  // required.
  void Maybe(const std::string& content, const std::string& label);
  // An operation saw `content` in the file it then replaced, cut, removed
  // or wrote over: losing it is the user's doing, not a fault.
  void Superseded(const std::string& content);
  // A write that went to a file the daemon had meanwhile swapped out of
  // the folder: what becomes of it is not knowable, so it is not required.
  void Detached(const std::string& content);
  // A round begins from `converged`: every file content in it must still
  // be somewhere at the end unless superseded meanwhile.
  void StartRound(const Tree& converged);

  // The versions required at the end of the round that `converged` does not
  // hold anywhere, as "label" lines.
  std::vector<std::string> Lost(const Tree& converged) const;
  // The files of `converged` whose content is not one whole version.
  std::vector<std::string> Partial(const Tree& converged) const;
  bool Known(const std::string& content) const { return m_labels.count(content) != 0; }
  size_t versions() const { return m_labels.size(); }

 private:
  std::map<std::string, std::string> m_labels;  // content -> label
  std::set<std::string> m_required;             // contents
  std::set<std::string> m_superseded;           // this round
};

// The differences between two trees, one line each, at most `max` lines
// (then a count of the rest).
std::vector<std::string> TreeDifferences(const Tree& a, const Tree& b, const std::string& a_name,
                                         const std::string& b_name, size_t max = 20);

#endif  // DODORUZAVE_TESTS_CONVERGENCE_MODEL_H_
