#include "client/worker_download.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cwctype>

#include "client/conflict_checker.h"
#include "client/connection.h"
#include "client/detector.h"
#include "client/file_event_db.h"
#include "client/local_change.h"
#include "client/server_link.h"
#include "client/sys_info.h"
#include "client/task_manager.h"
#include "client/worker.h"
#include "client/worker_download_core.h"
#include "client/worker_download_tree.h"
#include "client/worker_remove.h"
#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/event.h"
#include "lib/object_kind.h"
#include "lib/platform/fs.h"
#include "lib/platform/fs_noreplace.h"
#include "lib/proto_client.h"
#include "lib/proto_sections.h"
#include "lib/temp_file.h"
#include "rsapi/rsapi.h"

namespace {

constexpr const char* kTag = "worker_debug";

#define LOG_AT(level, ...) Logger::LogMsg(Logger::level, kTag, __VA_ARGS__)

std::atomic<void (*)(const std::wstring&)> g_before_place{nullptr};

// What a path that cannot be examined makes of the attempt. One the file
// layer refuses (a symbolic link on the way, which the user may have put
// where a synchronised directory was) stays refused however soon it is
// tried again: the event is set aside at once (ERR_INVAL), not retried in a
// row. Anything else may pass (ERR_SYS).
int LocalPathFailure(int fs_rc) {
  return fs_rc == ERR_INVAL ? ERR_INVAL : ERR_SYS;
}

std::wstring Lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return std::towlower(c); });
  return s;
}

// One attempt at one download; lives on the worker's stack for the call.
class Download {
 public:
  Download(WorkerAttempt& attempt, const std::wstring& path)
      : m_a(attempt),
        m_w(*attempt.worker),
        m_module(m_w.module()),
        m_path(path),
        m_full(m_w.GetFullPath(path)),
        m_upath(ToUTF8(path)) {}

  int Run(uint64_t sync_id);

 private:
  int Exchange(uint64_t offered);
  int Prepare();
  int ContentNotModified();
  int Apply(DownloadPlan plan, const BasisResult& basis);
  int PlaceNew();
  int ReplaceFile(const std::wstring& digest);
  int MoveOut(std::wstring* aside, bool* gone);
  int ReplaceTree();
  int ReplaceFileWithDir(const std::wstring& digest);
  int SetAsideInPlace();
  int SetAsideMoved(const std::wstring& from);
  bool SameAsBasis(const std::wstring& file, const std::wstring& digest);
  int SetTime(const std::wstring& file);
  int Commit();
  void RequeueLocalChange();

  bool NewIsDir() const { return m_ctx.response.new_obj_type == SFT_DIR; }
  std::wstring Staged() const { return m_staged.getPath(); }

  WorkerAttempt& m_a;
  Worker& m_w;
  const char* const m_module;
  const std::wstring m_path;
  const std::wstring m_full;
  const std::string m_upath;

  ClientFileEventInfo m_stored;  // the row as read, tombstone or live
  bool m_has_stored = false;     // a live row
  bool m_has_basis = false;      // a live row and a local object when the attempt began
  FILE_INFO m_local;             // the local object, refreshed by the basis check
  DownloadContext m_ctx;
  TempFile m_staged;  // new content waiting to be put in place
  TempFile m_sign;    // its signature, in the signature folder
  bool m_prepared = false;
  bool m_drop_rows_below = false;
};

