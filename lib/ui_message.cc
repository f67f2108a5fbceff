/*
 * Encodes and decodes the UI channel's messages, each starting with one type byte. Status, error
 * and connection-control messages follow it with a 16-bit length that must be 4 and a 32-bit
 * integer. A session report carries a 16-bit length and the bytes. A file event carries a field
 * count of 3, then action, type and path fields, each made of id, length and value. All integers
 * are big-endian. The encoders append to `out`; UiDecode parses one message from the front of a
 * buffer through Reader, whose short flag tells an incomplete message from a malformed one.
 */
#include "lib/ui_message.h"

#include "lib/base/errors.h"
#include "lib/base/utf8.h"

namespace {

void PutU16(uint16_t v, std::string* out) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xFF));
}

// The signed value goes out as its two's-complement bits: -1 is sent as FF FF FF FF, and
// Reader::I32 turns it back into -1.
void PutI32(int32_t v, std::string* out) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((u >> shift) & 0xFF));
  }
}

// A 4-byte body behind its length.
void PutTypeAndInt(uint8_t type, int32_t v, std::string* out) {
  out->push_back(static_cast<char>(type));
  PutU16(4, out);
  PutI32(v, out);
}

void PutField(uint8_t id, const std::string& value, std::string* out) {
  out->push_back(static_cast<char>(id));
  PutU16(static_cast<uint16_t>(value.size()), out);
  out->append(value);
}

std::string IntBytes(int32_t v) {
  std::string s;
  PutI32(v, &s);
  return s;
}

// Reads big-endian integers from a buffer; a read past the end marks it short.
class Reader {
 public:
  Reader(const char* data, size_t len) : m_data(data), m_len(len) {}
  bool Short() const { return m_short; }
  size_t pos() const { return m_pos; }
  uint8_t U8() {
    if (!Need(1)) {
      return 0;
    }
    return static_cast<uint8_t>(m_data[m_pos++]);
  }
  uint16_t U16() {
    if (!Need(2)) {
      return 0;
    }
    const uint16_t v = static_cast<uint16_t>((static_cast<uint8_t>(m_data[m_pos]) << 8) |
                                             static_cast<uint8_t>(m_data[m_pos + 1]));
    m_pos += 2;
    return v;
  }
  int32_t I32() {
    if (!Need(4)) {
      return 0;
    }
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
      u = (u << 8) | static_cast<uint8_t>(m_data[m_pos + i]);
    }
    m_pos += 4;
    return static_cast<int32_t>(u);
  }
  std::string Bytes(size_t n) {
    if (!Need(n)) {
      return std::string();
    }
    std::string s(m_data + m_pos, n);
    m_pos += n;
    return s;
  }

 private:
  bool Need(size_t n) {
    // Comparing against the remaining length, rather than adding n to m_pos, cannot overflow. The
    // flag is sticky: once a read runs short, every later read returns 0 or empty, so callers test
    // Short once after several reads.
    if (m_short || m_len - m_pos < n) {
      m_short = true;
      return false;
    }
    return true;
  }
  const char* m_data;
  size_t m_len;
  size_t m_pos = 0;
  bool m_short = false;
};

long Malformed(std::string* why, const std::string& reason) {
  if (why != nullptr) {
    *why = reason;
  }
  return ERR_PROTO;
}

// A length field of 4 followed by one integer. 1: read; 0: more bytes
// needed; ERR_PROTO: another length.
long ReadIntBody(Reader& r, int32_t* v, std::string* why) {
  // Example: the bytes 00 04 00 00 00 07 give 7 and advance six bytes, while only 00 04 00 returns
  // 0 to wait for more.
  const uint16_t n = r.U16();
  if (r.Short()) {
    return 0;
  }
  if (n != 4) {
    return Malformed(why, "length " + std::to_string(n) + " where 4 is the only one");
  }
  *v = r.I32();
  return r.Short() ? 0 : 1;
}

// One field of a file event: its id must be `want`; an integer field must
// be 4 bytes long. 1, 0 or ERR_PROTO as above.
long ReadField(Reader& r, uint8_t want, std::string* value, std::string* why) {
  const uint8_t id = r.U8();
  const uint16_t n = r.U16();
  if (r.Short()) {
    return 0;
  }
  if (id != want) {
    return Malformed(
        why, "field " + std::to_string(id) + " where field " + std::to_string(want) + " belongs");
  }
  // Only the path may take any length up to 65535; action and type each carry one 4-byte integer.
  if (want != UI_FILE_PATH && n != 4) {
    return Malformed(why, "field " + std::to_string(id) + " of length " + std::to_string(n));
  }
  *value = r.Bytes(n);
  return r.Short() ? 0 : 1;
}

int32_t IntOf(const std::string& four) {
  Reader r(four.data(), four.size());
  return r.I32();
}

