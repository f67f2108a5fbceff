/*
 * Decides what a download does without touching the disk or the network, apart from the digest
 * callback. DownloadPathProblem measures a UTF-8 path against NAME_MAX and PATH_MAX.
 * CheckBasisFile sorts the local object into a BasisState from its stat, its record and the
 * announced new object, and calls the digest only when types and sizes leave the answer open.
 * PlanDownload then turns that state, whether the new object is ready and the local stat into a
 * DownloadPlan, which DownloadPlanName turns into text for logs.
 */
#include "client/worker_download_core.h"

#include <climits>

#include "lib/base/errors.h"
#include "lib/base/log.h"

namespace {

constexpr const char* kTag = "worker_debug";

// Pastes the level after Logger::, so callers write L_INFO or L_ERR, and every message goes under
// kTag.
#define LOG_AT(level, ...) Logger::LogMsg(Logger::level, kTag, __VA_ARGS__)

// How the local object compares before any digest: a state, or one of the
// two marks that the digest settles.
enum class Finding { kState, kDigestUnchanged, kDigestEqualSize };

}  // namespace

const char* DownloadPathProblem(const std::string& full_path) {
  // Measured in bytes and checked first: a path of PATH_MAX bytes or more leaves no room for the
  // terminating zero.
  if (full_path.size() >= PATH_MAX) {
    return "longer than PATH_MAX";
  }
  size_t start = 0;
  // Walks the components between slashes; the <= lets the text after the last slash be measured
  // too, and the loop ends once start passes the end. A leading or doubled slash gives an empty
  // component, which always passes: "/w/ab" gives components of 0, 1 and 2 bytes.
  while (start <= full_path.size()) {
    size_t end = full_path.find('/', start);
    if (end == std::string::npos) {
      end = full_path.size();
    }
    if (end - start > NAME_MAX) {
      return "a name longer than NAME_MAX";
    }
    start = end + 1;
  }
  return nullptr;
}

int CheckBasisFile(const char* module, const BasisInput& in, const LocalDigest& digest,
                   BasisResult* out) {
  // Cleared first so local_digest is empty on every result that did not compute a digest.
  out->local_digest.clear();
  const FILE_INFO& local = in.local;
  const bool exists = local.isExist;
  const bool local_dir = exists && local.type == FT_DIR;
  const bool local_reg = exists && local.type == FT_FILE;

  // Finding kState means `state` is already the answer. compare_new means the local object is no
  // basis for its record, so it is judged against the new object instead.
  Finding finding = Finding::kState;
  BasisState state = BasisState::kChanged;
  bool compare_new = false;
  // No record and nothing at the path counts as synchronised; an object without a record can only
  // match the new object.
  if (!in.has_record) {
    if (!exists) {
      LOG_AT(L_INFO, "[INFO] %s(%d): CheckBasisFile: Basis is not changed (vanish).\n", module,
             __LINE__);
      state = BasisState::kUnchanged;
    } else {
      LOG_AT(L_INFO, "[INFO] %s(%d): CheckBasisFile: Basis does not appear in database.\n", module,
             __LINE__);
      compare_new = true;
    }
  } else if (!exists) {
    LOG_AT(L_INFO, "[INFO] %s(%d): CheckBasisFile: Basis file vanished.\n", module, __LINE__);
    state = BasisState::kVanished;
  } else if (in.record_is_dir && !local_dir) {
    LOG_AT(L_INFO,
           "[INFO] %s(%d): CheckBasisFile: Basis appears as DIR in database, but now it is a "
           "file\n",
           module, __LINE__);
    compare_new = true;
  } else if (in.record_is_dir) {
    LOG_AT(L_INFO, "[INFO] %s(%d): CheckBasisFile: Basis file is unchanged (dir)\n", module,
           __LINE__);
    state = BasisState::kUnchanged;
  } else if (local_dir) {
    LOG_AT(L_INFO,
           "[INFO] %s(%d): CheckBasisFile: Basis file appears as FILE in database, but now it is "
           "a directory\n",
           module, __LINE__);
    compare_new = true;
  } else if (local.size != in.record_size || !local_reg) {
    // A link or a special file where a file was recorded is no basis
    // either, whatever its size.
    LOG_AT(L_INFO, "[INFO] %s(%d): CheckBasisFile: Basis file is modified (size not match) \n",
           module, __LINE__);
    compare_new = true;
  } else {
    // A regular file of the recorded size: only a digest compared with record_hash can tell an
    // unchanged file from one edited in place.
    finding = Finding::kDigestUnchanged;
  }
  if (compare_new) {
    // A directory meets a new directory without a digest, and a non-directory of the new file's
    // size needs one. Any other mix is changed at once, e.g. a 4-byte file against an announced
    // 5-byte file.
    if (local_dir && in.new_is_dir) {
      state = BasisState::kSameAsRemote;
    } else if (!local_dir && !in.new_is_dir && local.size == in.new_size) {
      finding = Finding::kDigestEqualSize;
    } else {
      state = BasisState::kChanged;
    }
  }
  if (finding == Finding::kState) {
    out->state = state;
    return 0;
  }

  // The digest settles the two marks; only a regular file has one.
  bool as_synced = false;
  if (local_reg) {
    if (digest(&out->local_digest) < 0) {
      LOG_AT(L_ERR, "[ERROR] %s(%d): CheckBasisFile: Failed to calculate checksum for basis file\n",
             module, __LINE__);
      out->local_digest.clear();
      return ERR_SYS;
    }
    // kDigestUnchanged is only set when a record exists, so the !has_record half matters only for
    // kDigestEqualSize, where as_synced is not used to return kUnchanged.
    as_synced = !in.has_record || out->local_digest == in.record_hash;
    if (!as_synced) {
      LOG_AT(L_INFO, "[INFO] %s(%d): CheckBasisFile: Basis file is locally modified\n", module,
             __LINE__);
    }
  }
  // A digest equal to the record means unchanged, even when the new object is a directory.
  // Otherwise the local file may already hold the new content.
  if (finding == Finding::kDigestUnchanged && as_synced) {
    out->state = BasisState::kUnchanged;
    return 0;
  }
  // The final comparison.
  if (local_dir && in.new_is_dir) {
    LOG_AT(L_INFO, "[INFO] %s(%d): CheckBasisFile: Basis is now directory, ignore modification.\n",
           module, __LINE__);
    out->state = BasisState::kSameAsRemote;
  } else if (!in.new_is_dir && local_reg && out->local_digest == in.new_hash) {
    LOG_AT(L_INFO,
           "[INFO] %s(%d): CheckBasisFile: Basis file is the same as the remote file, we are "
           "done.\n",
           module, __LINE__);
    out->state = BasisState::kSameAsRemote;
  } else {
    out->state = BasisState::kChanged;
  }
  return 0;
}