int Download::Run(uint64_t sync_id) {
  if (const char* why = DownloadPathProblem(ToUTF8(m_full))) {
    // Concluded, not retried: marked unsupported, which the user sees.
    LOG_AT(L_WARNING, "[WARNING] %s(%d): DownloadRemote: Path too long for '%s' (%s), abort\n",
           m_module, __LINE__, m_upath.c_str(), why);
    m_a.notify = NOTIFY_FILTERED;
    return 0;
  }
  int rc = FileEventDB::getEventInfo(m_path, m_stored);
  if (rc < 0 && rc != ERR_NOENT) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): DownloadRemote: Failed to read the record of '%s'. %s\n",
           m_module, __LINE__, m_upath.c_str(), GetErrorString(rc));
    return ERR_SYS;
  }
  if (rc < 0) {
    m_stored.Clear();
  }
  m_has_stored = rc == 0 && m_stored.isExist == FS_EXIST;
  if (m_has_stored && m_stored.IsFile() && m_stored.syncID != 0 &&
      (m_stored.signaturePath.empty() || !IsFileExist(m_stored.signaturePath))) {
    // Only an upload needs it; the new version brings its own.
    LOG_AT(L_NOTICE, "[NOTE] %s(%d): DownloadRemote: missing signature while downloading '%s'.\n",
           m_module, __LINE__, m_upath.c_str());
  }
  if (m_has_stored && m_stored.syncID == sync_id) {
    LOG_AT(L_INFO,
           "[INFO] %s(%d): DownloadRemote: File '%s' is already up-to-date (server echo).\n",
           m_module, __LINE__, m_upath.c_str());
    RequeueLocalChange();
    return 0;
  }
  int st = FSStat(m_full, m_local);
  if (st < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): DownloadRemote: Failed to get local file info (%s)\n", m_module,
           __LINE__, m_upath.c_str());
    return LocalPathFailure(st);
  }
  m_has_basis = m_has_stored && m_local.isExist;
  // A delta needs the recorded version's content at the path; anything
  // else asks for the whole content.
  uint64_t offered = m_has_basis ? m_stored.syncID : 0;
  if (m_a.whole_content || (m_has_basis && m_stored.IsFile() && m_local.type != FT_FILE)) {
    offered = 0;
  }
  rc = Exchange(offered);
  if (rc < 0) {
    return rc;
  }
  const int code = m_ctx.response.code;
  if (code == SPROTO_RES_UPTODATE) {
    RequeueLocalChange();
    return 0;
  }
  if (code == SPROTO_RES_NOENT) {
    LOG_AT(L_INFO,
           "[INFO] %s(%d): DownloadRemote: Object %s is removed, fake event, abort anyway\n",
           m_module, __LINE__, m_upath.c_str());
    return RemoveLocal(m_a, m_path);
  }
  if (code != SPROTO_RES_OK) {
    const int err = ProtoResp2ErrorCode(code);
    LOG_AT(L_ERR, "[ERROR] %s(%d): DownloadRemote: Bad response: %s\n", m_module, __LINE__,
           GetErrorString(err));
    return err;
  }
  rc = Prepare();
  if (rc < 0) {
    return rc;
  }
  if (!NewIsDir() && !(m_ctx.response.data_blocks & BLK_FILE)) {
    return ContentNotModified();
  }

  st = FSStat(m_full, m_local);
  if (st < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): DownloadRemote: Failed to get local file info (%s)\n", m_module,
           __LINE__, m_upath.c_str());
    return LocalPathFailure(st);
  }
  BasisInput in;
  in.has_record = m_has_basis;
  in.record_is_dir = m_stored.IsDir();
  in.record_size = m_stored.fileSize;
  in.record_hash = Lower(m_stored.fileCheckSum);
  in.local = m_local;
  in.new_is_dir = NewIsDir();
  in.new_size = m_ctx.response.file.size;
  in.new_hash = Lower(m_ctx.response.file.hash);
  BasisResult basis;
  if (CheckBasisFile(
          m_module, in, [&](std::wstring* md4) { return m_w.CalculateMD4(m_full, *md4); }, &basis) <
      0) {
    return ERR_SYS;
  }
  const DownloadPlan plan = PlanDownload(m_prepared, basis.state, NewIsDir(), m_local);
  LOG_AT(L_DEBUG, "[DEBUG] %s(%d): DownloadRemote: '%s': %s\n", m_module, __LINE__, m_upath.c_str(),
         DownloadPlanName(plan));
  switch (plan) {
    case DownloadPlan::kPatchFailed:
      LOG_AT(L_ERR,
             "[ERROR] %s(%d): DownloadRemote: Basis unchanged but cannot prepare file (incorrect "
             "patch file)\n",
             m_module, __LINE__);
      m_a.patch_failed = true;
      return ERR_SYS;
    case DownloadPlan::kBasisGone:
      LOG_AT(L_ERR,
             "[ERROR] %s(%d): DownloadRemote: Basis unchanged but cannot prepare file (basis "
             "removed)\n",
             m_module, __LINE__);
      return ERR_INT;
    case DownloadPlan::kSetAsideAndRetry:
      LOG_AT(L_INFO, "[INFO] %s(%d): DownloadRemote: Basis changed, try to resolve conflict\n",
             m_module, __LINE__);
      return SetAsideInPlace() < 0 ? ERR_SYS : ERR_INT;
    case DownloadPlan::kSetAsideAndPlace:
      LOG_AT(L_INFO, "[INFO] %s(%d): DownloadRemote: Basis changed, try to resolve conflict\n",
             m_module, __LINE__);
      if (SetAsideInPlace() < 0) {
        return ERR_SYS;
      }
      break;
    default:
      break;
  }
  return Apply(plan, basis);
}

