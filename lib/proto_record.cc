#include "lib/proto_record.h"

#include <cstdio>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/proto_common.h"

namespace {

constexpr const char* kTag = "proto_common_debug";
// A version text is three decimal numbers; more than this is not one.
constexpr size_t kVersionTextMax = 32;

int WriteVersionText(Channel& ch, uint8_t sec, const char* what, uint32_t major, uint32_t minor,
                     uint32_t build) {
  char text[kVersionTextMax + 1];
  const int n = snprintf(text, sizeof(text), "%u.%u.%u", major, minor, build);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(text)) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] proto-common(%d): Write%s: snprintf: %s (%d).\n",
                   __LINE__, what, "formatting failed", n);
    return ERR_SYS;
  }
  const int rc = ProtoWriteSection(ch, sec, text, static_cast<size_t>(n));
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): Write%s: fail to send version. %s.\n", __LINE__, what,
                   GetErrorString(rc));
  }
  return rc;
}

int ReadVersionText(Channel& ch, uint8_t sec, const char* what, uint32_t* major, uint32_t* minor,
                    uint32_t* build) {
  char text[kVersionTextMax + 1];
  size_t len = 0;
  const int rc = ProtoReadSection(ch, sec, text, kVersionTextMax, len);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): Read%s: fail to recv version. %s.\n", __LINE__, what,
                   GetErrorString(rc));
    return rc;
  }
  text[len] = '\0';
  unsigned a = 0, b = 0, c = 0;
  const int n = sscanf(text, "%u.%u.%u", &a, &b, &c);
  if (n != 3) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] proto-common(%d): Read%s: sscanf: %s (%d).\n",
                   __LINE__, what, text, n);
    return ERR_PROTO;
  }
  *major = a;
  *minor = b;
  *build = c;
  return rc;
}

}  // namespace

int ProtoWriteObjectId(Channel& ch, const ObjectID& obj) {
  const int rc = ProtoWriteSection(ch, SPROTO_ID_SID, obj.sync_id);
  if (rc < 0) {
    return rc;
  }
  return ProtoWriteSection(ch, SPROTO_ID_PATH, obj.path);
}

int ProtoReadObjectId(Channel& ch, ObjectID& obj) {
  const int rc = ProtoReadSection(ch, SPROTO_ID_SID, obj.sync_id);
  if (rc < 0) {
    return rc;
  }
  return ProtoReadSection(ch, SPROTO_ID_PATH, obj.path);
}

int ProtoWriteView(Channel& ch, const View& view) {
  int rc = ProtoWriteSection(ch, SPROTO_ID_VIEW_ID, view.view_id);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): WriteView: fail to send view id. %s.\n", __LINE__,
                   GetErrorString(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_VIEW_NAME, view.name);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): WriteView: fail to send view name. %s.\n", __LINE__,
                   GetErrorString(rc));
  }
  return rc;
}

int ProtoReadView(Channel& ch, View& view) {
  int rc = ProtoReadSection(ch, SPROTO_ID_VIEW_ID, view.view_id);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): ReadView: fail to recv view id. %s.\n", __LINE__,
                   GetErrorString(rc));
    return rc;
  }
  rc = ProtoReadSection(ch, SPROTO_ID_VIEW_NAME, view.name);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): ReadView: fail to recv view name. %s.\n", __LINE__,
                   GetErrorString(rc));
  }
  return rc;
}

int ProtoWriteObjectMetadata(Channel& ch, const ObjectMetadata& meta) {
  int rc = ProtoWriteSection(ch, SPROTO_ID_FILESIZE, meta.size);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): WriteObjectMetadata: Failed to send size. %s\n",
                   __LINE__, GetErrorString(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_FILETIME, meta.mtime);
  if (rc < 0) {
    Logger::LogMsg(
        Logger::L_ERR, kTag,
        "[ERROR] proto-common(%d): WriteObjectMetadata: Failed to send modified time. %s\n",
        __LINE__, GetErrorString(rc));
    return rc;
  }
  rc = ProtoWriteSection(ch, SPROTO_ID_FILEHASH, meta.hash);
  if (rc < 0) {
    Logger::LogMsg(
        Logger::L_ERR, kTag,
        "[ERROR] proto-common(%d): WriteObjectMetadata: Failed to send file checksum. %s\n",
        __LINE__, GetErrorString(rc));
  }
  return rc;
}

int ProtoReadObjectMetadata(Channel& ch, ObjectMetadata& meta) {
  int rc = ProtoReadSection(ch, SPROTO_ID_FILESIZE, meta.size);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): ReadObjectMetadata: Failed to parse size. %s\n",
                   __LINE__, GetErrorString(rc));
    return rc;
  }
  rc = ProtoReadSection(ch, SPROTO_ID_FILETIME, meta.mtime);
  if (rc < 0) {
    Logger::LogMsg(
        Logger::L_ERR, kTag,
        "[ERROR] proto-common(%d): ReadObjectMetadata: Failed to parse modified time. %s\n",
        __LINE__, GetErrorString(rc));
    return rc;
  }
  rc = ProtoReadSection(ch, SPROTO_ID_FILEHASH, meta.hash);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): ReadObjectMetadata: Failed to parse file hash. %s\n",
                   __LINE__, GetErrorString(rc));
  }
  return rc;
}

int ProtoWriteCommonAttributeBlock(Channel& ch, const CommonAttributeBlock& attr) {
  return ProtoWriteSection(ch, SPROTO_ID_FILETIME, attr.mtime);
}

int ProtoReadCommonAttributeBlock(Channel& ch, CommonAttributeBlock& attr) {
  return ProtoReadSection(ch, SPROTO_ID_FILETIME, attr.mtime);
}

int ProtoWriteFilterVersion(Channel& ch, const FilterVersion& v) {
  return WriteVersionText(ch, SPROTO_ID_FILTER_VERSION, "FilterVersion", v.major, v.minor, v.build);
}

int ProtoReadFilterVersion(Channel& ch, FilterVersion& v) {
  return ReadVersionText(ch, SPROTO_ID_FILTER_VERSION, "FilterVersion", &v.major, &v.minor,
                         &v.build);
}

int ProtoWriteProtocolVersion(Channel& ch, const ProtocolVersion& v) {
  return WriteVersionText(ch, SPROTO_ID_PROTO_VERSION_2, "ProtocolVersion", v.major, v.minor,
                          v.build);
}

int ProtoReadProtocolVersion(Channel& ch, ProtocolVersion& v) {
  return ReadVersionText(ch, SPROTO_ID_PROTO_VERSION_2, "ProtocolVersion", &v.major, &v.minor,
                         &v.build);
}
