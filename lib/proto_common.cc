/*
 * Encodes and decodes the protocol's wire format on a Channel: an 8-byte message header, tagged
 * sections and UTF-8 strings. A section starts with an identifier byte, and its entry in kSections
 * decides whether a fixed-width value or a 2-byte length plus body follows. ProtoWriteSectionHead
 * and ProtoReadSectionHead check that kind before the value moves through the width-matched
 * PutInt/GetInt overloads or the variable-data routines. Each routine runs its channel calls as
 * steps of a SectionSteps object and returns what its Done gives; readers turn a success into a
 * byte count. Wide strings become UTF-8 on the way out and wide again on the way in, and each
 * header carries the version last passed to ProtoInit.
 */
#include "lib/proto_common.h"

#include <cstring>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/proto_sections.h"

namespace {

// Tag for every debug line in this file; Logger::Enabled is also asked with it before string
// values are converted for the log.
constexpr const char* kTag = "proto_common_debug";

// A fixed section has no length field and a one-byte head (the identifier), then `width` value
// bytes, so a width-8 section takes 9 bytes on the wire; #id keeps the enumerator's own name for
// log lines.
#define SEC_FIXED(id, width) \
  { id, false, 1, width, #id }
// A variable section sets hasLen, has a three-byte head (identifier plus 2-byte length) and len 0,
// which is the width string and buffer callers pass to CheckedAttr.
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

// Indexed by command value, so the order must follow ProtoCommand: entry 0 stands for any unknown
// value and entry 20 is SCMD_REQUEST_SSL, the largest value ProtoCmd2String accepts.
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

// Failures here are logged at debug level only: the routine that called us
// knows which step of its exchange failed and whether that is an error.
constexpr SectionLog kLog = {kTag, "proto-common"};

// The attribute of `sec` when it has the kind the caller expects: `width`
// bytes for a fixed value, 0 for variable data.
const SYNC_SECTION_ATTR* CheckedAttr(uint8_t sec, uint8_t width) {
  const SYNC_SECTION_ATTR* attr = ProtoGetSecAttr(sec);
  // The table's len doubles as the kind check: a uint32_t for SPROTO_ID_SEQID passes (4 == 4), the
  // same value for SPROTO_ID_RES fails (4 != 1), and a string (width 0) for any fixed section
  // fails because no fixed entry has len 0.
  if (attr == nullptr || attr->len != width) {
    return nullptr;
  }
  return attr;
}

int PutInt(Channel& ch, uint8_t v) {
  return ch.WriteByte(v);
}
int PutInt(Channel& ch, uint16_t v) {
  return ch.WriteInt16(v);
}
int PutInt(Channel& ch, uint32_t v) {
  return ch.WriteInt32(v);
}
int PutInt(Channel& ch, uint64_t v) {
  return ch.WriteInt64(v);
}
int GetInt(Channel& ch, uint8_t& v) {
  return ch.ReadByte(&v);
}
int GetInt(Channel& ch, uint16_t& v) {
  return ch.ReadInt16(&v);
}
int GetInt(Channel& ch, uint32_t& v) {
  return ch.ReadInt32(&v);
}
int GetInt(Channel& ch, uint64_t& v) {
  return ch.ReadInt64(&v);
}

// The names of the widths in debug lines.
const char* TypeName(uint8_t) {
  return "uint8_t";
}
const char* TypeName(uint16_t) {
  return "uint16_t";
}
const char* TypeName(uint32_t) {
  return "uint32_t";
}
const char* TypeName(uint64_t) {
  return "uint64_t";
}

// A fixed-width section: identifier, then the value most significant byte
// first; `sizeof(T)` must be the section's width.
template <typename T>
int WriteFixed(Channel& ch, uint8_t sec, T value) {
  SectionSteps s(ch, kLog);
  // sizeof(T) is the width checked against the table; attr is nullptr when the kind is wrong and
  // is read only for the log line, reached when the value step reports success.
  const SYNC_SECTION_ATTR* attr = ProtoWriteSectionHead(s, sec, sizeof(T));
  if (s.Step([&] { return PutInt(ch, value); }, "WriteSection: Failed to write section data\n")) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): WriteSection: %s, %s, %llu\n",
                   __LINE__, attr->name, TypeName(value), static_cast<unsigned long long>(value));
  }
  return s.Done();
}

