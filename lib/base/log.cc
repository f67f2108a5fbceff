#include "lib/base/log.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "lib/base/config.h"
#include "lib/base/mutex.h"
#include "lib/base/scoped_fd.h"
#include "lib/base/utf8.h"

namespace {

// The fallback threshold: warnings and worse. A component without an entry
// gets it; "default_component" is only an entry like any other.
constexpr int kDefaultThreshold = Logger::L_WARNING;

// Constant-initialised: ready before any dynamic initialiser runs.
Mutex log_lock;
std::map<std::string, int, std::less<>> log_level GUARDED_BY(log_lock);
Logger::Type log_type GUARDED_BY(log_lock) = Logger::STDOUT_LOGGER;
ScopedFile log_file GUARDED_BY(log_lock);  // the file log, while one is open
// The output: log_file's stream, stdout or stderr. nullptr stands for
// standard error before Initialize.
FILE* log_fp GUARDED_BY(log_lock) = nullptr;
bool log_fp_set GUARDED_BY(log_lock) = false;
long log_size GUARDED_BY(log_lock) = -1;  // characters in the current file; -1 when not a file
int rotate_cnt GUARDED_BY(log_lock) = 20;
std::string log_path GUARDED_BY(log_lock);

FILE* CurrentStream() REQUIRES(log_lock) {
  return log_fp_set ? log_fp : stderr;
}

bool PassesThreshold(int level, const char* component) REQUIRES(log_lock) {
  auto it = log_level.find(component);
  const int threshold = it == log_level.end() ? kDefaultThreshold : it->second;
  return level <= threshold;
}

std::string RotatedName(int k) REQUIRES(log_lock) {
  return log_path + "_" + std::to_string(k);
}

// The log file at `path`, opened to append. Only a regular file: a named
// pipe would block the open (and with it every thread that logs) until some
// reader came.
ScopedFile OpenLogFile(const std::string& path) {
  ScopedFd fd;
  if (OpenRegularFile(path, kOpenWrite | kOpenAppend, &fd) != 0) {
    return nullptr;
  }
  ScopedFile file(fdopen(fd.get(), "a"));
  if (file != nullptr) {
    fd.release();
  }
  return file;
}

// Shifts the kept files up by one, renames the file log to <log>_0 and opens
// a new one. 0 when both worked; -1 otherwise.
int Rotate() REQUIRES(log_lock) {
  for (int i = rotate_cnt - 2; i >= 0; --i) {
    rename(RotatedName(i).c_str(), RotatedName(i + 1).c_str());
  }
  if (rotate_cnt >= 1) {
    remove(RotatedName(rotate_cnt - 1).c_str());
  }
  log_file.reset();
  log_fp = nullptr;
  // A log deleted from under us has nothing to rename; the file is opened
  // again all the same, or the log would stay silent until the next start.
  // Any other failure leaves the log closed, so a file that cannot rotate
  // does not grow without bound.
  const int renamed = rename(log_path.c_str(), RotatedName(0).c_str());
  if (renamed != 0 && errno != ENOENT) {
    return -1;
  }
  log_file = OpenLogFile(log_path);
  if (log_file == nullptr) {
    return -1;
  }
  log_fp = log_file.get();
  return renamed == 0 ? 0 : -1;
}

}  // namespace

int Logger::Initialize(Type type, const std::wstring& log_path_w, const std::wstring& debug_path,
                       int rotate_count) {
  Config cfg;
  const std::wstring thresholds = debug_path.empty() ? L"dodoruzave.debug" : debug_path;
  const bool have_thresholds = cfg.read(thresholds) == 0;

  MutexLock guard(&log_lock);
  log_level["default_component"] = kDefaultThreshold;
  if (have_thresholds) {
    for (const auto& kv : cfg.entries()) {
      log_level[ToUTF8(kv.first)] = static_cast<int>(wcstol(kv.second.c_str(), nullptr, 10));
    }
  }

  switch (type) {
    case SYSLOG_LOGGER:
    case STDOUT_LOGGER:
    case STDERR_LOGGER:
    case DISCARD_LOGGER:
      log_file.reset();
      log_type = type;
      // A null stream drops every line at the first check of LogMsg2.
      log_fp = type == SYSLOG_LOGGER || type == DISCARD_LOGGER
                   ? nullptr
                   : (type == STDOUT_LOGGER ? stdout : stderr);
      log_fp_set = true;
      log_path.clear();
      log_size = -1;
      return 0;
    case FILE_LOGGER:
      break;
  }

  std::string path;
  if (WideToNativePath(log_path_w.empty() ? std::wstring(L"dodoruzave.log") : log_path_w, path) !=
      0) {
    return -1;
  }
  ScopedFile file = OpenLogFile(path);
  if (file == nullptr) {
    return -1;
  }
  FILE* fp = file.get();
  // Count what earlier runs left in the file: a daemon restarted often writes
  // little per run, and counting from zero each time would let the file grow
  // without ever rotating.
  long existing = 0;
  if (fseek(fp, 0, SEEK_END) == 0) {
    existing = ftell(fp);
  }
  log_type = FILE_LOGGER;
  log_file = std::move(file);
  log_fp = fp;
  log_fp_set = true;
  log_size = existing > 0 ? existing : 0;
  log_path = path;
  rotate_cnt = rotate_count;
  return 0;
}

void Logger::LogMsg(Level level, const char* component, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMsg2(level, component, format, args);
  va_end(args);
}

void Logger::LogMsg2(Level level, const char* component, const char* format, va_list args) {
  MutexLock guard(&log_lock);
  FILE* fp = CurrentStream();
  if (log_type != SYSLOG_LOGGER && fp == nullptr) {
    return;
  }
  // Filter before formatting, so a disabled debug line costs one lookup.
  if (!PassesThreshold(level, component)) {
    return;
  }
  if (log_type == SYSLOG_LOGGER) {
    vfprintf(stderr, format, args);
    return;
  }

  char stamp[64];
  const time_t now = time(nullptr);
  struct tm tm_now;
  localtime_r(&now, &tm_now);
  strftime(stamp, sizeof(stamp), "%b %d %H:%M:%S ", &tm_now);
  const int n1 = fprintf(fp, "%s", stamp);
  const int n2 = vfprintf(fp, format, args);
  fflush(fp);

  if (log_type == FILE_LOGGER && log_size >= 0 && n1 >= 0 && n2 >= 0) {
    log_size += n1 + n2;
    if (log_size > kRotateChars) {
      // A rotation that cannot reopen the file leaves no stream: later lines
      // are dropped until the next Initialize.
      Rotate();
      log_size = 0;
    }
  }
}

void Logger::Destroy() {
  MutexLock guard(&log_lock);
  if (log_type != FILE_LOGGER) {
    return;
  }
  log_file.reset();
  log_fp = stdout;
  log_fp_set = true;
  log_size = -1;
  log_type = STDERR_LOGGER;
  log_path.clear();
  rotate_cnt = 32;
}

bool Logger::Enabled(Level level, const char* component) {
  MutexLock guard(&log_lock);
  return PassesThreshold(level, component);
}

int Logger::ThresholdOf(const char* component) {
  MutexLock guard(&log_lock);
  auto it = log_level.find(component);
  return it == log_level.end() ? -1 : it->second;
}

void LogMSG_c(int level, const char* component, const char* format, va_list args) {
  Logger::LogMsg2(static_cast<Logger::Level>(level), component, format, args);
}
