// How much room a file system has left: what decides whether something of
// a given size may be written there at all.
#ifndef DODORUZAVE_LIB_PLATFORM_FS_SPACE_H_
#define DODORUZAVE_LIB_PLATFORM_FS_SPACE_H_

#include <cstdint>
#include <string>

// The bytes a process without special rights may still write on the file
// system that holds the directory `dir` (statvfs: available blocks times
// their size), at most the cap FSSetFreeSpaceCap set. 0 with `*bytes` set;
// ERR_INVAL for a path that is not valid Unicode or holds a zero character;
// otherwise the errno of statvfs as a code (ERR_NOENT for a missing
// directory), with `*sys_errno` (if given) the errno. Nothing is logged:
// the caller knows what the figure was wanted for. Any thread.
int FSFreeSpace(const std::wstring& dir, uint64_t* bytes, int* sys_errno = nullptr);

// For tests, which cannot fill a disk: FSFreeSpace reports no more than
// `bytes` from now on; UINT64_MAX (the start) reports the file system's own
// figure. Process-wide, any thread.
void FSSetFreeSpaceCap(uint64_t bytes);

#endif  // DODORUZAVE_LIB_PLATFORM_FS_SPACE_H_