template <typename T>
int ReadFixed(Channel& ch, uint8_t sec, T& value) {
  SectionSteps s(ch, kLog);
  const SYNC_SECTION_ATTR* attr = ProtoReadSectionHead(s, sec, sizeof(T));
  if (s.Step([&] { return GetInt(ch, value); }, "ReadSection: Failed to read section data\n")) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): ReadSection: %s, %s, %llu\n",
                   __LINE__, attr->name, TypeName(value), static_cast<unsigned long long>(value));
  }
  const int rc = s.Done();
  // On success the count is the identifier byte plus the value, e.g. 1 + 8 = 9 for SPROTO_ID_SID;
  // a negative code from Done passes through.
  return rc < 0 ? rc : 1 + static_cast<int>(sizeof(T));
}

// The exact UTF-8 form of a wide string, refused when it is not text or
// would not fit one variable body with its terminator.
int EncodeWide(const std::wstring& value, std::string& utf8) {
  // The +1 reserves room for the terminator WriteUTF8 sends, so at most 8191 bytes of UTF-8 text
  // pass: 8191 + 1 = 8192 is accepted, 8192 + 1 is refused.
  if (NativeStrToUTF8(value, utf8) != 0 || utf8.size() + 1 > kProtoMaxData) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): wcstombs: %s\n", __LINE__,
                   "text is not convertible to UTF-8 within 8192 bytes");
    return ERR_SYS;
  }
  return 0;
}

// The terminating zero travels with the text.
int WriteUTF8(Channel& ch, const std::string& utf8) {
  SectionSteps s(ch, kLog);
  // c_str() supplies the zero after the last byte and size() + 1 counts it in the length
  // indicator; for L"ab" the body is 3 bytes.
  s.Step([&] { return ProtoWriteVarData(ch, utf8.c_str(), static_cast<int>(utf8.size() + 1)); },
         "WriteString: %s\n");
  return s.Done();
}

}  // namespace

const SYNC_SECTION_ATTR* ProtoGetSecAttr(uint8_t sec) {
  // The bound relies on kSections listing every identifier from SPROTO_ID_RES to
  // SPROTO_ID_PROTO_VERSION_2 in enum order, so that index and identifier agree; a new identifier
  // needs both a table entry and a new bound.
  if (sec < SPROTO_ID_RES || sec > SPROTO_ID_PROTO_VERSION_2) {
    return nullptr;
  }
  return &kSections[sec];
}

const char* ProtoCmd2String(uint8_t cmd) {
  // cmd is unsigned, so 0 reaches kCommands[0] through the normal path and only values above 20
  // need the fallback.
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

// Plain global with no locking; ProtoWriteHeader reads it for every header.
void ProtoInit(uint8_t version) {
  proto_version = version;
}

uint8_t ProtoGetVersion() {
  return proto_version;
}

int ProtoConnect(Channel& ch, const char* ip, int port) {
  // Any non-zero result from Open, whatever its code, becomes ERR_INT.
  return ch.Open(ip, port, false) == 0 ? 0 : ERR_INT;
}

int ProtoDisconnect(Channel& ch) {
  ch.Close();
  return 0;
}

int ProtoWriteHeader(Channel& ch, uint16_t pkt_len, uint8_t cmd) {
  SectionSteps s(ch, kLog);
  // Field order is magic (4 bytes), version, command, payload length (2 bytes); ProtoReadHeader
  // consumes them in the same order.
  s.Step([&] { return ch.WriteInt32(kProtoMagic); }, "WriteHeader: Failed to write magic\n");
  s.Step([&] { return ch.WriteByte(proto_version); },
         StepWords("WriteHeader: Failed to write version (%d)\n", proto_version));
  s.Step([&] { return ch.WriteByte(cmd); },
         StepWords("WriteHeader: Failed to write command (%d)\n", cmd));
  if (s.Step([&] { return ch.WriteInt16(pkt_len); },
             StepWords("WriteHeader: Failed to write payload length (%d)\n", pkt_len))) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] proto-common(%d): WriteHeader: %s, pkt_len = %d\n", __LINE__,
                   ProtoCmd2String(cmd), pkt_len);
  }
  return s.Done();
}

