// Scripted file operations for tests of change notification.
#ifndef DODORUZAVE_LIB_PLATFORM_FILE_OPS_TEST_UTIL_H_
#define DODORUZAVE_LIB_PLATFORM_FILE_OPS_TEST_UTIL_H_

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"

// Runs "op path [arg]" commands separated by ";" below `base`: mkdir P,
// write P TEXT, rm P, rmdir P, mv P Q, chmod P, ln TARGET P (a symbolic
// link P to TARGET, taken as it is written). Each must succeed.
inline void RunOps(const std::string& base, const std::string& ops) {
  std::stringstream all(ops);
  std::string line;
  while (std::getline(all, line, ';')) {
    std::stringstream ls(line);
    std::string op, a, b;
    ls >> op >> a >> b;
    if (op.empty()) {
      continue;
    }
    const std::string pa = base + "/" + a;
    const std::string pb = base + "/" + b;
    int rc = 0;
    if (op == "mkdir") {
      rc = mkdir(pa.c_str(), 0755);
    } else if (op == "write") {
      rc = WriteTextFile(pa, b) ? 0 : -1;
    } else if (op == "rm") {
      rc = unlink(pa.c_str());
    } else if (op == "rmdir") {
      rc = rmdir(pa.c_str());
    } else if (op == "mv") {
      rc = rename(pa.c_str(), pb.c_str());
    } else if (op == "chmod") {
      rc = chmod(pa.c_str(), 0600);
    } else if (op == "ln") {
      rc = symlink(a.c_str(), pb.c_str());
    } else {
      FAIL() << "unknown op " << op;
    }
    ASSERT_EQ(rc, 0) << line;
  }
}

// Appends one byte to `fd` every 2 ms for `seconds`, as a program does that
// keeps a file open while it writes; the number of bytes written. A write
// that fails fails the test and ends the writing.
inline int TrickleWrites(int fd, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int writes = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (write(fd, "x", 1) != 1) {
      ADD_FAILURE() << "write " << writes << " failed";
      break;
    }
    ++writes;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return writes;
}

#endif  // DODORUZAVE_LIB_PLATFORM_FILE_OPS_TEST_UTIL_H_
