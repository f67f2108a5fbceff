#include "server/rsync_content_ops.h"

#include "lib/base/utf8.h"
#include "rsapi/md4.h"
#include "rsapi/rsapi.h"

int RsyncContentOps::Md4Hex(const std::string& path, std::string* hex) {
  unsigned char digest[kMD4DigestBytes];
  const int rc = RSCalcMD4(FromUTF8(path), digest);
  if (rc < 0) {
    return rc;
  }
  *hex = ToUTF8(RSMD4Hex(digest));
  return 0;
}

int RsyncContentOps::Signature(const std::string& in, const std::string& sig_out) {
  return RSCalcSign(FromUTF8(in), FromUTF8(sig_out));
}

int RsyncContentOps::Delta(const std::string& sig, const std::string& in,
                           const std::string& delta_out) {
  return RSCalcDelta(FromUTF8(sig), FromUTF8(in), FromUTF8(delta_out));
}

int RsyncContentOps::Patch(const std::string& basis, const std::string& delta,
                           const std::string& out) {
  return RSPatchFile(FromUTF8(basis), FromUTF8(delta), FromUTF8(out));
}