int ProtoReadHeader(Channel& ch, uint16_t& pkt_len, uint8_t& cmd, uint8_t& version) {
  SectionSteps s(ch, kLog);
  uint32_t magic = 0;
  if (s.Step([&] { return ch.ReadInt32(&magic); }, "ReadHeader: Failed to read magic\n")) {
    // The wait for a reply may be long (a server preparing a big list); once
    // it has begun, the rest must flow within the normal time-out.
    ch.SetTimeout(60);
  }
  s.Step([&] { return ch.ReadByte(&version); }, "ReadHeader: Failed to read version\n");
  s.Step([&] { return ch.ReadByte(&cmd); }, "ReadHeader: Failed to read command\n");
  s.Step([&] { return ch.ReadInt16(&pkt_len); }, "ReadHeader: Failed to read payload length\n");
  // The magic is judged only after all eight bytes were read successfully, so a wrong magic is
  // reported as ERR_PROTO rather than as a read failure; the version is returned unchecked.
  if (s.ok() && magic != kProtoMagic) {
    s.Failf(ERR_PROTO, __LINE__, "Invalid protocol (%x)\n", magic);
  }
  if (s.ok()) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] proto-common(%d): ProtoReadHeader: %s, pkt_len = %d\n", __LINE__,
                   ProtoCmd2String(cmd), pkt_len);
  }
  return s.Done();
}

const SYNC_SECTION_ATTR* ProtoWriteSectionHead(SectionSteps& s, uint8_t sec, uint8_t width) {
  const SYNC_SECTION_ATTR* attr = CheckedAttr(sec, width);
  if (attr == nullptr) {
    s.Fail(ERR_PROTO, StepWords("WriteSection: bad attribute [section = %d]\n", sec));
  }
  // Only the identifier byte is written here; the caller follows with the value or body, which is
  // why attr is handed back for its log line.
  s.Step([&] { return s.channel().WriteByte(sec); },
         StepWords("WriteSection: Failed to write section (%d)\n", sec));
  return attr;
}

const SYNC_SECTION_ATTR* ProtoReadSectionHead(SectionSteps& s, uint8_t sec, uint8_t width) {
  const SYNC_SECTION_ATTR* attr = CheckedAttr(sec, width);
  if (attr == nullptr) {
    s.Fail(ERR_PROTO, StepWords("ReadSection: bad attribute [sec = %d]\n", sec));
  }
  uint8_t id = 0;
  // The comparison runs only after the byte was read; a different section is not skipped but ends
  // with ERR_PROTO, so callers must read sections in the order the peer wrote them.
  if (s.Step([&] { return s.channel().ReadByte(&id); }, "ReadSection: Failed to read section\n") &&
      id != sec) {
    s.Failf(ERR_PROTO, __LINE__, "Expect section id #%d but get section #%d\n", sec, id);
  }
  return attr;
}

int ProtoWriteSection(Channel& ch, uint8_t sec, uint8_t value) {
  return WriteFixed(ch, sec, value);
}

int ProtoWriteSection(Channel& ch, uint8_t sec, uint16_t value) {
  return WriteFixed(ch, sec, value);
}

int ProtoWriteSection(Channel& ch, uint8_t sec, uint32_t value) {
  return WriteFixed(ch, sec, value);
}

int ProtoWriteSection(Channel& ch, uint8_t sec, uint64_t value) {
  return WriteFixed(ch, sec, value);
}

