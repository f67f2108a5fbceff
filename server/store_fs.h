// File operations on the server's content tree that cannot be redirected:
// every component below the tree's root is opened relative to its parent
// with O_NOFOLLOW, so a symbolic link planted inside the tree makes the
// operation fail instead of reaching a place outside it.
//
// Paths are store paths (UTF-8, leading "/", already checked by
// ServerPathValid). Results are 0 or a negative ERR_* code; a link or a
// non-directory where a directory is needed gives ERR_INVAL.
#ifndef DODORUZAVE_SERVER_STORE_FS_H_
#define DODORUZAVE_SERVER_STORE_FS_H_

#include <string>

// Opens the directory `dir` ("" is the tree itself) below `root_fd` into
// `*out_fd` (the caller closes it); with `create`, missing directories are
// made on the way.
int StoreFsOpenDir(int root_fd, const std::string& dir, bool create, int* out_fd);

// Opens the regular file at `path` for reading into `*out_fd`.
int StoreFsOpenFile(int root_fd, const std::string& path, int* out_fd);

// Makes the directory at `path` and any missing parents; an existing
// directory is accepted.
int StoreFsMkdir(int root_fd, const std::string& path);

// Moves the file `staged` (an absolute path on the same file system) to
// `path`, replacing a file there; missing parents are made.
int StoreFsInstall(int root_fd, const std::string& path, const std::string& staged);

// Removes whatever is at `path`, a directory with everything below it,
// without following links. Nothing there counts as success.
int StoreFsRemove(int root_fd, const std::string& path);

#endif  // DODORUZAVE_SERVER_STORE_FS_H_
