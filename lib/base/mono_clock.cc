/*
 * Serves MonoClock::System from std::chrono::steady_clock, whose readings are cut down to whole
 * milliseconds since that clock's epoch.
 */
#include "lib/base/mono_clock.h"

#include <chrono>

namespace {

class SteadyClock : public MonoClock {
 public:
  int64_t NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

MonoClock* MonoClock::System() {
  // Built on the first call, thread-safely under C++11 rules, and kept until exit, so every caller
  // gets the same pointer.
  static SteadyClock clock;
  return &clock;
}
