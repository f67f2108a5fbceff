// The folder of rsync signature files.
#ifndef DODORUZAVE_CLIENT_SIGN_MGR_H_
#define DODORUZAVE_CLIENT_SIGN_MGR_H_

#include <cstdint>
#include <string>

// Process-wide, static members only. The folder is set once by the main
// thread at start-up, before any worker runs, and only read afterwards; the
// id operations touch only the file system, so any thread may call them.
//
// The signatures the synchronisation uses are made in the folder by the
// transfers and named by the file event database's rows (removed by its
// delete trigger, and by DropReplaced when a commit names a newer one); the
// id-named files here are "<folder>/<id>.sig".
class SignMgr {
 public:
  // Stores the folder and creates it with any missing parents; an existing
  // folder keeps its contents. A folder that cannot be created is logged by
  // the file-system layer and still gives 0: the store is then used only by
  // failing individual transfers. An empty path gives ERR_INVAL and leaves
  // the store without a folder.
  static int initialize(const std::wstring& folder);

  // The path of the signature file of `id`, when that file exists: 0. A
  // missing file or no folder: -1 with `path` empty.
  static int getSignFilePath(uint64_t id, std::wstring& path);

  // Removes the signature file of `id`; a missing file counts as removed.
  // 0, -1 with no folder, or the removal's negative result.
  static int rmSignFile(uint64_t id);

  // Removes the signature file at `path` (a full path), or nothing when it
  // is missing. Anything but a regular file or a symbolic link (removed as
  // a link) is left alone: a signature is never a directory, and a tree must
  // not vanish because a row named it.
  // 0, or a negative result of the file-system layer (-1 for a non-file).
  static int removeSignatureFile(const std::wstring& path);

  // The folder; empty before initialize. Transfers make their signatures
  // here.
  static const std::wstring& folder() { return m_SignFolderPath; }

  // After a commit that replaced a row naming the signature `before` by one
  // naming `now`: removes `before`, which nothing names any more. Nothing
  // for an empty `before`, for `now` itself, or for a file outside the
  // folder (not ours to remove). 0, or removeSignatureFile's result
  // (logged: the file is left for the start-up check).
  static int DropReplaced(const std::wstring& before, const std::wstring& now);

  // Start-up, after the file event database is open and before any
  // transfer runs: makes the folder and the rows agree again, wherever an
  // earlier run stopped. A regular file in the folder that no existing row
  // names is removed (a signature whose transfer never committed, or one a
  // commit replaced); a row that names a missing file has the name cleared,
  // so that the path's next transfer is whole. Returns how many files were
  // removed, or the failure's code when the rows or the folder cannot be
  // read (nothing is removed then).
  static int Reconcile();

 private:
  static std::wstring m_SignFolderPath;
};

#endif  // DODORUZAVE_CLIENT_SIGN_MGR_H_
