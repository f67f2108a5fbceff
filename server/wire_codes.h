// Numbers of the wire that only the server side needs.
#ifndef DODORUZAVE_SERVER_WIRE_CODES_H_
#define DODORUZAVE_SERVER_WIRE_CODES_H_

#include <cstdint>

// Meta block bits of SPROTO_ID_META_BLOCK.
constexpr uint32_t kMetaProtoVersion = 1;
constexpr uint32_t kMetaFilterVersion = 2;

// The protocol version the connection test reports.
constexpr uint8_t kServerProtoVersion = 4;
// The one view the server offers.
constexpr uint64_t kServerViewId = 1;

#endif  // DODORUZAVE_SERVER_WIRE_CODES_H_