int Download::Exchange(uint64_t offered) {
  m_ctx.request.session = m_w.GetSession();
  m_ctx.request.obj.sync_id = offered;
  m_ctx.request.obj.path = m_path;
  m_ctx.request.sync_blocks = BLK_FILE | BLK_COMMON_ATTR;
  PooledConnection conn = m_w.BorrowConnection();
  Channel* ch = conn.channel();
  if (ch == nullptr) {
    // The pool is sized for every worker; an empty one is a wiring fault.
    LOG_AT(L_ERR, "[ERROR] %s(%d): DownloadRemote: Failed to establish communication channel %s\n",
           m_module, __LINE__, "(no connection in the pool)");
    return ERR_SYS;
  }
  int rc = m_w.RequestChannel(conn.get());
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): DownloadRemote: Failed to establish communication channel %s\n",
           m_module, __LINE__, GetErrorString(rc));
    conn.get()->Reset();
    return rc;
  }
  const SectionLog log = {kTag, m_module};
  SectionFailure failure;
  bool sent = false;
  rc = ProtoDownloadObject(*ch, m_ctx, log, &failure, &sent);
  // A failed exchange leaves alive at 0: the channel, out of step, closes.
  conn.get()->Update(m_ctx.response.alive);
  if (rc < 0) {
    std::string text = failure.text();
    while (!text.empty() && (text.back() == '\n' || text.back() == '.' || text.back() == ' ')) {
      text.pop_back();
    }
    LOG_AT(L_ERR, "[ERROR] %s(%d): Worker (%d): failed to download '%s'. %s: %s.\n", m_module,
           __LINE__, m_w.GetId(), m_upath.c_str(),
           sent ? "failed to recv download response" : "Failed to send download request",
           text.c_str());
    return rc;
  }
  return 0;
}

