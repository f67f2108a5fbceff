/*
 * Binds the rule-file format to Filter through a schema table, and reads, prints, writes and
 * applies the rules. Each DZ_KEY entry pairs a key name with the parser type of its member and a
 * Locate instance that finds that member inside a Filter, so parser_parse_text can fill a Filter
 * it sees only as void*. filter_read parses into a fresh Filter and moves it into place only when
 * the text is accepted, and filter_print writes a form that filter_read takes back.
 * filter_test_path splits a path into name, extension and directory part and returns the first
 * rule that refuses it.
 */
#include "filter/filter.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "filter/parser.h"
#include "lib/base/scoped_fd.h"
#include "lib/base/utf8.h"

namespace {

// The parser writes plain values; these give it the place inside a rule
// and the type it must write there, so a schema entry cannot disagree with
// the member it fills.
void* ValueAddress(int32_t& v) {
  return &v;
}
void* ValueAddress(uint64_t& v) {
  return &v;
}
// For the string types the parser is handed the inner std::string or vector, not the wrapper
// struct.
void* ValueAddress(value_type_string& v) {
  return &v.str;
}
void* ValueAddress(value_type_string_set& v) {
  return &v.set;
}
// Declared only: the four specializations below are the member types a schema entry may name.
template <typename V>
constexpr int ValueType();
template <>
constexpr int ValueType<int32_t>() {
  return PARSER_TYPE_INT32;
}
template <>
constexpr int ValueType<uint64_t>() {
  return PARSER_TYPE_UINT64;
}
template <>
constexpr int ValueType<value_type_string>() {
  return PARSER_TYPE_STRING;
}
template <>
constexpr int ValueType<value_type_string_set>() {
  return PARSER_TYPE_STRING_SET;
}

// One instance per key, with both member pointers fixed at compile time: it casts the parser's
// target back to Filter and follows the section, then the member. For DZ_KEY(CommonSection,
// common, max_length) it returns &filter->common.max_length, typed PARSER_TYPE_UINT64 by the same
// macro.
template <typename S, S Filter::*Section, typename V, V S::*Member>
void* Locate(void* target) {
  return ValueAddress(static_cast<Filter*>(target)->*Section.*Member);
}

// clang-format off
#define DZ_KEY(S, section, member) \
  { #member, ValueType<decltype(S::member)>(), \
    &Locate<S, &Filter::section, decltype(S::member), &S::member> }
// clang-format on

const ParserKey kVersionKeys[] = {
    DZ_KEY(VersionSection, version, major),
    DZ_KEY(VersionSection, version, minor),
};
const ParserKey kCommonKeys[] = {
    DZ_KEY(CommonSection, common, black_char),
    DZ_KEY(CommonSection, common, black_prefix),
    DZ_KEY(CommonSection, common, max_length),
    DZ_KEY(CommonSection, common, max_path),
};
const ParserKey kFileKeys[] = {
    DZ_KEY(FileSection, file, black_char), DZ_KEY(FileSection, file, black_ext),
    DZ_KEY(FileSection, file, black_name), DZ_KEY(FileSection, file, black_prefix),
    DZ_KEY(FileSection, file, max_size),
};
const ParserKey kDirectoryKeys[] = {
    DZ_KEY(DirectorySection, directory, black_char),
    DZ_KEY(DirectorySection, directory, black_name),
    DZ_KEY(DirectorySection, directory, black_prefix),
};
const ParserKey kEAKeys[] = {
    DZ_KEY(EASection, ea, black_ea_name),
};

#undef DZ_KEY

// Section names as they stand inside the brackets; each key count comes from the size of its
// array, so a new DZ_KEY line needs no other edit.
const ParserSection kSections[] = {
    {"Version", kVersionKeys, sizeof(kVersionKeys) / sizeof(kVersionKeys[0])},
    {"Common", kCommonKeys, sizeof(kCommonKeys) / sizeof(kCommonKeys[0])},
    {"File", kFileKeys, sizeof(kFileKeys) / sizeof(kFileKeys[0])},
    {"Directory", kDirectoryKeys, sizeof(kDirectoryKeys) / sizeof(kDirectoryKeys[0])},
    {"EA", kEAKeys, sizeof(kEAKeys) / sizeof(kEAKeys[0])},
};
const ParserSchema kSchema = {kSections, sizeof(kSections) / sizeof(kSections[0])};

// Folds only A to Z; the bytes of multi-byte UTF-8 characters pass unchanged, so non-ASCII letters
// compare by exact bytes.
char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The lengths must agree first, so a rule never matches a longer or shorter name.
bool EqualNoCase(const char* a, size_t a_len, const std::string& b) {
  if (a_len != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a_len; ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) {
      return false;
    }
  }
  return true;
}

