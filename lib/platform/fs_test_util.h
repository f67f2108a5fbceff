// Test-only: paths in the form the file-system layer takes them, and what
// is on the disk, looked at without following a link.
#ifndef DODORUZAVE_LIB_PLATFORM_FS_TEST_UTIL_H_
#define DODORUZAVE_LIB_PLATFORM_FS_TEST_UTIL_H_

#include <sys/stat.h>

#include <string>

#include "lib/base/utf8.h"
#include "lib/platform/fs.h"

inline std::wstring W(const std::string& s) {
  return FromUTF8(s);
}

// Whether anything, a dangling link included, is at `p`.
inline bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Opens a listing of `dir` and reads its first entry: FSReadDir's result,
// with the errno of a failure in `*sys_errno`.
inline int ReadFirstEntry(const std::wstring& dir, int* sys_errno) {
  DIR_HANDLE dh;
  FSOpenDir(dir, 0, dh);
  DIR_ENTRY entry;
  return FSReadDir(dh, entry, sys_errno);
}

#endif  // DODORUZAVE_LIB_PLATFORM_FS_TEST_UTIL_H_
