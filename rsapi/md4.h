// MD4 digests of whole files, the file hash of the protocol and of the file
// event database.
#ifndef DODORUZAVE_RSAPI_MD4_H_
#define DODORUZAVE_RSAPI_MD4_H_

#include <cstddef>
#include <string>

constexpr size_t kMD4DigestBytes = 16;

struct evp_md_ctx_st;

// Streams the file in 4096-byte reads into `digest`. 0, or a negative ERR_*
// code: ERR_NOENT (missing file), ERR_IO (open or read error, or anything
// but a regular file: a named pipe is refused at once, not waited on),
// ERR_INVAL (a path that is not valid Unicode or holds a zero character),
// ERR_SYS (MD4 unavailable from the crypto library). Thread-safe.
int RSCalcMD4(const std::wstring& path, unsigned char digest[kMD4DigestBytes]);

// An MD4 digest fed piece by piece, the same as RSCalcMD4's, for a routine
// that reads a file for another purpose as well. One thread at a time;
// owns its digest state.
class MD4Stream {
 public:
  MD4Stream();
  ~MD4Stream();
  MD4Stream(const MD4Stream&) = delete;
  MD4Stream& operator=(const MD4Stream&) = delete;

  // False when MD4 is unavailable from the crypto library (then every call
  // below fails).
  bool Ok() const { return m_ctx != nullptr; }
  // True, or false on a failure of the crypto library.
  bool Update(const void* data, size_t len);
  // The digest of everything fed; the stream is used up.
  bool Final(unsigned char digest[kMD4DigestBytes]);

 private:
  evp_md_ctx_st* m_ctx = nullptr;
};

// The text form: 32 lower-case hexadecimal digits, high nibble first.
std::wstring RSMD4Hex(const unsigned char digest[kMD4DigestBytes]);

#endif  // DODORUZAVE_RSAPI_MD4_H_