// Linear scan in which the first equal rule decides; an empty set returns false.
bool MatchExact(const value_type_string_set& rules, const char* name, size_t len) {
  for (const std::string& rule : rules.set) {
    if (EqualNoCase(name, len, rule)) {
      return true;
    }
  }
  return false;
}

// Compares only as many leading bytes of the name as the rule has, and a rule longer than the name
// is skipped. Example: the rule ".~lock" against ".~LOCK.a#" compares six bytes case-folded and
// matches.
bool MatchPrefix(const value_type_string_set& rules, const char* name, size_t len) {
  for (const std::string& rule : rules.set) {
    if (rule.size() <= len && EqualNoCase(name, rule.size(), rule)) {
      return true;
    }
  }
  return false;
}

// Bytes of the UTF-8 sequence that starts with `lead`; 1 for a byte that
// cannot start one, so a malformed rule still matches byte by byte.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xC0 && lead < 0xE0) {
    return 2;
  }
  if (lead >= 0xE0 && lead < 0xF0) {
    return 3;
  }
  if (lead >= 0xF0 && lead < 0xF8) {
    return 4;
  }
  return 1;
}

// Whether any character of `chars` occurs in the name. Characters are
// whole UTF-8 sequences: comparing single bytes would let a forbidden "é"
// reject every name holding any other character that shares a byte with it.
bool MatchChars(const value_type_string& chars, const char* name, size_t len) {
  const std::string& rule = chars.str;
  size_t i = 0;
  while (i < rule.size()) {
    size_t n = SequenceLength(static_cast<unsigned char>(rule[i]));
    // A sequence cut short by the end of the rule is taken as the bytes that remain.
    if (i + n > rule.size()) {
      n = rule.size() - i;
    }
    if (len >= n) {
      // Slides the whole sequence over every offset of the name. Example: the rule "*é" splits
      // into "*" and the two bytes 0xC3 0xA9; the name "ü" (0xC3 0xBC) shares only the first byte
      // and passes.
      for (size_t j = 0; j + n <= len; ++j) {
        if (memcmp(name + j, rule.data() + i, n) == 0) {
          return true;
        }
      }
    }
    i += n;
  }
  return false;
}

// Rules run in a fixed order and the first refusal is returned: length, common characters, common
// prefixes, file characters, extension, exact name, file prefixes. A zero max_length skips the
// length test.
int TestName(const Filter* f, const char* name, size_t len, const char* ext, size_t ext_len) {
  if (f->common.max_length != 0 && len > f->common.max_length) {
    return FILTER_NAME_TOO_LONG;
  }
  if (MatchChars(f->common.black_char, name, len)) {
    return FILTER_BAD_CHAR;
  }
  if (MatchPrefix(f->common.black_prefix, name, len)) {
    return FILTER_BAD_PREFIX;
  }
  if (MatchChars(f->file.black_char, name, len)) {
    return FILTER_BAD_CHAR;
  }
  // ext is null when the name has no dot or only a leading one; black_ext rules hold no dot, so
  // "tmp" matches the "Tmp" of "a.Tmp".
  if (ext != nullptr && MatchExact(f->file.black_ext, ext, ext_len)) {
    return FILTER_BAD_EXT;
  }
  if (MatchExact(f->file.black_name, name, len)) {
    return FILTER_BAD_NAME;
  }
  if (MatchPrefix(f->file.black_prefix, name, len)) {
    return FILTER_BAD_PREFIX;
  }
  return FILTER_PASS;
}

