#include "lib/proto_common.h"

#include <cstring>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"

namespace {

constexpr const char* kTag = "proto_common_debug";

#define SEC_FIXED(id, width) \
  { id, false, 1, width, #id }
#define SEC_VAR(id) \
  { id, true, 3, 0, #id }

// Indexed by identifier; entry 0 is a placeholder for "no such section".
const SYNC_SECTION_ATTR kSections[] = {
    {0, false, 0, 0, "SPROTO_ID_NONE"},
    SEC_FIXED(SPROTO_ID_RES, 1),
    SEC_FIXED(SPROTO_ID_TYPE, 1),
    SEC_VAR(SPROTO_ID_USER),
    SEC_VAR(SPROTO_ID_PASSWD),
    SEC_VAR(SPROTO_ID_CLIENT),
    SEC_VAR(SPROTO_ID_SESSION),
    SEC_VAR(SPROTO_ID_PATH),
    SEC_FIXED(SPROTO_ID_NOTIFY, 1),
    SEC_FIXED(SPROTO_ID_SID, 8),
    SEC_VAR(SPROTO_ID_PREFIX),
    SEC_FIXED(SPROTO_ID_EVT_COUNT, 8),
    SEC_FIXED(SPROTO_ID_SEQID, 4),
    SEC_FIXED(SPROTO_ID_EVTID, 8),
    SEC_FIXED(SPROTO_ID_FILETYPE, 1),
    SEC_FIXED(SPROTO_ID_FILESTATUS, 1),
    SEC_VAR(SPROTO_ID_FILEHASH),
    SEC_FIXED(SPROTO_ID_FILETIME, 4),
    SEC_FIXED(SPROTO_ID_FILESIZE, 8),
    SEC_VAR(SPROTO_ID_FILEUPDATER),
    SEC_FIXED(SPROTO_ID_FILEOP, 1),
    SEC_FIXED(SPROTO_ID_DELTALEN, 8),
    SEC_VAR(SPROTO_ID_DELTADATA),
    SEC_FIXED(SPROTO_ID_DELTACOUNT, 4),
    SEC_FIXED(SPROTO_ID_DELTAID, 4),
    SEC_FIXED(SPROTO_ID_DELTATYPE, 1),
    SEC_FIXED(SPROTO_ID_USRENABLE, 1),
    SEC_VAR(SPROTO_ID_SERIAL_NUMBER),
    SEC_FIXED(SPROTO_ID_PROTO_VERSION, 1),
    SEC_VAR(SPROTO_ID_SERVER_ID),
    SEC_FIXED(SPROTO_ID_ALIVE, 4),
    SEC_FIXED(SPROTO_ID_DATA_BLOCK, 4),
    SEC_FIXED(SPROTO_ID_SYNC_BLOCK, 4),
    SEC_VAR(SPROTO_ID_MACHASH),
    SEC_FIXED(SPROTO_ID_MACSIZE, 8),
    SEC_FIXED(SPROTO_ID_AUTH_TYPE, 1),
    SEC_FIXED(SPROTO_ID_VIEW_ID, 8),
    SEC_VAR(SPROTO_ID_VIEW_NAME),
    SEC_FIXED(SPROTO_ID_VIEW_COUNT, 4),
    SEC_FIXED(SPROTO_ID_META_BLOCK, 4),
    SEC_VAR(SPROTO_ID_FILTER_VERSION),
    SEC_VAR(SPROTO_ID_PROTO_VERSION_2),
};

#undef SEC_FIXED
#undef SEC_VAR

const char* const kCommands[] = {
    "Unknown command",   "SCMD_REQUEST",    "SCMD_KEEP_ALIVE",      "SCMD_AUTH",
    "SCMD_NOTIFY",       "SCMD_LOGOUT",     "SCMD_EVT_PULL",        "SCMD_EVT_RECV",
    "SCMD_NEW_EVT_INFO", "SCMD_EVT_SEND",   "SCMD_USER_CTRL",       "SCMD_TEST_CONN",
    "SCMD_RESPONSE",     "SCMD_USER_CHECK", "SCMD_REQUEST_CONNECT", "SCMD_EVT_REMOVE",
    "SCMD_GET_FILTER",   "SCMD_LIST_VIEW",  "SCMD_AUTH_2",          "SCMD_EVT_RECV_2",
    "SCMD_REQUEST_SSL",
};

// Written once at start-up before any channel exists; read-only afterwards.
uint8_t proto_version = kProtoDefaultVersion;

// The attribute of `sec` when it has the kind the caller expects: `width`
// bytes for a fixed value, 0 for variable data.
const SYNC_SECTION_ATTR* CheckedAttr(uint8_t sec, uint8_t width) {
  const SYNC_SECTION_ATTR* attr = ProtoGetSecAttr(sec);
  if (attr == nullptr || attr->len != width) {
    return nullptr;
  }
  return attr;
}

int WriteFixedHead(Channel& ch, uint8_t sec, uint8_t width, const SYNC_SECTION_ATTR** attr) {
  *attr = CheckedAttr(sec, width);
  if (*attr == nullptr) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] proto-common(%d): WriteSection: bad attribute [section = %d]\n",
                   __LINE__, sec);
    return ERR_PROTO;
  }
  const int rc = ch.WriteByte(sec);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] proto-common(%d): WriteSection: Failed to write section (%d)\n",
                   __LINE__, sec);
  }
  return rc;
}

