// Reader of the key = value files: the daemon's configuration and the log
// threshold file.
#ifndef DODORUZAVE_LIB_BASE_CONFIG_H_
#define DODORUZAVE_LIB_BASE_CONFIG_H_

#include <map>
#include <string>

// Grammar, per line: optional white space, a key of letters, digits, "-" and
// "_", then either nothing or "#..." (the line is ignored) or white space,
// "=", white space and a value. A value is quoted with " or ' (and may then
// hold spaces, but no control character) or runs to the first space or
// control character; after it only white space and an optional "#" comment
// may follow. White space includes the carriage return, so CRLF files read
// as LF files do. A malformed line rejects the whole file.
//
// Not thread-safe; each reader owns its own Config.
class Config {
 public:
  Config() = default;

  // Fills the map from the file. Returns 0, or -1 when the file cannot be
  // opened, is not a regular file owned by the effective user and closed to
  // writes by others (the default path lies in /tmp, where anyone could plant
  // one), or holds a malformed line; then the map is empty and error()
  // explains why.
  int read(const std::wstring& path);

  // The value of `key`; a missing key is inserted with an empty value.
  std::wstring& operator[](const std::wstring& key) { return m_map[key]; }

  // The value parsed as a leading decimal integer; 0 for a missing key, an
  // empty value or one that does not start with a number.
  int get_int(const std::wstring& key) const;

  const std::map<std::wstring, std::wstring>& entries() const { return m_map; }

  // Why the last read() failed, e.g. "line 3: unquoted value must end the line".
  const std::string& error() const { return m_error; }

 private:
  int parse_line(const char* line, int line_no);

  std::map<std::wstring, std::wstring> m_map;
  std::string m_error;
};

#endif  // DODORUZAVE_LIB_BASE_CONFIG_H_
