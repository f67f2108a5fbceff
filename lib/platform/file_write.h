// Writing a small file whole, with the permissions it must have from the
// first byte on (a private key is never readable by others, not even for
// a moment).
#ifndef DODORUZAVE_LIB_PLATFORM_FILE_WRITE_H_
#define DODORUZAVE_LIB_PLATFORM_FILE_WRITE_H_

#include <string>

// Creates or replaces the regular file `path` (a symbolic link there is
// refused) with `bytes`, its mode `mode`, and syncs it. 0, or ERR_SYS with
// `*sys_errno` (if given) the reason.
int FileWriteWhole(const std::string& path, const std::string& bytes, int mode,
                   int* sys_errno = nullptr);

#endif  // DODORUZAVE_LIB_PLATFORM_FILE_WRITE_H_
