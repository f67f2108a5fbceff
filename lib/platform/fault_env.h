// The fault gate (lib/base/fault_gate.h) armed from outside the process:
// a test that runs the daemon as a program sets DZ_FAULT, and the daemon
// reads it once at start.
//
//   DZ_FAULT = rule { "," rule }
//   rule     = call ":" calls ":" error [ ":" path ]
//   call     = open | write | rename | fsync | mkdir | unlink | read | stat
//            | utimes | any
//   calls    = N        the Nth call of the kind only (1: the first)
//            | N "+"    the Nth and every later one
//            | N "-" M  the Nth to the Mth
//   error    = ENOSPC | EDQUOT | EIO | EACCES | EPERM | EROFS | EMFILE
//   path     = an absolute path (no ","): the rule acts only while a file
//              exists there, and counts only those calls
//
// For example "rename:7:ENOSPC,write:3:EIO", or
// "write:1+:ENOSPC:/tmp/t/full" (a full disk for as long as /tmp/t/full
// exists). Calls are counted from the moment the rules are armed, each rule
// its own kind. Release builds (NDEBUG) compile the reading out: there
// FSArmFaultsFromEnv neither reads the setting nor arms anything.
#ifndef DODORUZAVE_LIB_PLATFORM_FAULT_ENV_H_
#define DODORUZAVE_LIB_PLATFORM_FAULT_ENV_H_

#include <string>
#include <vector>

#include "lib/base/fault_gate.h"

// The environment variable FSArmFaultsFromEnv reads.
constexpr const char* kFaultEnvName = "DZ_FAULT";

// Parses `text` in the grammar above; white space around the parts is
// allowed, an empty text gives no rule. 0 with `*rules` set; ERR_INVAL with
// `*error` naming the first rule that does not parse and why (`*rules`
// then untouched). Pure.
int ParseFaultSpec(const std::string& text, std::vector<FaultRule>* rules, std::string* error);

// Arms the gate with the rules of DZ_FAULT, once per process (later calls
// return the first result and arm nothing). The number of rules armed (0
// when the variable is unset or empty, and always in a release build); or
// ERR_INVAL for a setting that does not parse, which is written to standard
// error with the reason, the log being not yet open at start. The armed
// rules are written there too, so that a run under faults says so. Main
// thread, at start.
int FSArmFaultsFromEnv();

#endif  // DODORUZAVE_LIB_PLATFORM_FAULT_ENV_H_
