// The rule set that decides which local paths may be synchronised, and the
// plain functions that read, write and apply it.
#ifndef DODORUZAVE_FILTER_FILTER_H_
#define DODORUZAVE_FILTER_FILTER_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A string rule; empty means unset (the parser refuses empty strings).
struct value_type_string {
  std::string str;
};

// A set of string rules; empty never matches.
struct value_type_string_set {
  std::vector<std::string> set;
};

struct VersionSection {
  int32_t major = 0;
  int32_t minor = 0;
};

struct CommonSection {
  value_type_string black_char;  // characters forbidden in any name
  value_type_string_set black_prefix;
  uint64_t max_length = 0;  // bytes of one name; 0 = no limit
  uint64_t max_path = 0;    // bytes of a full local path; 0 = no limit
};

struct FileSection {
  value_type_string black_char;
  value_type_string_set black_ext;  // without the dot
  value_type_string_set black_name;
  value_type_string_set black_prefix;
  uint64_t max_size = 0;  // bytes; 0 = no limit
};

struct DirectorySection {
  value_type_string black_char;
  value_type_string_set black_name;
  value_type_string_set black_prefix;
};

struct EASection {
  value_type_string_set black_ea_name;
};

// All strings are UTF-8. Names and prefixes compare ASCII
// case-insensitively; black_char holds characters, each of which may be a
// multi-byte UTF-8 sequence.
struct Filter {
  VersionSection version;
  CommonSection common;
  FileSection file;
  DirectorySection directory;
  EASection ea;
};

// Results of the filter_test_* functions: 0 allowed, otherwise why not.
enum FilterTestResult {
  FILTER_PASS = 0,
  FILTER_BAD_PATH = -1,  // not testable: no leading "/", a part too long, not UTF-8
  FILTER_BAD_CHAR = -2,
  FILTER_BAD_PREFIX = -3,
  FILTER_BAD_NAME = -4,
  FILTER_BAD_EXT = -5,
  FILTER_NAME_TOO_LONG = -6,
  FILTER_FILE_TOO_LARGE = -8,
  FILTER_PATH_TOO_LONG = -9,
  FILTER_BAD_EA = -10,
};

// Limits of a testable path, in bytes.
constexpr size_t kFilterMaxDirPart = 4095;
constexpr size_t kFilterMaxName = 511;

// How the last filter_read went, for a message to the user.
struct FilterReadStatus {
  int open_errno = 0;             // set when the file could not be opened or read
  int parse_error = 0;            // a ParserError; 0 when the text parsed
  int line = 0;                   // the line of parse_error
  int unknown_keys = 0;           // keys the parser skipped
  bool version_rejected = false;  // unknown keys in a file older than 1.1
};

void filter_init(Filter* filter);
// Empties every rule and zeroes the version.
void filter_destroy(Filter* filter);

// Replaces `filter` with the rules of the file at `path`. Returns 0; or -1,
// leaving `filter` empty, when the file cannot be read, does not parse, or
// holds unknown keys while its version is older than 1.1 (a file that
// claims 1.1 or later may carry keys of newer versions). `status`, when
// given, says why.
int filter_read(Filter* filter, const std::wstring& path, FilterReadStatus* status = nullptr);

// Writes the rules in the rule-file format; filter_read gives back the same
// rules. Returns 0, or -1 when the file cannot be written.
int filter_write(const Filter* filter, const std::string& path);
void filter_print(const Filter* filter, FILE* stream);

// One line for the user: which file and why it did not load, e.g.
// "filter file '/x/conf/filter' did not load: VALUE_STRING_EMPTY at line 7".
std::string filter_read_error_text(const std::wstring& path, const FilterReadStatus& status);

// `path` is UTF-8, relative to the watched folder and starts with "/". A
// directory path is tested component by component; a file path tests its
// name and then its directory part.
int filter_test_path(const Filter* filter, bool is_directory, const std::string& path);
int filter_test_file_size(const Filter* filter, uint64_t size);
// `size` is the UTF-8 byte length of the full local path.
int filter_test_full_path_size(const Filter* filter, uint64_t size);
int filter_test_ea(const Filter* filter, const std::string& name);

#endif  // DODORUZAVE_FILTER_FILTER_H_
