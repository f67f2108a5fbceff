// The daemon's configuration file: the key = value grammar, then what the
// configuration object makes of the values (defaults, the paths derived
// from the folders, the scrambled proxy password).
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/sys_info.h"
#include "fuzz/fuzz_env.h"
#include "lib/base/config.h"
#include "lib/base/utf8.h"

namespace {

// `value` in a quote it cannot contain; false when it holds both quotes.
bool Quoted(const std::string& value, std::string* out) {
  const char quote = value.find('"') == std::string::npos    ? '"'
                     : value.find('\'') == std::string::npos ? '\''
                                                             : '\0';
  if (quote == '\0') {
    return false;
  }
  *out = quote + value + quote;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = FuzzWriteFile("client.conf", data, size);
  Config cfg;
  if (cfg.read(FromUTF8(path)) == 0) {
    // What was read, written back one quoted line per key, reads the same.
    std::string again;
    bool writable = true;
    for (const auto& kv : cfg.entries()) {
      cfg.get_int(kv.first);
      std::string value;
      writable = writable && Quoted(ToUTF8(kv.second), &value);
      again += ToUTF8(kv.first) + " = " + value + "\n";
    }
    if (writable) {
      Config back;
      FuzzCheck(back.read(FromUTF8(FuzzWriteFile("again.conf", again))) == 0,
                "a configuration written from what was read reads again");
      FuzzCheck(back.entries() == cfg.entries(), "the configuration reads back the same");
    }
  }
  SFSysInfo info(FromUTF8(path), FromUTF8(FuzzScratch()));
  FuzzCheck(info.WorkerCountGet() > 0 && info.ProtoVersionGet() > 0,
            "worker count and protocol version are positive");
  FuzzCheck(!info.DBLocGet().empty() && info.DBLocGet()[0] == L'/',
            "the database folder is absolute");
  return 0;
}
