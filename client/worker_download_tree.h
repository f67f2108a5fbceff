// Whether a local directory tree may go without losing anything the server
// has not seen.
#ifndef DODORUZAVE_CLIENT_WORKER_DOWNLOAD_TREE_H_
#define DODORUZAVE_CLIENT_WORKER_DOWNLOAD_TREE_H_

#include <functional>
#include <string>

// The MD4 of a file (full path) as 32 hexadecimal digits: 0, or a negative
// code (logged by the callee).
using FileDigest = std::function<int(const std::wstring& file, std::wstring* md4)>;

// True when every object in the tree at `tree` (a full path; the tree may
// have been moved out of the watched folder to hold it still) is exactly
// what the file event database records for it under the relative path
// `rel` it had in the watched folder: each directory has a live directory
// row, each regular file a live file row with its size and its MD4
// (`digest`), and nothing else (a link, a special file) is there. Anything
// without such a row was never synchronised and makes the tree unsafe, as
// does a directory that cannot be read or a digest or lookup that fails.
// The first finding is logged at INFO under "worker_debug" naming `module`.
// Reads the database and the file system; any thread.
//
// The download uses it before a directory gives way to a file; the local
// removals make the same judgement of a tree.
bool SafeToRemoveTree(const char* module, const std::wstring& tree, const std::wstring& rel,
                      const FileDigest& digest);

#endif  // DODORUZAVE_CLIENT_WORKER_DOWNLOAD_TREE_H_
