// Standard Base64 (RFC 4648 alphabet, "=" fill, no line breaks).
#ifndef DODORUZAVE_LIB_BASE64_H_
#define DODORUZAVE_LIB_BASE64_H_

#include <cstddef>
#include <string>

// The encoded text of any number of bytes.
std::string Base64Encode(const void* data, size_t len);

// The fixed-buffer forms shared with the server side: the size of the text
// buffer they return and the most input bytes that fit in it.
constexpr size_t kBase64BufferBytes = 3072;
constexpr int kBase64MaxInput = 2301;  // 4 * ceil(2301 / 3) = 3068 characters

// A newly allocated, zero-filled kBase64BufferBytes buffer holding the
// encoding of `len` bytes; the caller releases it with delete[]. Null for a
// null input, a negative length or more than kBase64MaxInput bytes (which
// would not fit; a longer input is refused rather than encoded in part).
// The OneLine form encodes only up to the first zero byte of the input.
char* SzBase64EncBuffer(const unsigned char* data, int len);
char* SzBase64EncOneLine(const unsigned char* data, int len);

// Decodes `len` characters of `text` into `out`. *outLen is the capacity on
// entry and the decoded length on return. False for a null argument, a
// length that is not a multiple of 4, a character outside the alphabet, a
// misplaced "=" or too little capacity (out may then hold part of the
// result). An empty input decodes to 0 bytes.
bool EncBase64Dec(const char* text, size_t len, char* out, size_t* outLen);

#endif  // DODORUZAVE_LIB_BASE64_H_
