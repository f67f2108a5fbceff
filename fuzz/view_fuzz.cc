// The view list: a count announced by the server, then that many numbered
// view records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_channel.h"
#include "fuzz/fuzz_env.h"
#include "lib/proto_client.h"
#include "lib/proto_sections.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  FuzzChannel ch(data + 1, size - 1, data[0] & 0x80 ? (data[0] & 0x70) + 1 : 0);
  std::vector<View> views;
  SectionFailure failure;
  const int rc = data[0] & 1 ? ProtoListViewBySession(ch, L"sess", views, &failure)
                             : ProtoListView(ch, L"alice", L"pw", views, &failure);
  // Views are kept as they arrive: never more than the bytes could carry
  // (a view record takes at least 15 bytes with its sequence id).
  FuzzCheck(views.size() <= size / 15 + 1, "no view without its bytes");
  FuzzCheck(views.size() <= kProtoMaxViews, "no more views than any account has");
  FuzzCheck(rc <= 0, "a result is 0 or an error");
  return 0;
}