// Applies the common and directory rules to one directory name; file rules never reach
// directories. Unlike TestName, characters and prefixes are tested before the length, so an
// overlong component that also holds a banned character reports FILTER_BAD_CHAR.
int TestComponent(const Filter* f, const char* name, size_t len) {
  if (MatchChars(f->common.black_char, name, len)) {
    return FILTER_BAD_CHAR;
  }
  if (MatchPrefix(f->common.black_prefix, name, len)) {
    return FILTER_BAD_PREFIX;
  }
  if (f->common.max_length != 0 && len > f->common.max_length) {
    return FILTER_NAME_TOO_LONG;
  }
  if (MatchChars(f->directory.black_char, name, len)) {
    return FILTER_BAD_CHAR;
  }
  if (MatchExact(f->directory.black_name, name, len)) {
    return FILTER_BAD_NAME;
  }
  if (MatchPrefix(f->directory.black_prefix, name, len)) {
    return FILTER_BAD_PREFIX;
  }
  return FILTER_PASS;
}

// Components are tested whole: cutting a long one into pieces would let a
// piece pass the length limit and test its tail as if it began a name.
int TestDirectoryPart(const Filter* f, const char* dir, size_t len) {
  size_t i = 0;
  while (i < len) {
    // The search is bounded by len, so for a file only the directory part up to its trailing slash
    // is tested here, never the name after it.
    const char* slash = static_cast<const char*>(memchr(dir + i, '/', len - i));
    const size_t stop = slash != nullptr ? static_cast<size_t>(slash - dir) : len;
    // Leading, doubled and trailing slashes give empty components, which are skipped: "//a//b/"
    // tests only "a" and "b".
    if (stop > i) {
      const int rc = TestComponent(f, dir + i, stop - i);
      if (rc != FILTER_PASS) {
        return rc;
      }
    }
    // After the last component stop equals len, so i becomes len + 1 and the loop ends.
    i = stop + 1;
  }
  return FILTER_PASS;
}

// Writes a value in double quotes. The quote and the backslash are escaped
// as well as every byte that is not printable ASCII, so the output reads
// back as the same bytes whatever the reader's locale.
void PrintQuoted(FILE* out, const std::string& value) {
  fputc('"', out);
  for (unsigned char c : value) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      // Example: "é" is written as \xc3\xa9 and a quote as \x22, with two hex digits each, the
      // form the parser reads back.
      fprintf(out, "\\x%02x", c);
    } else {
      fputc(c, out);
    }
  }
  fputc('"', out);
}

// An empty string is left out rather than written as "", which the parser refuses; the missing key
// reads back as the same empty default.
void PrintString(FILE* out, const char* key, const value_type_string& value) {
  if (value.str.empty()) {
    return;
  }
  fprintf(out, "%s = ", key);
  PrintQuoted(out, value.str);
  fputc('\n', out);
}

// All members go on one line separated by commas; an empty set is omitted and reads back empty.
void PrintSet(FILE* out, const char* key, const value_type_string_set& value) {
  if (value.set.empty()) {
    return;
  }
  fprintf(out, "%s = ", key);
  for (size_t i = 0; i < value.set.size(); ++i) {
    if (i > 0) {
      fputs(", ", out);
    }
    PrintQuoted(out, value.set[i]);
  }
  fputc('\n', out);
}

}  // namespace

// Resets to a default-constructed Filter: empty rules, zero limits, version 0.0.
void filter_init(Filter* filter) {
  *filter = Filter();
}

// The same reset as filter_init, so a destroyed Filter can be read into again.
void filter_destroy(Filter* filter) {
  *filter = Filter();
}

