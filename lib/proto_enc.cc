/*
 * Sends and receives scrambled strings: text is turned into UTF-8, scrambled by SyncPassEnc, and
 * goes as a plain byte string, and the reader reverses each step. Wide-string callers pass through
 * the same byte-string functions, so there is one conversion point per direction. The section
 * forms wrap these in a SectionSteps sequence that writes or checks the section head first and
 * then runs the string step. Failures are logged only at debug level through the shared tag and
 * SectionLog.
 */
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

}  // namespace

int ProtoWriteEncString(Channel& ch, const std::string& value) {
  std::string text;
  // A nonzero result from SyncPassEnc is taken as a text too long to scramble; nothing has been
  // sent yet, so the stream stays intact.
  if (SyncPassEnc(value, text) != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): WriteEncString: %s\n",
                   __LINE__, "text too long to scramble");
    return ERR_SYS;
  }
  return ProtoWriteString(ch, text);
}

int ProtoWriteEncString(Channel& ch, const std::wstring& value) {
  std::string utf8;
  // Conversion happens before anything is written, so unconvertible text leaves no partial section
  // behind.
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
  // Decoding happens only after the whole text has been taken off the wire, so a decode failure
  // still leaves the stream at the next section.
  if (SyncPassDec(text, value) != 0) {
    Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): ReadDecString: %s\n", __LINE__,
                   "received text is not Base64");
    return ERR_SYS;
  }
  // The result is the length of the received scrambled text, not of the decoded value.
  return rc;
}

int ProtoReadDecString(Channel& ch, std::wstring& value) {
  // ProtoReadWide runs the byte-string reader and converts its result to a wide string.
  return ProtoReadWide(ch, ProtoReadDecString, value);
}

int ProtoWriteEncSection(Channel& ch, uint8_t sec, const std::wstring& value) {
  SectionSteps s(ch, kLog);
  ProtoWriteSectionHead(s, sec, 0);
  s.Step([&] { return ProtoWriteEncString(ch, value); }, nullptr);
  return s.Done();
}

int ProtoReadDecSection(Channel& ch, uint8_t sec, std::wstring& value) {
  SectionSteps s(ch, kLog);
  ProtoReadSectionHead(s, sec, 0);
  s.Step([&] { return ProtoReadDecString(ch, value); }, nullptr);
  const int rc = s.Done();
  // On success, 3 is added to s.last(); errors from any step pass through unchanged.
  return rc < 0 ? rc : 3 + s.last();
}
