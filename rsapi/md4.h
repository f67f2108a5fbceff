// MD4 digests of whole files, the file hash of the protocol and of the file
// event database.
#ifndef DODORUZAVE_RSAPI_MD4_H_
#define DODORUZAVE_RSAPI_MD4_H_

#include <cstddef>
#include <string>

constexpr size_t kMD4DigestBytes = 16;

// Streams the file in 4096-byte reads into `digest`. 0, or a negative ERR_*
// code: ERR_NOENT (missing file), ERR_IO (open or read error, or anything
// but a regular file: a named pipe is refused at once, not waited on),
// ERR_INVAL (a path that is not valid Unicode or holds a zero character),
// ERR_SYS (MD4 unavailable from the crypto library). Thread-safe.
int RSCalcMD4(const std::wstring& path, unsigned char digest[kMD4DigestBytes]);

// The text form: 32 lower-case hexadecimal digits, high nibble first.
std::wstring RSMD4Hex(const unsigned char digest[kMD4DigestBytes]);

#endif  // DODORUZAVE_RSAPI_MD4_H_
