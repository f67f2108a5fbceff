// Helpers shared by the file-system layer's own files; not for callers of
// fs.h.
#ifndef DODORUZAVE_LIB_PLATFORM_FS_INTERNAL_H_
#define DODORUZAVE_LIB_PLATFORM_FS_INTERNAL_H_

#include <sys/types.h>

#include <string>

#include "lib/platform/fs.h"

// The FILE_TYPE of an lstat mode.
FILE_TYPE FSTypeOfMode(mode_t mode);

// The exact UTF-8 form of a path; false with errno EILSEQ when the path is
// not valid Unicode or holds a zero character.
bool FSNativePath(const std::wstring& path, std::string& out);

// Removes the directory `name` (relative to the open directory `parent_fd`,
// or AT_FDCWD) and everything below it, working on directory descriptors so
// that a directory replaced by a symbolic link meanwhile is not followed.
// Never descends into a directory whose device is not `dev` (another file
// system mounted inside the tree): that directory and its parents stay.
// Every entry is attempted; 0 when all went, -1 otherwise.
int FSRemoveTreeAt(int parent_fd, const std::string& name, dev_t dev);

#endif  // DODORUZAVE_LIB_PLATFORM_FS_INTERNAL_H_
