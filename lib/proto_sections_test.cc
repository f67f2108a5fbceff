/*
 * Tests the section steps against loopback wires, a closed channel and a scripted peer. They check
 * that the first failure stops every later step and keeps its words, that words fill in only "%s"
 * and "%d", and that a failure is logged once, at debug level or at the level passed to Done.
 * Further cases check that a reply built from a failed request reads nothing, and that Accepted
 * gates the sections of an accepted reply.
 */
#include "lib/proto_sections.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/test_util.h"
#include "lib/channel.h"
#include "lib/proto_client.h"
#include "lib/proto_record.h"
#include "lib/test_peer.h"

namespace {

// A component of its own, so LogFile can raise only this test's threshold.
constexpr SectionLog kTestLog = {"sections_test_debug", "sections-test"};

// A reply header as the tests' wires carry it: a fixed prefix, the command byte, then two zero
// bytes.
std::string Header(uint8_t cmd) {
  return HexBytes("25 52 18 14 28") + std::string(1, static_cast<char>(cmd)) + HexBytes("00 00");
}

// The log of one test in a file of its own, every level of our component
// written.
class LogFile {
 public:
  LogFile() {
    // Level 7 for this component, so debug lines are written as well as errors.
    WriteTextFile(m_dir.Sub("t.debug"), "sections_test_debug = 7\n");
    chmod(m_dir.Sub("t.debug").c_str(), 0600);
    // Each LogFile sends the logger to a fresh file, so one case's lines never mix with another's.
    m_ok = Logger::Initialize(Logger::FILE_LOGGER, m_dir.wpath() + L"/t.log",
                              m_dir.wpath() + L"/t.debug", 20) == 0;
  }
  ~LogFile() {
    // The threshold is set back to 4 and the logger back to stderr, so later tests are not logged
    // at debug level.
    Logger::Destroy();
    // Thresholds outlive a log: ours goes back to the default.
    WriteTextFile(m_dir.Sub("t.debug"), "sections_test_debug = 4\n");
    Logger::Initialize(Logger::STDERR_LOGGER, L"", m_dir.wpath() + L"/t.debug", 0);
  }
  bool ok() const { return m_ok; }
  std::string Text() const { return ReadTextFile(m_dir.Sub("t.log")); }

 private:
  TestDir m_dir;
  bool m_ok = false;
};

// The log lines without their time stamps.
std::string Lines(const std::string& log) {
  std::string out;
  size_t at = 0;
  while (at < log.size()) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? end : end - at + 1);
    // Everything before the first '[' is dropped; a line without one is kept whole, and a last
    // line without a newline is still included.
    const size_t level = line.find('[');
    out += level == std::string::npos ? line : line.substr(level);
    if (end == std::string::npos) {
      break;
    }
    at = end + 1;
  }
  return out;
}

TEST(SectionStepsTest, TheFirstFailureEndsTheExchangeAndKeepsItsWords) {
  LoopbackWire w;
  ASSERT_TRUE(w.ok());
  SectionWriter s(w.ch, kTestLog);
  int later_steps = 0;
  // Succeeds and is written: it comes before the failure.
  EXPECT_TRUE(s.Section(SPROTO_ID_SID, uint64_t{7}, "never: %s\n"));
  // A 4-byte value for the 1-byte result section is refused unwritten.
  EXPECT_FALSE(s.Section(SPROTO_ID_RES, uint32_t{1}, "Send result: %s\n"));
  // Step must not even call its callable after a failure; later_steps proves the lambda never ran.
  EXPECT_FALSE(s.Step([&] { return ++later_steps; }, "later: %s\n"));
  EXPECT_FALSE(s.Section(SPROTO_ID_FILETYPE, uint8_t{1}, "later: %s\n"));
  EXPECT_FALSE(s.Flush("later: %s\n"));
  // A judgment after the failure is ignored: rc, section and text stay those of the refused
  // section.
  s.Failf(ERR_IO, __LINE__, "a later judgment\n");
  EXPECT_EQ(later_steps, 0);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.failure().rc(), ERR_PROTO);
  EXPECT_EQ(s.failure().section(), SPROTO_ID_RES);
  EXPECT_EQ(s.failure().text(), "Send result: Protocal error\n");
  EXPECT_EQ(s.Done(), ERR_PROTO);
  // Only the first section's bytes reached the wire.
  EXPECT_EQ(ToHex(w.Sent()), "09 00 00 00 00 00 00 00 07") << "nothing after the failed step";
}

