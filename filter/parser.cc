/*
 * Parses an INI-like rule text line by line into a caller's object, guided by a schema of sections
 * and typed keys. parser_parse_text splits the text at line feeds, wraps each line in a Line
 * cursor and hands it to one Parser. ParseLine picks a path from the first non-blank character and
 * from m_expect. The Parser keeps state across lines: the current section, what the next line may
 * be, and the string set that a trailing comma left open. ParseKeyLine finds the key in the
 * current section, reaches its storage through the key's locate function and passes the rest of
 * the line to ParseInteger, ParseString or ParseSetMembers; the first nonzero code they return
 * ends the parse.
 */
#include "filter/parser.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

// Indexed by the negated error code, so entry i names code -i; the order must match ParserError,
// with 27 entries covering 0 to -26.
const char* const kErrorNames[] = {
    "NO_ERROR",
    "SECTION_MISSING_LEFT_BRACKET",
    "SECTION_MISSING_RIGHT_BRACKET",
    "SECTION_MISSING_SECTION",
    "SECTION_ILLEGAL_CHARACTER",
    "SECTION_TOO_LONG",
    "SECTION_UNDEFINED_SECTION",
    "KEY_MISSING_KEY",
    "KEY_ILLEGAL_CHARACTER",
    "KEY_TOO_LONG",
    "KEY_UNDEFINED_KEY",
    "VALUE_NUMERIC_MISSING_INTEGER_PART",
    "VALUE_NUMERIC_MISSING_FRACTIONAL_PART",
    "VALUE_NUMERIC_MISSING_VALUE",
    "VALUE_NUMERIC_ILLEGAL_SYNTAX",
    "VALUE_STRING_MISSING_LEFT_QUOTE",
    "VALUE_STRING_MISSING_RIGHT_QUOTE",
    "VALUE_STRING_ESCAPE_ILLEGAL_SEQUENCE",
    "VALUE_STRING_ESCAPE_ILLEGAL_HEX_VALUE",
    "VALUE_STRING_ESCAPE_ILLEGAL_OCT_VALUE",
    "VALUE_STRING_ILLEGAL_CHARACTER",
    "VALUE_STRING_EMPTY",
    "VALUE_SET_MISSING_SEPARATER",
    "VALUE_TOO_LONG",
    "LINE_NOT_ENDED",
    "LINE_NOT_EXPECTED",
    "INTERNAL_ERROR",
};

// Locale-independent classes: the rule file is UTF-8 whatever LC_CTYPE says.
// The line feed is not white space here; it ends the line.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}
// Characters allowed in section and key names; any other character ends a name or is refused by
// the caller.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsControl(char c) {
  // The cast keeps bytes above 0x7f, such as UTF-8 sequences, from counting as controls, which
  // they would do as negative signed chars.
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}
int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  // -1 lets the \x escape reject characters that are not hex digits.
  return -1;
}

// One line without its line end; `p` walks it.
struct Line {
  const char* p;
  const char* end;
  bool last_unterminated;  // the text ends on this line without a line end

  bool AtEnd() const { return p == end; }
  void SkipSpace() {
    while (p != end && IsSpace(*p)) {
      ++p;
    }
  }
  // After a value: only white space and an optional comment may follow.
  bool RestIsEmpty() {
    SkipSpace();
    // A "#" after the value starts a comment, so `"a" # note` passes.
    return p == end || *p == '#';
  }
};

// What the next non-blank line may be: only a section before the first one, a section or key after
// it, or a quoted member after a trailing comma.
enum Expect { EXPECT_SECTION, EXPECT_SECTION_OR_KEY, EXPECT_CONTINUATION };

class Parser {
 public:
  Parser(const ParserSchema& schema, void* target) : m_schema(schema), m_target(target) {}

  int ParseLine(Line* line);
  int unknown_keys() const { return m_unknown_keys; }

 private:
  int ParseSection(Line* line);
  int ParseKeyLine(Line* line);
  int ParseInteger(Line* line, const ParserKey& key);
  int ParseSetMembers(Line* line);
  static int ParseString(Line* line, std::string* out);

