// One run of the randomized convergence test: a seed, a number of rounds;
// in each round the planned operations are carried out on both folders and
// on the server while the daemons run, the planned fault strikes, and then
// the round is judged: convergence of the two folders and the server's
// files/ tree within a time limit, no lost version, no partial file, every
// database intact, nothing written beside the folders, databases, logs and
// server root.
//
// Every operation reads what it replaces through the descriptor it then
// writes through, so the ledger knows exactly which version the user saw
// go; a removal moves the object out of the folder first and reads it there.
#ifndef DODORUZAVE_TESTS_CONVERGENCE_RUN_H_
#define DODORUZAVE_TESTS_CONVERGENCE_RUN_H_

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/scoped_fd.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"
#include "lib/sqlite_util.h"
#include "tests/child_process.h"
#include "tests/convergence_model.h"
#include "tests/convergence_rig.h"
#include "tests/seeded_server.h"

// The knobs of one run; `seed` steers both the round plans and the padding of the seeded files, so
// two runs with equal options plan the same operations.
struct RunOptions {
  uint64_t seed = 1;
  int rounds = 5;
  PlanOptions plan;
  // The time each round's judgement allows for all three trees to become equal, in seconds.
  int converge_limit_sec = 120;
  // How long the trees must stay equal to count as converged.
  int stable_ms = 3000;
  // Files put into a's folder, and synchronised, before the first round:
  // a tree for the rounds to change.
  int seed_files = 0;
};

// What a run did and saw.
struct RunFigures {
  // Counted once per call to Judge, so a round that failed before its judgement is not in it.
  int rounds = 0;  // rounds judged
  int ops_planned = 0;
  int ops_done = 0;  // carried out; the others found their target gone
  // Keyed by FaultKindName; a round without a fault adds nothing here.
  std::map<std::string, int> faults;
  int converged = 0;
  int lost = 0;
  int partial = 0;
  int dbs_checked = 0;
  int dbs_bad = 0;
  int strangers = 0;
  // The ledger's count of distinct contents, taken once when the run ends.
  int versions = 0;
  // Measured from the start of the judgement to the first moment the trees were equal, not to the
  // end of the stable window.
  double max_converge_sec = 0;
  double total_converge_sec = 0;
  std::vector<std::string> failures;  // each with its round
  std::string log;                    // every operation and fault, in order
  std::string dir;                    // the run's directory, kept when it failed
};

// Drives one run end to end: it owns the server, both daemons and the ledger, carries out each
// round's plan through Execute and the fault steps, then hands the round to Judge, whose converged
// tree becomes the next round's start. Owned by one thread.
class ConvergenceRun {
 public:
  ConvergenceRun(const RunOptions& options, std::string top)
      : m_options(options),
        m_top(std::move(top)),
        m_server(m_top, DZ_SERVER_PATH),
        m_a(m_top, "a", DZ_DAEMON_PATH, ReadTextFile(DZ_SOURCE_DIR "/conf/filter.default")),
        m_b(m_top, "b", DZ_DAEMON_PATH, ReadTextFile(DZ_SOURCE_DIR "/conf/filter.default")) {
    // The trash takes removed objects so they can be read after they leave the folder; the scratch
    // takes client output and upload bodies. Both are on Judge's list of allowed names.
    mkdir((m_top + "/trash").c_str(), 0700);
    mkdir((m_top + "/scratch").c_str(), 0700);
  }
  // The daemons are killed before the server is stopped, so neither is left talking to a server
  // that is going away.
  ~ConvergenceRun() {
    m_a.Kill();
    m_b.Kill();
    m_server.Stop(true);
  }
  ConvergenceRun(const ConvergenceRun&) = delete;
  ConvergenceRun& operator=(const ConvergenceRun&) = delete;

