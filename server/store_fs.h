// File operations on the server's content trees that cannot be redirected:
// every component below a tree's root is opened relative to its parent
// with O_NOFOLLOW, so a symbolic link planted inside the tree makes the
// operation fail instead of reaching a place outside it.
//
// Paths are store paths (UTF-8, leading "/", already checked by
// ServerPathValid); a name is one component. Results are 0 or a negative
// ERR_* code; a link or a non-directory where a directory is needed gives
// ERR_INVAL. Stateless; any thread, as long as the callers keep two
// threads off one path.
#ifndef DODORUZAVE_SERVER_STORE_FS_H_
#define DODORUZAVE_SERVER_STORE_FS_H_

#include <sys/stat.h>

#include <string>
#include <vector>

#include "lib/base/scoped_fd.h"

// Opens the directory `dir` ("" is the tree itself) below `root_fd` into
// `*out`; with `create`, missing directories are made on the way.
int StoreFsOpenDir(int root_fd, const std::string& dir, bool create, ScopedFd* out);

// Opens the regular file at `path` (a name, or a path below `root_fd`) for
// reading into `*out`.
int StoreFsOpenFile(int root_fd, const std::string& path, ScopedFd* out);

// Whether a directory could be made at `dir` without following a link: 0
// when every component that exists is a real directory (missing ones are
// fine), ERR_INVAL when one is a link or something else. Changes nothing.
int StoreFsCheckDir(int root_fd, const std::string& dir);

// Makes the directory at `path` and any missing parents; an existing
// directory is accepted.
int StoreFsMkdir(int root_fd, const std::string& path);

// Writes the content of the file at `path` to the disk (fsync). 0 or a
// negative ERR_* code. A file synced this way before StoreFsPlace costs
// that call no second write of its content: an upload syncs what it staged
// before it takes the store's lock.
int StoreFsSync(const std::string& path);

// Moves the file `staged` (an absolute path on the same file system) to
// `name` in `dir_fd`, replacing a file there. Its content reaches the disk
// before its name and the name before the return, so a crash never leaves
// the name on a partly written file.
int StoreFsPlace(const std::string& staged, int dir_fd, const std::string& name);

// Makes `path` below `root_fd` a further name of the file `name` in
// `from_fd`, replacing whatever is at `path` (a directory with everything
// below it) in one rename; missing parents are made. `tmp_fd` and
// `tmp_name` name a free place on the same file system for the link on its
// way.
int StoreFsLinkInto(int from_fd, const std::string& name, int root_fd, const std::string& path,
                    int tmp_fd, const std::string& tmp_name);

// Removes whatever is at `path` (or `name` directly in `root_fd`), a
// directory with everything below it, without following links. Nothing
// there counts as success.
int StoreFsRemove(int root_fd, const std::string& path);

// One entry of a directory listing: its name and lstat-like status.
struct StoreFsEntry {
  std::string name;
  struct stat st;
};

// The entries of the open directory `dir_fd` ("." and ".." left out).
int StoreFsList(int dir_fd, std::vector<StoreFsEntry>* out);

#endif  // DODORUZAVE_SERVER_STORE_FS_H_