  const ParserSchema& m_schema;
  void* m_target;
  // Set by ParseSection at the same moment m_expect leaves EXPECT_SECTION, so ParseKeyLine can
  // dereference it.
  const ParserSection* m_section = nullptr;
  Expect m_expect = EXPECT_SECTION;
  // The set a trailing "," left open for the next line.
  std::vector<std::string>* m_open_set = nullptr;
  // Gives an unknown set key a place to collect members, so its continuation lines follow the same
  // path as known ones.
  std::vector<std::string> m_discard;  // the members of unknown set keys
  int m_unknown_keys = 0;
};

// Reads a name of letters, digits, "-" and "_"; returns its length (0 when
// none), stopping at the first other character.
size_t ReadName(Line* line, char* name) {
  size_t n = 0;
  while (!line->AtEnd() && IsNameChar(*line->p)) {
    // The scan keeps counting past the buffer, so the true length comes back and an over-long name
    // can be reported.
    if (n < kParserMaxNameChars + 1) {
      name[n] = *line->p;
    }
    ++n;
    ++line->p;
  }
  // The caller's buffer holds kParserMaxNameChars + 2 bytes, so the terminator lands at index 33
  // at most: a 40-character name is stored cut to 33 characters and 40 is returned.
  name[n < kParserMaxNameChars + 1 ? n : kParserMaxNameChars + 1] = '\0';
  return n;
}

// A key line: name characters, optional white space, "=". Used to tell a key
// line from broken section text before the first section.
bool LooksLikeKeyLine(Line line) {
  // Line is taken by value, so this look-ahead leaves the caller's cursor where it was.
  const char* start = line.p;
  while (!line.AtEnd() && IsNameChar(*line.p)) {
    ++line.p;
  }
  if (line.p == start) {
    return false;
  }
  line.SkipSpace();
  return !line.AtEnd() && *line.p == '=';
}

int Parser::ParseLine(Line* line) {
  line->SkipSpace();
  // Blank and comment lines are skipped in every state, including between the continuation lines
  // of a set.
  if (line->AtEnd() || *line->p == '#') {
    return NO_ERROR;
  }
  if (m_expect == EXPECT_CONTINUATION) {
    // While a set is open, only a line that starts with a quote continues it; a section or key
    // line there is an error.
    if (*line->p != '"') {
      return LINE_NOT_EXPECTED;
    }
    return ParseSetMembers(line);
  }
  if (*line->p == '[') {
    return ParseSection(line);
  }
  if (m_expect == EXPECT_SECTION) {
    // Before the first section, a key line gives LINE_NOT_EXPECTED and any other text gives
    // SECTION_MISSING_LEFT_BRACKET.
    return LooksLikeKeyLine(*line) ? LINE_NOT_EXPECTED : SECTION_MISSING_LEFT_BRACKET;
  }
  return ParseKeyLine(line);
}

int Parser::ParseSection(Line* line) {
  ++line->p;  // "["
  const char* start = line->p;
  while (true) {
    if (line->AtEnd()) {
      return SECTION_MISSING_RIGHT_BRACKET;
    }
    if (*line->p == ']') {
      break;
    }
    // No white space is allowed inside the brackets: "[ main ]" fails here.
    if (!IsNameChar(*line->p)) {
      return SECTION_ILLEGAL_CHARACTER;
    }
    ++line->p;
  }
  const size_t len = static_cast<size_t>(line->p - start);
  if (len == 0) {
    return SECTION_MISSING_SECTION;
  }
  if (len > kParserMaxNameChars) {
    return SECTION_TOO_LONG;
  }
  ++line->p;  // "]"
  const ParserSection* found = nullptr;
  for (size_t i = 0; i < m_schema.section_count; ++i) {
    const char* name = m_schema.sections[i].name;
    // The bracketed name is not NUL-terminated, so lengths are compared before the bytes.
    if (strlen(name) == len && memcmp(name, start, len) == 0) {
      found = &m_schema.sections[i];
      break;
    }
  }
  if (found == nullptr) {
    return SECTION_UNDEFINED_SECTION;
  }
  // On this error the previous section and state stay in force.
  if (!line->RestIsEmpty()) {
    return LINE_NOT_ENDED;
  }
  m_section = found;
  m_expect = EXPECT_SECTION_OR_KEY;
  return NO_ERROR;
}

