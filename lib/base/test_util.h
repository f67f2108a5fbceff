// Helpers for unit tests only.
#ifndef DODORUZAVE_LIB_BASE_TEST_UTIL_H_
#define DODORUZAVE_LIB_BASE_TEST_UTIL_H_

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/log.h"
#include "lib/base/utf8.h"

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes. Owned by one test.
class TestDir {
 public:
  TestDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/dz-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      // Without its directory a test would write next to "/": stop here.
      perror("TestDir");
      abort();
    }
    m_path = tmpl;
  }
  ~TestDir() {
    if (!m_path.empty()) {
      // The path came from mkdtemp and holds no shell characters.
      std::string cmd = "rm -rf '" + m_path + "'";
      if (system(cmd.c_str()) != 0) {
        perror("TestDir cleanup");
      }
    }
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return m_path; }
  std::wstring wpath() const { return std::wstring(m_path.begin(), m_path.end()); }
  std::string Sub(const std::string& rel) const { return m_path + "/" + rel; }

 private:
  std::string m_path;
};

inline bool WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// `n` pseudo-random bytes of any value; the same seed gives the same bytes,
// so a failing case can be run again.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) {
    c = static_cast<char>(gen() & 0xff);
  }
  return s;
}

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Logs to `log_path` (FILE_LOGGER, 20 parts) with the thresholds
// `thresholds` ("worker_debug = 7\n"), written to `debug_path` first.
// Whether the logger took them.
inline bool StartFileLog(const std::string& log_path, const std::string& debug_path,
                         const std::string& thresholds) {
  return WriteTextFile(debug_path, thresholds) &&
         Logger::Initialize(Logger::FILE_LOGGER, FromUTF8(log_path), FromUTF8(debug_path), 20) == 0;
}

// What the file logger (FILE_LOGGER at `log_path`, thresholds from
// `debug_path`, 20 parts) has written: the logger is closed first, so that
// everything is in the file, and then opened again as it was.
inline std::string ReadFileLog(const std::string& log_path, const std::string& debug_path) {
  Logger::Destroy();
  std::string log = ReadTextFile(log_path);
  Logger::Initialize(Logger::FILE_LOGGER, FromUTF8(log_path), FromUTF8(debug_path), 20);
  return log;
}

// The names in the folder `path`, sorted, without "." and ".."; none when
// it cannot be read.
inline std::vector<std::string> DirNames(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (struct dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") {
        names.push_back(n);
      }
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

#endif  // DODORUZAVE_LIB_BASE_TEST_UTIL_H_
