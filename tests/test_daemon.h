// What the end-to-end tests of the daemon share: the files a daemon finds
// beside its configuration.
#ifndef DODORUZAVE_TESTS_TEST_DAEMON_H_
#define DODORUZAVE_TESTS_TEST_DAEMON_H_

#include <sys/stat.h>

#include <string>

#include "lib/base/test_util.h"

// Lays out, in `dir` (the folder of the daemon's configuration file), what
// the daemon reads beside it: conf/filter, the default filter, and
// log/dodoruzave_c.debug with the log thresholds `debug` ("client_debug =
// 6\n..."); its log is then log/dodoruzave_c.log. False when a folder
// already exists or a file cannot be written.
inline bool LayOutDaemonFiles(const std::string& dir, const std::string& debug) {
  return mkdir((dir + "/log").c_str(), 0700) == 0 && mkdir((dir + "/conf").c_str(), 0700) == 0 &&
         WriteTextFile(dir + "/conf/filter", ReadTextFile(DZ_SOURCE_DIR "/conf/filter.default")) &&
         WriteTextFile(dir + "/log/dodoruzave_c.debug", debug);
}

#endif  // DODORUZAVE_TESTS_TEST_DAEMON_H_