int Parser::ParseKeyLine(Line* line) {
  char name[kParserMaxNameChars + 2];
  const size_t len = ReadName(line, name);
  if (len == 0) {
    return KEY_MISSING_KEY;
  }
  // Checked before the "=", so a 40-character name gives KEY_TOO_LONG, while "a.b = 1" stops at
  // "." and gives KEY_ILLEGAL_CHARACTER.
  if (len > kParserMaxNameChars) {
    return KEY_TOO_LONG;
  }
  line->SkipSpace();
  if (line->AtEnd() || *line->p != '=') {
    return KEY_ILLEGAL_CHARACTER;
  }
  ++line->p;
  line->SkipSpace();

  const ParserKey* key = nullptr;
  for (size_t i = 0; i < m_section->key_count; ++i) {
    if (strcmp(m_section->keys[i].name, name) == 0) {
      key = &m_section->keys[i];
      break;
    }
  }
  if (key == nullptr) {
    // Newer rule files may carry keys this version does not know; the
    // caller decides from the file's version whether that is acceptable.
    printf("warning: unknown key (%s)\n", name);
    ++m_unknown_keys;
    // A newer set key may go on over the next lines; follow it, so that
    // those lines are not mistaken for keys. Whatever else the value is, it
    // is skipped with its line.
    if (!line->AtEnd() && *line->p == '"') {
      m_discard.clear();
      m_open_set = &m_discard;
      // If the value fails as a set, for example a string followed by other text, the state is
      // reset and the line is still skipped without error.
      if (ParseSetMembers(line) != NO_ERROR) {
        m_open_set = nullptr;
        m_expect = EXPECT_SECTION_OR_KEY;
      }
    }
    return NO_ERROR;
  }

  void* value = key->locate(m_target);
  switch (key->type) {
    case PARSER_TYPE_INT32:
    case PARSER_TYPE_UINT64:
      return ParseInteger(line, *key);
    case PARSER_TYPE_STRING: {
      std::string text;
      const int rc = ParseString(line, &text);
      if (rc != NO_ERROR) {
        return rc;
      }
      if (!line->RestIsEmpty()) {
        return LINE_NOT_ENDED;
      }
      // The swap happens only after the whole line checks out, so an error keeps the previous
      // value.
      static_cast<std::string*>(value)->swap(text);
      return NO_ERROR;
    }
    case PARSER_TYPE_STRING_SET:
      // Members are appended to the existing vector, which is how a repeated set key adds to it.
      m_open_set = static_cast<std::vector<std::string>*>(value);
      return ParseSetMembers(line);
    default:
      return INTERNAL_ERROR;
  }
}

