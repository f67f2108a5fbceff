// The connection test's reply: protocol version, serial number and server
// id.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_channel.h"
#include "fuzz/fuzz_env.h"
#include "lib/proto_client.h"
#include "lib/proto_sections.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  // When the first byte's top bit is set, bits 4 to 6 pick the peer's send size, e.g. 0x95 gives
  // 0x10 + 1 = 17; otherwise 0 is passed.
  FuzzChannel ch(data + 1, size - 1, data[0] & 0x80 ? (data[0] & 0x70) + 1 : 0);
  // Starting at -1 means a success that never stores a version fails the range check below.
  int version = -1;
  std::wstring serial;
  std::wstring server_id;
  SectionFailure failure;
  const int rc = ProtoTestConnection(ch, version, serial, server_id, &failure);
  FuzzCheck(rc == 0 ? version >= 0 && version <= 255 : failure.failed(),
            "a version byte on success, a failure handed over otherwise");
  return 0;
}
