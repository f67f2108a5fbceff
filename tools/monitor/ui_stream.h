// The daemon's notification stream as it arrives: bytes in, whole messages
// out, decoded strictly (lib/ui_message.h).
#ifndef DODORUZAVE_TOOLS_MONITOR_UI_STREAM_H_
#define DODORUZAVE_TOOLS_MONITOR_UI_STREAM_H_

#include <cstddef>
#include <string>
#include <vector>

#include "lib/ui_message.h"

// One per connection; pure (no socket). Not thread-safe.
class UiStream {
 public:
  // Appends the messages that `len` more bytes complete to `out`. 0, or
  // ERR_PROTO once a message is malformed (`why` tells which): the stream
  // cannot be followed past it, so every later call fails the same way.
  int Feed(const char* data, size_t len, std::vector<UiMessage>* out, std::string* why);
  // Bytes of an unfinished message held back.
  size_t pending() const { return m_buf.size(); }

 private:
  std::string m_buf;
  std::string m_error;
};

#endif  // DODORUZAVE_TOOLS_MONITOR_UI_STREAM_H_