long DecodeFileEvent(Reader& r, UiMessage* msg, std::string* why) {
  const uint8_t count = r.U8();
  if (r.Short()) {
    return 0;
  }
  // Exactly three fields are accepted, in the order action, type, path; a reordered or extra field
  // is malformed.
  if (count != 3) {
    return Malformed(why, "file event of " + std::to_string(count) + " fields");
  }
  std::string action;
  std::string type;
  long rc = ReadField(r, UI_FILE_ACTION, &action, why);
  if (rc == 1) {
    rc = ReadField(r, UI_FILE_TYPE, &type, why);
  }
  if (rc == 1) {
    rc = ReadField(r, UI_FILE_PATH, &msg->path, why);
  }
  if (rc != 1) {
    return rc;
  }
  msg->file_action = IntOf(action);
  msg->file_type = IntOf(type);
  // Values are checked only after all three fields have arrived, so a truncated event returns 0,
  // not an error.
  if (msg->file_action < 1 || msg->file_action > 4) {
    return Malformed(why, "file action " + std::to_string(msg->file_action));
  }
  if (msg->file_type != UI_T_FILE && msg->file_type != UI_T_FOLDER) {
    return Malformed(why, "file type " + std::to_string(msg->file_type));
  }
  std::wstring unused;
  // UTF-8 validity is tested by converting to the native string form, and the converted text is
  // discarded.
  if (msg->path.empty() || UTF8ToNativeStr(msg->path, unused) != 0) {
    return Malformed(why, "file path empty or not UTF-8");
  }
  return 1;
}

}  // namespace

int UiEncodeEvent(int32_t code, std::string* out) {
  // Every code below 1, zero included, is sent as an error message. A positive code must lie in
  // the status range; any other positive code is refused.
  if (code < 1) {
    PutTypeAndInt(UI_MSG_ERR, code, out);
    return 0;
  }
  if (code >= UI_STATUS_SYNCING && code < UI_STATUS_MAX) {
    PutTypeAndInt(UI_MSG_STATUS, code, out);
    return 0;
  }
  return ERR_INVAL;
}

int UiEncodeFileEvent(int32_t action, const std::string& path, std::string* out) {
  if (action < 1 || action > 4 || path.empty() || path.size() > kUiMaxPathBytes) {
    return ERR_INVAL;
  }
  out->push_back(static_cast<char>(UI_MSG_FILE_EVENT));
  // The field count; the type field is always written as UI_T_FILE.
  out->push_back(3);
  PutField(UI_FILE_ACTION, IntBytes(action), out);
  PutField(UI_FILE_TYPE, IntBytes(UI_T_FILE), out);
  PutField(UI_FILE_PATH, path, out);
  return 0;
}

int UiEncodeSession(const std::string& session, std::string* out) {
  if (session.size() > kUiMaxSessionBytes) {
    return ERR_INVAL;
  }
  out->push_back(static_cast<char>(UI_MSG_SESSION_ID_REPORT));
  PutU16(static_cast<uint16_t>(session.size()), out);
  out->append(session);
  return 0;
}

void UiEncodeTerminate(std::string* out) {
  PutTypeAndInt(UI_MSG_CONNECTION_CONTROL, UI_CONNECTION_TERMINATE, out);
}

long UiDecode(const char* data, size_t len, UiMessage* msg, std::string* why) {
  Reader r(data, len);
  *msg = UiMessage();
  msg->type = r.U8();
  if (r.Short()) {
    return 0;
  }
  long rc;
  switch (msg->type) {
    case UI_MSG_STATUS:
      rc = ReadIntBody(r, &msg->value, why);
      if (rc == 1 && (msg->value < UI_STATUS_SYNCING || msg->value >= UI_STATUS_MAX)) {
        rc = Malformed(why, "status " + std::to_string(msg->value));
      }
      break;
    case UI_MSG_ERR:
      rc = ReadIntBody(r, &msg->value, why);
      if (rc == 1 && msg->value >= 1) {
        rc = Malformed(why, "error code " + std::to_string(msg->value));
      }
      break;
    case UI_MSG_CONNECTION_CONTROL:
      rc = ReadIntBody(r, &msg->value, why);
      if (rc == 1 && msg->value != UI_CONNECTION_TERMINATE) {
        rc = Malformed(why, "control value " + std::to_string(msg->value));
      }
      break;
    case UI_MSG_FILE_EVENT:
      rc = DecodeFileEvent(r, msg, why);
      break;
    case UI_MSG_SESSION_ID_REPORT: {
      const uint16_t n = r.U16();
      // When too few bytes remain, Bytes leaves session empty and marks the reader short, which
      // gives 0.
      msg->session = r.Bytes(n);
      rc = r.Short() ? 0 : 1;
      break;
    }
    default:
      return Malformed(why, "message type " + std::to_string(msg->type));
  }
  // On success the result is the count of bytes consumed, so the caller drops exactly that many
  // before decoding the next message; a status message, for example, is 7 bytes.
  return rc == 1 ? static_cast<long>(r.pos()) : rc;
}

// Text for logs and tests: numbers are printed as they are, and an unknown type as UNKNOWN with
// its byte value.
std::string UiMessageText(const UiMessage& msg) {
  switch (msg.type) {
    case UI_MSG_STATUS:
      return "STATUS " + std::to_string(msg.value);
    case UI_MSG_ERR:
      return "ERR " + std::to_string(msg.value);
    case UI_MSG_FILE_EVENT:
      return "FILE_EVENT " + std::to_string(msg.file_action) + " " + std::to_string(msg.file_type) +
             " " + msg.path;
    case UI_MSG_SESSION_ID_REPORT:
      return "SESSION " + msg.session;
    case UI_MSG_CONNECTION_CONTROL:
      return "CONNECTION_CONTROL " + std::to_string(msg.value);
    default:
      return "UNKNOWN " + std::to_string(msg.type);
  }
}