int Download::Prepare() {
  DownloadResponse& res = m_ctx.response;
  if (NewIsDir()) {
    m_prepared = true;  // made in place once the path is clear
    return 0;
  }
  if (!(res.data_blocks & BLK_FILE)) {
    LOG_AT(L_INFO, "[INFO] %s(%d): DownloadRemote: File content of '%s' is not modified.\n",
           m_module, __LINE__, m_upath.c_str());
    return 0;
  }
  FILE_INFO received;
  if (FSStat(res.file.tmpfile.getPath(), received) == 0) {
    LOG_AT(L_INFO, "[INFO] %s(%d): DownloadRemote: '%s': received %s of %llu bytes\n", m_module,
           __LINE__, m_upath.c_str(), res.file.type != 0 ? "a delta" : "the whole content",
           static_cast<unsigned long long>(received.size));
  }
  if (res.file.type != 0) {
    TempFile patched;
    if (patched.create() != 0) {
      LOG_AT(L_ERR, "[ERROR] %s(%d): DownloadRemote: Failed to create TempFile\n", m_module,
             __LINE__);
      return ERR_SYS;
    }
    // The basis is read by path: only a regular file is one (a link would
    // be followed). The delta may make the announced size and no more.
    FILE_INFO now;
    const bool basis_ok = FSStat(m_full, now) == 0 && now.isExist && now.type == FT_FILE;
    const int patched_rc =
        basis_ok ? RSPatchFile(m_full, res.file.tmpfile.getPath(), patched.getPath(), res.file.size)
                 : ERR_NOENT;
    if (patched_rc == ERR_DISKFULL) {
      // Neither the basis nor the delta is to blame: the patch is not
      // counted as failed, and the event waits for space.
      LOG_AT(L_ERR, "[ERROR] %s(%d): DownloadRemote: no space to patch '%s'\n", m_module, __LINE__,
             m_upath.c_str());
      return ERR_DISKFULL;
    }
    if (patched_rc != 0) {
      LOG_AT(L_INFO, "[INFO] %s(%d): DownloadRemote: Check basis file of (%s) after patching ...\n",
             m_module, __LINE__, m_upath.c_str());
      return 0;
    }
    res.file.tmpfile.remove();
    m_staged = patched;
  } else {
    m_staged = res.file.tmpfile;
  }
  m_sign = TempFile(m_w.info()->SignLocGet());
  if (m_sign.create() != 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): DownloadRemote: Failed to create TempFile\n", m_module,
           __LINE__);
    return ERR_SYS;
  }
  // The digest that verifies the staged content and its signature come from
  // one read; the signature is kept only for content that passed.
  std::wstring md4;
  const int signed_rc = m_w.CalculateMD4AndSignature(Staged(), md4, m_sign);
  if (signed_rc < 0) {
    m_sign.remove();
    LOG_AT(L_ERR,
           "[ERROR] %s(%d): DownloadRemote: Failed to verify patched new file, try it again\n",
           m_module, __LINE__);
    return signed_rc == ERR_DISKFULL ? ERR_DISKFULL : ERR_SYS;
  }
  if (md4 != Lower(res.file.hash)) {
    m_sign.remove();
    if (res.file.type == 0) {
      // No basis to blame: the transfer itself is wrong. Retried, and set
      // aside like any failure if it stays so.
      LOG_AT(L_ERR,
             "[ERROR] %s(%d): DownloadRemote: whole content of '%s' does not match its hash\n",
             m_module, __LINE__, m_upath.c_str());
      return ERR_SYS;
    }
    LOG_AT(L_INFO,
           "[INFO] %s(%d): DownloadRemote: Check basis file of (%s) after incorrect patch file "
           "...\n",
           m_module, __LINE__, m_upath.c_str());
    return 0;
  }
  m_prepared = true;
  return 0;
}

int Download::ContentNotModified() {
  // The server's content is the recorded one; a local copy that differs
  // from it keeps its own time, so that it still shows as changed.
  const bool modified =
      m_has_basis && LocallyModified(kTag, m_module, m_local, m_stored, std::wstring());
  if (m_local.isExist && !modified && SetTime(m_full) < 0) {
    return ERR_SYS;
  }
  const int rc = Commit();
  if (rc < 0) {
    return rc;
  }
  RequeueLocalChange();
  return 0;
}

int Download::SetTime(const std::wstring& file) {
  if (!(m_ctx.response.data_blocks & BLK_COMMON_ATTR)) {
    return 0;
  }
  const int32_t mtime = static_cast<int32_t>(m_ctx.response.common_attr.mtime);
  if (FSUTime(file, mtime, mtime) < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): DownloadRemote: Cannot set the time of '%s'\n", m_module,
           __LINE__, ToUTF8(file).c_str());
    return ERR_SYS;
  }
  return 0;
}

