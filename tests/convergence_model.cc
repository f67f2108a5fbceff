/*
 * Plans randomized rounds of folder and server operations for a convergence test, and checks
 * afterwards which written versions survived. Prng is a seeded SplitMix64 generator, so the same
 * seed always yields the same plan. Planner keeps one model of files and directories for each of
 * side a, side b and the server, and updates the acting model as each op is planned, so later ops
 * pick paths that exist in that actor's view. PlanRound builds a fresh Planner per call.
 * VersionLedger is fed the contents the run writes and later reports required versions missing
 * from the converged tree and contents that match no recorded version. TreeDifferences renders
 * mismatches between two trees as lines.
 */
#include "tests/convergence_model.h"

#include <algorithm>
#include <regex>

// The content a Tree gives a path that is a directory rather than a file.
const char kDirMark[] = "<dir>";

uint64_t Prng::Next() {
  // Advances the state by a fixed odd step and then mixes it. Successive calls therefore walk a
  // fixed sequence set by the seed.
  uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

int Prng::Below(int n) {
  // Returns a value in [0, n). For n <= 0 it returns 0 without advancing the state.
  return n <= 0 ? 0 : static_cast<int>(Next() % static_cast<uint64_t>(n));
}

const char* ActorName(Actor a) {
  switch (a) {
    case kSideA:
      return "a";
    case kSideB:
      return "b";
    case kServer:
      return "server";
  }
  // Reached only for a value outside the three actors.
  return "?";
}

const char* OpKindName(OpKind k) {
  static const char* const kNames[] = {
      "create", "overwrite", "append",  "edit",       "truncate",  "rename",      "move-dir",
      "delete", "mkdir",     "rm-tree", "srv-upload", "srv-mkdir", "srv-rm-file", "srv-rm-dir"};
  // Indexes by the enum's value, so the array's order must follow OpKind's order.
  return kNames[k];
}

const char* FaultKindName(FaultKind k) {
  static const char* const kNames[] = {"none",          "daemon-kill-9",   "daemon-restart",
                                       "daemon-pause",  "daemon-fs-fault", "server-kill-9",
                                       "server-switch", "server-crash"};
  // Indexed by the enum's value like OpKindName, so the order must match FaultKind.
  return kNames[k];
}

// For example "#3 a rename /d1/f2.txt -> /f4.dat"; the arrow part appears only when `to` is set.
std::string Op::Describe() const {
  std::string text =
      "#" + std::to_string(index) + " " + ActorName(actor) + " " + OpKindName(kind) + " " + path;
  if (!to.empty()) {
    text += " -> " + to;
  }
  return text;
}

// The daemon is named only for daemon faults. The at/until window is shown except for server
// switches, file-system faults and server crashes, and any arguments follow. For example
// "daemon-pause of b at #2 until #5".
std::string Fault::Describe() const {
  if (kind == kNoFault) {
    return "none";
  }
  std::string text = FaultKindName(kind);
  if (kind != kServerKill && kind != kServerSwitch && kind != kServerCrash) {
    text += std::string(" of ") + ActorName(daemon);
  }
  if (kind != kServerSwitch && kind != kDaemonFsFault && kind != kServerCrash) {
    text += " at #" + std::to_string(at) + " until #" + std::to_string(until);
  }
  for (const std::string& a : arg) {
    text += " " + a;
  }
  return text;
}

bool IsConflictName(const std::string& path) {
  static const std::regex kTag(
      "_[^/]*_(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{2}-[0-9]{4}-[0-9]{4}");
  return std::regex_search(path, kTag);
}

// The head line keeps every body distinct and traceable. Size classes are 60% under 1 KiB, 30%
// from 1 to 16 KiB and 10% from 32 to 192 KiB. Random lines of 21 to 100 bytes are added until the
// size reaches `want`, so the result can pass it by up to one line. If the head is already long
// enough, nothing is added.
std::string VersionBody(const std::string& head, Prng& rng) {
  std::string out = head + "\n";
  const int size_class = rng.Below(10);
  const int want = size_class < 6   ? rng.Below(1024)
                   : size_class < 9 ? 1024 + rng.Below(15 * 1024)
                                    : 32 * 1024 + rng.Below(160 * 1024);
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789 ";
  while (static_cast<int>(out.size()) < want) {
    const int len = 20 + rng.Below(80);
    for (int i = 0; i < len; ++i) {
      // The minus one leaves out the array's terminating NUL, giving 37 choices.
      out += kChars[rng.Below(sizeof(kChars) - 1)];
    }
    out += '\n';
  }
  return out;
}

namespace {

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/a/b" gives "/a". "/a" gives "", the folder's top, and so does a path without a slash.
  return slash == 0 || slash == std::string::npos ? "" : path.substr(0, slash);
}

int Depth(const std::string& path) {
  // A path's depth is its slash count: "/d1/d2" is 2.
  return static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

bool Below(const std::string& path, const std::string& dir) {
  // Strict descendant only. The '/' check keeps "/d10/f" from counting as below "/d1".
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

template <typename T>
const T& PickFrom(const std::set<T>& s, Prng& rng) {
  auto it = s.begin();
  std::advance(it, rng.Below(static_cast<int>(s.size())));
  return *it;
}

// Plans one round; owns the models while it does.
class Planner {
 public:
  // Each round draws from its own stream derived from seed and round. All three models start from
  // the same tree, leaving out conflict copies.
  Planner(uint64_t seed, int round, const Tree& start, const PlanOptions& options)
      : m_seed(seed), m_round(round), m_options(options), m_rng(Mix(seed, round)) {
    SideModel m;
    for (const auto& [path, content] : start) {
      if (IsConflictName(path)) {
        continue;
      }
      (content == kDirMark ? m.dirs : m.files).insert(path);
    }
    m_models[kSideA] = m_models[kSideB] = m_models[kServer] = m;
  }

  RoundPlan Plan() {
    RoundPlan plan;
    plan.round = m_round;
    plan.fault = PlanFault();
    // About 10% server ops and 12% pair ops, the rest single-side ops. A pair op is taken only
    // when two slots remain. Each call adds exactly one op per SideOp or ServerOp, so the loop
    // stops at exactly `ops`.
    while (static_cast<int>(m_ops.size()) < m_options.ops) {
      const int roll = m_rng.Below(100);
      if (roll < 10) {
        ServerOp();
      } else if (roll < 22 && static_cast<int>(m_ops.size()) + 2 <= m_options.ops) {
        PairOp();
      } else {
        SideOp(m_rng.Chance(50) ? kSideA : kSideB);
      }
    }
    plan.ops = m_ops;
    return plan;
  }

 private:
  static uint64_t Mix(uint64_t seed, int round) {
    // Folds seed and round into one start state and takes a single output as the round's seed.
    Prng p(seed * 0x100000001B3ULL + static_cast<uint64_t>(round) * 0x9E3779B97F4A7C15ULL);
    return p.Next();
  }

  Fault PlanFault() {
    Fault f;
    // No fault, with probability 100 minus fault_percent.
    if (!m_rng.Chance(m_options.fault_percent)) {
      return f;
    }
    // kServerSwitch is listed twice, so it is drawn twice as often. The file-system fault, last in
    // the list, is reachable only with platform_faults.
    const FaultKind kinds[] = {kDaemonKill,   kDaemonRestart, kDaemonPause, kServerKill,
                               kServerSwitch, kServerSwitch,  kServerCrash, kDaemonFsFault};
    const int n = m_options.platform_faults ? 8 : 7;
    // A forced kind skips the draw, which shifts every later draw.
    f.kind = m_options.only_fault != kNoFault ? m_options.only_fault : kinds[m_rng.Below(n)];
    f.daemon = m_rng.Chance(50) ? kSideA : kSideB;
    f.at = m_rng.Below(m_options.ops);
    // `at` lies in [0, ops) and `until` in (at, ops]. With ops 10 and at 7, until is 8 + Below(3),
    // which is 8 to 10.
    f.until = f.at + 1 + m_rng.Below(m_options.ops - f.at);
    if (f.kind == kServerCrash) {
      // "upload-committed" is listed twice, doubling its chance.
      static const char* const kPoints[] = {"upload-staged",   "upload-committed",
                                            "upload-mirrored", "upload-committed",
                                            "mkdir-committed", "remove-committed"};
      f.arg = {"--fault-crash-at", kPoints[m_rng.Below(6)]};
    } else if (f.kind == kServerSwitch) {
      switch (m_rng.Below(4)) {
        case 0:
          f.arg = {"--fault-error-every", std::to_string(3 + m_rng.Below(5))};
          break;
        case 1:
          f.arg = {"--fault-close-after", std::to_string(20000 + m_rng.Below(180000))};
          break;
        case 2:
          f.arg = {"--fault-corrupt-delta-every", std::to_string(2 + m_rng.Below(3))};
          break;
        default:
          // The stall argument is "count:seconds", with count from 3 to 8 and the seconds taken
          // from the options.
          f.arg = {"--fault-stall",
                   std::to_string(3 + m_rng.Below(6)) + ":" + std::to_string(m_options.stall_sec)};
          break;
      }
    } else if (f.kind == kDaemonFsFault) {
      // Counted from the daemon's start, whose own work takes the first
      // calls of each kind.
      std::string rules;
      // One or two rules, comma-joined, each "call:count or range:errno". The write range starts
      // at first + 10 and spans up to 7 more.
      const int n_rules = 1 + m_rng.Below(2);
      for (int i = 0; i < n_rules; ++i) {
        const int first = 1 + m_rng.Below(30);
        std::string rule;
        switch (m_rng.Below(4)) {
          case 0:
            rule = "write:" + std::to_string(first + 10) + "-" +
                   std::to_string(first + 10 + m_rng.Below(8)) + ":ENOSPC";
            break;
          case 1:
            rule = "rename:" + std::to_string(1 + m_rng.Below(6)) + ":EIO";
            break;
          case 2:
            rule = "fsync:" + std::to_string(1 + m_rng.Below(6)) + ":EIO";
            break;
          default:
            rule = "open:" + std::to_string(first + 20) + ":EACCES";
            break;
        }
        rules += (rules.empty() ? "" : ",") + rule;
      }
      f.arg = {rules};
    }
    return f;
  }

  // The index is the op's position once added, so every op must be added before the next NewOp.
  // `pause_ms` is in [0, 150) and `pick` in [0, 1000).
  Op NewOp(Actor actor, OpKind kind, const std::string& path) {
    Op op;
    op.index = static_cast<int>(m_ops.size());
    op.actor = actor;
    op.kind = kind;
    op.path = path;
    op.pause_ms = m_rng.Below(150);
    op.pick = static_cast<uint32_t>(m_rng.Below(1000));
    return op;
  }

  std::string Head(const Op& op) const {
    return "op s" + std::to_string(m_seed) + " r" + std::to_string(m_round) + " #" +
           std::to_string(op.index) + " " + ActorName(op.actor) + " " + OpKindName(op.kind) + " " +
           op.path;
  }

  // Gives the op its bytes and records it.
  void Add(Op op) {
    // Whole bodies for creates, overwrites and uploads. An append gets a 64 to 2063 byte prefix of
    // a body, ended with a newline. Edit and truncate get only the head line, and the other kinds
    // no content.
    switch (op.kind) {
      case kCreate:
      case kOverwrite:
      case kSrvUpload:
        op.content = VersionBody(Head(op), m_rng);
        break;
      case kAppend:
        op.content = VersionBody(Head(op), m_rng).substr(0, 64 + m_rng.Below(2000));
        if (op.content.back() != '\n') {
          op.content += '\n';
        }
        break;
      case kEdit:
      case kTruncate:
        op.content = Head(op) + "\n";
        break;
      default:
        break;
    }
    m_ops.push_back(op);
  }

  // Directories are named d0 to d5 and files f0 to f9 with one of three endings. After 8 taken
  // candidates, the last one is returned anyway.
  std::string NewName(const std::string& dir, const SideModel& m, bool is_dir) {
    static const char* const kExt[] = {".txt", ".dat", ""};
    std::string path;
    for (int tries = 0; tries < 8; ++tries) {
      path = dir + "/" +
             (is_dir ? "d" + std::to_string(m_rng.Below(6))
                     : "f" + std::to_string(m_rng.Below(10)) + kExt[m_rng.Below(3)]);
      if (m.files.count(path) == 0 && m.dirs.count(path) == 0) {
        break;
      }
    }
    return path;
  }

  // A directory to put something in: the folder itself or one not too deep.
  std::string SomeDir(const SideModel& m) {
    std::string dir;
    if (!m.dirs.empty() && m_rng.Chance(70)) {
      dir = PickFrom(m.dirs, m_rng);
    }
    return Depth(dir) >= 3 ? Parent(dir) : dir;
  }

  // Drops the path and everything below it from both sets.
  static void Forget(SideModel* m, const std::string& path) {
    m->files.erase(path);
    m->dirs.erase(path);
    for (auto* s : {&m->files, &m->dirs}) {
      for (auto it = s->begin(); it != s->end();) {
        it = Below(*it, path) ? s->erase(it) : std::next(it);
      }
    }
  }

  // Renames `from` and its descendants: with to "/d2/d3", "/d1/f0" becomes "/d2/d3/f0". New names
  // are collected apart and inserted after the scan so they are not visited again.
  static void MoveTree(SideModel* m, const std::string& from, const std::string& to) {
    for (auto* s : {&m->files, &m->dirs}) {
      std::set<std::string> moved;
      for (auto it = s->begin(); it != s->end();) {
        if (*it == from || Below(*it, from)) {
          moved.insert(to + it->substr(from.size()));
          it = s->erase(it);
        } else {
          ++it;
        }
      }
      s->insert(moved.begin(), moved.end());
    }
  }

  void MakeDirs(SideModel* m, const std::string& path) {
    // Starting the search at 1 skips the leading slash. "/d1/d2/d3" adds "/d1", "/d1/d2", then the
    // path itself.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
      m->dirs.insert(path.substr(0, at));
    }
    m->dirs.insert(path);
  }

  // One operation of a folder's user, on `path` when it is given.
  void SideOp(Actor side, const std::string& fixed = "", int forced = -1) {
    // Rolls: below 18 create, to 27 overwrite, to 37 append, to 45 edit, to 50 truncate, to 61
    // rename, to 81 delete, to 93 mkdir, to 96 move a directory, else remove a tree. File ops
    // become creates when there are no files, and directory moves or removals become a mkdir when
    // there are no directories.
    SideModel& m = m_models[side];
    int roll = forced >= 0 ? forced : m_rng.Below(100);
    if (m.files.empty() && roll >= 18 && roll < 82) {
      roll = m_rng.Below(18);
    }
    if (m.dirs.empty() && roll >= 94) {
      roll = 88;  // a mkdir instead of moving or removing a directory
    }
    if (roll < 18) {
      const std::string path = fixed.empty() ? NewName(SomeDir(m), m, false) : fixed;
      Add(NewOp(side, kCreate, path));
      m.files.insert(path);
      return;
    }
    // A given path is used as the file even if this model lacks it.
    const std::string file = fixed.empty() && !m.files.empty() ? PickFrom(m.files, m_rng) : fixed;
    if (roll < 82) {
      if (roll < 28) {
        Add(NewOp(side, kOverwrite, file));
      } else if (roll < 38) {
        Add(NewOp(side, kAppend, file));
      } else if (roll < 46) {
        Add(NewOp(side, kEdit, file));
      } else if (roll < 51) {
        Add(NewOp(side, kTruncate, file));
      } else if (roll < 62) {
        Op op = NewOp(side, kRenameFile, file);
        op.to = NewName(m_rng.Chance(50) ? Parent(file) : SomeDir(m), m, false);
        // When every candidate was taken and the name came back unchanged, the model stays as it
        // is but the op is still added.
        if (op.to != file) {
          m.files.erase(file);
          m.files.insert(op.to);
        }
        Add(op);
      } else {
        Add(NewOp(side, kDelete, file));
        m.files.erase(file);
      }
      return;
    }
    if (roll < 94) {
      // Nested: up to three levels below a directory of the folder.
      std::string path = NewName(SomeDir(m), m, true);
      // Adds 0 to 2 more levels while the path is shallower than 4.
      for (int extra = m_rng.Below(3); extra > 0 && Depth(path) < 4; --extra) {
        path = NewName(path, m, true);
      }
      Add(NewOp(side, kMkdir, path));
      MakeDirs(&m, path);
      return;
    }
    const std::string dir = fixed.empty() ? PickFrom(m.dirs, m_rng) : fixed;
    if (roll < 97) {
      Op op = NewOp(side, kMoveDir, dir);
      // A directory cannot move into itself or below itself, so such a target falls back to the
      // top.
      std::string parent = SomeDir(m);
      if (parent == dir || Below(parent, dir)) {
        parent = "";
      }
      op.to = NewName(parent, m, true);
      MoveTree(&m, dir, op.to);
      Add(op);
    } else {
      Add(NewOp(side, kRmTree, dir));
      Forget(&m, dir);
    }
  }

  // Both folders act on one path before either has heard of the other.
  void PairOp() {
    // Works on the paths both models share. Each SideOp updates only its own actor's model, so the
    // second side still sees the path the first one changed.
    const SideModel& a = m_models[kSideA];
    const SideModel& b = m_models[kSideB];
    std::set<std::string> files;
    std::set<std::string> dirs;
    std::set_intersection(a.files.begin(), a.files.end(), b.files.begin(), b.files.end(),
                          std::inserter(files, files.end()));
    std::set_intersection(a.dirs.begin(), a.dirs.end(), b.dirs.begin(), b.dirs.end(),
                          std::inserter(dirs, dirs.end()));
    const Actor first = m_rng.Chance(50) ? kSideA : kSideB;
    const Actor second = first == kSideA ? kSideB : kSideA;
    if (!dirs.empty() && m_rng.Chance(30)) {
      // One removes or moves a directory, the other writes inside it.
      const std::string dir = PickFrom(dirs, m_rng);
      // The directory is in both models, so the forced move (95) or removal (98) is not remapped.
      // The second side then creates a file inside it.
      SideOp(first, dir, m_rng.Chance(50) ? 95 : 98);
      const std::string inside = NewName(dir, m_models[second], false);
      SideOp(second, inside, 0);
      return;
    }
    if (files.empty()) {
      // Both create the same new name.
      const std::string path = NewName(SomeDir(a), a, false);
      SideOp(first, path, 0);
      SideOp(second, path, 0);
      return;
    }
    // Writes, removals and renames of one file, in any pairing.
    static const int kFileRolls[] = {20, 30, 40, 48, 55, 70};
    const std::string file = PickFrom(files, m_rng);
    SideOp(first, file, kFileRolls[m_rng.Below(6)]);
    SideOp(second, file, kFileRolls[m_rng.Below(6)]);
  }

  void ServerOp() {
    SideModel& m = m_models[kServer];
    // 45% upload (a fresh name 40% of the time, otherwise over an existing file), 20% mkdir, 27%
    // file removal, 8% directory removal. Removals with nothing to remove become an upload or a
    // mkdir.
    int roll = m_rng.Below(100);
    if (roll >= 65 && roll < 92 && m.files.empty()) {
      roll = 0;  // nothing to remove: an upload instead
    } else if (roll >= 92 && m.dirs.empty()) {
      roll = 50;
    }
    if (roll < 45) {
      const bool fresh = m.files.empty() || m_rng.Chance(40);
      const std::string path = fresh ? NewName(SomeDir(m), m, false) : PickFrom(m.files, m_rng);
      Add(NewOp(kServer, kSrvUpload, path));
      m.files.insert(path);
    } else if (roll < 65) {
      const std::string path = NewName(SomeDir(m), m, true);
      Add(NewOp(kServer, kSrvMkdir, path));
      m.dirs.insert(path);
    } else if (roll < 92) {
      const std::string path = PickFrom(m.files, m_rng);
      Add(NewOp(kServer, kSrvRmFile, path));
      m.files.erase(path);
    } else {
      const std::string path = PickFrom(m.dirs, m_rng);
      Add(NewOp(kServer, kSrvRmDir, path));
      Forget(&m, path);
    }
  }

  uint64_t m_seed;
  int m_round;
  PlanOptions m_options;
  Prng m_rng;
  // Indexed by Actor.
  SideModel m_models[3];
  std::vector<Op> m_ops;
};

}  // namespace

// The same seed, round, start tree and options always give the same plan.
RoundPlan PlanRound(uint64_t seed, int round, const Tree& start, const PlanOptions& options) {
  return Planner(seed, round, start, options).Plan();
}

void VersionLedger::Written(const std::string& content, const std::string& label) {
  // A version that must survive. emplace keeps the first label given for a content.
  m_labels.emplace(content, label);
  m_required.insert(content);
}

void VersionLedger::Maybe(const std::string& content, const std::string& label) {
  // Labels a version without requiring it, so it is not reported by Partial if it appears.
  m_labels.emplace(content, label);
}

void VersionLedger::Superseded(const std::string& content) {
  m_superseded.insert(content);
}

// Stops requiring a version; its label stays.
void VersionLedger::Detached(const std::string& content) {
  m_required.erase(content);
}

// Every file content of the converged tree becomes required. Labels are kept across rounds.
void VersionLedger::StartRound(const Tree& converged) {
  m_required.clear();
  m_superseded.clear();
  for (const auto& [path, content] : converged) {
    if (content != kDirMark) {
      m_required.insert(content);
    }
  }
}

// Matched by content at any path. A required content without a label, such as one from the
// starting tree, is reported with the placeholder.
std::vector<std::string> VersionLedger::Lost(const Tree& converged) const {
  std::set<std::string> held;
  for (const auto& [path, content] : converged) {
    held.insert(content);
  }
  std::vector<std::string> lost;
  for (const std::string& content : m_required) {
    if (held.count(content) == 0 && m_superseded.count(content) == 0) {
      const auto it = m_labels.find(content);
      lost.push_back(it != m_labels.end() ? it->second : "(a version from before the run)");
    }
  }
  return lost;
}

// Reports file contents that carry no label at all, with their size and first line cut to 80
// characters.
std::vector<std::string> VersionLedger::Partial(const Tree& converged) const {
  std::vector<std::string> partial;
  for (const auto& [path, content] : converged) {
    if (content != kDirMark && m_labels.count(content) == 0) {
      partial.push_back(path + " (" + std::to_string(content.size()) + " bytes, first line '" +
                        content.substr(0, content.find('\n')).substr(0, 80) + "')");
    }
  }
  return partial;
}

namespace {

// One side of a difference line: absent, a directory, or the size and first line cut to 60
// characters.
std::string Shown(const Tree& t, const std::string& path) {
  const auto it = t.find(path);
  if (it == t.end()) {
    return "nothing";
  }
  if (it->second == kDirMark) {
    return "a directory";
  }
  return std::to_string(it->second.size()) + " bytes '" +
         it->second.substr(0, it->second.find('\n')).substr(0, 60) + "'";
}

}  // namespace

// Walks the union of both trees' paths in sorted order and skips paths equal in both. After `max`
// lines, the remaining differences are only counted, so a max of 0 yields just the count line.
std::vector<std::string> TreeDifferences(const Tree& a, const Tree& b, const std::string& a_name,
                                         const std::string& b_name, size_t max) {
  std::set<std::string> paths;
  for (const auto& e : a) {
    paths.insert(e.first);
  }
  for (const auto& e : b) {
    paths.insert(e.first);
  }
  std::vector<std::string> out;
  size_t more = 0;
  for (const std::string& p : paths) {
    const auto ia = a.find(p);
    const auto ib = b.find(p);
    if (ia != a.end() && ib != b.end() && ia->second == ib->second) {
      continue;
    }
    if (out.size() < max) {
      out.push_back(p + ": " + a_name + " has " + Shown(a, p) + ", " + b_name + " has " +
                    Shown(b, p));
    } else {
      ++more;
    }
  }
  if (more > 0) {
    out.push_back("... and " + std::to_string(more) + " more");
  }
  return out;
}
