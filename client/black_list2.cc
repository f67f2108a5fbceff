/*
 * Wraps one Filter. Load reads a rule file into it, and Clear frees it only when it is loaded. The
 * path tests convert wide paths to UTF-8 before asking the filter. A failed Load leaves the list
 * cleared and keeps the reason for LoadError.
 */
#include "client/black_list2.h"

#include "lib/base/utf8.h"

BlackList2::BlackList2() {
  filter_init(&m_filter);
}

BlackList2::~BlackList2() {
  Clear();
}

// Clear runs first, so a load that fails leaves no rules at all instead of the previous ones.
int BlackList2::Load(const std::wstring& path) {
  Clear();
  FilterReadStatus status;
  if (filter_read(&m_filter, path, &status) != 0) {
    m_load_error = filter_read_error_text(path, status);
    return -1;
  }
  m_load_error.clear();
  m_loaded = true;
  return 0;
}

void BlackList2::Clear() {
  if (m_loaded) {
    filter_destroy(&m_filter);
    m_loaded = false;
  }
}

int BlackList2::TestPath(const std::wstring& path, bool is_directory) const {
  // No fixed buffer: a long path is judged whole, never cut to a shorter
  // one that might pass.
  std::string utf8;
  if (NativeStrToUTF8(path, utf8) != 0) {
    return FILTER_BAD_PATH;
  }
  return filter_test_path(&m_filter, is_directory, utf8);
}

int BlackList2::TestFilePath(const std::wstring& path) const {
  return TestPath(path, false);
}

int BlackList2::TestDirectoryPath(const std::wstring& path) const {
  return TestPath(path, true);
}

int BlackList2::TestFileSize(uint64_t size) const {
  return filter_test_file_size(&m_filter, size);
}

int BlackList2::TestFullPathSize(uint64_t size) const {
  return filter_test_full_path_size(&m_filter, size);
}

// Only the UTF-8 byte length is tested. A path of six characters can be refused where one of five
// fits, when some of its characters take two bytes.
int BlackList2::TestFullPath(const std::wstring& full_path) const {
  std::string utf8;
  if (NativeStrToUTF8(full_path, utf8) != 0) {
    return FILTER_BAD_PATH;
  }
  return TestFullPathSize(utf8.size());
}