int Download::Apply(DownloadPlan plan, const BasisResult& basis) {
  if (plan == DownloadPlan::kKeepLocal) {
    m_staged.remove();
    m_sign.remove();
  }
  if (!m_staged.getPath().empty() && SetTime(Staged()) < 0) {
    return ERR_SYS;
  }
  if (auto hook = g_before_place.load()) {
    hook(m_full);
  }
  int rc = 0;
  switch (plan) {
    case DownloadPlan::kKeepLocal:
      rc = SetTime(m_full);
      break;
    case DownloadPlan::kKeepDir:
    case DownloadPlan::kPlace:
    case DownloadPlan::kSetAsideAndPlace:
      rc = PlaceNew();
      break;
    case DownloadPlan::kReplaceFile:
      rc = ReplaceFile(basis.local_digest);
      break;
    case DownloadPlan::kReplaceTree:
      rc = ReplaceTree();
      if (rc >= 0) {
        rc = PlaceNew();
      }
      break;
    case DownloadPlan::kReplaceFileWithDir:
      rc = ReplaceFileWithDir(basis.local_digest);
      if (rc >= 0) {
        rc = PlaceNew();
      }
      break;
    default:
      rc = ERR_SYS;  // the plans that end the attempt never come here
      break;
  }
  if (rc < 0) {
    return rc;
  }
  if (NewIsDir() && SetTime(m_full) < 0) {
    return ERR_SYS;
  }
  rc = Commit();
  if (rc < 0) {
    return rc;
  }
  if (plan == DownloadPlan::kKeepLocal) {
    RequeueLocalChange();
  }
  return 0;
}

int Download::Commit() {
  if (m_drop_rows_below) {
    // The directory's rows go with it; the new record follows.
    const int rc = FileEventDB::rmEventInfo(m_path);
    if (rc < 0) {
      LOG_AT(L_ERR,
             "[ERROR] %s(%d): DownloadRemote: Failed to commit changes to '%s' into local "
             "database. Error Code = %d\n",
             m_module, __LINE__, m_upath.c_str(), rc);
      return ERR_SYS;
    }
  }
  const int rc = CommitDatabase(m_module, m_ctx, m_stored, m_sign);
  if (rc < 0) {
    LOG_AT(L_ERR,
           "[ERROR] %s(%d): DownloadRemote: Failed to commit changes to '%s' into local database. "
           "Error Code = %d\n",
           m_module, __LINE__, m_upath.c_str(), rc);
    return ERR_SYS;
  }
  m_a.notify = NOTIFY_SERVER_MODIFY;
  return 0;
}

int Download::PlaceNew() {
  for (int round = 0; round < 2; ++round) {
    int rc;
    if (NewIsDir()) {
      rc = FSMKDir(m_full, true);
      if (rc == 0) {
        return 0;
      }
      if (rc != ERR_CONFLICT) {
        LOG_AT(L_ERR, "[ERROR] %s(%d): DownloadRemote: Cannot create directory %s\n", m_module,
               __LINE__, m_upath.c_str());
        return ERR_SYS;
      }
    } else {
      const size_t slash = m_full.rfind(L'/');
      if (slash != std::wstring::npos && slash > 0 && FSMKDir(m_full.substr(0, slash), true) < 0) {
        LOG_AT(L_ERR, "[ERROR] %s(%d): DownloadRemote: Cannot create parent directory of '%s'\n",
               m_module, __LINE__, m_upath.c_str());
        return ERR_SYS;
      }
      // The content reaches the disk before its name does, and the name is
      // taken only if nothing stands there.
      rc = FSSyncFile(Staged());
      if (rc == 0) {
        rc = FSRenameNoReplace(Staged(), m_full);
      }
      if (rc == 0) {
        m_staged.convert_permanent();
        return 0;
      }
      if (rc != ERR_CONFLICT) {
        LOG_AT(L_ERR, "[ERROR] %s(%d): DownloadRemote: Cannot rename from %s -> %s\n", m_module,
               __LINE__, ToUTF8(Staged()).c_str(), m_upath.c_str());
        return ERR_SYS;
      }
    }
    // Something was made at the path after the basis check: it is kept.
    LOG_AT(L_INFO,
           "[INFO] %s(%d): DownloadRemote: '%s' appeared during the download, keep it under a "
           "conflict name\n",
           m_module, __LINE__, m_upath.c_str());
    if (SetAsideInPlace() < 0) {
      return ERR_SYS;
    }
  }
  return ERR_INT;
}