int LogWriteDataFailure(int rc) {
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] proto-common(%d): WriteSection: Failed to write section data\n",
                 __LINE__);
  return rc;
}

// Checks the kind and reads the identifier byte, which must be `sec`.
int ReadHead(Channel& ch, uint8_t sec, uint8_t width, const SYNC_SECTION_ATTR** attr) {
  *attr = CheckedAttr(sec, width);
  if (*attr == nullptr) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] proto-common(%d): ReadSection: bad attribute [sec = %d]\n", __LINE__,
                   sec);
    return ERR_PROTO;
  }
  uint8_t id = 0;
  const int rc = ch.ReadByte(&id);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] proto-common(%d): ReadSection: Failed to read section\n", __LINE__);
    return rc;
  }
  if (id != sec) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): Expect section id #%d but get section #%d\n",
                   __LINE__, sec, id);
    return ERR_PROTO;
  }
  return 0;
}

// The exact UTF-8 form of a wide string, refused when it is not text or
// would not fit one variable body with its terminator.
int EncodeWide(const std::wstring& value, std::string& utf8) {
  if (NativeStrToUTF8(value, utf8) != 0 || utf8.size() + 1 > kProtoMaxData) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] proto-common(%d): wcstombs: %s\n", __LINE__,
                   "text is not convertible to UTF-8 within 8192 bytes");
    return ERR_SYS;
  }
  return 0;
}

// The terminating zero travels with the text.
int WriteUTF8(Channel& ch, const std::string& utf8) {
  const int rc = ProtoWriteVarData(ch, utf8.c_str(), static_cast<int>(utf8.size() + 1));
  if (rc < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): WriteString: %s\n", __LINE__,
                   GetErrorString(rc));
  }
  return rc;
}

int LogReadDataFailure(int rc) {
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] proto-common(%d): ReadSection: Failed to read section data\n", __LINE__);
  return rc;
}

}  // namespace

const SYNC_SECTION_ATTR* ProtoGetSecAttr(uint8_t sec) {
  if (sec < SPROTO_ID_RES || sec > SPROTO_ID_PROTO_VERSION_2) {
    return nullptr;
  }
  return &kSections[sec];
}

const char* ProtoCmd2String(uint8_t cmd) {
  if (cmd > SCMD_REQUEST_SSL) {
    return kCommands[0];
  }
  return kCommands[cmd];
}

const char* ProtoGetErroString(int code) {
  switch (code) {
    case 0:
      return "Protocol finished successfully";
    case 1:
      return "Protocol aborted due to interrupt";
    case 2:
      return "Protocol aborted due to IO error";
    case 3:
      return "Protocol aborted due to authentication failure";
    case 4:
      return "Protocol aborted due to invalid argument";
    default:
      return "Unknown protocol error";
  }
}