  RunFigures Run() {
    // Figures are reset, so a second call reports only its own run.
    m_figures = RunFigures();
    m_figures.dir = m_top;
    std::string why;
    // Any start failing ends the run before a round; the failure is filed under round -1.
    if (!m_server.Start({}, &why) || !m_a.Start(m_server.port(), "", &why) ||
        !m_b.Start(m_server.port(), "", &why)) {
      Fail(-1, why);
      return m_figures;
    }
    Tree start;
    // Without seeded files the first round starts from an empty tree.
    if (m_options.seed_files > 0 && !SeedTree(&start)) {
      return m_figures;
    }
    // The loop stops at the first round that filed a failure; RunRound also returns false then, so
    // the break and the condition agree.
    for (int r = 0; r < m_options.rounds && m_figures.failures.empty(); ++r) {
      const RoundPlan plan = PlanRound(m_options.seed, r, start, m_options.plan);
      // The ledger must learn the starting tree before the round's operations record anything, so
      // that those files count as required.
      m_ledger.StartRound(start);
      if (!RunRound(plan, &start)) {
        break;
      }
    }
    m_figures.versions = static_cast<int>(m_ledger.versions());
    return m_figures;
  }

 private:
  // Any actor other than kSideA maps to b; callers pass kServer only to the branch that never
  // reaches here.
  RigDaemon& Daemon(Actor a) { return a == kSideA ? m_a : m_b; }

  // Ten directories of files in a's folder, brought to b and the server.
  bool SeedTree(Tree* start) {
    // A generator of its own seeded like the run, so seeding does not shift the plans, which use
    // their own.
    Prng rng(m_options.seed);
    for (int i = 0; i < m_options.seed_files; ++i) {
      // Files are dealt round-robin over /t0 to /t9; for i = 23 the path is /t3/g0002.
      const std::string dir = "/t" + std::to_string(i % 10);
      mkdir((m_a.folder() + dir).c_str(), 0755);
      char name[16];
      snprintf(name, sizeof(name), "/g%04d", i / 10);
      const std::string path = dir + name;
      // The first line names the seed and path, so each seeded content is distinct; the padding is
      // 0 to 399 's' bytes.
      const std::string content = "seed s" + std::to_string(m_options.seed) + " " + path + "\n" +
                                  std::string(static_cast<size_t>(rng.Below(400)), 's') + "\n";
      if (!WriteTextFile(m_a.folder() + path, content)) {
        Fail(-1, "cannot write " + path);
        return false;
      }
      // Recorded as a whole version before convergence is awaited, so a seeded file that never
      // reaches the other side shows as lost in the first round.
      m_ledger.Written(content, "seed " + path);
    }
    const long begun = NowMs();
    // The seeded tree may be large, hence a limit of 900 s instead of the round's; the converged
    // tree of a's folder becomes the first round's start.
    if (!Converge({m_a.folder(), m_b.folder()}, m_server.root() + "/files", 900000, 3000, start)) {
      Fail(-1, "the seeded tree of " + std::to_string(m_options.seed_files) +
                   " files does not converge within 900 s");
      return false;
    }
    Note(-1, "seeded " + std::to_string(m_options.seed_files) + " files, converged after " +
                 std::to_string((NowMs() - begun) / 1000) + " s");
    return true;
  }

  // Lines are prefixed "r<round>", so setup notes read "r-1".
  void Note(int round, const std::string& line) {
    m_figures.log += "r" + std::to_string(round) + " " + line + "\n";
  }
  void Fail(int round, const std::string& what) {
    m_figures.failures.push_back("round " + std::to_string(round) + ": " + what);
  }

  bool StartDaemon(int round, Actor who, const std::string& faults) {
    std::string why;
    if (!Daemon(who).Start(m_server.port(), faults, &why)) {
      Fail(round, why);
      return false;
    }
    return true;
  }
  bool StartServer(int round, const std::vector<std::string>& extra) {
    std::string why;
    if (!m_server.Start(extra, &why)) {
      Fail(round, why);
      return false;
    }
    return true;
  }
  bool StopDaemonCleanly(int round, Actor who) {
    if (!Daemon(who).StopCleanly()) {
      Fail(round, std::string(ActorName(who)) + ": a clean stop did not end with status 0");
      return false;
    }
    return true;
  }