bool Download::SameAsBasis(const std::wstring& file, const std::wstring& digest) {
  FILE_INFO st;
  if (FSStat(file, st) != 0 || !st.isExist || st.type != FT_FILE || st.size != m_local.size ||
      digest.empty()) {
    return false;
  }
  std::wstring md4;
  return m_w.CalculateMD4(file, md4) == 0 && md4 == digest;
}

int Download::ReplaceFile(const std::wstring& digest) {
  int rc = FSSyncFile(Staged());
  int err = 0;
  if (rc == 0) {
    rc = FSRenameExchange(Staged(), m_full, &err);
  }
  if (rc == ERR_NOENT && IsFileExist(Staged())) {
    return PlaceNew();  // the local file went meanwhile: the server's version takes its place
  }
  if (rc < 0 && (err == EINVAL || err == EOPNOTSUPP)) {
    // No swap on this file system: check as late as we can, then replace.
    if (!SameAsBasis(m_full, digest)) {
      LOG_AT(L_INFO,
             "[INFO] %s(%d): DownloadRemote: '%s' changed during the download, keep it under a "
             "conflict name\n",
             m_module, __LINE__, m_upath.c_str());
      return SetAsideInPlace() < 0 ? ERR_SYS : PlaceNew();
    }
    rc = FSRenameSynced(Staged(), m_full);
    if (rc == 0) {
      m_staged.convert_permanent();
    }
  } else if (rc == 0 && !SameAsBasis(Staged(), digest)) {
    // The swap is done; what came out of the path is not what the basis
    // check saw, so a change was made in between: it is kept.
    LOG_AT(L_INFO,
           "[INFO] %s(%d): DownloadRemote: '%s' changed during the download, keep it under a "
           "conflict name\n",
           m_module, __LINE__, m_upath.c_str());
    return SetAsideMoved(Staged());
  }
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): DownloadRemote: Cannot rename from %s -> %s\n", m_module,
           __LINE__, ToUTF8(Staged()).c_str(), m_upath.c_str());
    return ERR_SYS;
  }
  // The staged name now holds the old content, which goes with it.
  m_staged.remove();
  return 0;
}

int Download::MoveOut(std::wstring* aside, bool* gone) {
  *gone = false;
  FSCreateTempPath(m_w.info()->FolderLocGet() + L"/" + Detector::kWorkingDirName, *aside);
  const int rc = FSRenameNoReplace(m_full, *aside);
  if (rc == ERR_NOENT) {
    *gone = true;
    return 0;
  }
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): RemoveDirectory: Failed to remove '%s'\n", m_module, __LINE__,
           m_upath.c_str());
    return ERR_SYS;
  }
  return 0;
}

int Download::ReplaceTree() {
  // Out of the watched tree first, so that nothing lands in it between the
  // check and the removal.
  std::wstring aside;
  bool gone = false;
  if (MoveOut(&aside, &gone) < 0) {
    return ERR_SYS;
  }
  m_drop_rows_below = true;
  if (gone) {
    return 0;
  }
  if (!SafeToRemoveTree(m_module, aside, m_path, [&](const std::wstring& file, std::wstring* md4) {
        return m_w.CalculateMD4(file, *md4);
      })) {
    LOG_AT(L_INFO,
           "[INFO] %s(%d): DownloadRemote: directory '%s' holds changes, keep it under a conflict "
           "name\n",
           m_module, __LINE__, m_upath.c_str());
    return SetAsideMoved(aside);
  }
  FSRemove(aside);
  return 0;
}