// Without a prepared object nothing can be placed, so every state ends in keeping the local
// object, an error or a retry. With one, only kUnchanged over an existing object looks at the
// types to choose a replacement.
DownloadPlan PlanDownload(bool prepared, BasisState state, bool new_is_dir,
                          const FILE_INFO& local) {
  const bool exists = local.isExist;
  if (!prepared) {
    switch (state) {
      case BasisState::kSameAsRemote:
        return DownloadPlan::kKeepLocal;
      case BasisState::kChanged:
        // A changed object is set aside before the retry. When nothing stands at the path any
        // more, there is nothing to set aside, and the result counts as a lost basis.
        return exists ? DownloadPlan::kSetAsideAndRetry : DownloadPlan::kBasisGone;
      case BasisState::kVanished:
        return DownloadPlan::kBasisGone;
      case BasisState::kUnchanged:
        // Without a local file there was no basis to blame.
        return exists ? DownloadPlan::kPatchFailed : DownloadPlan::kBasisGone;
    }
  }
  switch (state) {
    case BasisState::kSameAsRemote:
      return DownloadPlan::kKeepLocal;
    case BasisState::kChanged:
      return exists ? DownloadPlan::kSetAsideAndPlace : DownloadPlan::kPlace;
    case BasisState::kVanished:
      return DownloadPlan::kPlace;
    case BasisState::kUnchanged:
      break;
  }
  // kUnchanged with nothing at the path is the no-record, nothing-here case.
  if (!exists) {
    return DownloadPlan::kPlace;
  }
  const bool local_dir = local.type == FT_DIR;
  if (new_is_dir) {
    return local_dir ? DownloadPlan::kKeepDir : DownloadPlan::kReplaceFileWithDir;
  }
  // Every non-directory counts as a file here.
  return local_dir ? DownloadPlan::kReplaceTree : DownloadPlan::kReplaceFile;
}

const char* DownloadPlanName(DownloadPlan plan) {
  switch (plan) {
    case DownloadPlan::kPatchFailed:
      return "patch failed";
    case DownloadPlan::kBasisGone:
      return "basis gone";
    case DownloadPlan::kSetAsideAndRetry:
      return "set aside and retry";
    case DownloadPlan::kKeepLocal:
      return "keep local";
    case DownloadPlan::kPlace:
      return "place";
    case DownloadPlan::kSetAsideAndPlace:
      return "set aside and place";
    case DownloadPlan::kReplaceFile:
      return "replace file";
    case DownloadPlan::kReplaceTree:
      return "replace tree";
    case DownloadPlan::kReplaceFileWithDir:
      return "replace file with directory";
    case DownloadPlan::kKeepDir:
      return "keep directory";
  }
  // Reached only for a value outside the enum.
  return "?";
}