TEST(SectionStepsTest, WordsFillInOnlyTheErrorAndTheValue) {
  struct Case {
    const char* label;
    StepWords words;
    int rc;
    std::string text;
  };
  // Fail keeps each rc as given, so the filled text depends on rc and on the optional value only.
  const Case cases[] = {
      {"error text", "Send data. %s.\n", ERR_IO, "Send data. I/O error.\n"},
      {"value and error", StepWords("Write version (%d): %s\n", 40), ERR_TIMEOUT,
       "Write version (40): Connection timeout\n"},
      {"anything else stays as written", StepWords("100% of %x, %n, %s%d\n", -3), ERR_SYS,
       "100% of %x, %n, System error-3\n"},
      {"no words", nullptr, ERR_IO, ""},
  };
  for (const Case& c : cases) {
    LoopbackWire w;
    ASSERT_TRUE(w.ok());
    SectionSteps s(w.ch, kTestLog);
    s.Fail(c.rc, c.words);
    EXPECT_EQ(s.failure().rc(), c.rc) << c.label;
    EXPECT_EQ(s.failure().text(), c.text) << c.label;
  }
}

// Below the decision a failure is a debug line, where it is decided an
// error; either way one line, in the module's own name.
TEST(SectionStepsTest, AFailureIsLoggedOnceAtTheLevelOfItsPlace) {
  struct Case {
    const char* label;
    bool decided;
    StepWords words;
    std::string log;
  };
  const Case cases[] = {
      {"below the decision", false, "Send it. %s\n",
       "[DEBUG] sections-test(@): Send it. I/O error\n"},
      {"where it is decided", true, "Send it. %s\n",
       "[ERROR] sections-test(@): Send it. I/O error\n"},
      {"words without a line end", true, "Send it. %s",
       "[ERROR] sections-test(@): Send it. I/O error\n"},
      {"no words: the layer below has spoken", true, nullptr, ""},
  };
  for (const Case& c : cases) {
    LogFile log;
    ASSERT_TRUE(log.ok());
    // A channel that was never opened: every write on it fails with ERR_IO.
    Channel closed;
    SectionWriter s(closed, kTestLog);
    // The step's default line argument is the line of the call, so the expected log names that
    // line.
    const int line = __LINE__ + 1;
    EXPECT_FALSE(s.Header(SCMD_EVT_PULL, 0, c.words));
    // Plain Done logs at debug level; Done with a level logs there instead.
    EXPECT_EQ(c.decided ? s.Done(Logger::L_ERR) : s.Done(), ERR_IO) << c.label;
    std::string want = c.log;
    const size_t at = want.find('@');
    if (at != std::string::npos) {
      // '@' in the expected text stands for the call's line.
      want.replace(at, 1, std::to_string(line));
    }
    EXPECT_EQ(Lines(log.Text()), want) << c.label;
  }

  // A success logs nothing; a failure handed to the caller is logged by
  // the caller, with the place it happened.
  LogFile log;
  ASSERT_TRUE(log.ok());
  LoopbackWire w;
  ASSERT_TRUE(w.ok());
  SectionWriter good(w.ch, kTestLog);
  good.Section(SPROTO_ID_SID, uint64_t{1}, "Send sync id. %s\n");
  SectionFailure none;
  // A success returns 0 and leaves the handed failure empty.
  EXPECT_EQ(good.Done(&none), 0);
  EXPECT_FALSE(none.failed());
  Channel closed;
  SectionWriter bad(closed, kTestLog);
  const int line = __LINE__ + 1;
  bad.Header(SCMD_EVT_PULL, 0, "Send data. %s\n");
  SectionFailure handed;
  // Done logs the debug line here, and handed gets a copy that keeps module and line.
  EXPECT_EQ(bad.Done(&handed), ERR_IO);
  handed.Log(Logger::L_ERR);
  const std::string where = "sections-test(" + std::to_string(line) + "): Send data. I/O error\n";
  // The same place appears twice: once from Done at debug level, once from the caller at error
  // level.
  EXPECT_EQ(Lines(log.Text()), "[DEBUG] " + where + "[ERROR] " + where);
}

