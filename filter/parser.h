// The rule-file parser: an INI-like text of sections and typed keys, driven
// by a schema the caller supplies. It knows nothing of filters; filter.cc
// hands it the filter's schema.
#ifndef DODORUZAVE_FILTER_PARSER_H_
#define DODORUZAVE_FILTER_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <string>

// Why a parse stopped. The names are printed and reported to the user as
// they stand; the numbers never change. Codes -10 and -17 to -19 are kept
// for their numbers and never produced.
enum ParserError {
  NO_ERROR = 0,
  SECTION_MISSING_LEFT_BRACKET = -1,
  SECTION_MISSING_RIGHT_BRACKET = -2,
  SECTION_MISSING_SECTION = -3,
  SECTION_ILLEGAL_CHARACTER = -4,
  SECTION_TOO_LONG = -5,
  SECTION_UNDEFINED_SECTION = -6,
  KEY_MISSING_KEY = -7,
  KEY_ILLEGAL_CHARACTER = -8,
  KEY_TOO_LONG = -9,
  KEY_UNDEFINED_KEY = -10,
  VALUE_NUMERIC_MISSING_INTEGER_PART = -11,
  VALUE_NUMERIC_MISSING_FRACTIONAL_PART = -12,
  VALUE_NUMERIC_MISSING_VALUE = -13,
  VALUE_NUMERIC_ILLEGAL_SYNTAX = -14,
  VALUE_STRING_MISSING_LEFT_QUOTE = -15,
  VALUE_STRING_MISSING_RIGHT_QUOTE = -16,
  VALUE_STRING_ESCAPE_ILLEGAL_SEQUENCE = -17,
  VALUE_STRING_ESCAPE_ILLEGAL_HEX_VALUE = -18,
  VALUE_STRING_ESCAPE_ILLEGAL_OCT_VALUE = -19,
  VALUE_STRING_ILLEGAL_CHARACTER = -20,
  VALUE_STRING_EMPTY = -21,
  VALUE_SET_MISSING_SEPARATER = -22,
  VALUE_TOO_LONG = -23,
  LINE_NOT_ENDED = -24,
  LINE_NOT_EXPECTED = -25,
  INTERNAL_ERROR = -26,
};

// The name of a code ("KEY_TOO_LONG"), "Unknown error" for any other number.
// Static storage.
const char* get_parser_error_string(int code);

// Value types a schema key may have. PARSER_TYPE_INT32 fills an int32_t,
// PARSER_TYPE_UINT64 a uint64_t, PARSER_TYPE_STRING a std::string (a repeated
// key replaces it), PARSER_TYPE_STRING_SET a std::vector<std::string> (a
// repeated key adds to it).
enum ParserValueType {
  PARSER_TYPE_INT32 = 1,
  PARSER_TYPE_UINT64 = 2,
  PARSER_TYPE_STRING = 3,
  PARSER_TYPE_STRING_SET = 4,
};

struct ParserKey {
  const char* name;
  int type;  // a ParserValueType
  // Where the value of this key lives inside the caller's target; the
  // pointee must have the C++ type `type` names.
  void* (*locate)(void* target);
};

struct ParserSection {
  const char* name;
  const ParserKey* keys;
  size_t key_count;
};

struct ParserSchema {
  const ParserSection* sections;
  size_t section_count;
};

// What one parse found. `line` is the 1-based line of the error, 0 when
// there was none.
struct ParserResult {
  int error = NO_ERROR;
  int line = 0;
  int unknown_keys = 0;
};

// Limits of the format, in bytes.
constexpr size_t kParserMaxNameChars = 32;     // section and key names
constexpr size_t kParserMaxStringChars = 512;  // one string after unescaping
constexpr size_t kParserMaxNumberChars = 511;  // the text of one number

// Parses `text` into `target` by `schema`. Returns 0 for a clean text, 1
// when keys the schema does not know were skipped (each printed as
// "warning: unknown key (%s)\n" on standard output), 2 at the first error
// (printed as "parser: %s at line %d\n" on standard error; `target` may then
// hold part of the text). Names are matched case-sensitively.
//
// Lines end at "\n" and may be of any length. A string left open on the
// last line of a text that has no final line end is accepted as closed
// there.
int parser_parse_text(const std::string& text, const ParserSchema& schema, void* target,
                      ParserResult* result);

#endif  // DODORUZAVE_FILTER_PARSER_H_