int Download::ReplaceFileWithDir(const std::wstring& digest) {
  std::wstring aside;
  bool gone = false;
  if (MoveOut(&aside, &gone) < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): DownloadRemote: type jump, but can not remove basis.\n",
           m_module, __LINE__);
    return ERR_SYS;
  }
  if (gone) {
    return 0;
  }
  if (!SameAsBasis(aside, digest)) {
    LOG_AT(L_INFO,
           "[INFO] %s(%d): DownloadRemote: '%s' changed during the download, keep it under a "
           "conflict name\n",
           m_module, __LINE__, m_upath.c_str());
    return SetAsideMoved(aside);
  }
  FSRemove(aside);
  return 0;
}

int Download::SetAsideInPlace() {
  return m_w.conflict_checker().renameConflictFile(m_full) < 0 ? ERR_SYS : 0;
}

int Download::SetAsideMoved(const std::wstring& from) {
  const std::wstring tag = ConflictChecker::ConflictTag(m_w.info()->ClientGet(), time(nullptr));
  for (int attempt = 0; attempt <= ConflictChecker::kMaxAttempts; ++attempt) {
    const std::wstring name = ConflictChecker::ConflictName(m_full, tag, attempt);
    const int rc = FSRenameNoReplace(from, name);
    if (rc == 0) {
      LOG_AT(L_INFO, "[INFO] %s(%d): DownloadRemote: kept the local '%s' as '%s'\n", m_module,
             __LINE__, m_upath.c_str(), ToUTF8(name).c_str());
      if (from == Staged()) {
        m_staged.convert_permanent();  // its name is free again; nothing to remove
      }
      return 0;
    }
    if (rc != ERR_CONFLICT) {
      break;
    }
  }
  // Never deleted: it waits where it is for the user.
  if (from == Staged()) {
    m_staged.convert_permanent();
  }
  LOG_AT(L_ERR, "[ERROR] %s(%d): DownloadRemote: cannot keep the local '%s'; it is at '%s'\n",
         m_module, __LINE__, m_upath.c_str(), ToUTF8(from).c_str());
  return ERR_SYS;
}

void Download::RequeueLocalChange() {
  ClientFileEventInfo rec;
  const bool has_rec = FileEventDB::getEventInfo(m_path, rec) == 0 && rec.isExist == FS_EXIST;
  FILE_INFO now;
  if (FSStat(m_full, now) != 0) {
    return;
  }
  Event e;
  if (!now.isExist) {
    if (!has_rec) {
      return;
    }
    e.m_type = Event::EV_REMOVE;
  } else if (!has_rec) {
    e.m_type = Event::EV_CREATE;
  } else if (LocallyModified(kTag, m_module, now, rec, std::wstring())) {
    e.m_type = Event::EV_MODIFY;
  } else {
    return;
  }
  if (now.isExist ? now.type == FT_DIR : rec.IsDir()) {
    e.setDir();
  }
  e.m_path = m_path;
  e.m_time = time(nullptr);
  LOG_AT(L_INFO, "[INFO] %s(%d): DownloadRemote: the local change of '%s' is queued again\n",
         m_module, __LINE__, m_upath.c_str());
  if (m_w.owner() != nullptr) {
    m_w.owner()->PushLocalEvent(e);
  }
}

}  // namespace

void SetDownloadBeforePlaceHook(void (*hook)(const std::wstring& full_path)) {
  g_before_place = hook;
}

int DownloadRemote(WorkerAttempt& attempt, uint64_t sync_id, const std::wstring& path) {
  Download d(attempt, path);
  return d.Run(sync_id);
}