int Parser::ParseInteger(Line* line, const ParserKey& key) {
  const char* start = line->p;
  bool negative = false;
  if (!line->AtEnd() && (*line->p == '+' || *line->p == '-')) {
    negative = *line->p == '-';
    ++line->p;
  }
  const char* digits = line->p;
  // The fraction is ignored, so only the integer part is accumulated; an
  // out-of-range value is refused rather than wrapped.
  uint64_t magnitude = 0;
  bool overflow = false;
  // A leading zero is read alone: "012" stops after "0" and then fails on "1" as illegal syntax.
  if (!line->AtEnd() && *line->p == '0') {
    ++line->p;
  } else {
    while (!line->AtEnd() && IsDigit(*line->p)) {
      const uint64_t d = static_cast<uint64_t>(*line->p - '0');
      // With d = 5, magnitude may be at most (2^64 - 1 - 5) / 10 before the step; later digits are
      // still consumed so the syntax and length checks run.
      if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        overflow = true;
      } else {
        magnitude = magnitude * 10 + d;
      }
      ++line->p;
    }
  }
  // No digits were read: an empty value gives MISSING_VALUE, "-" or ".5" gives
  // MISSING_INTEGER_PART, and "x1" gives ILLEGAL_SYNTAX.
  if (line->p == digits) {
    const bool at_end = line->AtEnd() || IsSpace(*line->p) || *line->p == '#';
    if (at_end && line->p == start) {
      return VALUE_NUMERIC_MISSING_VALUE;
    }
    if (at_end || *line->p == '.') {
      return VALUE_NUMERIC_MISSING_INTEGER_PART;
    }
    return VALUE_NUMERIC_ILLEGAL_SYNTAX;
  }
  if (!line->AtEnd() && *line->p == '.') {
    ++line->p;
    const char* fraction = line->p;
    while (!line->AtEnd() && IsDigit(*line->p)) {
      ++line->p;
    }
    if (line->p == fraction) {
      return VALUE_NUMERIC_MISSING_FRACTIONAL_PART;
    }
  }
  // A "#" directly after a number, as in "5#c", is illegal syntax; a comment needs white space
  // before it.
  if (!line->AtEnd() && !IsSpace(*line->p)) {
    return VALUE_NUMERIC_ILLEGAL_SYNTAX;
  }
  // The length counts the sign, the digits and the fraction.
  if (static_cast<size_t>(line->p - start) > kParserMaxNumberChars) {
    return VALUE_TOO_LONG;
  }
  if (!line->RestIsEmpty()) {
    return LINE_NOT_ENDED;
  }

  void* value = key.locate(m_target);
  if (key.type == PARSER_TYPE_INT32) {
    // The negative side allows one more: "-2147483648" stores INT32_MIN, while "2147483648" is
    // refused.
    const uint64_t limit =
        negative ? uint64_t{1} << 31 : static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (overflow || magnitude > limit) {
      return VALUE_NUMERIC_ILLEGAL_SYNTAX;
    }
    *static_cast<int32_t*>(value) = negative
                                        ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                                        : static_cast<int32_t>(magnitude);
    return NO_ERROR;
  }
  // Sizes and lengths: a negative limit would read as an enormous one.
  if (overflow || (negative && magnitude != 0)) {
    return VALUE_NUMERIC_ILLEGAL_SYNTAX;
  }
  *static_cast<uint64_t*>(value) = magnitude;
  return NO_ERROR;
}

int Parser::ParseSetMembers(Line* line) {
  while (true) {
    std::string member;
    const int rc = ParseString(line, &member);
    if (rc != NO_ERROR) {
      return rc;
    }
    // Each member is pushed as soon as it parses, so a later error on the same line leaves the
    // earlier members in the set.
    m_open_set->push_back(std::move(member));
    if (line->RestIsEmpty()) {
      m_expect = EXPECT_SECTION_OR_KEY;
      m_open_set = nullptr;
      return NO_ERROR;
    }
    if (*line->p != ',') {
      return VALUE_SET_MISSING_SEPARATER;
    }
    ++line->p;
    // A comma followed only by white space or a comment keeps m_open_set, and the next quoted line
    // continues the same set.
    if (line->RestIsEmpty()) {
      m_expect = EXPECT_CONTINUATION;
      return NO_ERROR;
    }
  }
}

