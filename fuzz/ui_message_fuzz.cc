// The user-interface channel's messages as a listener decodes them: a
// stream of messages back to back, decoded strictly.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_env.h"
#include "lib/base/errors.h"
#include "lib/ui_message.h"

namespace {

// The message encoded again by the daemon's own encoders.
std::string Encoded(const UiMessage& m) {
  std::string out;
  switch (m.type) {
    case UI_MSG_STATUS:
    case UI_MSG_ERR:
      UiEncodeEvent(m.value, &out);
      break;
    case UI_MSG_FILE_EVENT:
      UiEncodeFileEvent(m.file_action, m.path, &out);
      break;
    case UI_MSG_SESSION_ID_REPORT:
      UiEncodeSession(m.session, &out);
      break;
    case UI_MSG_CONNECTION_CONTROL:
      UiEncodeTerminate(&out);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    UiMessage msg;
    std::string why;
    const long n = UiDecode(p, left, &msg, &why);
    if (n == 0) {
      break;  // the beginning of a message; the rest has not come
    }
    if (n < 0) {
      FuzzCheck(n == ERR_PROTO && !why.empty(), "a malformed message says why");
      break;
    }
    FuzzCheck(static_cast<size_t>(n) <= left, "a message lies within the bytes given");
    // The decoder is strict: what it accepts is exactly what the daemon
    // sends for that message. (The daemon marks folders as files, so a
    // folder's type byte is the one thing it never writes.)
    FuzzCheck(
        msg.file_type == UI_T_FOLDER || Encoded(msg) == std::string(p, static_cast<size_t>(n)),
        "a decoded message encodes to the same bytes");
    FuzzCheck(!UiMessageText(msg).empty(), "every message has a text");
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}
