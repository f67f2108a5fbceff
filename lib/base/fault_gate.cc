#include "lib/base/fault_gate.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

struct ArmedRule {
  FaultRule rule;
  int seen = 0;  // calls of the kind counted so far
};

// The flag keeps the mutex off the path of every call while nothing is armed.
std::atomic<bool> g_armed{false};
std::mutex g_mutex;
std::vector<ArmedRule> g_rules;
int g_hits = 0;

bool Matches(const FaultRule& r, int call) {
  return r.call == kFaultAny || r.call == call;
}

}  // namespace

void FaultGateSet(const std::vector<FaultRule>& rules) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_rules.clear();
  for (const FaultRule& r : rules) {
    if (r.first > 0 && r.last >= r.first && r.err > 0) {
      g_rules.push_back(ArmedRule{r, 0});
    }
  }
  g_hits = 0;
  g_armed = !g_rules.empty();
}

bool FaultGateFires(int call) {
  if (!g_armed.load(std::memory_order_acquire)) {
    return false;
  }
  const int saved = errno;
  std::lock_guard<std::mutex> lock(g_mutex);
  int err = 0;
  bool spent = true;
  for (ArmedRule& a : g_rules) {
    // access() is not one of the calls the gate stands before, so the
    // condition cannot count itself.
    if (Matches(a.rule, call) && a.seen < a.rule.last &&
        (a.rule.while_path.empty() || access(a.rule.while_path.c_str(), F_OK) == 0)) {
      ++a.seen;
      if (err == 0 && a.seen >= a.rule.first) {
        err = a.rule.err;
      }
    }
    spent = spent && a.seen >= a.rule.last;
  }
  if (spent) {
    g_armed = false;
  }
  if (err == 0) {
    errno = saved;
    return false;
  }
  ++g_hits;
  errno = err;
  return true;
}

int FaultGateHits() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_hits;
}
