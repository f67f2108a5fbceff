// The exception list file ("excep.list"): the records of failed events
// that a restart replays, read line by line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/excep_list.h"
#include "fuzz/fuzz_env.h"
#include "lib/base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ExcepMap records;
  std::vector<int> bad;
  ParseExcepList(text, &records, &bad);

  // The list as it would be rewritten reads back whole and the same.
  const std::string again = FormatExcepList(records);
  ExcepMap back;
  std::vector<int> bad_back;
  ParseExcepList(again, &back, &bad_back);
  FuzzCheck(bad_back.empty(), "a rewritten list has no malformed line");
  FuzzCheck(back.size() == records.size(), "a rewritten list keeps every record");
  for (const auto& entry : records) {
    const auto it = back.find(entry.first);
    FuzzCheck(it != back.end() && it->second.m_type == entry.second.m_type &&
                  it->second.m_mode == entry.second.m_mode &&
                  it->second.m_syncID == entry.second.m_syncID,
              "a rewritten record reads back the same");
  }

  // The file as the daemon loads it at start-up: the same records, each
  // marked as a failure. A file with malformed lines is rewritten at once.
  ExcepList list(FromUTF8(FuzzWriteFile("excep.list", data, size)));
  const std::vector<Event> loaded = list.Load();
  FuzzCheck(loaded.size() == records.size(), "the file loads every well-formed record");
  for (const Event& e : loaded) {
    FuzzCheck(e.isExcep() && records.count(ExcepKeyOf(e)) == 1, "each loaded event is a record");
  }
  return 0;
}