  // The fault's first blow (before the operations) or, at op `at`, its
  // strike; and what puts things right again.
  bool FaultBefore(const Fault& f, int round) {
    switch (f.kind) {
      case kDaemonFsFault:
        // The daemon is stopped cleanly first, because DZ_FAULT is read only from the environment
        // it starts with.
        return StopDaemonCleanly(round, f.daemon) && StartDaemon(round, f.daemon, f.arg[0]);
      case kServerSwitch:
      case kServerCrash:
        // A clean stop then a start with the fault's options; the port stays the same because
        // RigServer reuses it.
        m_server.Stop(true);
        return StartServer(round, f.arg);
      default:
        return true;
    }
  }
  bool FaultStrike(const Fault& f, int round) {
    Note(round, "fault strikes: " + f.Describe());
    switch (f.kind) {
      case kDaemonKill:
        Daemon(f.daemon).Kill();
        return true;
      case kDaemonRestart:
        return StopDaemonCleanly(round, f.daemon);
      case kDaemonPause:
        Daemon(f.daemon).Pause();
        return true;
      case kServerKill:
        // SIGKILL, so the server gets no chance to finish what it was doing.
        m_server.Stop(false);
        return true;
      default:
        return true;
    }
  }
  bool FaultHeal(const Fault& f, int round) {
    Note(round, "fault healed: " + f.Describe());
    switch (f.kind) {
      case kDaemonKill:
      case kDaemonRestart:
        return StartDaemon(round, f.daemon, "");
      case kDaemonPause:
        Daemon(f.daemon).Resume();
        return true;
      case kDaemonFsFault:
        // Restarted without DZ_FAULT so the judgement sees the daemon working normally.
        return StopDaemonCleanly(round, f.daemon) && StartDaemon(round, f.daemon, "");
      case kServerKill:
        return StartServer(round, {});
      case kServerSwitch:
      case kServerCrash:
        // The server is restarted without the switch or crash point before the judgement.
        m_server.Stop(true);
        return StartServer(round, {});
      default:
        return true;
    }
  }

  // A server set to crash that has crashed is started again at once, as an
  // operator would.
  bool RestartCrashed(const Fault& f, int round, bool* crashed) {
    // Acts at most once per round, and only once the crash-armed server is no longer running.
    if (f.kind != kServerCrash || *crashed || m_server.running()) {
      return true;
    }
    *crashed = true;
    Note(round, "the server crashed at " + f.arg[1] + "; started again");
    // Stop(false) reaps the dead child and clears it before the fresh start without options.
    m_server.Stop(false);
    return StartServer(round, {});
  }

  bool RunRound(const RoundPlan& plan, Tree* start) {
    const int r = plan.round;
    const Fault& f = plan.fault;
    Note(r, "fault: " + f.Describe());
    if (f.kind != kNoFault) {
      ++m_figures.faults[FaultKindName(f.kind)];
    }
    if (!FaultBefore(f, r)) {
      return false;
    }
    // Only these four kinds act at op indices; the others are set up before the operations and
    // healed after them.
    const bool timed = f.kind == kDaemonKill || f.kind == kDaemonRestart ||
                       f.kind == kDaemonPause || f.kind == kServerKill;
    bool crashed = false;
    for (const Op& op : plan.ops) {
      // Checked before every operation, so a crash caused by the previous one is restarted before
      // the next acts on the server.
      if (!RestartCrashed(f, r, &crashed)) {
        return false;
      }
      // Strike is checked before heal, so if `at` and `until` were the same index both would
      // happen before that operation.
      if (timed && op.index == f.at && !FaultStrike(f, r)) {
        return false;
      }
      if (timed && op.index == f.until && !FaultHeal(f, r)) {
        return false;
      }
      usleep(op.pause_ms * 1000);
      ++m_figures.ops_planned;
      Note(r, op.Describe() + " -> " + Execute(op, r));
    }
    // An `until` past the last op index was not reached in the loop, so the heal happens here,
    // before judging.
    if (timed && f.until >= static_cast<int>(plan.ops.size()) && !FaultHeal(f, r)) {
      return false;
    }
    if (f.kind == kServerCrash) {
      // The last operations' uploads may still be on their way to it.
      WaitFor([&] { return !m_server.running(); }, 3000);
      if (!RestartCrashed(f, r, &crashed)) {
        return false;
      }
      // A server that already crashed was restarted without options, so no second heal is needed.
      if (!crashed && !FaultHeal(f, r)) {
        return false;
      }
    } else if (!timed && f.kind != kNoFault && !FaultHeal(f, r)) {
      return false;
    }
    return Judge(r, start);
  }