int Parser::ParseString(Line* line, std::string* out) {
  if (line->AtEnd() || *line->p != '"') {
    return VALUE_STRING_MISSING_LEFT_QUOTE;
  }
  ++line->p;
  out->clear();
  while (true) {
    if (line->AtEnd()) {
      // Only the last line of a text without a final "\n" may end inside a string; that string is
      // kept as if it were closed.
      if (!line->last_unterminated) {
        return VALUE_STRING_MISSING_RIGHT_QUOTE;
      }
      break;
    }
    char c = *line->p++;
    if (c == '"') {
      break;
    }
    // Raw tabs and other control bytes are refused inside quotes; they must be written as escapes.
    if (IsControl(c)) {
      return VALUE_STRING_ILLEGAL_CHARACTER;
    }
    if (c == '\\') {
      if (line->AtEnd()) {
        return VALUE_STRING_ILLEGAL_CHARACTER;
      }
      const char e = *line->p++;
      switch (e) {
        case 'a':
          c = '\a';
          break;
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        case 'v':
          c = '\v';
          break;
        case '\'':
        case '"':
        case '\\':
        case '?':
          c = e;
          break;
        case 'x': {
          // Exactly two hex digits are needed: "\x41" gives 'A', while "\x4" followed by a quote
          // fails.
          if (line->end - line->p < 2 || HexValue(line->p[0]) < 0 || HexValue(line->p[1]) < 0) {
            return VALUE_STRING_ILLEGAL_CHARACTER;
          }
          c = static_cast<char>(HexValue(line->p[0]) * 16 + HexValue(line->p[1]));
          line->p += 2;
          break;
        }
        default: {
          // Exactly three octal digits with the first at most 3, so "\101" is 'A' and the largest,
          // "\377", is 255 and fits a byte.
          if (e < '0' || e > '3' || line->end - line->p < 2 || line->p[0] < '0' ||
              line->p[0] > '7' || line->p[1] < '0' || line->p[1] > '7') {
            return VALUE_STRING_ILLEGAL_CHARACTER;
          }
          c = static_cast<char>((e - '0') * 64 + (line->p[0] - '0') * 8 + (line->p[1] - '0'));
          line->p += 2;
          break;
        }
      }
      // Values are kept as C strings by their users; a NUL byte would cut
      // the value silently.
      if (c == '\0') {
        return VALUE_STRING_ILLEGAL_CHARACTER;
      }
    }
    // A value may reach kParserMaxStringChars bytes; adding the 513th byte returns VALUE_TOO_LONG.
    if (out->size() == kParserMaxStringChars) {
      return VALUE_TOO_LONG;
    }
    out->push_back(c);
  }
  // `""` is refused, so no string key can be set to empty.
  if (out->empty()) {
    return VALUE_STRING_EMPTY;
  }
  return NO_ERROR;
}

}  // namespace

const char* get_parser_error_string(int code) {
  // Valid codes run from 0 down to INTERNAL_ERROR (-26); negating one gives its index in
  // kErrorNames.
  if (code > 0 || code < INTERNAL_ERROR) {
    return "Unknown error";
  }
  return kErrorNames[-code];
}

int parser_parse_text(const std::string& text, const ParserSchema& schema, void* target,
                      ParserResult* result) {
  *result = ParserResult();
  Parser parser(schema, target);
  const char* p = text.data();
  const char* end = p + text.size();
  int line_no = 0;
  int rc = NO_ERROR;
  try {
    // The loop stops at the first error with line_no still on that line; an empty text reads no
    // lines and returns 0.
    while (p != end && rc == NO_ERROR) {
      const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
      Line line;
      line.p = p;
      line.end = eol != nullptr ? eol : end;
      line.last_unterminated = eol == nullptr;
      ++line_no;
      rc = parser.ParseLine(&line);
      // A final "\n" ends the loop without reading an extra empty line.
      p = eol != nullptr ? eol + 1 : end;
    }
  } catch (const std::bad_alloc&) {
    // A bad_alloc while strings or sets grow is reported as INTERNAL_ERROR at the current line.
    rc = INTERNAL_ERROR;
  }
  result->unknown_keys = parser.unknown_keys();
  if (rc != NO_ERROR) {
    result->error = rc;
    result->line = line_no;
    fprintf(stderr, "parser: %s at line %d\n", get_parser_error_string(rc), line_no);
    return 2;
  }
  // Unknown keys change the result only when there was no error; an error returns 2 in every case.
  return parser.unknown_keys() > 0 ? 1 : 0;
}
