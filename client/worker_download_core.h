// The download's decisions, apart from the file system and the network:
// whether a server path can be stored here, what the local object is
// against its record and the new object (the basis check), and what the
// download does about it.
#ifndef DODORUZAVE_CLIENT_WORKER_DOWNLOAD_CORE_H_
#define DODORUZAVE_CLIENT_WORKER_DOWNLOAD_CORE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "lib/platform/fs.h"

// Why a full local path (UTF-8) cannot be stored on this system: a
// component longer than NAME_MAX bytes or a whole longer than PATH_MAX - 1
// (room for the terminating zero). nullptr when it can.
const char* DownloadPathProblem(const std::string& full_path);

// The local object against its record and the new object.
enum class BasisState {
  kUnchanged,     // as last synchronised (or nothing there and no record)
  kVanished,      // recorded, and gone
  kSameAsRemote,  // already what the server has
  kChanged,       // holds something the server never saw
};

struct BasisInput {
  bool has_record = false;  // a live row for the path
  bool record_is_dir = false;
  uint64_t record_size = 0;
  std::wstring record_hash;
  FILE_INFO local;  // FSStat of the path just now
  bool new_is_dir = false;
  uint64_t new_size = 0;  // announced, for a file
  std::wstring new_hash;  // announced, for a file
};

struct BasisResult {
  BasisState state = BasisState::kChanged;
  // The local file's MD4 when the check computed it; empty otherwise.
  std::wstring local_digest;
};

// The MD4 of the local file as 32 hexadecimal digits: 0, or a negative
// code (logged by the callee).
using LocalDigest = std::function<int(std::wstring* md4)>;

// Classifies the local object. Each finding is logged at INFO under
// "worker_debug", naming `module`. The digest is asked for only where the
// sizes leave the answer open, and only of a regular file. 0 with `out`
// set, or ERR_SYS when the digest fails (logged).
int CheckBasisFile(const char* module, const BasisInput& in, const LocalDigest& digest,
                   BasisResult* out);

// What the download does once it knows whether its new object is ready
// (`prepared`) and what the local object is.
enum class DownloadPlan {
  kPatchFailed,         // the delta did not give the content; the basis is fine: ERR_SYS
  kBasisGone,           // the delta's basis went away meanwhile: ERR_INT, try again
  kSetAsideAndRetry,    // the basis changed: it goes to a conflict name, ERR_INT
  kKeepLocal,           // the local object already is the new one: time and record only
  kPlace,               // nothing stands at the path: put the new object there
  kSetAsideAndPlace,    // a changed local object goes to a conflict name first
  kReplaceFile,         // an unchanged file gives way to the new file
  kReplaceTree,         // an unchanged directory gives way to the new file
  kReplaceFileWithDir,  // an unchanged file gives way to the new directory
  kKeepDir,             // the directory stays; time and record only
};

DownloadPlan PlanDownload(bool prepared, BasisState state, bool new_is_dir, const FILE_INFO& local);

// For logs and test names.
const char* DownloadPlanName(DownloadPlan plan);

#endif  // DODORUZAVE_CLIENT_WORKER_DOWNLOAD_CORE_H_
