/*
 * Turns a comma-separated text of fault rules into FaultRule values and, in debug builds, arms the
 * fault gate with them once from the environment. ParseFaultSpec cuts the text at commas and hands
 * each piece to ParseRule, which splits it at colons, looks up the call and error names in kCalls
 * and kErrors, and reads the call window through ParseCalls and ParseCount. FSArmFaultsFromEnv
 * runs ArmOnce under std::call_once, which parses the variable, reports a failure or each armed
 * rule on standard error, and passes the rules to FaultGateSet. Rules collect in a local vector
 * and reach the caller only after every rule parsed.
 */
#include "lib/platform/fault_env.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lib/base/errors.h"

namespace {

// A name and its value; kCalls maps call names to gate kinds and kErrors maps error names to errno
// values.
struct Named {
  const char* name;
  int value;
};

constexpr Named kCalls[] = {
    {"any", kFaultAny},       {"open", kFaultOpen},   {"write", kFaultWrite},
    {"rename", kFaultRename}, {"fsync", kFaultFsync}, {"mkdir", kFaultMkdir},
    {"unlink", kFaultUnlink}, {"read", kFaultRead},   {"stat", kFaultStat},
    {"utimes", kFaultUtimes},
};

constexpr Named kErrors[] = {
    {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EIO", EIO},       {"EACCES", EACCES},
    {"EPERM", EPERM},   {"EROFS", EROFS},   {"EMFILE", EMFILE},
};

// Linear, exact and case-sensitive match; `*value` is left as it was when no entry has the name.
template <size_t N>
bool Lookup(const Named (&table)[N], const std::string& name, int* value) {
  for (const Named& n : table) {
    if (name == n.name) {
      *value = n.value;
      return true;
    }
  }
  return false;
}

// Strips spaces and tabs at both ends only, so " write " gives "write" and an all-blank string
// gives "".
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) {
    return "";
  }
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A count of calls, 1 to kFaultForever - 1, all digits.
bool ParseCount(const std::string& s, int* out) {
  // Nine digits at most keep atoi within int (999999999 at most), so "9999999999" is refused
  // rather than overflowing; a sign or a space fails the digit check.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *out = atoi(s.c_str());
  // "0" and "000" pass the digit check but are refused here.
  return *out > 0;
}

// "2+" gives 2 to kFaultForever, "4-9" gives 4 to 9, "5" gives 5 to 5, and "9-3" fails the order
// check.
bool ParseCalls(const std::string& s, int* first, int* last) {
  // The '+' test comes first, so "3++" reaches ParseCount as "3+" and fails there.
  if (!s.empty() && s.back() == '+') {
    *last = kFaultForever;
    return ParseCount(s.substr(0, s.size() - 1), first);
  }
  // "-2" splits at its dash into an empty first part, which ParseCount refuses.
  const size_t dash = s.find('-');
  if (dash == std::string::npos) {
    if (!ParseCount(s, first)) {
      return false;
    }
    *last = *first;
    return true;
  }
  return ParseCount(s.substr(0, dash), first) && ParseCount(s.substr(dash + 1), last) &&
         *last >= *first;
}

// One rule; `why` says what is wrong with it.
bool ParseRule(const std::string& text, FaultRule* rule, std::string* why) {
  std::vector<std::string> parts;
  size_t at = 0;
  // The path, the last part, may hold ":" itself.
  while (parts.size() < 3) {
    const size_t colon = text.find(':', at);
    if (colon == std::string::npos) {
      break;
    }
    parts.push_back(Trim(text.substr(at, colon - at)));
    at = colon + 1;
  }
  // The rest after the last colon taken is always a part: "write:3" ends with two parts,
  // "write:3:EIO:" with four, the last empty.
  parts.push_back(Trim(text.substr(at)));
  if (parts.size() < 3) {
    *why = "expected call:calls:error";
    return false;
  }
  FaultRule r;
  if (!Lookup(kCalls, parts[0], &r.call)) {
    *why = "unknown call '" + parts[0] + "'";
    return false;
  }
  if (!ParseCalls(parts[1], &r.first, &r.last)) {
    *why = "calls '" + parts[1] + "' is not N, N+ or N-M with 0 < N <= M";
    return false;
  }
  if (!Lookup(kErrors, parts[2], &r.err)) {
    *why = "unknown error '" + parts[2] + "'";
    return false;
  }
  // A fourth part, even an empty one, must begin with '/', so a trailing colon fails as "not
  // absolute".
  if (parts.size() == 4) {
    if (parts[3].empty() || parts[3][0] != '/') {
      *why = "the path '" + parts[3] + "' is not absolute";
      return false;
    }
    r.while_path = parts[3];
  }
  *rule = r;
  return true;
}

#ifndef NDEBUG
// Rebuilds the rule's text for the standard-error report; a call value absent from kCalls shows as
// "?" and an error absent from kErrors as its number.
std::string Describe(const FaultRule& r) {
  std::string calls = std::to_string(r.first);
  if (r.last == kFaultForever) {
    calls += "+";
  } else if (r.last != r.first) {
    calls += "-" + std::to_string(r.last);
  }
  std::string call = "?";
  std::string err = std::to_string(r.err);
  for (const Named& n : kCalls) {
    call = n.value == r.call ? n.name : call;
  }
  for (const Named& n : kErrors) {
    err = n.value == r.err ? n.name : err;
  }
  return call + ":" + calls + ":" + err + (r.while_path.empty() ? "" : ":" + r.while_path);
}

// Unset gives 0; a blank setting parses to no rules, hands FaultGateSet an empty list and also
// returns 0.
int ArmOnce() {
  const char* text = getenv(kFaultEnvName);
  if (text == nullptr) {
    return 0;
  }
  std::vector<FaultRule> rules;
  std::string error;
  if (ParseFaultSpec(text, &rules, &error) != 0) {
    fprintf(stderr, "%s: %s\n", kFaultEnvName, error.c_str());
    return ERR_INVAL;
  }
  for (const FaultRule& r : rules) {
    fprintf(stderr, "%s: armed %s\n", kFaultEnvName, Describe(r).c_str());
  }
  FaultGateSet(rules);
  return static_cast<int>(rules.size());
}
#endif

}  // namespace

// Two commas in a row, or a trailing comma, produce an empty rule that ParseRule refuses, so the
// message reads "rule ''".
int ParseFaultSpec(const std::string& text, std::vector<FaultRule>* rules, std::string* error) {
  std::vector<FaultRule> out;
  if (!Trim(text).empty()) {
    size_t at = 0;
    for (;;) {
      const size_t comma = text.find(',', at);
      // With no comma left, the length npos takes the rest of the text.
      const std::string one = text.substr(at, comma == std::string::npos ? comma : comma - at);
      FaultRule r;
      std::string why;
      if (!ParseRule(one, &r, &why)) {
        *error = "rule '" + Trim(one) + "': " + why;
        return ERR_INVAL;
      }
      out.push_back(r);
      if (comma == std::string::npos) {
        break;
      }
      at = comma + 1;
    }
  }
  *rules = out;
  return 0;
}

int FSArmFaultsFromEnv() {
#ifdef NDEBUG
  return 0;
#else
  // Both statics persist, so a later call returns the first result, ERR_INVAL included, without
  // reading the variable again.
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] { result = ArmOnce(); });
  return result;
#endif
}
