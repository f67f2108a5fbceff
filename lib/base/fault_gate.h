// A process-wide switch that makes chosen file system calls fail, for
// tests (in the spirit of a test VFS): the file-system layer
// (lib/platform/fs.h, FSSetFault), the regular-file helpers of
// lib/base/scoped_fd.h and the streams FdStream makes pass it before each
// call of theirs. Another process arms it through the environment
// (lib/platform/fault_env.h).
//
// Any thread may call every function. While nothing is armed a call costs
// one atomic load.
#ifndef DODORUZAVE_LIB_BASE_FAULT_GATE_H_
#define DODORUZAVE_LIB_BASE_FAULT_GATE_H_

#include <climits>
#include <string>
#include <vector>

// The kinds of call a rule names; the file-system layer's FSCall has the
// same numbers.
constexpr int kFaultAny = 0;  // every kind below
constexpr int kFaultOpen = 1;
constexpr int kFaultOpenat2 = 2;
constexpr int kFaultStat = 3;
constexpr int kFaultReaddir = 4;
constexpr int kFaultMkdir = 5;
constexpr int kFaultRename = 6;
constexpr int kFaultUnlink = 7;
constexpr int kFaultRead = 8;
constexpr int kFaultWrite = 9;
constexpr int kFaultFsync = 10;
constexpr int kFaultUtimes = 11;

// `last` of a rule that never ends.
constexpr int kFaultForever = INT_MAX;

// Calls of kind `call` number from 1 from the moment the rule is set; the
// `first`th to the `last`th fail with `err`. With `while_path` set, the rule
// acts only while a file exists at that path: calls made while it does not
// are neither failed nor counted, so a test can take the fault away (space
// comes back) and bring it again from outside the process.
struct FaultRule {
  int call = kFaultAny;
  int first = 1;
  int last = 1;
  int err = 0;
  std::string while_path;

  bool operator==(const FaultRule& o) const {
    return call == o.call && first == o.first && last == o.last && err == o.err &&
           while_path == o.while_path;
  }
};

// Replaces every rule with `rules` (empty: disarmed) and zeroes the hits.
void FaultGateSet(const std::vector<FaultRule>& rules);

// Whether the call of kind `call` about to be made is to fail: true with
// errno set to the rule's error; the first rule that takes the call wins.
// Every rule of the kind counts the call.
bool FaultGateFires(int call);

// How many calls the rules have failed since they were set.
int FaultGateHits();

#endif  // DODORUZAVE_LIB_BASE_FAULT_GATE_H_
