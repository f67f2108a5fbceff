/*
 * Round-trip and byte-exact tests of the notification message codec. The first test compares
 * encoder output against hand-built byte strings laid out as the header describes. The second pins
 * the refusal boundaries. The third feeds a multi-message stream to UiDecode, including every
 * truncated prefix. The fourth feeds malformed inputs. The Hex, Bytes and Encoded helpers exist so
 * each table of cases can be written as aggregate initializers and so failures print readable
 * bytes.
 */
#include "lib/ui_message.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/errors.h"

namespace {

// Renders bytes as space-separated uppercase hex pairs, so a failed EXPECT_EQ shows exactly which
// byte differs instead of unprintable characters.
std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) {
      out += ' ';
    }
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Each int is narrowed to char, which lets values such as 0xFF be written directly into a test
// string.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) {
    s.push_back(static_cast<char>(b));
  }
  return s;
}

// Runs an encoder into a fresh string and reports its return code through `rc`, so an encoder call
// can sit inside a brace-initialized case table.
std::string Encoded(int (*enc)(int32_t, std::string*), int32_t v, int* rc) {
  std::string out;
  *rc = enc(v, &out);
  return out;
}

}  // namespace

// The bytes on the wire are the contract with every user interface.
TEST(UiMessageTest, EncodesTheExactBytes) {
  const std::string session12 = "abcdefghijkl";
  std::string remove_dir;
  ASSERT_EQ(UiEncodeFileEvent(2, "/old dir", &remove_dir), 0);
  std::string session;
  ASSERT_EQ(UiEncodeSession(session12, &session), 0);
  std::string empty_session;
  ASSERT_EQ(UiEncodeSession("", &empty_session), 0);
  std::string terminate;
  UiEncodeTerminate(&terminate);
  // These are filled while the `cases` array below is initialized, before they are read at the end
  // of the test.
  int rc_idle, rc_auth, rc_syncing, rc_pause, rc_ok;
  const struct {
    const char* label;
    std::string got;
    std::string want;
  } cases[] = {
      {"idle", Encoded(UiEncodeEvent, 11, &rc_idle), Bytes({1, 0, 4, 0, 0, 0, 0x0B})},
      {"syncing", Encoded(UiEncodeEvent, 10, &rc_syncing), Bytes({1, 0, 4, 0, 0, 0, 0x0A})},
      {"paused", Encoded(UiEncodeEvent, 12, &rc_pause), Bytes({1, 0, 4, 0, 0, 0, 0x0C})},
      {"an error", Encoded(UiEncodeEvent, ERR_AUTH, &rc_auth),
       Bytes({2, 0, 4, 0xFF, 0xFF, 0xFF, 0xFA})},
      {"code 0 is an error message too", Encoded(UiEncodeEvent, 0, &rc_ok),
       Bytes({2, 0, 4, 0, 0, 0, 0})},
      {"a removed directory is action 2, type 0", remove_dir,
       Bytes({3, 3, 0, 0, 4, 0, 0, 0, 2, 1, 0, 4, 0, 0, 0, 0, 2, 0, 8}) + "/old dir"},
      {"a session of 12 characters", session, Bytes({0x64, 0, 0x0C}) + session12},
      {"an empty session", empty_session, Bytes({0x64, 0, 0})},
      {"terminate", terminate, Bytes({0x65, 0, 4, 0, 0, 0, 0x0A})},
  };
  // In the file-event case the bytes read as type 3 and field count 3. Then come field 0 with
  // length 4 and action 2, field 1 with length 4 and type 0, and field 2 with length 8 followed by
  // the eight bytes of "/old dir".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Hex(c.got), Hex(c.want));
  }
  // The five return codes captured by Encoded are checked here in one expression rather than one
  // by one.
  EXPECT_EQ(rc_idle + rc_auth + rc_syncing + rc_pause + rc_ok, 0);
}

