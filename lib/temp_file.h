// A handle on a temporary file whose lifetime is shared by its copies.
#ifndef DODORUZAVE_LIB_TEMP_FILE_H_
#define DODORUZAVE_LIB_TEMP_FILE_H_

#include <memory>
#include <string>

// Owns (with its copies) one temporary file made by FSMktemp. Copies share
// one state: the last copy to go removes the file unless it was made
// permanent, a remove through any copy is seen by all, and a permanent file
// stays whichever copy goes last. Assignment releases the old share first
// (removing the old file when it was the last non-permanent holder) and is
// safe on itself.
//
// A handle and its copies are used by one thread (the worker that owns the
// transfer). initialize is called once before any worker starts.
class TempFile {
 public:
  // An empty prefix means the default prefix set by initialize.
  explicit TempFile(const std::wstring& prefix = std::wstring());

  TempFile(const TempFile& other) = default;
  TempFile& operator=(const TempFile& other) = default;
  ~TempFile() = default;

  // Creates a new empty file in the prefix directory; it is not permanent,
  // whatever an earlier file of this handle became. 0; ERR_INVAL (logged,
  // nothing created) when the prefix is not an absolute folder, as before
  // initialize for a handle made without one; -1 when this handle already
  // holds a file (it is kept) or the file cannot be made.
  int create();

  // The file's path; empty before create and after remove.
  std::wstring getPath() const;

  // Deletes the file for every copy. The result of the removal (0 or
  // FSRemove's negative code); the handles hold no file afterwards either
  // way.
  int remove();

  // The file outlives all handles: it has been moved into place.
  void convert_permanent();

  // The directory of temporary files for handles made without a prefix;
  // until it is set, such handles create nothing.
  static int initialize(const std::wstring& prefix);

 private:
  struct State;

  std::wstring m_tmp_prefix;
  std::shared_ptr<State> m_state;

  static std::wstring default_prefix;
};

#endif  // DODORUZAVE_LIB_TEMP_FILE_H_