void ProtoInit(uint8_t version) {
  proto_version = version;
}

uint8_t ProtoGetVersion() {
  return proto_version;
}

int ProtoConnect(Channel& ch, const char* ip, int port) {
  return ch.Open(ip, port, false) == 0 ? 0 : ERR_INT;
}

int ProtoDisconnect(Channel& ch) {
  ch.Close();
  return 0;
}

int ProtoWriteHeader(Channel& ch, uint16_t pkt_len, uint8_t cmd) {
  int rc = ch.WriteInt32(kProtoMagic);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): WriteHeader: Failed to write magic\n", __LINE__);
    return rc;
  }
  rc = ch.WriteByte(proto_version);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): WriteHeader: Failed to write version (%d)\n",
                   __LINE__, proto_version);
    return rc;
  }
  rc = ch.WriteByte(cmd);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): WriteHeader: Failed to write command (%d)\n",
                   __LINE__, cmd);
    return rc;
  }
  rc = ch.WriteInt16(pkt_len);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): WriteHeader: Failed to write payload length (%d)\n",
                   __LINE__, pkt_len);
    return rc;
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): WriteHeader: %s, pkt_len = %d\n",
                 __LINE__, ProtoCmd2String(cmd), pkt_len);
  return 0;
}

int ProtoReadHeader(Channel& ch, uint16_t& pkt_len, uint8_t& cmd, uint8_t& version) {
  uint32_t magic = 0;
  int rc = ch.ReadInt32(&magic);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] proto-common(%d): ReadHeader: Failed to read magic\n", __LINE__);
    return rc;
  }
  // The wait for a reply may be long (a server preparing a big list); once
  // it has begun, the rest must flow within the normal time-out.
  ch.SetTimeout(60);
  rc = ch.ReadByte(&version);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] proto-common(%d): ReadHeader: Failed to read version\n", __LINE__);
    return rc;
  }
  rc = ch.ReadByte(&cmd);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] proto-common(%d): ReadHeader: Failed to read command\n", __LINE__);
    return rc;
  }
  rc = ch.ReadInt16(&pkt_len);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] proto-common(%d): ReadHeader: Failed to read payload length\n",
                   __LINE__);
    return rc;
  }
  if (magic != kProtoMagic) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] proto-common(%d): Invalid protocol (%x)\n",
                   __LINE__, magic);
    return ERR_PROTO;
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] proto-common(%d): ProtoReadHeader: %s, pkt_len = %d\n", __LINE__,
                 ProtoCmd2String(cmd), pkt_len);
  return 0;
}

int ProtoWriteSection(Channel& ch, uint8_t sec, uint8_t value) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  int rc = WriteFixedHead(ch, sec, 1, &attr);
  if (rc < 0) {
    return rc;
  }
  rc = ch.WriteByte(value);
  if (rc < 0) {
    return LogWriteDataFailure(rc);
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): WriteSection: %s, uint8_t, %u\n",
                 __LINE__, attr->name, value);
  return 0;
}

int ProtoWriteSection(Channel& ch, uint8_t sec, uint16_t value) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  int rc = WriteFixedHead(ch, sec, 2, &attr);
  if (rc < 0) {
    return rc;
  }
  rc = ch.WriteInt16(value);
  if (rc < 0) {
    return LogWriteDataFailure(rc);
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] proto-common(%d): WriteSection: %s, uint16_t, %u\n", __LINE__, attr->name,
                 value);
  return 0;
}

int ProtoWriteSection(Channel& ch, uint8_t sec, uint32_t value) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  int rc = WriteFixedHead(ch, sec, 4, &attr);
  if (rc < 0) {
    return rc;
  }
  rc = ch.WriteInt32(value);
  if (rc < 0) {
    return LogWriteDataFailure(rc);
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] proto-common(%d): WriteSection: %s, uint32_t, %u\n", __LINE__, attr->name,
                 value);
  return 0;
}

