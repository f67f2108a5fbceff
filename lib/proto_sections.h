// One exchange on a channel as a sequence of steps: the sections of a
// request, then those of its reply. The first failure ends the exchange and
// is kept together with the words that name its step, so that a routine
// states its steps once and a failure is logged once: at debug level by the
// layers below the decision, as an error where it is decided.
//
//   SectionWriter w(ch, kLog);
//   w.Header(SCMD_EVT_SEND, 0, "DownloadRequest: failed to send header. %s.\n");
//   w.Section(SPROTO_ID_SID, sync_id, "DownloadRequest: failed to send sync id. %s.\n");
//   w.Flush("DownloadRequest: failed to send data. %s.\n");
//   SectionReader r(w);
//   int code = 0;
//   r.Response(SCMD_EVT_SEND, code, "DownloadResponse: failed to recv response code. %s.\n");
//   if (r.ok() && code == SPROTO_RES_OK) { ... the sections of an accepted reply ... }
//   r.Section(SPROTO_ID_ALIVE, alive, "DownloadResponse: failed to recv channel alive. %s.\n");
//   return r.Done();
//
// The words of a step are its log text after "module(line): ": "%s" in
// them stands for the error's text and "%d" for the step's value; nothing
// else is interpreted, so words cannot misuse their arguments.
#ifndef DODORUZAVE_LIB_PROTO_SECTIONS_H_
#define DODORUZAVE_LIB_PROTO_SECTIONS_H_

#include <cstdint>
#include <string>

#include "lib/base/log.h"
#include "lib/proto_common.h"

class Channel;

// Where a routine's failures are logged: the component of the thresholds
// and the module name that starts each text. Both are static strings.
struct SectionLog {
  const char* tag;     // "proto_client_debug"
  const char* module;  // "proto-client"
};

// The words of one step and the value its "%d" stands for. Plain words
// convert implicitly: they are the usual case.
struct StepWords {
  StepWords(const char* w) : words(w) {}
  StepWords(const char* w, long long v) : words(w), value(v) {}
  const char* words;  // nullptr: the step has no words; the layer below spoke for it
  long long value = 0;
};

// The first failure of an exchange. A copyable value: a routine hands it to
// the caller that decides what the failure means.
class SectionFailure {
 public:
  bool failed() const { return m_rc < 0; }
  int rc() const { return m_rc; }
  // The section whose step failed; 0 for any other step.
  uint8_t section() const { return m_section; }
  // The step's words with the error's text filled in; empty when the step
  // had none.
  const std::string& text() const { return m_text; }
  // One line "[LEVEL] module(line): text" under the routine's component;
  // nothing when there is no failure or no text.
  void Log(Logger::Level level) const;

 private:
  friend class SectionSteps;
  int m_rc = 0;
  uint8_t m_section = 0;
  int m_line = 0;
  SectionLog m_log = {"", ""};
  std::string m_text;
};

// The common part of SectionWriter and SectionReader: the channel, the
// first failure, and generic steps. Once a step has failed every later step
// is skipped and returns false.
//
// Lives on the stack of one routine; borrows the channel, which must outlive
// it. Used by the thread that owns the channel.
class SectionSteps {
 public:
  SectionSteps(Channel& ch, const SectionLog& log) : m_ch(ch), m_log(log) {}

  bool ok() const { return !m_failure.failed(); }
  Channel& channel() const { return m_ch; }
  const SectionFailure& failure() const { return m_failure; }
  // The result of the last step that ran (a reader's byte count).
  int last() const { return m_last; }

  // Runs `op` (any callable returning 0 or a positive count, or a negative
  // error) unless a step has failed; a failure is kept with `words`.
  template <typename Op>
  bool Step(Op&& op, const StepWords& words, int line = __builtin_LINE()) {
    return ok() && Note(op(), words, 0, line);
  }
  // A failure the routine judged itself (a value out of range, a refusal);
  // `rc` is a negative error. Ignored when a step has already failed.
  void Fail(int rc, const StepWords& words, uint8_t sec = 0, int line = __builtin_LINE());
  void Failf(int rc, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));

  // Ends the exchange: 0, or the error of the first failure, which is logged
  // at debug level (the caller decides what it means) and, when `out` is
  // given, handed to the caller.
  int Done(SectionFailure* out = nullptr);
  // As Done, where the failure is decided: it is logged at `level`.
  int Done(Logger::Level level);

 protected:
  // Keeps the first failure; true when `rc` is a success.
  bool Note(int rc, const StepWords& words, uint8_t sec, int line);
  void Keep(int rc, uint8_t sec, int line, std::string text);

  Channel& m_ch;
  SectionLog m_log;
  SectionFailure m_failure;
  int m_last = 0;
};

// Writes the header and the sections of a request in order. Values must
// have the exact width of their section (a uint8_t for SPROTO_ID_RES): the
// section writers refuse anything else with ERR_PROTO.
class SectionWriter : public SectionSteps {
 public:
  using SectionSteps::SectionSteps;

  bool Header(uint8_t cmd, uint16_t pkt_len, const StepWords& words, int line = __builtin_LINE()) {
    return ok() && Note(ProtoWriteHeader(m_ch, pkt_len, cmd), words, 0, line);
  }
  // uint8_t, uint16_t, uint32_t, uint64_t or a wide string.
  template <typename T>
  bool Section(uint8_t sec, const T& value, const StepWords& words, int line = __builtin_LINE()) {
    return ok() && Note(ProtoWriteSection(m_ch, sec, value), words, sec, line);
  }
  // A wide string sent scrambled (a password).
  bool EncSection(uint8_t sec, const std::wstring& value, const StepWords& words,
                  int line = __builtin_LINE());
  // Sends everything queued.
  bool Flush(const StepWords& words, int line = __builtin_LINE());
};

// Reads the header and the sections of a reply in order. Sections after the
// result section come only when the server accepted the request, so a
// routine reads them under `Accepted` (a refusal ends the exchange) or under
// its own test of the code (a reply that goes on whatever the code).
class SectionReader : public SectionSteps {
 public:
  using SectionSteps::SectionSteps;
  // The reply to `request`: on the same channel, and skipped as a whole when
  // the request failed.
  explicit SectionReader(const SectionSteps& request) : SectionSteps(request) {}

  // The header, which must answer `cmd`, and the result section into `res`.
  bool Response(uint8_t cmd, int& res, const StepWords& words, int line = __builtin_LINE());
  // False, keeping the mapped error as the failure, unless `res` is
  // SPROTO_RES_OK.
  bool Accepted(int res, const StepWords& words, int line = __builtin_LINE());
  // uint8_t, uint16_t, uint32_t, uint64_t or a wide string.
  template <typename T>
  bool Section(uint8_t sec, T& value, const StepWords& words, int line = __builtin_LINE()) {
    return ok() && Note(ProtoReadSection(m_ch, sec, value), words, sec, line);
  }
  // At most `cap` bytes; their number is stored in `len`.
  bool Section(uint8_t sec, char* buf, size_t cap, size_t& len, const StepWords& words,
               int line = __builtin_LINE()) {
    return ok() && Note(ProtoReadSection(m_ch, sec, buf, cap, len), words, sec, line);
  }
};

#endif  // DODORUZAVE_LIB_PROTO_SECTIONS_H_