int ProtoWriteSection(Channel& ch, uint8_t sec, const std::wstring& value) {
  SectionSteps s(ch, kLog);
  // Converted before anything is queued, so that a refusal leaves the
  // stream untouched.
  std::string utf8;
  s.Step([&] { return EncodeWide(value, utf8); }, nullptr);
  const SYNC_SECTION_ATTR* attr = ProtoWriteSectionHead(s, sec, 0);
  // Logger::Enabled is asked first so that the wide value is turned back into UTF-8 for the log
  // only when debug lines for kTag are on.
  if (s.Step([&] { return WriteUTF8(ch, utf8); }, "WriteSection: Failed to write section data\n") &&
      Logger::Enabled(Logger::L_DEBUG, kTag)) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] proto-common(%d): WriteSection: %s, string, %s\n", __LINE__, attr->name,
                   ToUTF8(value).c_str());
  }
  return s.Done();
}

int ProtoWriteSection(Channel& ch, uint8_t sec, const char* buf, size_t len) {
  // Checked before any step, so a refusal returns ERR_INVAL with no identifier byte queued; unlike
  // the wide-string writer, no terminator is added.
  if (len > kProtoMaxData || buf == nullptr) {
    return ERR_INVAL;
  }
  SectionSteps s(ch, kLog);
  const SYNC_SECTION_ATTR* attr = ProtoWriteSectionHead(s, sec, 0);
  if (s.Step([&] { return ProtoWriteVarData(ch, buf, static_cast<int>(len)); },
             "WriteSection: Failed to write section data\n")) {
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] proto-common(%d): WriteSection: %s, variable-length data, len = %d\n",
                   __LINE__, attr->name, static_cast<int>(len));
  }
  return s.Done();
}

int ProtoReadSection(Channel& ch, uint8_t sec, uint8_t& value) {
  return ReadFixed(ch, sec, value);
}

int ProtoReadSection(Channel& ch, uint8_t sec, uint16_t& value) {
  return ReadFixed(ch, sec, value);
}

int ProtoReadSection(Channel& ch, uint8_t sec, uint32_t& value) {
  return ReadFixed(ch, sec, value);
}

int ProtoReadSection(Channel& ch, uint8_t sec, uint64_t& value) {
  return ReadFixed(ch, sec, value);
}

int ProtoReadSection(Channel& ch, uint8_t sec, std::wstring& value) {
  SectionSteps s(ch, kLog);
  const SYNC_SECTION_ATTR* attr = ProtoReadSectionHead(s, sec, 0);
  if (s.Step([&] { return ProtoReadString(ch, value); },
             "ReadSection: Failed to read section data\n") &&
      Logger::Enabled(Logger::L_DEBUG, kTag)) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): ReadSection: %s, string, %s\n",
                   __LINE__, attr->name, ToUTF8(value).c_str());
  }
  const int rc = s.Done();
  // The last step's result is the body length including any terminator, so L"ab" written by
  // ProtoWriteSection reads back as 3 + 3 = 6 bytes consumed.
  return rc < 0 ? rc : 3 + s.last();
}

int ProtoReadSection(Channel& ch, uint8_t sec, char* buf, size_t cap, size_t& len) {
  SectionSteps s(ch, kLog);
  const SYNC_SECTION_ATTR* attr = ProtoReadSectionHead(s, sec, 0);
  // cap bounds the body: a longer announced length is refused by ProtoReadVarData before any data
  // is read.
  if (s.Step([&] { return ProtoReadVarData(ch, buf, cap); },
             "ReadSection: Failed to read section data\n")) {
    len = static_cast<size_t>(s.last());
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] proto-common(%d): ReadSection: %s, variable-length data, data length = "
                   "%d\n",
                   __LINE__, attr->name, s.last());
  }
  const int rc = s.Done();
  // Identifier, 2-byte length and body: a 100-byte body yields 103.
  return rc < 0 ? rc : 3 + s.last();
}

// Writes only the body, without an identifier; section writers put the identifier first through
// ProtoWriteSectionHead.
int ProtoWriteVarData(Channel& ch, const char* buf, int len) {
  // The 2-byte length cannot describe more, and the channel would refuse
  // the data after the length was already queued.
  if (buf == nullptr || len < 0 || static_cast<size_t>(len) > kProtoMaxData) {
    return ERR_INVAL;
  }
  SectionSteps s(ch, kLog);
  // The cast keeps the value because len was bounded by 8192 above.
  s.Step([&] { return ch.WriteInt16(static_cast<uint16_t>(len)); },
         "WriteVarData: Failed to write length indicator\n");
  s.Step([&] { return ch.Write(buf, static_cast<size_t>(len)); },
         "WriteVarData: Failed to write data\n");
  return s.Done();
}

