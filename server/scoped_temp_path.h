// A file name that is unlinked when the holder goes, unless released.
#ifndef DODORUZAVE_SERVER_SCOPED_TEMP_PATH_H_
#define DODORUZAVE_SERVER_SCOPED_TEMP_PATH_H_

#include <unistd.h>

#include <string>
#include <utility>

// Owns the name, not an open file; movable, not copyable; one thread.
class ScopedTempPath {
 public:
  ScopedTempPath() = default;
  explicit ScopedTempPath(std::string path) : m_path(std::move(path)) {}
  ~ScopedTempPath() { Reset(); }
  ScopedTempPath(ScopedTempPath&& other) noexcept : m_path(std::move(other.m_path)) {
    other.m_path.clear();
  }
  ScopedTempPath& operator=(ScopedTempPath&& other) noexcept {
    if (this != &other) {
      Reset();
      m_path = std::move(other.m_path);
      other.m_path.clear();
    }
    return *this;
  }
  ScopedTempPath(const ScopedTempPath&) = delete;
  ScopedTempPath& operator=(const ScopedTempPath&) = delete;

  const std::string& path() const { return m_path; }
  bool empty() const { return m_path.empty(); }
  // Forgets the name: the file now belongs elsewhere (it was renamed).
  void Release() { m_path.clear(); }
  void Reset() {
    if (!m_path.empty()) {
      unlink(m_path.c_str());
      m_path.clear();
    }
  }

 private:
  std::string m_path;
};

#endif  // DODORUZAVE_SERVER_SCOPED_TEMP_PATH_H_
