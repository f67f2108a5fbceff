/*
 * Buffers one connection's bytes and decodes whole messages in order, holding an unfinished tail
 * for the next call and latching the first decode error.
 */
#include "tools/monitor/ui_stream.h"

#include "lib/base/errors.h"

int UiStream::Feed(const char* data, size_t len, std::vector<UiMessage>* out, std::string* why) {
  if (m_error.empty()) {
    m_buf.append(data, len);
    size_t at = 0;
    for (;;) {
      UiMessage msg;
      const long used = UiDecode(m_buf.data() + at, m_buf.size() - at, &msg, &m_error);
      // Zero leaves the unfinished tail in m_buf for the next call.
      if (used <= 0) {
        if (used < 0 && m_error.empty()) {
          m_error = "malformed message";
        }
        break;
      }
      out->push_back(msg);
      at += static_cast<size_t>(used);
    }
    // The consumed prefix is dropped once per call, not per message.
    m_buf.erase(0, at);
  }
  if (!m_error.empty()) {
    *why = m_error;
    return ERR_PROTO;
  }
  return 0;
}
