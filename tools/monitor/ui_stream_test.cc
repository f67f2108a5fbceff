/*
 * Tests UiStream: the same encoded messages fed 1, 2, 5 or all bytes per call must come out as the
 * same four messages with nothing pending, and a malformed message latches its error.
 */
#include "tools/monitor/ui_stream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/errors.h"

namespace {

std::vector<std::string> Texts(const std::vector<UiMessage>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    out.push_back(UiMessageText(m));
  }
  return out;
}

// Whatever way the bytes are cut, the same messages come out once each;
// a malformed message ends the stream for good, even with good bytes after.
TEST(UiStreamTest, ReassemblesCutMessagesAndStopsAtTheFirstBadOne) {
  std::string bytes;
  ASSERT_EQ(UiEncodeSession("s", &bytes), 0);
  ASSERT_EQ(UiEncodeEvent(12, &bytes), 0);
  ASSERT_EQ(UiEncodeFileEvent(1, "/a b", &bytes), 0);
  ASSERT_EQ(UiEncodeEvent(-6, &bytes), 0);
  const std::vector<std::string> want = {"SESSION s", "STATUS 12", "FILE_EVENT 1 0 /a b", "ERR -6"};
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, bytes.size()}) {
    SCOPED_TRACE(chunk);
    UiStream s;
    std::vector<UiMessage> got;
    std::string why;
    // The last chunk may be shorter; the min keeps it inside the buffer.
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      ASSERT_EQ(s.Feed(bytes.data() + at, std::min(chunk, bytes.size() - at), &got, &why), 0);
    }
    EXPECT_EQ(Texts(got), want);
    EXPECT_EQ(s.pending(), 0u);
  }

  UiStream s;
  std::vector<UiMessage> got;
  std::string why;
  std::string bad = bytes.substr(0, 3 + 1);               // the session...
  bad += std::string("\x01\x00\x04\x00\x00\x00\x0D", 7);  // ...then status 13
  std::string good;
  ASSERT_EQ(UiEncodeEvent(11, &good), 0);
  EXPECT_EQ(s.Feed(bad.data(), bad.size(), &got, &why), ERR_PROTO);
  EXPECT_EQ(why, "status 13");
  // The session decoded before the bad message is still handed out.
  EXPECT_EQ(Texts(got), std::vector<std::string>{"SESSION s"});
  why.clear();
  // Good bytes after the error are not decoded: same code, same reason, nothing appended.
  EXPECT_EQ(s.Feed(good.data(), good.size(), &got, &why), ERR_PROTO);
  EXPECT_EQ(why, "status 13");
  EXPECT_EQ(got.size(), 1u);
}

}  // namespace
