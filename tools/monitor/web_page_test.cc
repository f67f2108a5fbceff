/*
 * Tests the web page helpers: StateJson's fields after a status, an error and a file event, its
 * single-line form even for a path with a line break, quotes, markup and non-ASCII text, and the
 * hex token with its exact comparison.
 */
#include "tools/monitor/web_page.h"

#include <json/json.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

// Records a test failure with the reader's errors instead of aborting, so later checks still run
// on whatever was read.
Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value v;
  std::string errs;
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errs)) << errs;
  return v;
}

// What the page renders from; one line, whatever the file names hold, so
// that it fits one Server-Sent Event.
TEST(WebPageTest, StateJsonCarriesWhatThePageShows) {
  MonitorState s;
  s.SetFolder("/home/u/Sync");
  s.Connected();
  UiMessage m;
  m.type = UI_MSG_STATUS;
  m.value = 12;
  s.Apply(m, "t0");
  m.type = UI_MSG_ERR;
  m.value = -9;
  s.Apply(m, "t1");
  m = UiMessage();
  m.type = UI_MSG_FILE_EVENT;
  m.file_action = 2;
  // The newline, quotes and angle brackets must be escaped in the JSON and come back unchanged
  // after parsing.
  m.path = "/line\nbreak \"<b>\" \xC3\xA4";
  s.Apply(m, "t2");
  s.SetCounts(4, 2, true);

  const std::string json = StateJson(s);
  // jsoncpp escapes the newline inside the string, and the empty indentation keeps the object
  // itself on one line.
  EXPECT_EQ(json.find('\n'), std::string::npos) << json;
  const Json::Value v = Parse(json);
  EXPECT_EQ(v["status"].asString(), "paused");
  EXPECT_EQ(v["folder"].asString(), "/home/u/Sync");
  EXPECT_EQ(v["last_error"]["code"].asInt(), -9);
  EXPECT_EQ(v["last_error"]["text"].asString(), "Connection timeout");
  EXPECT_EQ(v["counts"]["syncing"].asInt(), 4);
  EXPECT_EQ(v["counts"]["unsupported"].asInt(), 2);
  EXPECT_TRUE(v["counts"]["known"].asBool());
  ASSERT_EQ(v["files"].size(), 1u);
  EXPECT_EQ(v["files"][0]["path"].asString(), m.path);
  EXPECT_EQ(v["files"][0]["action"].asString(), "removed");
  EXPECT_EQ(v["files"][0]["time"].asString(), "t2");
  ASSERT_EQ(v["errors"].size(), 1u);
  EXPECT_EQ(v["errors"][0]["text"].asString(), "Connection timeout");
  EXPECT_EQ(v["version"].asUInt64(), s.version());
  EXPECT_FALSE(v["daemon"]["exited"].asBool());
}

TEST(WebPageTest, OnlyTheExactTokenMatches) {
  const unsigned char bytes[] = {0x00, 0x9f, 0xa0, 0xff};
  const std::string token = TokenFromBytes(bytes, sizeof(bytes));
  // Each byte becomes two lower-case digits, leading zero kept.
  EXPECT_EQ(token, "009fa0ff");
  const struct {
    const char* given;
    const char* token;
    bool want;
  } cases[] = {
      {"009fa0ff", "009fa0ff", true},
      {"009fa0fe", "009fa0ff", false},
      {"009fa0f", "009fa0ff", false},
      {"009fa0ff0", "009fa0ff", false},
      {"", "009fa0ff", false},
      {"009FA0FF", "009fa0ff", false},
      {"", "", false},
  };
  // The cases cover one changed digit, a prefix, an extra digit, an empty given, upper case (which
  // differs byte for byte) and an empty token, which matches nothing at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.given) + " vs " + c.token);
    EXPECT_EQ(TokenMatches(c.given, c.token), c.want);
  }
  // File names reach the page as data: it never writes them as markup.
  EXPECT_EQ(WebPageHtml().find("innerHTML"), std::string::npos);
}

}  // namespace