// The layout the transfers use: a request whose sections depend on what is
// sent, and a reply whose body comes only with an accepted result but whose
// alive section comes whatever the result.
TEST(SectionStepsTest, ARequestAndAReplyWithOptionalSections) {
  const uint32_t kFile = BLK_FILE;
  const std::string request =
      Header(SCMD_EVT_RECV_2) + HexBytes("06 00 02 73 00") +
      HexBytes(
          "27 00 00 00 00  09 00 00 00 00 00 00 00 05  07 00 03 2F 66 00  0E 00"
          "  1F 00 00 00 01  19 01  12 00 00 00 00 00 00 00 03  10 00 02 68 00");
  const std::string accepted =
      Header(SCMD_EVT_RECV_2) + HexBytes(
                                    "01 01  09 00 00 00 00 00 00 00 06  07 00 03 2F 66 00"
                                    "  11 00 00 00 09");
  struct Case {
    const char* label;
    std::string reply;
    int rc;
    int code;
    uint64_t sync_id;
    uint32_t alive;
    std::string failed;
  };
  const Case cases[] = {
      {"accepted", accepted + HexBytes("1E 00 00 00 1E"), 0, SPROTO_RES_OK, 6, 30, ""},
      {"refused: no body, but the alive section",
       Header(SCMD_EVT_RECV_2) + HexBytes("01 09  1E 00 00 00 00"), 0, SPROTO_RES_CONFLICT, 0, 0,
       ""},
      {"cut before the alive section", accepted, ERR_IO, SPROTO_RES_OK, 6, 99,
       "UploadResponse: failed to recv channel alive. I/O error.\n"},
      {"answer to another command", Header(SCMD_EVT_SEND) + HexBytes("01 01  1E 00 00 00 1E"),
       ERR_PROTO, 0, 0, 99, "UploadResponse: failed to recv response code. Protocal error.\n"},
  };
  // The expected request is the same in every case, since the reply does not change what the
  // writer sends.
  for (const Case& c : cases) {
    // The server answers once the request is in, then hangs up.
    ScriptPeer peer(
        {ScriptPeer::Expect(request.size()), ScriptPeer::Send(c.reply), ScriptPeer::Close()});
    ASSERT_TRUE(peer.listening());
    Channel ch;
    ch.SetPollWait(100);
    ch.SetTimeout(5);
    // Five seconds of timeout let a cut reply fail with ERR_IO instead of hanging.
    ASSERT_EQ(ch.Open("127.0.0.1", peer.port(), false), 0);
    const uint32_t meta = 0;
    const uint8_t is_delta = 1;

    SectionWriter w(ch, kTestLog);
    w.Step([&] { return ProtoWriteBasicRequest(ch, SCMD_EVT_RECV_2, 0, L"s"); },
           "UploadRequest: failed to send basic request. %s.\n");
    w.Section(SPROTO_ID_META_BLOCK, meta, "UploadRequest: fail to send meta blocks. %s.\n");
    // meta is 0, so no version is sent; the expected request holds none.
    if (meta != 0) {
      w.Step(
          [&] {
            return ProtoWriteProtocolVersion(ch, ProtocolVersion{4, 0, 0});
          },
          "UploadRequest: failed to send protocol version. %s.\n");
    }
    w.Step(
        [&] {
          return ProtoWriteObjectId(ch, ObjectID{5, L"/f"});
        },
        "UploadRequest: failed to send base object id. %s.\n");
    w.Section(SPROTO_ID_FILETYPE, uint8_t{SFT_FILE},
              "UploadRequest: failed to send new object type. %s.\n");
    w.Section(SPROTO_ID_DATA_BLOCK, kFile,
              "UploadRequest: failed to send block description. %s.\n");
    if ((kFile & BLK_FILE) != 0) {
      // Sections without words: their failures would keep an empty text and log nothing.
      w.Section(SPROTO_ID_DELTATYPE, is_delta, nullptr);
      w.Section(SPROTO_ID_FILESIZE, uint64_t{3}, nullptr);
      w.Section(SPROTO_ID_FILEHASH, std::wstring(L"h"), nullptr);
    }
    w.Flush("UploadRequest: failed to send data. %s.\n");

    // The reader shares the writer's channel and failure, so a failed request would skip the whole
    // reply.
    SectionReader r(w);
    int code = 0;
    ObjectID obj;
    CommonAttributeBlock attr;
    uint32_t alive = 99;
    r.Response(SCMD_EVT_RECV_2, code, "UploadResponse: failed to recv response code. %s.\n");
    // The body is read only for an accepted code, but the alive section below is read whatever the
    // code.
    if (r.ok() && code == SPROTO_RES_OK) {
      r.Step([&] { return ProtoReadObjectId(ch, obj); },
             "UploadResponse: failed to recv response object id. %s.\n");
      r.Step([&] { return ProtoReadCommonAttributeBlock(ch, attr); },
             "UploadResponse: failed to recv common attribute. %s.\n");
    }
    // In the cut case the body is read (sync id 6) before this step fails, so alive keeps 99.
    r.Section(SPROTO_ID_ALIVE, alive, "UploadResponse: failed to recv channel alive. %s.\n");
    SectionFailure failure;
    EXPECT_EQ(r.Done(&failure), c.rc) << c.label;
    EXPECT_EQ(failure.text(), c.failed) << c.label;
    EXPECT_EQ(code, c.code) << c.label;
    EXPECT_EQ(obj.sync_id, c.sync_id) << c.label;
    EXPECT_EQ(alive, c.alive) << c.label;
    ch.Close();
    // In every case the peer got the whole request, including the flushed sections.
    EXPECT_EQ(ToHex(peer.Received()), ToHex(request)) << c.label;
  }
}

