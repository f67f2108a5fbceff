// Reversible scrambling of stored and transmitted passwords. This hides a
// password from a casual look at the configuration file or a capture; it is
// not encryption against anyone who has the program.
#ifndef DODORUZAVE_LIB_SYNC_PASS_H_
#define DODORUZAVE_LIB_SYNC_PASS_H_

#include <string>

// Blowfish CFB-64 under the program's fixed key and vector, then Base64.
// An empty input gives an empty output and 0. -1 with `out` empty for a
// text longer than kBase64MaxInput bytes (lib/base64.h): the text form
// would not fit the fixed buffers that read it back.
int SyncPassEnc(const std::string& plain, std::string& out);

// The reverse. -1 with `out` empty when `text` is not Base64; otherwise 0
// and the deciphered bytes up to the first zero byte.
int SyncPassDec(const std::string& text, std::string& out);

#endif  // DODORUZAVE_LIB_SYNC_PASS_H_
