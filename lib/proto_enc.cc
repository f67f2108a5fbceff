#include "lib/proto_enc.h"

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/proto_common.h"
#include "lib/proto_sections.h"
#include "lib/sync_pass.h"

namespace {

constexpr const char* kTag = "proto_common_debug";
// Failures are logged at debug level; the exchange decides what they mean.
constexpr SectionLog kLog = {kTag, "proto-common"};

bool IsVariable(uint8_t sec) {
  const SYNC_SECTION_ATTR* attr = ProtoGetSecAttr(sec);
  return attr != nullptr && attr->len == 0;
}

}  // namespace

int ProtoWriteEncString(Channel& ch, const std::string& value) {
  std::string text;
  if (SyncPassEnc(value, text) != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): WriteEncString: %s\n",
                   __LINE__, "text too long to scramble");
    return ERR_SYS;
  }
  return ProtoWriteString(ch, text);
}

int ProtoWriteEncString(Channel& ch, const std::wstring& value) {
  std::string utf8;
  if (NativeStrToUTF8(value, utf8) != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): wcstombs: %s\n", __LINE__,
                   "text is not convertible to UTF-8");
    return ERR_SYS;
  }
  return ProtoWriteEncString(ch, utf8);
}

int ProtoReadDecString(Channel& ch, std::string& value) {
  std::string text;
  const int rc = ProtoReadString(ch, text);
  if (rc < 0) {
    return rc;
  }
  if (SyncPassDec(text, value) != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): ReadDecString: %s\n", __LINE__,
                   "received text is not Base64");
    return ERR_SYS;
  }
  return rc;
}

int ProtoReadDecString(Channel& ch, std::wstring& value) {
  std::string utf8;
  const int rc = ProtoReadDecString(ch, utf8);
  if (rc < 0) {
    return rc;
  }
  if (UTF8ToNativeStr(utf8, value) != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): mbstowcs: %s\n", __LINE__,
                   "received text is not UTF-8");
    return ERR_SYS;
  }
  return rc;
}

int ProtoWriteEncSection(Channel& ch, uint8_t sec, const std::wstring& value) {
  SectionSteps s(ch, kLog);
  if (!IsVariable(sec)) {
    s.Fail(ERR_PROTO, StepWords("WriteSection: bad attribute [section = %d]\n", sec));
  }
  s.Step([&] { return ch.WriteByte(sec); },
         StepWords("WriteSection: Failed to write section (%d)\n", sec));
  s.Step([&] { return ProtoWriteEncString(ch, value); }, nullptr);
  return s.Done();
}

int ProtoReadDecSection(Channel& ch, uint8_t sec, std::wstring& value) {
  SectionSteps s(ch, kLog);
  if (!IsVariable(sec)) {
    s.Fail(ERR_PROTO, StepWords("ReadSection: bad attribute [sec = %d]\n", sec));
  }
  uint8_t id = 0;
  if (s.Step([&] { return ch.ReadByte(&id); }, "ReadSection: Failed to read section\n") &&
      id != sec) {
    s.Failf(ERR_PROTO, __LINE__, "Expect section id #%d but get section #%d\n", sec, id);
  }
  s.Step([&] { return ProtoReadDecString(ch, value); }, nullptr);
  const int rc = s.Done();
  return rc < 0 ? rc : 3 + s.last();
}