TEST(SectionStepsTest, AReplyToAFailedRequestReadsNothing) {
  LoopbackWire wire(Header(SCMD_TEST_CONN) + HexBytes("01 01"));
  ASSERT_TRUE(wire.ok());
  SectionWriter w(wire.ch, kTestLog);
  // A two-byte value for the one-byte result section is refused, so the request fails with
  // ERR_PROTO.
  w.Section(SPROTO_ID_RES, uint16_t{1}, "TestConnection: %s\n");
  w.Flush("TestConnection: %s\n");
  // Built from the failed writer, this reader starts failed.
  SectionReader r(w);
  int res = 0;
  EXPECT_FALSE(r.Response(SCMD_TEST_CONN, res, "TestConnection: %s\n"));
  // Response was skipped, so res keeps its initial 0.
  EXPECT_EQ(res, 0);
  EXPECT_EQ(r.Done(), ERR_PROTO);
  EXPECT_EQ(r.failure().text(), "TestConnection: Protocal error\n");
  // The reply is still there for whoever reads next.
  EXPECT_EQ(ProtoReadResponse(wire.ch, SCMD_TEST_CONN, res), 0);
  EXPECT_EQ(res, SPROTO_RES_OK);
}

TEST(SectionStepsTest, ARefusalIsTheFailureOfAnExchangeThatNeedsAcceptance) {
  struct Case {
    const char* label;
    std::string reply;
    int rc;
    std::string text;
    std::wstring serial;
  };
  const Case cases[] = {
      {"accepted", Header(SCMD_USER_CHECK) + HexBytes("01 01  1B 00 03 53 4E 00"), 0, "", L"SN"},
      {"refused", Header(SCMD_USER_CHECK) + HexBytes("01 05"), ERR_PASSWORD,
       "CheckUser: Bad response: Password and username not matched\n", L""},
  };
  for (const Case& c : cases) {
    LoopbackWire wire(c.reply);
    ASSERT_TRUE(wire.ok());
    wire.ch.SetTimeout(1);
    SectionReader r(wire.ch, kTestLog);
    int res = 0;
    std::wstring serial;
    r.Response(SCMD_USER_CHECK, res, "CheckUser: no response. %s\n");
    // A refusal code 5 maps to ERR_PASSWORD and ends the exchange, so the serial section is never
    // read and serial stays empty.
    if (r.Accepted(res, "CheckUser: Bad response: %s\n")) {
      r.Section(SPROTO_ID_SERIAL_NUMBER, serial, "CheckUser: no serial number. %s\n");
    }
    EXPECT_EQ(r.Done(), c.rc) << c.label;
    EXPECT_EQ(r.failure().text(), c.text) << c.label;
    EXPECT_EQ(serial, c.serial) << c.label;
  }
}

}  // namespace
