// The comparison of a rescan: the folder's tree against the tree the event
// database records, and the events that bring the two together.
#ifndef DODORUZAVE_CLIENT_TREE_COMPARE_H_
#define DODORUZAVE_CLIENT_TREE_COMPARE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "client/file_list.h"

// One event a rescan asks for.
struct RescanStep {
  enum Kind { UPLOAD = 0, REMOVE = 1, DOWNLOAD = 2 };
  Kind kind = UPLOAD;
  std::wstring path;  // begins with "/"
  bool is_dir = false;
};

struct RescanPlan {
  // In the order they are to be pushed: a directory before what it holds.
  std::vector<RescanStep> steps;
  size_t removals = 0;
  // Recorded entries not seen on disk below a directory whose listing was
  // cut short: neither removed nor downloaded, left as they are.
  size_t left_alone = 0;
  // False: the comparison was stopped before its end; the plan is partial.
  bool complete = true;
};

// Compares `local` (what is on disk) with `recorded` (the existing rows of
// the event database), both rooted at the watched folder, at and below
// `scope` ("/" for the whole folder, else a directory path, whose own entry
// is compared too). Each path is classified exactly once, the same
// directory of both trees at a time, its entries by name:
//
//   on disk only                 -> UPLOAD (a directory: and all below it)
//   recorded only                -> REMOVE, or with `merge` DOWNLOAD
//                                   (a directory: and all recorded below)
//   files, same mtime and size   -> nothing; otherwise UPLOAD
//   directories on both sides    -> nothing; their entries are compared
//   a file on one side and a directory on the other (a type change)
//                                -> UPLOAD of the kind on disk (and all
//                                   below it); nothing for the recorded
//                                   kind, whose removal is that upload's
//
// A recorded entry that is absent from an unlisted local directory was not
// seen, which does not make it missing: it is counted in left_alone and
// nothing is asked for it or below it. The working directory at the top
// of the folder is never compared. `stop` is asked between entries; when it
// says true the comparison ends with plan->complete false.
void CompareTrees(const FileList& local, const FileList& recorded, const std::wstring& scope,
                  bool merge, const std::function<bool()>& stop, RescanPlan* plan);

#endif  // DODORUZAVE_CLIENT_TREE_COMPARE_H_
