// The process log.
#ifndef DODORUZAVE_LIB_BASE_LOG_H_
#define DODORUZAVE_LIB_BASE_LOG_H_

#include <cstdarg>
#include <cstdio>
#include <string>

// Process-wide log with per-component thresholds, a local time stamp in
// front of every line, and size-based rotation of a file log.
//
// Static members only. Every thread may log; log_lock serialises the filter,
// the write, the size count and the rotation, so a line is never torn.
// Initialize and Destroy are called by the main thread while no other thread
// logs.
//
// Formats are narrow UTF-8 printf formats, checked by the compiler; callers
// convert wide strings at the call (ToUTF8). By convention each text carries
// its own level word and origin: "[ERROR] channel(%d): ...\n" with __LINE__.
class Logger {
 public:
  // DISCARD_LOGGER writes nothing: for a program that tells its user what
  // went wrong in its own words, and shows its log only when asked.
  enum Type {
    SYSLOG_LOGGER = 0,
    STDOUT_LOGGER = 1,
    STDERR_LOGGER = 2,
    FILE_LOGGER = 3,
    DISCARD_LOGGER = 4
  };
  enum Level {
    L_EMERG = 0,
    L_ALERT = 1,
    L_CRIT = 2,
    L_ERR = 3,
    L_WARNING = 4,
    L_NOTICE = 5,
    L_INFO = 6,
    L_DEBUG = 7,
  };

  // A file log rotates once it has been written this many characters.
  static constexpr long kRotateChars = 0x100000;

  // Reads the thresholds from `debug_path` (the key=value format; a missing
  // file gives none; an empty path means "dodoruzave.debug") and selects the
  // output. A FILE_LOGGER with an empty path writes "dodoruzave.log". Returns
  // 0, or -1 when the file log cannot be opened (the previous output stays).
  static int Initialize(Type type, const std::wstring& log_path, const std::wstring& debug_path,
                        int rotate_count);

  // Writes one message when `level` is within the component's threshold
  // (4, warnings and worse, for a component the threshold file does not name).
  static void LogMsg(Level level, const char* component, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static void LogMsg2(Level level, const char* component, const char* format, va_list args)
      __attribute__((format(printf, 3, 0)));

  // Closes a file log; later messages go to standard output.
  static void Destroy();

  // Whether a message of `level` for `component` would be written; lets a
  // caller skip building expensive arguments (wide-to-UTF-8 conversions).
  static bool Enabled(Level level, const char* component);

  // For tests: the threshold of a component, or -1 when it has none.
  static int ThresholdOf(const char* component);
};

// Plain-function entry with the shape the tunnel library's logger hook takes.
void LogMSG_c(int level, const char* component, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

#endif  // DODORUZAVE_LIB_BASE_LOG_H_
