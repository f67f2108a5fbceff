// The messages the daemon sends to its user interface over the local
// notification socket, as bytes: one type byte, then a body that depends on
// the type. Integers are big-endian. Pure code (no socket, no clock), shared
// by the daemon's channel and by any program that listens to it.
//
// Layouts:
//   STATUS (1)              00 04, status (4 bytes: 10 syncing, 11 idle, 12 paused)
//   ERR (2)                 00 04, error code (4 bytes, a code below 1)
//   FILE_EVENT (3)          03, then three fields, each id (1 byte), length
//                           (2 bytes), value:
//                             FILE_ACTION (0): 4 bytes, the event type (1 create,
//                                              2 remove, 3 modify, 4 rename)
//                             FILE_TYPE (1):   4 bytes, 0 (files and folders alike)
//                             FILE_PATH (2):   1..8192 bytes of UTF-8, the path
//                                              below the watched folder ("/a/b")
//   SESSION_ID_REPORT (100) length (2 bytes), that many bytes of the session
//   CONNECTION_CONTROL (101) 00 04, control (4 bytes: 10 terminate)
#ifndef DODORUZAVE_LIB_UI_MESSAGE_H_
#define DODORUZAVE_LIB_UI_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

enum UiMsgType : uint8_t {
  UI_MSG_STATUS = 1,
  UI_MSG_ERR = 2,
  UI_MSG_FILE_EVENT = 3,
  UI_MSG_SESSION_ID_REPORT = 100,
  UI_MSG_CONNECTION_CONTROL = 101,
};

enum UiStatusValue {
  UI_STATUS_SYNCING = 10,
  UI_STATUS_IDLE = 11,
  UI_STATUS_PAUSE = 12,
  UI_STATUS_MAX = 13,  // bounds the range
};

enum UiConnValue { UI_CONNECTION_TERMINATE = 10 };

enum UiFileFieldId : uint8_t { UI_FILE_ACTION = 0, UI_FILE_TYPE = 1, UI_FILE_PATH = 2 };

enum UiFileTypeValue { UI_T_FILE = 0, UI_T_FOLDER = 1 };

// The longest field value and session identifier that fit their length
// fields as the receiver accepts them.
constexpr size_t kUiMaxPathBytes = 8192;
constexpr size_t kUiMaxSessionBytes = 0xFFFF;

// One decoded message. `value` is the status, the error code or the control
// value; the file fields are set for FILE_EVENT, `session` for
// SESSION_ID_REPORT.
struct UiMessage {
  uint8_t type = 0;
  int32_t value = 0;
  int32_t file_action = 0;
  int32_t file_type = 0;
  std::string path;
  std::string session;
};

// Each encoder appends one whole message to `out` and returns 0, or returns
// ERR_INVAL and appends nothing.
//
// A status (10 to 12) as STATUS, a code below 1 as ERR; anything else is
// refused.
int UiEncodeEvent(int32_t code, std::string* out);
// `action` 1 to 4, `path` 1 to kUiMaxPathBytes bytes.
int UiEncodeFileEvent(int32_t action, const std::string& path, std::string* out);
// At most kUiMaxSessionBytes bytes; may be empty.
int UiEncodeSession(const std::string& session, std::string* out);
void UiEncodeTerminate(std::string* out);

// Decodes the message at the start of `data`, strictly: an unknown type, a
// length other than the layout's, a value outside its range, a field out of
// order, or a path that is empty or not UTF-8 is malformed. Returns the
// number of bytes the message took (> 0) with `msg` filled, 0 when `len`
// bytes hold only the beginning of a message, or ERR_PROTO with the reason in
// `why` (the stream cannot be followed past it).
long UiDecode(const char* data, size_t len, UiMessage* msg, std::string* why);

// One line for a log or a terminal: "STATUS 10", "ERR -6", "FILE_EVENT 3 0
// /a.txt", "SESSION abc", "CONNECTION_CONTROL 10".
std::string UiMessageText(const UiMessage& msg);

#endif  // DODORUZAVE_LIB_UI_MESSAGE_H_
