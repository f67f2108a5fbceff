// The small records that requests and replies are built from. Each is a
// fixed sequence of sections; readers expect exactly that order. Readers and
// writers return the result of their last section operation or the first
// failure.
#ifndef DODORUZAVE_LIB_PROTO_RECORD_H_
#define DODORUZAVE_LIB_PROTO_RECORD_H_

#include <cstdint>
#include <string>

class Channel;

// SPROTO_ID_SID, SPROTO_ID_PATH.
struct ObjectID {
  uint64_t sync_id = 0;
  std::wstring path;
};

// SPROTO_ID_VIEW_ID, SPROTO_ID_VIEW_NAME.
struct View {
  uint64_t view_id = 0;
  std::wstring name;
};

// SPROTO_ID_FILESIZE, SPROTO_ID_FILETIME, SPROTO_ID_FILEHASH: size first.
struct ObjectMetadata {
  uint32_t mtime = 0;  // seconds since 1970
  uint64_t size = 0;   // bytes
  std::wstring hash;
};

// SPROTO_ID_FILETIME.
struct CommonAttributeBlock {
  uint32_t mtime = 0;  // seconds since 1970
};

// SPROTO_ID_FILTER_VERSION as the text "major.minor.build".
struct FilterVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

// SPROTO_ID_PROTO_VERSION_2 as the text "major.minor.build".
struct ProtocolVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

int ProtoWriteObjectId(Channel& ch, const ObjectID& obj);
int ProtoReadObjectId(Channel& ch, ObjectID& obj);
int ProtoWriteView(Channel& ch, const View& view);
int ProtoReadView(Channel& ch, View& view);
int ProtoWriteObjectMetadata(Channel& ch, const ObjectMetadata& meta);
int ProtoReadObjectMetadata(Channel& ch, ObjectMetadata& meta);
int ProtoWriteCommonAttributeBlock(Channel& ch, const CommonAttributeBlock& attr);
int ProtoReadCommonAttributeBlock(Channel& ch, CommonAttributeBlock& attr);
// Version texts longer than 32 bytes are refused (ERR_PROTO); fewer than
// three numbers in the text fail with ERR_PROTO.
int ProtoWriteFilterVersion(Channel& ch, const FilterVersion& v);
int ProtoReadFilterVersion(Channel& ch, FilterVersion& v);
int ProtoWriteProtocolVersion(Channel& ch, const ProtocolVersion& v);
int ProtoReadProtocolVersion(Channel& ch, ProtocolVersion& v);

#endif  // DODORUZAVE_LIB_PROTO_RECORD_H_