// Each case sits just outside a limit: 9 and 13 around the status range, 1 just above the error
// codes, 0 and 5 around the actions, and a session one byte over kUiMaxSessionBytes. The longest
// path is accepted and one more byte is refused.
TEST(UiMessageTest, RefusesWhatNoReceiverCouldRead) {
  const std::string path_max(kUiMaxPathBytes, 'p');
  const struct {
    const char* label;
    std::function<int(std::string*)> encode;
    int want;
  } cases[] = {
      {"status 13", [](std::string* o) { return UiEncodeEvent(13, o); }, ERR_INVAL},
      {"status 9", [](std::string* o) { return UiEncodeEvent(9, o); }, ERR_INVAL},
      {"positive code 1", [](std::string* o) { return UiEncodeEvent(1, o); }, ERR_INVAL},
      {"action 0", [](std::string* o) { return UiEncodeFileEvent(0, "/a", o); }, ERR_INVAL},
      {"action 5", [](std::string* o) { return UiEncodeFileEvent(5, "/a", o); }, ERR_INVAL},
      {"empty path", [](std::string* o) { return UiEncodeFileEvent(1, "", o); }, ERR_INVAL},
      {"longest path", [&](std::string* o) { return UiEncodeFileEvent(1, path_max, o); }, 0},
      {"path one byte too long",
       [&](std::string* o) { return UiEncodeFileEvent(1, path_max + "p", o); }, ERR_INVAL},
      {"session of 65536 bytes",
       [](std::string* o) { return UiEncodeSession(std::string(65536, 's'), o); }, ERR_INVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out;
    EXPECT_EQ(c.encode(&out), c.want);
    // A refused encoder must leave `out` exactly as it was, here empty.
    if (c.want != 0) {
      EXPECT_EQ(out, "") << "nothing may be appended";
    }
  }
}

// What the encoders write, the decoder reads back; a stream cut anywhere
// inside a message asks for more bytes instead of guessing.
TEST(UiMessageTest, DecodesAStreamAndWaitsForCutMessages) {
  // Five messages of every type are appended back to back into one buffer, so the decoder must
  // find each boundary from the lengths alone.
  std::string stream;
  ASSERT_EQ(UiEncodeSession("sess", &stream), 0);
  ASSERT_EQ(UiEncodeEvent(10, &stream), 0);
  ASSERT_EQ(UiEncodeFileEvent(4, "/dir/n\xC3\xA4me.txt", &stream), 0);
  ASSERT_EQ(UiEncodeEvent(ERR_DODORUZAVE_MISS, &stream), 0);
  UiEncodeTerminate(&stream);
  const char* want[] = {"SESSION sess", "STATUS 10", "FILE_EVENT 4 0 /dir/n\xC3\xA4me.txt",
                        "ERR -17", "CONNECTION_CONTROL 10"};

  size_t at = 0;
  for (const char* w : want) {
    SCOPED_TRACE(w);
    UiMessage msg;
    std::string why;
    const long n = UiDecode(stream.data() + at, stream.size() - at, &msg, &why);
    ASSERT_GT(n, 0) << why;
    EXPECT_EQ(UiMessageText(msg), w);
    // Every proper prefix of the current message, including zero bytes, must report "need more"
    // (0) rather than an error or a partial message.
    for (long cut = 0; cut < n; ++cut) {
      EXPECT_EQ(UiDecode(stream.data() + at, static_cast<size_t>(cut), &msg, &why), 0) << cut;
    }
    at += static_cast<size_t>(n);
  }
  // The decoded lengths must add up to the whole stream, leaving no unread bytes.
  EXPECT_EQ(at, stream.size());
}

TEST(UiMessageTest, DecodingIsStrict) {
  // Reusable valid fields: type field id 1 with value 0, and path field id 2 with the two bytes
  // "/a"; each bad case varies one thing around them.
  const std::string field_type = Bytes({1, 0, 4, 0, 0, 0, 0});
  const std::string field_path = Bytes({2, 0, 2}) + "/a";
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"unknown type", Bytes({4, 0, 4, 0, 0, 0, 0})},
      {"status with length 5", Bytes({1, 0, 5, 0, 0, 0, 0x0B, 0})},
      {"status 13", Bytes({1, 0, 4, 0, 0, 0, 0x0D})},
      {"status 9", Bytes({1, 0, 4, 0, 0, 0, 0x09})},
      {"positive error code", Bytes({2, 0, 4, 0, 0, 0, 1})},
      {"control 11", Bytes({0x65, 0, 4, 0, 0, 0, 0x0B})},
      {"two fields", Bytes({3, 2, 0, 0, 4, 0, 0, 0, 1}) + field_type},
      {"fields out of order",
       Bytes({3, 3}) + field_type + Bytes({0, 0, 4, 0, 0, 0, 1}) + field_path},
      {"action 5", Bytes({3, 3, 0, 0, 4, 0, 0, 0, 5}) + field_type + field_path},
      {"action of 2 bytes", Bytes({3, 3, 0, 0, 2, 0, 1}) + field_type + field_path},
      {"type 2", Bytes({3, 3, 0, 0, 4, 0, 0, 0, 1, 1, 0, 4, 0, 0, 0, 2}) + field_path},
      {"empty path", Bytes({3, 3, 0, 0, 4, 0, 0, 0, 1}) + field_type + Bytes({2, 0, 0})},
      {"path not UTF-8",
       Bytes({3, 3, 0, 0, 4, 0, 0, 0, 1}) + field_type + Bytes({2, 0, 2, '/', 0xFF})},
  };
  // Every malformed input must yield ERR_PROTO and a non-empty reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    UiMessage msg;
    std::string why;
    EXPECT_EQ(UiDecode(c.bytes.data(), c.bytes.size(), &msg, &why), ERR_PROTO);
    EXPECT_NE(why, "");
  }
}
