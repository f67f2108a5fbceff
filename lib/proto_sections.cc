/*
 * Implements the step bookkeeping of section exchanges. Each step's result goes through Note,
 * which records a success as last() or keeps only the first failure, with its filled-in words,
 * section and source line. Done then logs that failure once and returns its error. FillIn builds
 * the text without printf, and LevelWord gives the level name that Log prints.
 */
#include "lib/proto_sections.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "lib/base/errors.h"
#include "lib/channel.h"
#include "lib/proto_client.h"
#include "lib/proto_enc.h"

namespace {

// Emergency, alert and critical share one word; debug, and any level not listed, fall through to
// "DEBUG".
const char* LevelWord(Logger::Level level) {
  switch (level) {
    case Logger::L_EMERG:
    case Logger::L_ALERT:
    case Logger::L_CRIT:
      return "CRIT";
    case Logger::L_ERR:
      return "ERROR";
    case Logger::L_WARNING:
      return "WARNING";
    case Logger::L_NOTICE:
      return "NOTE";
    case Logger::L_INFO:
      return "INFO";
    case Logger::L_DEBUG:
      break;
  }
  return "DEBUG";
}

// The words with "%s" replaced by the error's text and "%d" by the value.
// Only these two are read: words are not a printf format, so no words can
// make the formatting read an argument that is not there.
std::string FillIn(const StepWords& words, int rc) {
  // Each match consumes two characters through the extra ++p. A '%' followed by anything else, or
  // as the last character, is copied as is: "%s%d" with value -3 and ERR_SYS gives "System
  // error-3".
  std::string out;
  for (const char* p = words.words; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out += GetErrorString(rc);
      ++p;
    } else if (p[0] == '%' && p[1] == 'd') {
      out += std::to_string(words.value);
      ++p;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

}  // namespace

void SectionFailure::Log(Logger::Level level) const {
  if (!failed() || m_text.empty()) {
    return;
  }
  // Every text ends its line; words that forgot it must not run into the
  // next line of the log.
  const char* end = m_text.back() == '\n' ? "" : "\n";
  // The level word, then module and source line of the failing step, then its text.
  Logger::LogMsg(level, m_log.tag, "[%s] %s(%d): %s%s", LevelWord(level), m_log.module, m_line,
                 m_text.c_str(), end);
}

bool SectionSteps::Note(int rc, const StepWords& words, uint8_t sec, int line) {
  // A nonnegative result becomes last(), for example a reader's byte count.
  if (rc >= 0) {
    m_last = rc;
    return true;
  }
  Keep(rc, sec, line, words.words != nullptr ? FillIn(words, rc) : std::string());
  return false;
}

void SectionSteps::Keep(int rc, uint8_t sec, int line, std::string text) {
  // Later failures are dropped, so the step that broke the exchange is the one reported.
  if (!ok()) {
    return;
  }
  m_failure.m_rc = rc;
  m_failure.m_section = sec;
  m_failure.m_line = line;
  // The log place travels with the failure, so a receiver of Done's copy can log it later under
  // the same module.
  m_failure.m_log = m_log;
  m_failure.m_text = std::move(text);
}

void SectionSteps::Fail(int rc, const StepWords& words, uint8_t sec, int line) {
  Note(rc, words, sec, line);
}

void SectionSteps::Failf(int rc, int line, const char* format, ...) {
  if (!ok()) {
    return;
  }
  // A longer text is cut to the buffer by vsnprintf; section 0 marks a routine's own judgment
  // rather than a section step.
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  Keep(rc, 0, line, text);
}

int SectionSteps::Done(SectionFailure* out) {
  // Log does nothing without a failure or without text, so a success or a wordless failure leaves
  // no line.
  m_failure.Log(Logger::L_DEBUG);
  // On success out is left untouched.
  if (out != nullptr && !ok()) {
    *out = m_failure;
  }
  return m_failure.rc();
}

int SectionSteps::Done(Logger::Level level) {
  m_failure.Log(level);
  return m_failure.rc();
}

bool SectionWriter::EncSection(uint8_t sec, const std::wstring& value, const StepWords& words,
                               int line) {
  return ok() && Note(ProtoWriteEncSection(m_ch, sec, value), words, sec, line);
}

bool SectionWriter::Flush(const StepWords& words, int line) {
  return ok() && Note(m_ch.FlushWrite(0), words, 0, line);
}

bool SectionReader::Response(uint8_t cmd, int& res, const StepWords& words, int line) {
  return ok() && Note(ProtoReadResponse(m_ch, cmd, res), words, 0, line);
}

bool SectionReader::Accepted(int res, const StepWords& words, int line) {
  if (!ok()) {
    return false;
  }
  // Any other code is mapped through ProtoResp2ErrorCode, and a negative mapping becomes the kept
  // failure.
  return res == SPROTO_RES_OK || Note(ProtoResp2ErrorCode(res), words, 0, line);
}