int filter_read(Filter* filter, const std::wstring& path, FilterReadStatus* status) {
  FilterReadStatus local;
  // A null status is redirected to a local one, so the code below can always write through st.
  FilterReadStatus* st = status != nullptr ? status : &local;
  *st = FilterReadStatus();
  // Emptied before the first point of failure, so every -1 return leaves the filter empty.
  filter_destroy(filter);

  std::string narrow;
  if (path.empty() || WideToNativePath(path, narrow) != 0) {
    // An empty path, or one that does not convert to the native form, is reported as EINVAL.
    st->open_errno = EINVAL;
    return -1;
  }
  // A named pipe would block start-up until a writer came; only a regular
  // file is read anyway.
  std::string text;
  int err = 0;
  if (ReadRegularFile(narrow, 0, SIZE_MAX, &text, &err) != 0) {
    // When the reader gives no errno, EIO is recorded, so open_errno is non-zero on every read
    // failure; filter_read_error_text chooses its branch on that.
    st->open_errno = err != 0 ? err : EIO;
    return -1;
  }

  Filter parsed;
  ParserResult result;
  // Parses into a local Filter, so a text that fails halfway leaves nothing partial in filter.
  const int rc = parser_parse_text(text, kSchema, &parsed, &result);
  st->parse_error = result.error;
  st->line = result.line;
  st->unknown_keys = result.unknown_keys;
  // 2 is a refusal whose cause is in parse_error and line, INTERNAL_ERROR for a bad schema among
  // them.
  if (rc == 2) {
    return -1;
  }
  // 1 means the text parsed but unknown keys were skipped, which is accepted only from version 1.1
  // on. Example: 1.0, or a file with no [Version] (left at 0.0), is refused; 1.1 and 2.0 pass.
  if (rc == 1) {
    const bool at_least_1_1 =
        parsed.version.major > 1 || (parsed.version.major == 1 && parsed.version.minor >= 1);
    if (!at_least_1_1) {
      st->version_rejected = true;
      return -1;
    }
  }
  *filter = std::move(parsed);
  return 0;
}

// Sections come in schema order and numbers are always printed, while empty strings and sets are
// omitted; the version fields print signed because they are int32_t.
void filter_print(const Filter* f, FILE* out) {
  fputs("[Version]\n", out);
  fprintf(out, "major = %d\n", f->version.major);
  fprintf(out, "minor = %d\n", f->version.minor);
  fputs("\n[Common]\n", out);
  PrintString(out, "black_char", f->common.black_char);
  PrintSet(out, "black_prefix", f->common.black_prefix);
  fprintf(out, "max_length = %llu\n", static_cast<unsigned long long>(f->common.max_length));
  fprintf(out, "max_path = %llu\n", static_cast<unsigned long long>(f->common.max_path));
  fputs("\n[File]\n", out);
  PrintString(out, "black_char", f->file.black_char);
  PrintSet(out, "black_ext", f->file.black_ext);
  PrintSet(out, "black_name", f->file.black_name);
  PrintSet(out, "black_prefix", f->file.black_prefix);
  // Unsigned: a limit above 2^63 printed signed would not read back.
  fprintf(out, "%s = %llu\n", "max_size", static_cast<unsigned long long>(f->file.max_size));
  fputs("\n[Directory]\n", out);
  PrintString(out, "black_char", f->directory.black_char);
  PrintSet(out, "black_name", f->directory.black_name);
  PrintSet(out, "black_prefix", f->directory.black_prefix);
  fputs("\n[EA]\n", out);
  PrintSet(out, "black_ea_name", f->ea.black_ea_name);
  fputs("\n", out);
}

// Opens through OpenRegularFile with truncation; the tests expect a named pipe at the path to be
// refused without waiting.
int filter_write(const Filter* filter, const std::string& path) {
  ScopedFd fd;
  if (OpenRegularFile(path, kOpenWrite | kOpenTruncate, &fd) != 0) {
    return -1;
  }
  // If fdopen fails, fd still owns the descriptor and closes it on return.
  ScopedFile file(fdopen(fd.get(), "w"));
  if (file == nullptr) {
    return -1;
  }
  // From here the FILE owns the descriptor; releasing fd keeps it from being closed twice.
  fd.release();
  filter_print(filter, file.get());
  // Write errors are read from the stream before fclose, which ends the stream.
  const bool failed = ferror(file.get()) != 0;
  // A full disk shows only when the buffer is flushed.
  if (fclose(file.release()) != 0 || failed) {
    return -1;
  }
  return 0;
}

