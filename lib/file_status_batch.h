// Status writes waiting for the file status database, reduced to what their
// effect needs: one record per path and the subtree removals, so a batch
// stays as small as the set of paths it touches however long the database
// is held by a reader. Pure code: no database, no clock.
#ifndef DODORUZAVE_LIB_FILE_STATUS_BATCH_H_
#define DODORUZAVE_LIB_FILE_STATUS_BATCH_H_

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/file_status_db.h"

// Applying Changes() to a database has the effect of applying every Set and
// Remove in the order they were made. A value type, used by one thread at a
// time (its owner guards it).
class FileStatusBatch {
 public:
  // Paths are full local paths in UTF-8 with "/" separators.
  void Set(const std::string& path, int file_type, int sync_status);
  // The record of `path` and every record below it.
  void Remove(const std::string& path);
  // Appends the writes of `newer`, made after every write of this batch.
  void Append(const FileStatusBatch& newer);

  bool empty() const { return m_removals.empty() && m_sets.empty(); }
  size_t size() const { return m_removals.size() + m_sets.size(); }
  // The removals first, then the records set; each path once.
  std::vector<FileStatusChange> Changes() const;

 private:
  struct Record {
    int file_type;
    int sync_status;
  };
  // A removal takes in the records set and the removals made before it at
  // or below its path, so each path appears once in each container.
  std::set<std::string> m_removals;
  std::map<std::string, Record> m_sets;
};

// Whether `path` is `root` or lies below it.
bool PathAtOrBelow(const std::string& path, const std::string& root);

#endif  // DODORUZAVE_LIB_FILE_STATUS_BATCH_H_
