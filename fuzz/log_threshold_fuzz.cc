// The log threshold file ("dodoruzave_c.debug"): component = level lines
// read at start-up, which then decide every line the daemon writes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_env.h"
#include "lib/base/config.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The scratch folder first: it quiets the log, which this target then
  // overrides with the input's thresholds.
  const std::string path = FuzzWriteFile("dodoruzave_c.debug", data, size);
  FuzzCheck(Logger::Initialize(Logger::STDERR_LOGGER, L"", FromUTF8(path), 0) == 0,
            "a log on standard error always opens");
  Config cfg;
  if (cfg.read(FromUTF8(path)) == 0) {
    for (const auto& kv : cfg.entries()) {
      const std::string component = ToUTF8(kv.first);
      const int threshold = Logger::ThresholdOf(component.c_str());
      // Whatever number a line holds, the filter orders levels by it.
      for (int level = Logger::L_EMERG; level <= Logger::L_DEBUG; ++level) {
        FuzzCheck(Logger::Enabled(static_cast<Logger::Level>(level), component.c_str()) ==
                      (level <= threshold),
                  "a line passes exactly when its level is within the component's threshold");
      }
    }
  }
  return 0;
}