// Reports the first cause that is set, in the order open, parse, version. Example: an open_errno
// of ENOENT adds the strerror text for ENOENT after the prefix.
std::string filter_read_error_text(const std::wstring& path, const FilterReadStatus& status) {
  std::string text = "filter file '" + ToUTF8(path) + "' did not load: ";
  if (status.open_errno != 0) {
    text += strerror(status.open_errno);
  } else if (status.parse_error != 0) {
    text += get_parser_error_string(status.parse_error);
    text += " at line " + std::to_string(status.line);
  } else if (status.version_rejected) {
    text +=
        std::to_string(status.unknown_keys) + " unknown key(s) in a file of version older than 1.1";
  } else {
    text += "no error recorded";
  }
  return text;
}

int filter_test_path(const Filter* f, bool is_directory, const std::string& path) {
  // Relative and empty paths are refused before any rule is consulted.
  if (path.empty() || path[0] != '/') {
    return FILTER_BAD_PATH;
  }
  if (is_directory) {
    // A directory path is limited as a whole: "/" plus 4094 bytes passes, while "/" plus 4095
    // bytes is FILTER_BAD_PATH.
    if (path.size() > kFilterMaxDirPart) {
      return FILTER_BAD_PATH;
    }
    return TestDirectoryPart(f, path.data(), path.size());
  }
  const size_t last_slash = path.rfind('/');
  // Because path starts with '/', rfind always finds a slash, and the directory part keeps that
  // slash. Example: "/docs/a.txt" gives last_slash 5, dir_len 6 and the name "a.txt" of 5 bytes.
  const size_t dir_len = last_slash + 1;
  const char* name = path.data() + dir_len;
  const size_t name_len = path.size() - dir_len;
  if (dir_len > kFilterMaxDirPart || name_len > kFilterMaxName) {
    return FILTER_BAD_PATH;
  }
  const char* ext = nullptr;
  size_t ext_len = 0;
  const void* dot = memrchr(name, '.', name_len);
  // The last dot decides, and a dot at the start of the name is no extension: "a.b.tmp" has the
  // extension "tmp", ".tmp" has none.
  if (dot != nullptr && dot != name) {
    ext = static_cast<const char*>(dot) + 1;
    ext_len = name_len - static_cast<size_t>(ext - name);
  }
  // The name is tested before the directory part, so with a "tmp" extension rule "/a:b/c.tmp"
  // reports FILTER_BAD_EXT rather than the colon.
  const int rc = TestName(f, name, name_len, ext, ext_len);
  if (rc != FILTER_PASS) {
    return rc;
  }
  return TestDirectoryPart(f, path.data(), dir_len);
}

int filter_test_file_size(const Filter* f, uint64_t size) {
  // Zero means no limit, and a value equal to the limit passes: with 100, the size 100 passes and
  // 101 is refused.
  if (f->file.max_size != 0 && size > f->file.max_size) {
    return FILTER_FILE_TOO_LARGE;
  }
  return FILTER_PASS;
}

int filter_test_full_path_size(const Filter* f, uint64_t size) {
  // The same rule as the file size: zero disables the test and a value equal to the limit passes.
  if (f->common.max_path != 0 && size > f->common.max_path) {
    return FILTER_PATH_TOO_LONG;
  }
  return FILTER_PASS;
}

int filter_test_ea(const Filter* f, const std::string& name) {
  // Matches the whole name, ASCII case-insensitively: "USER.secret" hits the rule "user.Secret".
  return MatchExact(f->ea.black_ea_name, name.data(), name.size()) ? FILTER_BAD_EA : FILTER_PASS;
}
