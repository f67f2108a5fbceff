#include "fuzz/fuzz_env.h"

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/base/utf8.h"

namespace {

// Every component tag the libraries log under. A tag missing here only
// costs speed: its lines are formatted and written to standard error.
const char* const kComponents[] = {
    "channel_debug",         "channel_ui_debug",       "client_debug",
    "client_task_mgr_debug", "conflict_checker_debug", "detector_debug",
    "event_db_debug",        "event_list_debug",       "excep_list_debug",
    "expander_debug",        "file_op_debug",          "flist_debug",
    "fstat_db_debug",        "proto_client_debug",     "proto_common_debug",
    "rsapi_debug",           "server_debug",           "server_store_debug",
    "sign_mgr_debug",        "syncer_debug",           "sysinfo_mgr",
    "utility_debug",         "watchinfo_db_debug",     "worker_debug",
};

}  // namespace

const std::string& FuzzScratch() {
  static TestDir* dir = [] {
    // Leaked on purpose and removed by the handler below: a static object's
    // destructor could run while a target's own statics still use the folder.
    TestDir* d = new TestDir();
    std::string quiet;
    for (const char* c : kComponents) {
      quiet += std::string(c) + " = 2\n";
    }
    const std::string path = d->Sub("quiet.debug");
    if (!WriteTextFile(path, quiet)) {
      perror("fuzz: quiet.debug");
      abort();
    }
    Logger::Initialize(Logger::STDERR_LOGGER, L"", FromUTF8(path), 0);
    atexit([] { delete dir; });
    return d;
  }();
  return dir->path();
}

std::string FuzzWriteFile(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = FuzzScratch() + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  size_t done = 0;
  while (ok && done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    ok = n > 0;
    done += ok ? static_cast<size_t>(n) : 0;
  }
  if (fd >= 0 && close(fd) != 0) {
    ok = false;
  }
  if (!ok) {
    perror(path.c_str());
    abort();
  }
  return path;
}

std::string FuzzWriteFile(const std::string& name, const std::string& bytes) {
  return FuzzWriteFile(name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void FuzzCheck(bool ok, const char* what) {
  if (!ok) {
    // Through the sanitizer's report channel: libFuzzer keeps it open when
    // it closes the target's own standard error (-close_fd_mask).
    const std::string summary = std::string("fuzz: property broken: ") + what;
    __sanitizer_report_error_summary(summary.c_str());
    abort();
  }
}
