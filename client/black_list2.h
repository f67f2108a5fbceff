// The loaded filter rules the workers test every path against.
#ifndef DODORUZAVE_CLIENT_BLACK_LIST2_H_
#define DODORUZAVE_CLIENT_BLACK_LIST2_H_

#include <cstdint>
#include <string>

#include "filter/filter.h"

// Owns one Filter. Loaded (or cleared) by one thread before the workers
// start; afterwards only the const tests run, from any number of threads at
// once. Not copyable.
class BlackList2 {
 public:
  BlackList2();
  ~BlackList2();
  BlackList2(const BlackList2&) = delete;
  BlackList2& operator=(const BlackList2&) = delete;

  // Replaces the rules with those of the file. 0, or -1 with no rules
  // loaded (every test passes then; the caller must not go on).
  // LoadError() then says why.
  int Load(const std::wstring& path);
  void Clear();

  bool IsLoaded() const { return m_loaded; }
  // The file and the reason of the last failed Load, for the user; empty
  // after a successful one.
  const std::string& LoadError() const { return m_load_error; }

  const Filter& GetFilter() const { return m_filter; }
  int GetMajorVersion() const { return m_filter.version.major; }
  int GetMinorVersion() const { return m_filter.version.minor; }

  // `path` is relative to the watched folder and starts with "/". 0 when
  // allowed, otherwise a FilterTestResult; a path that is not valid
  // Unicode is not testable (-1).
  int TestFilePath(const std::wstring& path) const;
  int TestDirectoryPath(const std::wstring& path) const;
  int TestFileSize(uint64_t size) const;
  // `size` is the UTF-8 byte length of the full local path, which is what
  // the file systems limit; TestFullPath measures it.
  int TestFullPathSize(uint64_t size) const;
  int TestFullPath(const std::wstring& full_path) const;

 private:
  int TestPath(const std::wstring& path, bool is_directory) const;

  Filter m_filter;
  bool m_loaded = false;
  std::string m_load_error;
};

#endif  // DODORUZAVE_CLIENT_BLACK_LIST2_H_
