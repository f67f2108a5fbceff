// Protocol framing: the message header, tagged sections and strings. The
// routines are symmetric, so the client and the reference server share them.
//
// Every routine on the wire takes the channel (or the steps of an exchange
// on it) first and returns an int: 0 or a positive count on success, a
// negative ERR_* code on failure (the channel's own code where the channel
// failed). After any failure the stream position is undefined; the caller
// ends the conversation on that channel. Failures are logged at debug level
// under "proto_common_debug": whether one is an error is for the exchange
// that called us to say.
#ifndef DODORUZAVE_LIB_PROTO_COMMON_H_
#define DODORUZAVE_LIB_PROTO_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <string>

class Channel;
class SectionSteps;

constexpr uint32_t kProtoMagic = 0x25521814;
// The version byte written before ProtoInit is called.
constexpr uint8_t kProtoDefaultVersion = 40;
// The largest body of one variable section, and of a string on the wire.
constexpr size_t kProtoMaxData = 8192;

enum ProtoCommand : uint8_t {
  SCMD_REQUEST = 1,
  SCMD_KEEP_ALIVE = 2,
  SCMD_AUTH = 3,
  SCMD_NOTIFY = 4,
  SCMD_LOGOUT = 5,
  SCMD_EVT_PULL = 6,
  SCMD_EVT_RECV = 7,
  SCMD_NEW_EVT_INFO = 8,
  SCMD_EVT_SEND = 9,
  SCMD_USER_CTRL = 10,
  SCMD_TEST_CONN = 11,
  SCMD_RESPONSE = 12,
  SCMD_USER_CHECK = 13,
  SCMD_REQUEST_CONNECT = 14,
  SCMD_EVT_REMOVE = 15,
  SCMD_GET_FILTER = 16,
  SCMD_LIST_VIEW = 17,
  SCMD_AUTH_2 = 18,
  SCMD_EVT_RECV_2 = 19,
  SCMD_REQUEST_SSL = 20,
};

enum ProtoSectionId : uint8_t {
  SPROTO_ID_RES = 1,
  SPROTO_ID_TYPE = 2,
  SPROTO_ID_USER = 3,
  SPROTO_ID_PASSWD = 4,
  SPROTO_ID_CLIENT = 5,
  SPROTO_ID_SESSION = 6,
  SPROTO_ID_PATH = 7,
  SPROTO_ID_NOTIFY = 8,
  SPROTO_ID_SID = 9,
  SPROTO_ID_PREFIX = 10,
  SPROTO_ID_EVT_COUNT = 11,
  SPROTO_ID_SEQID = 12,
  SPROTO_ID_EVTID = 13,
  SPROTO_ID_FILETYPE = 14,
  SPROTO_ID_FILESTATUS = 15,
  SPROTO_ID_FILEHASH = 16,
  SPROTO_ID_FILETIME = 17,
  SPROTO_ID_FILESIZE = 18,
  SPROTO_ID_FILEUPDATER = 19,
  SPROTO_ID_FILEOP = 20,
  SPROTO_ID_DELTALEN = 21,
  SPROTO_ID_DELTADATA = 22,
  SPROTO_ID_DELTACOUNT = 23,
  SPROTO_ID_DELTAID = 24,
  SPROTO_ID_DELTATYPE = 25,
  SPROTO_ID_USRENABLE = 26,
  SPROTO_ID_SERIAL_NUMBER = 27,
  SPROTO_ID_PROTO_VERSION = 28,
  SPROTO_ID_SERVER_ID = 29,
  SPROTO_ID_ALIVE = 30,
  SPROTO_ID_DATA_BLOCK = 31,
  SPROTO_ID_SYNC_BLOCK = 32,
  SPROTO_ID_MACHASH = 33,
  SPROTO_ID_MACSIZE = 34,
  SPROTO_ID_AUTH_TYPE = 35,
  SPROTO_ID_VIEW_ID = 36,
  SPROTO_ID_VIEW_NAME = 37,
  SPROTO_ID_VIEW_COUNT = 38,
  SPROTO_ID_META_BLOCK = 39,
  SPROTO_ID_FILTER_VERSION = 40,
  SPROTO_ID_PROTO_VERSION_2 = 41,
};

// The kind of one section identifier: fixed sections carry `len` bytes
// (headLen 1), variable ones a 2-byte length and the data (headLen 3, len 0).
struct SYNC_SECTION_ATTR {
  uint8_t id;
  bool hasLen;
  uint8_t headLen;
  uint8_t len;
  const char* name;
};