int ProtoWriteSection(Channel& ch, uint8_t sec, uint64_t value) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  int rc = WriteFixedHead(ch, sec, 8, &attr);
  if (rc < 0) {
    return rc;
  }
  rc = ch.WriteInt64(value);
  if (rc < 0) {
    return LogWriteDataFailure(rc);
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] proto-common(%d): WriteSection: %s, uint64_t, %llu\n", __LINE__,
                 attr->name, static_cast<unsigned long long>(value));
  return 0;
}

int ProtoWriteSection(Channel& ch, uint8_t sec, const std::wstring& value) {
  // Converted before anything is queued, so that a refusal leaves the
  // stream untouched.
  std::string utf8;
  int rc = EncodeWide(value, utf8);
  if (rc < 0) {
    return rc;
  }
  const SYNC_SECTION_ATTR* attr = nullptr;
  rc = WriteFixedHead(ch, sec, 0, &attr);
  if (rc < 0) {
    return rc;
  }
  rc = WriteUTF8(ch, utf8);
  if (rc < 0) {
    return LogWriteDataFailure(rc);
  }
  if (Logger::Enabled(Logger::L_DEBUG, kTag)) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] proto-common(%d): WriteSection: %s, string, %s\n", __LINE__, attr->name,
                   ToUTF8(value).c_str());
  }
  return 0;
}

int ProtoWriteSection(Channel& ch, uint8_t sec, const char* buf, size_t len) {
  if (len > kProtoMaxData || buf == nullptr) {
    return ERR_INVAL;
  }
  const SYNC_SECTION_ATTR* attr = nullptr;
  int rc = WriteFixedHead(ch, sec, 0, &attr);
  if (rc < 0) {
    return rc;
  }
  rc = ProtoWriteVarData(ch, buf, static_cast<int>(len));
  if (rc < 0) {
    return LogWriteDataFailure(rc);
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] proto-common(%d): WriteSection: %s, variable-length data, len = %d\n",
                 __LINE__, attr->name, static_cast<int>(len));
  return 0;
}

int ProtoReadSection(Channel& ch, uint8_t sec, uint8_t& value) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  int rc = ReadHead(ch, sec, 1, &attr);
  if (rc < 0) {
    return rc;
  }
  rc = ch.ReadByte(&value);
  if (rc < 0) {
    return LogReadDataFailure(rc);
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): ReadSection: %s, uint8_t, %u\n",
                 __LINE__, attr->name, value);
  return 2;
}

int ProtoReadSection(Channel& ch, uint8_t sec, uint16_t& value) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  int rc = ReadHead(ch, sec, 2, &attr);
  if (rc < 0) {
    return rc;
  }
  rc = ch.ReadInt16(&value);
  if (rc < 0) {
    return LogReadDataFailure(rc);
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): ReadSection: %s, uint16_t, %u\n",
                 __LINE__, attr->name, value);
  return 3;
}

int ProtoReadSection(Channel& ch, uint8_t sec, uint32_t& value) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  int rc = ReadHead(ch, sec, 4, &attr);
  if (rc < 0) {
    return rc;
  }
  rc = ch.ReadInt32(&value);
  if (rc < 0) {
    return LogReadDataFailure(rc);
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): ReadSection: %s, uint32_t, %u\n",
                 __LINE__, attr->name, value);
  return 5;
}

int ProtoReadSection(Channel& ch, uint8_t sec, uint64_t& value) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  int rc = ReadHead(ch, sec, 8, &attr);
  if (rc < 0) {
    return rc;
  }
  rc = ch.ReadInt64(&value);
  if (rc < 0) {
    return LogReadDataFailure(rc);
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] proto-common(%d): ReadSection: %s, uint64_t, %llu\n", __LINE__,
                 attr->name, static_cast<unsigned long long>(value));
  return 9;
}

int ProtoReadSection(Channel& ch, uint8_t sec, std::wstring& value) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  int rc = ReadHead(ch, sec, 0, &attr);
  if (rc < 0) {
    return rc;
  }
  rc = ProtoReadString(ch, value);
  if (rc < 0) {
    return LogReadDataFailure(rc);
  }
  if (Logger::Enabled(Logger::L_DEBUG, kTag)) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): ReadSection: %s, string, %s\n",
                   __LINE__, attr->name, ToUTF8(value).c_str());
  }
  return 3 + rc;
}

