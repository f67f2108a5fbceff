// The rsync routines the upload and the download share, with the worker's
// log texts.
#include "client/worker.h"

#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/temp_file.h"
#include "rsapi/md4.h"
#include "rsapi/rsapi.h"

namespace {

// Every message in this file is logged under this tag, so a debug config line naming it, as in
// `worker_debug = 7`, turns the debug output on.
constexpr const char* kTag = "worker_debug";

// Pastes the level name into `Logger::level`, so callers pass a bare name such as L_ERR and the
// tag is added for them.
#define LOG_AT(level, ...) Logger::LogMsg(Logger::level, kTag, __VA_ARGS__)

}  // namespace

// Writes the rsync signature of `file` to the temp file's path. A negative code from RSCalcSign is
// logged and returned as it is; any other result becomes 0.
int Worker::CalculateSignature(const std::wstring& file, const TempFile& signature) {
  const int rc = RSCalcSign(file, signature.getPath());
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): CalculateSignature: Failed to calculate signature for '%s'\n",
           m_module, __LINE__, ToUTF8(file).c_str());
    return rc;
  }
  return 0;
}

// A failure is logged only as a notice whose text says the whole file will be uploaded. On success
// both paths are logged at debug level.
int Worker::CalculateDelta(const std::wstring& signature, const std::wstring& file,
                           const TempFile& delta) {
  const std::wstring delta_path = delta.getPath();
  const int rc = RSCalcDelta(signature, file, delta_path);
  if (rc < 0) {
    LOG_AT(L_NOTICE,
           "[NOTE] %s(%d): CalculateDelta: Failed to calculate delta for '%s', upload whole "
           "file\n",
           m_module, __LINE__, ToUTF8(file).c_str());
    return rc;
  }
  LOG_AT(L_DEBUG, "[DEBUG] %s(%d): delta: %s, signature: %s\n", m_module, __LINE__,
         ToUTF8(delta_path).c_str(), ToUTF8(signature).c_str());
  return 0;
}

// `md4` is cleared first, so a failed digest leaves it empty rather than holding an earlier value.
// The tests match this log text exactly, spelling included.
int Worker::CalculateMD4(const std::wstring& file, std::wstring& md4) {
  md4.clear();
  unsigned char digest[kMD4DigestBytes];
  const int rc = RSCalcMD4(file, digest);
  if (rc < 0) {
    LOG_AT(L_ERR, "[ERROR] %s(%d): CaculateMD4: Failed to calculate checksum for '%s'\n", m_module,
           __LINE__, ToUTF8(file).c_str());
    return rc;
  }
  // Turns the kMD4DigestBytes-byte digest into hex text; for "abc" that is
  // a448017aaf21d8525fc10ae87aa6729d.
  md4 = RSMD4Hex(digest);
  return 0;
}

namespace {

// The digest and the signature of `what` as one routine made them (`rc`):
// `md4` in hex, or the failure, logged.
int TakeMD4AndSignature(const char* module, int line, int rc, const unsigned char* digest,
                        const std::wstring& what, std::wstring& md4) {
  // The caller passes its own module and `__LINE__`, so the log names the overload that failed,
  // not this helper.
  if (rc < 0) {
    LOG_AT(L_ERR,
           "[ERROR] %s(%d): CalculateMD4AndSignature: Failed to calculate checksum and signature "
           "for '%s'\n",
           module, line, ToUTF8(what).c_str());
    return rc;
  }
  md4 = RSMD4Hex(digest);
  return 0;
}

}  // namespace

// Works from a file; one pass of RSCalcSignAndMD4 gives both the signature and the digest.
int Worker::CalculateMD4AndSignature(const std::wstring& file, std::wstring& md4,
                                     const TempFile& signature) {
  md4.clear();
  unsigned char digest[kMD4DigestBytes];
  const int rc = RSCalcSignAndMD4(file, signature.getPath(), digest);
  return TakeMD4AndSignature(m_module, __LINE__, rc, digest, file, md4);
}

// Works from bytes held in memory; `what` is used only to name them in the failure log.
int Worker::CalculateMD4AndSignature(const std::string& content, const std::wstring& what,
                                     std::wstring& md4, const TempFile& signature) {
  md4.clear();
  unsigned char digest[kMD4DigestBytes];
  const int rc = RSCalcSignAndMD4Bytes(content, signature.getPath(), digest);
  return TakeMD4AndSignature(m_module, __LINE__, rc, digest, what, md4);
}