// The entry for 1..41, nullptr otherwise.
const SYNC_SECTION_ATTR* ProtoGetSecAttr(uint8_t sec);
// "SCMD_AUTH" etc.; "Unknown command" for 0 and above 20.
const char* ProtoCmd2String(uint8_t cmd);
// Texts of the protocol outcome codes 0..4; "Unknown protocol error" else.
const char* ProtoGetErroString(int code);

// Sets the version byte of every header written afterwards. Called once at
// start-up, before any channel is opened.
void ProtoInit(uint8_t version);
uint8_t ProtoGetVersion();

// Open (ip, port, plain) on the channel: 0 or ERR_INT. Close: 0.
int ProtoConnect(Channel& ch, const char* ip, int port);
int ProtoDisconnect(Channel& ch);

// 8 bytes: magic, version, command, payload length. The writer only queues.
int ProtoWriteHeader(Channel& ch, uint16_t pkt_len, uint8_t cmd);
// Reads all 8 bytes before judging the magic (ERR_PROTO when wrong); the
// version is handed back unchecked. Sets the channel's time-out to 60 s once
// the magic has arrived.
int ProtoReadHeader(Channel& ch, uint16_t& pkt_len, uint8_t& cmd, uint8_t& version);

// Section writers refuse (ERR_PROTO, nothing written) an identifier whose
// kind does not match the value: a 4-byte value for a 1-byte section, a
// string for a fixed one. Callers pass values of the exact width.
int ProtoWriteSection(Channel& ch, uint8_t sec, uint8_t value);
int ProtoWriteSection(Channel& ch, uint8_t sec, uint16_t value);
int ProtoWriteSection(Channel& ch, uint8_t sec, uint32_t value);
int ProtoWriteSection(Channel& ch, uint8_t sec, uint64_t value);
int ProtoWriteSection(Channel& ch, uint8_t sec, const std::wstring& value);
int ProtoWriteSection(Channel& ch, uint8_t sec, const char* buf, size_t len);

// Section readers check the same, then that the identifier on the wire is
// `sec` (ERR_PROTO otherwise: sections are never skipped). They return the
// bytes consumed: 2, 3, 5 or 9 for fixed widths, 3 + data length else.
int ProtoReadSection(Channel& ch, uint8_t sec, uint8_t& value);
int ProtoReadSection(Channel& ch, uint8_t sec, uint16_t& value);
int ProtoReadSection(Channel& ch, uint8_t sec, uint32_t& value);
int ProtoReadSection(Channel& ch, uint8_t sec, uint64_t& value);
int ProtoReadSection(Channel& ch, uint8_t sec, std::wstring& value);
// At most `cap` data bytes; the length read is stored in `len`.
int ProtoReadSection(Channel& ch, uint8_t sec, char* buf, size_t cap, size_t& len);

// The identifier byte of a section as one step of an exchange, whose steps
// `s` run on the channel the section goes through. The writer checks that
// `sec` has the kind `width` (its byte count, 0 for variable data) and
// queues the byte; the reader checks the same and reads the byte, which
// must be `sec`. A refusal is kept in `s` as ERR_PROTO. The section's
// attribute; nullptr when the kind is wrong.
const SYNC_SECTION_ATTR* ProtoWriteSectionHead(SectionSteps& s, uint8_t sec, uint8_t width);
const SYNC_SECTION_ATTR* ProtoReadSectionHead(SectionSteps& s, uint8_t sec, uint8_t width);

// The body of a variable section: a 2-byte length, then the bytes. The
// writer refuses more than kProtoMaxData bytes (ERR_INVAL, nothing
// written). The reader refuses a length above `max` with ERR_PROTO before
// reading the data and returns the length otherwise.
int ProtoWriteVarData(Channel& ch, const char* buf, int len);
int ProtoReadVarData(Channel& ch, char* buf, size_t max);

// Strings travel as UTF-8 whatever the process locale. A wide string is sent
// with a terminating zero byte (at most kProtoMaxData bytes in all), a byte
// string as exactly its bytes. Readers accept at most kProtoMaxData bytes,
// take the text up to the first zero byte and return the data length; a
// wide reader refuses bytes that are not UTF-8 (ERR_SYS).
int ProtoWriteString(Channel& ch, const std::wstring& value);
int ProtoWriteString(Channel& ch, const std::string& value);
int ProtoReadString(Channel& ch, std::wstring& value);
int ProtoReadString(Channel& ch, std::string& value);
// Text read by `read` (ProtoReadString or another byte-string reader) in
// its wide form: the reader's result, or ERR_SYS when the text is not UTF-8.
int ProtoReadWide(Channel& ch, int (*read)(Channel&, std::string&), std::wstring& value);

#endif  // DODORUZAVE_LIB_PROTO_COMMON_H_