int ProtoReadSection(Channel& ch, uint8_t sec, char* buf, size_t cap, size_t& len) {
  const SYNC_SECTION_ATTR* attr = nullptr;
  int rc = ReadHead(ch, sec, 0, &attr);
  if (rc < 0) {
    return rc;
  }
  rc = ProtoReadVarData(ch, buf, cap);
  if (rc < 0) {
    return LogReadDataFailure(rc);
  }
  len = static_cast<size_t>(rc);
  Logger::LogMsg(Logger::L_DEBUG, kTag,
                 "[DEBUG] proto-common(%d): ReadSection: %s, variable-length data, data length = "
                 "%d\n",
                 __LINE__, attr->name, rc);
  return 3 + rc;
}

int ProtoWriteVarData(Channel& ch, const char* buf, int len) {
  // The 2-byte length cannot describe more, and the channel would refuse
  // the data after the length was already queued.
  if (buf == nullptr || len < 0 || static_cast<size_t>(len) > kProtoMaxData) {
    return ERR_INVAL;
  }
  int rc = ch.WriteInt16(static_cast<uint16_t>(len));
  if (rc < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] proto-common(%d): WriteVarData: Failed to write length indicator\n",
                   __LINE__);
    return rc;
  }
  rc = ch.Write(buf, static_cast<size_t>(len));
  if (rc < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] proto-common(%d): WriteVarData: Failed to write data\n", __LINE__);
    return rc;
  }
  return 0;
}

int ProtoReadVarData(Channel& ch, char* buf, size_t max) {
  if (buf == nullptr || max == 0) {
    return ERR_INVAL;
  }
  uint16_t len = 0;
  int rc = ch.ReadInt16(&len);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): ReadVarData: %s\n", __LINE__,
                   GetErrorString(rc));
    return rc;
  }
  if (len > max) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): Expect only %d bytes but %d bytes coming in\n",
                   __LINE__, static_cast<int>(max), len);
    return ERR_PROTO;
  }
  size_t got = 0;
  rc = ch.Read(buf, len, got);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] proto-common(%d): ReadVarData: %s\n", __LINE__,
                   GetErrorString(rc));
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): Expected %d bytes but read only %d bytes\n", __LINE__,
                   len, static_cast<int>(got));
    return rc;
  }
  return len;
}

int ProtoWriteString(Channel& ch, const std::wstring& value) {
  std::string utf8;
  const int rc = EncodeWide(value, utf8);
  return rc < 0 ? rc : WriteUTF8(ch, utf8);
}

int ProtoWriteString(Channel& ch, const std::string& value) {
  if (value.size() > kProtoMaxData) {
    return ERR_INVAL;
  }
  const int rc = ProtoWriteVarData(ch, value.data(), static_cast<int>(value.size()));
  if (rc < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): WriteString: %s\n", __LINE__,
                   GetErrorString(rc));
  }
  return rc;
}

int ProtoReadString(Channel& ch, std::string& value) {
  char buf[kProtoMaxData];
  const int rc = ProtoReadVarData(ch, buf, sizeof(buf));
  if (rc < 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): ReadString: %s\n", __LINE__,
                   GetErrorString(rc));
    return rc;
  }
  const void* zero = std::memchr(buf, 0, static_cast<size_t>(rc));
  const size_t n = zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - buf)
                                   : static_cast<size_t>(rc);
  value.assign(buf, n);
  return rc;
}

int ProtoReadString(Channel& ch, std::wstring& value) {
  std::string utf8;
  const int rc = ProtoReadString(ch, utf8);
  if (rc < 0) {
    return rc;
  }
  if (UTF8ToNativeStr(utf8, value) != 0) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] proto-common(%d): mbstowcs: %s\n", __LINE__,
                   "received text is not UTF-8");
    return ERR_SYS;
  }
  return rc;
}