  // --- the operations ---------------------------------------------------

  std::string Label(const Op& op, int round) const {
    return "r" + std::to_string(round) + " " + op.Describe();
  }

  // Reads from offset 0 with pread whatever the descriptor's position, until end of file or an
  // error.
  static std::string ReadFd(int fd) {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd, buf, sizeof(buf), at);
      if (n <= 0) {
        break;
      }
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }
  // Loops over short writes; a write returning 0 or -1 ends it with false.
  static bool WriteAt(int fd, const std::string& data, off_t at) {
    for (size_t done = 0; done < data.size();) {
      const ssize_t n =
          pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
      if (n <= 0) {
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Makes every directory above the last component, ignoring errors such as one already there; for
  // "/x/w/d/f" it makes "/x", "/x/w" and "/x/w/d". A trailing slash makes the last component too.
  static void MakeParents(const std::string& full) {
    for (size_t at = full.find('/', 1); at != std::string::npos; at = full.find('/', at + 1)) {
      mkdir(full.substr(0, at).c_str(), 0755);
    }
  }
  static std::string Errno(const char* what) { return std::string(what) + ": " + strerror(errno); }

  // Whether `fd` is still the file at `full`: a daemon may have swapped
  // it out of the folder while the operation wrote.
  static bool StillThere(int fd, const std::string& full) {
    struct stat a;
    struct stat b;
    return fstat(fd, &a) == 0 && lstat(full.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
  }

  // Everything below `path` (moved out of the folder) was seen go.
  void SupersedeTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      return;
    }
    if (S_ISREG(st.st_mode)) {
      m_ledger.Superseded(ReadTextFile(path));
      return;
    }
    for (const auto& [rel, content] : ReadTree(path)) {
      if (content != kDirMark) {
        m_ledger.Superseded(content);
      }
    }
  }

  std::string Execute(const Op& op, int round) {
    if (op.actor == kServer) {
      return ExecuteOnServer(op, round);
    }
    const std::string root = Daemon(op.actor).folder();
    const std::string full = root + op.path;
    const std::string label = Label(op, round);
    // Each write reads the old content and writes the new through one descriptor, so `seen` is
    // exactly what the write replaced.
    switch (op.kind) {
      case kCreate:
      case kOverwrite:
      case kAppend:
      case kEdit:
      case kTruncate: {
        if (op.kind == kCreate) {
          MakeParents(full);
        }
        // O_NOFOLLOW makes a symbolic link at the path fail the open; without kCreate a missing
        // file fails it too, and the operation is skipped.
        const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (op.kind == kCreate ? O_CREAT : 0);
        ScopedFd fd(open(full.c_str(), flags, 0644));
        if (!fd.valid()) {
          return "skipped, " + Errno("open");
        }
        const std::string seen = ReadFd(fd.get());
        std::string now;
        off_t at = 0;
        if (op.kind == kCreate || op.kind == kOverwrite) {
          now = op.content;
        } else if (op.kind == kAppend) {
          at = static_cast<off_t>(seen.size());
          now = seen + op.content;
        } else {
          // The edit point is a share of the size: 2000 bytes with pick 250 give offset 500, and a
          // 10-byte edit keeps bytes 510 on after the new ones.
          at = static_cast<off_t>(seen.size() * op.pick / 1000);
          const size_t end = static_cast<size_t>(at) + op.content.size();
          // A truncation keeps only the part before `at` and the added bytes; an edit that runs
          // past the end does the same.
          now = seen.substr(0, static_cast<size_t>(at)) + op.content;
          if (op.kind == kEdit && end < seen.size()) {
            now += seen.substr(end);
          }
        }
        const bool whole = op.kind == kCreate || op.kind == kOverwrite;
        // Whole writes empty the file and truncations cut it at `at`, before anything is written,
        // so the file ends holding exactly `now`.
        if ((whole || op.kind == kTruncate) && ftruncate(fd.get(), whole ? 0 : at) != 0) {
          return Errno("ftruncate");
        }
        // Appends, edits and truncations write only the added bytes at their offset; the rest of
        // `now` is already on disk.
        if (!WriteAt(fd.get(), whole ? now : op.content, whole ? 0 : at)) {
          return Errno("write");
        }
        // An empty `seen` (a new file) supersedes nothing, so the empty string is never put into
        // the ledger as seen.
        if (!seen.empty()) {
          m_ledger.Superseded(seen);
        }
        // Counted as done even if detached below; `now` is recorded as a version either way, only
        // its requirement differs.
        m_ledger.Written(now, label);
        ++m_figures.ops_done;
        if (!StillThere(fd.get(), full)) {
          m_ledger.Detached(now);
          return "done, " + std::to_string(now.size()) +
                 " bytes, into a file swapped out meanwhile (not required)";
        }
        return "done, " + std::to_string(now.size()) + " bytes" +
               (seen.empty() ? "" : ", over " + std::to_string(seen.size()));
      }
      case kRenameFile:
      case kMoveDir: {
        struct stat st;
        if (lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode) != (op.kind == kMoveDir)) {
          return "skipped, not there as planned";
        }
        MakeParents(root + op.to);
        // RENAME_NOREPLACE makes an object already at the target fail the rename; replacing it
        // would drop content the ledger never saw go.
        if (renameat2(AT_FDCWD, full.c_str(), AT_FDCWD, (root + op.to).c_str(), RENAME_NOREPLACE) !=
            0) {
          return "skipped, " + Errno("rename");
        }
        ++m_figures.ops_done;
        return "done";
      }
      case kDelete:
      case kRmTree: {
        struct stat st;
        if (lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode) != (op.kind == kRmTree)) {
          return "skipped, not there as planned";
        }
        // Trash names count up, so no two removals of a run collide.
        const std::string gone = m_top + "/trash/" + std::to_string(++m_trash);
        // Moved out first, then read in the trash, so what is superseded is the object as it was
        // when it left.
        if (rename(full.c_str(), gone.c_str()) != 0) {
          return "skipped, " + Errno("rename");
        }
        SupersedeTree(gone);
        ++m_figures.ops_done;
        return "done";
      }
      case kMkdir: {
        // The trailing slash makes the last component as well; mkdir errors are ignored, so the
        // result is judged by lstat.
        MakeParents(full + "/");
        struct stat st;
        if (lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          return "skipped, not made";
        }
        ++m_figures.ops_done;
        return "done";
      }
      default:
        return "not a folder's operation";
    }
  }

  // --- the server's side ------------------------------------------------

  struct Row {
    // Only rows from the query are stored, so `live` is always true for them.
    bool live = false;
    // 0 is a file; anything else is treated as a directory.
    int type = 0;
    uint64_t sync_id = 0;
  };
  // The live rows at and below `path`, and the newest sync id of all.
  std::map<std::string, Row> ServerRows(const std::string& path, uint64_t* newest) {
    std::map<std::string, Row> rows;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2((m_server.root() + "/meta.sqlite").c_str(), &raw,
                                   SQLITE_OPEN_READONLY, nullptr);
    SQLiteHandle db(raw);
    if (rc != SQLITE_OK) {
      return rows;
    }
    sqlite3_busy_timeout(db.get(), 5000);
    SQLiteStatement st(db.get(),
                       "SELECT path, type, sync_id FROM objects WHERE exist = 1 AND "
                       "(path = ?1 OR substr(path, 1, length(?1) + 1) = ?1 || '/')");
    st.Bind(1, path);
    while (st.Step() == SQLITE_ROW) {
      Row r;
      r.live = true;
      r.type = static_cast<int>(st.U64(1));
      r.sync_id = st.U64(2);
      rows[st.Text(0)] = r;
    }
    SQLiteStatement top(db.get(), "SELECT value FROM meta WHERE key = 'sync_id'");
    *newest = top.Step() == SQLITE_ROW ? top.U64(0) : 0;
    return rows;
  }
  std::string ServerContent(uint64_t sync_id) {
    // The server keeps each version's bytes in a file named by its sync id.
    return ReadTextFile(m_server.root() + "/content/" + std::to_string(sync_id));
  }

  // Runs the command-line client for up to 60 s; true only for exit status 0; a client still
  // running then is killed.
  bool Cli(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {DZ_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess cli;
    const std::string out_path = m_top + "/scratch/cli.out";
    if (!cli.Start(argv, "", out_path)) {
      return false;
    }
    const int status = cli.Wait(60000);
    *out = ReadTextFile(out_path);
    if (status < 0) {
      cli.Signal(SIGKILL);
    }
    return status == 0;
  }

  std::string ExecuteOnServer(const Op& op, int round) {
    if (!m_server.running()) {
      return "skipped, the server is down";
    }
    const std::string port = std::to_string(m_server.port());
    uint64_t newest = 0;
    const std::map<std::string, Row> rows = ServerRows(op.path, &newest);
    const auto at = rows.find(op.path);
    std::string out;
    switch (op.kind) {
      case kSrvUpload: {
        uint64_t base = 0;
        if (at != rows.end()) {
          // A directory at the path cannot take an upload.
          if (at->second.type != 0) {
            return "skipped, a directory is there";
          }
          // The version the server knows is the base; 0 uploads a new file.
          base = at->second.sync_id;
        }
        const std::string seen = base > 0 ? ServerContent(base) : "";
        ServerSeed seed(m_server.port(), FromUTF8(kRigSession), m_top + "/scratch/body");
        // The current time, cut to 32 bits, goes with the upload.
        const uint64_t id =
            seed.Upload(FromUTF8(op.path), op.content, base, static_cast<uint32_t>(time(nullptr)));
        if (id == 0) {
          // Refused, or committed by a server that then crashed before it
          // answered: whole if it is there, but not required.
          m_ledger.Maybe(op.content, Label(op, round) + " (not acknowledged)");
          // An upload refused because the base changed meanwhile still counts its base as seen.
          if (!seen.empty()) {
            m_ledger.Superseded(seen);
          }
          return "refused or not acknowledged";
        }
        if (!seen.empty()) {
          m_ledger.Superseded(seen);
        }
        m_ledger.Written(op.content, Label(op, round));
        ++m_figures.ops_done;
        return "done, sync id " + std::to_string(id);
      }
      case kSrvMkdir:
        if (!Cli({"mkdir", "127.0.0.1", port, kRigSession, "0", op.path}, &out)) {
          return "refused: " + out.substr(0, 200);
        }
        ++m_figures.ops_done;
        return "done";
      case kSrvRmFile:
      case kSrvRmDir: {
        const bool dir = op.kind == kSrvRmDir;
        if (at == rows.end() || (at->second.type != 0) != dir) {
          return "skipped, not there as planned";
        }
        std::vector<std::string> seen;
        for (const auto& [path, row] : rows) {
          // Every file at or below the path is read before the removal, so a directory's removal
          // supersedes all its files.
          if (row.type == 0) {
            seen.push_back(ServerContent(row.sync_id));
          }
        }
        // Whatever changes after this look has a newer id and makes the
        // server refuse.
        const uint64_t known = dir ? newest : at->second.sync_id;
        if (!Cli({dir ? "rm-dir" : "rm-file", "127.0.0.1", port, kRigSession, std::to_string(known),
                  op.path},
                 &out)) {
          // A crash after the commit removes without an answer.
          for (const std::string& s : seen) {
            m_ledger.Superseded(s);
          }
          return "refused or not acknowledged: " + out.substr(0, 200);
        }
        for (const std::string& s : seen) {
          m_ledger.Superseded(s);
        }
        ++m_figures.ops_done;
        return "done";
      }
      default:
        return "not a server operation";
    }
  }

  // --- the judgement ----------------------------------------------------

  bool DaemonsAlive(int round) {
    bool ok = true;
    for (RigDaemon* d : {&m_a, &m_b}) {
      if (!d->running()) {
        Fail(round, d->name() + ": the daemon ended by itself (status " +
                        std::to_string(d->ended_with()) + ")");
        ok = false;
      }
    }
    if (!m_server.running()) {
      Fail(round, "the server ended by itself");
      ok = false;
    }
    return ok;
  }

  // Waits for convergence, then checks in turn for lost versions, partial files, databases and
  // stray files; every check runs and files its failure even when an earlier one failed.
  bool Judge(int round, Tree* start) {
    ++m_figures.rounds;
    if (!DaemonsAlive(round)) {
      return false;
    }
    const long begun = NowMs();
    const long deadline = begun + m_options.converge_limit_sec * 1000L;
    long equal_since = -1;
    Tree a;
    Tree b;
    Tree s;
    bool converged = false;
    while (NowMs() < deadline) {
      a = ReadTree(m_a.folder());
      b = ReadTree(m_b.folder());
      s = ReadTree(m_server.root() + "/files");
      // Every file's content must match as well as every path; the trees are reread every 250 ms.
      if (a == b && b == s) {
        if (equal_since < 0) {
          equal_since = NowMs();
        } else if (NowMs() - equal_since >= m_options.stable_ms) {
          converged = true;
          break;
        }
      } else {
        equal_since = -1;
      }
      usleep(250 * 1000);
    }
    // Without convergence the time is the whole wait.
    const double took =
        static_cast<double>((equal_since >= 0 ? equal_since : NowMs()) - begun) / 1000.0;
    Note(round, "judged: " + std::string(converged ? "converged" : "NOT converged") + " after " +
                    std::to_string(took) + " s, " + std::to_string(a.size()) + " entries");
    // Checked again, since a daemon may have ended while the trees were being compared.
    bool ok = DaemonsAlive(round);
    if (converged) {
      ++m_figures.converged;
      m_figures.max_converge_sec = std::max(m_figures.max_converge_sec, took);
      m_figures.total_converge_sec += took;
    } else {
      std::string text =
          "no convergence within " + std::to_string(m_options.converge_limit_sec) + " s:";
      for (const std::string& d : TreeDifferences(a, b, "a", "b")) {
        text += "\n    " + d;
      }
      for (const std::string& d : TreeDifferences(a, s, "a", "the server")) {
        text += "\n    " + d;
      }
      Fail(round, text);
      ok = false;
    }
    // Only a's tree is checked for lost versions; on convergence the other two are equal to it.
    for (const std::string& l : m_ledger.Lost(a)) {
      ++m_figures.lost;
      Fail(round, "lost version: " + l);
      ok = false;
    }
    std::vector<std::string> partial;
    // Partial contents are sought in all three trees, since without convergence they may differ;
    // duplicates are removed below.
    for (const Tree* t : {&a, &b, &s}) {
      for (const std::string& p : m_ledger.Partial(*t)) {
        partial.push_back(p);
      }
    }
    std::sort(partial.begin(), partial.end());
    partial.erase(std::unique(partial.begin(), partial.end()), partial.end());
    for (const std::string& p : partial) {
      ++m_figures.partial;
      Fail(round, "partial file: " + p);
      ok = false;
    }
    // Seven databases a round: the server's and three per daemon.
    std::vector<std::string> dbs = {m_server.root() + "/meta.sqlite"};
    for (RigDaemon* d : {&m_a, &m_b}) {
      for (const char* f : {"event-db.sqlite", "file-status.sqlite", "watch-info.sqlite"}) {
        dbs.push_back(d->dir() + "/db/" + f);
      }
    }
    for (const std::string& db : dbs) {
      ++m_figures.dbs_checked;
      const std::string verdict = IntegrityOf(db);
      if (verdict != "ok") {
        ++m_figures.dbs_bad;
        Fail(round, db + ": " + verdict);
        ok = false;
      }
    }
    std::vector<std::string> strangers =
        Strangers(m_top, {"server", "server.out.*", "a", "b", "trash", "scratch"});
    for (RigDaemon* d : {&m_a, &m_b}) {
      for (const std::string& x :
           Strangers(d->dir(), {"w", "db", "log", "conf", "client.conf", "daemon.out.*"})) {
        strangers.push_back(x);
      }
    }
    for (const std::string& x : strangers) {
      ++m_figures.strangers;
      Fail(round, "written outside the folders, databases, logs and server root: " + x);
      ok = false;
    }
    *start = a;
    return ok;
  }

  RunOptions m_options;
  std::string m_top;
  RigServer m_server;
  RigDaemon m_a;
  RigDaemon m_b;
  VersionLedger m_ledger;
  RunFigures m_figures;
  // The counter that names objects moved into the trash.
  int m_trash = 0;
};

#endif  // DODORUZAVE_TESTS_CONVERGENCE_RUN_H_
