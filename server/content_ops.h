// The content routines the store needs: digest, signature, delta, patch.
#ifndef DODORUZAVE_SERVER_CONTENT_OPS_H_
#define DODORUZAVE_SERVER_CONTENT_OPS_H_

#include <cstdint>
#include <string>

// Works on whole files named by absolute UTF-8 paths; every routine returns
// 0 or a negative ERR_* code and leaves its inputs alone. Implementations
// hold no state between calls and may be used by any thread.
class ContentOps {
 public:
  virtual ~ContentOps() = default;
  // The MD4 digest of `path` as 32 lower-case hexadecimal digits.
  virtual int Md4Hex(const std::string& path, std::string* hex) = 0;
  virtual int Signature(const std::string& in, const std::string& sig_out) = 0;
  // Both of the above for one file; an implementation may read it once.
  virtual int SignatureAndMd4Hex(const std::string& in, const std::string& sig_out,
                                 std::string* hex) {
    const int rc = Md4Hex(in, hex);
    return rc < 0 ? rc : Signature(in, sig_out);
  }
  // Gives up with ERR_TIMEOUT, leaving `delta_out` in part, once `limit_ms`
  // milliseconds have passed since the call (a negative limit: none).
  virtual int Delta(const std::string& sig, const std::string& in, const std::string& delta_out,
                    int64_t limit_ms) = 0;
  virtual int Patch(const std::string& basis, const std::string& delta, const std::string& out) = 0;
};

#endif  // DODORUZAVE_SERVER_CONTENT_OPS_H_
