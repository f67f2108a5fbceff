// The content routines of the running server: rsync and MD4.
#ifndef DODORUZAVE_SERVER_RSYNC_CONTENT_OPS_H_
#define DODORUZAVE_SERVER_RSYNC_CONTENT_OPS_H_

#include <string>

#include "server/content_ops.h"

// Stateless; any thread.
class RsyncContentOps : public ContentOps {
 public:
  // Digest and signature go through rsapi, with UTF-8 paths converted first.
  int Md4Hex(const std::string& path, std::string* hex) override;
  int Signature(const std::string& in, const std::string& sig_out) override;
  int SignatureAndMd4Hex(const std::string& in, const std::string& sig_out,
                         std::string* hex) override;
  // Drives librsync in 64 KiB pieces and checks the limit between them; a file that fails to load
  // as a signature gives ERR_INVAL.
  int Delta(const std::string& sig, const std::string& in, const std::string& delta_out,
            int64_t limit_ms) override;
  // Rebuilds `out` from `basis` and `delta` through rsapi.
  int Patch(const std::string& basis, const std::string& delta, const std::string& out) override;
};

#endif  // DODORUZAVE_SERVER_RSYNC_CONTENT_OPS_H_