int ProtoReadVarData(Channel& ch, char* buf, size_t max) {
  if (buf == nullptr || max == 0) {
    return ERR_INVAL;
  }
  SectionSteps s(ch, kLog);
  uint16_t len = 0;
  // The length is compared with max only after it was read; 300 announced into a 256-byte buffer
  // is refused with ERR_PROTO.
  if (s.Step([&] { return ch.ReadInt16(&len); }, "ReadVarData: %s\n") && len > max) {
    s.Failf(ERR_PROTO, __LINE__, "Expect only %d bytes but %d bytes coming in\n",
            static_cast<int>(max), len);
  }
  size_t got = 0;
  // Taken before the data step, so the log below can tell a short data read from a failure on the
  // length.
  const bool announced = s.ok();
  const bool arrived = s.Step([&] { return ch.Read(buf, len, got); }, "ReadVarData: %s\n");
  const int rc = s.Done();
  if (announced && !arrived) {
    // What did arrive tells a peer that stopped apart from one that lied
    // about the length.
    Logger::LogMsg(Logger::L_DEBUG, kTag,
                   "[DEBUG] proto-common(%d): Expected %d bytes but read only %d bytes\n", __LINE__,
                   len, static_cast<int>(got));
  }
  // On success the announced length is returned, which is also the number of bytes placed in buf.
  return rc < 0 ? rc : len;
}

int ProtoWriteString(Channel& ch, const std::wstring& value) {
  std::string utf8;
  // Conversion and the size limit are checked before anything is written, so a refused string
  // leaves the channel untouched.
  const int rc = EncodeWide(value, utf8);
  return rc < 0 ? rc : WriteUTF8(ch, utf8);
}

int ProtoWriteString(Channel& ch, const std::string& value) {
  // Exactly value.size() bytes are sent with no terminator; embedded zeros travel, but the reader
  // stops at the first one.
  if (value.size() > kProtoMaxData) {
    return ERR_INVAL;
  }
  SectionSteps s(ch, kLog);
  s.Step([&] { return ProtoWriteVarData(ch, value.data(), static_cast<int>(value.size())); },
         "WriteString: %s\n");
  return s.Done();
}

int ProtoReadString(Channel& ch, std::string& value) {
  // 8192 bytes on the stack, the largest body this reader will accept.
  char buf[kProtoMaxData];
  SectionSteps s(ch, kLog);
  if (s.Step([&] { return ProtoReadVarData(ch, buf, sizeof(buf)); }, "ReadString: %s\n")) {
    const size_t n = static_cast<size_t>(s.last());
    // Text ends at the first zero byte, or at the body's end if there is none: "abc\0" (4 bytes)
    // and "abc" (3 bytes) both give "abc".
    const void* zero = std::memchr(buf, 0, n);
    value.assign(buf,
                 zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - buf) : n);
  }
  const int rc = s.Done();
  // Returns the body length, not the text length: 4 for "abc\0".
  return rc < 0 ? rc : s.last();
}

int ProtoReadString(Channel& ch, std::wstring& value) {
  return ProtoReadWide(ch, ProtoReadString, value);
}

int ProtoReadWide(Channel& ch, int (*read)(Channel&, std::string&), std::wstring& value) {
  std::string utf8;
  const int rc = read(ch, utf8);
  if (rc < 0) {
    return rc;
  }
  // Bytes that are not UTF-8 give ERR_SYS, the same code EncodeWide uses on the sending side.
  if (UTF8ToNativeStr(utf8, value) != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): mbstowcs: %s\n", __LINE__,
                   "received text is not UTF-8");
    return ERR_SYS;
  }
  // The reader's byte count is kept as the result, so ProtoReadSection can add the 3-byte head to
  // it.
  return rc;
}
