/*
 * Tests the web server against a fake feed whose version, command log and stopping flag share one
 * mutex and condition variable. The fixture starts the server on a free port in SetUp. TearDown
 * marks the feed stopping before calling Stop, so event streams blocked in WaitForChange return
 * and the server thread can be joined. One test checks the token rule, routing results and
 * headers; the other checks that the event stream pushes a change.
 */
#include "tools/monitor/web_server.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

class FakeFeed : public MonitorFeed {
 public:
  std::string Snapshot(uint64_t* version) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    *version = m_version;
    return "{\"version\":" + std::to_string(m_version) + "}";
  }
  bool WaitForChange(uint64_t seen, int ms) override {
    std::unique_lock<std::mutex> hold(m_mutex);
    // With a predicate, wait_for returns the predicate's final value. The extra !m_stopping makes
    // a wake for stopping report false, as the interface requires.
    return m_cv.wait_for(hold, std::chrono::milliseconds(ms), [&] {
      return m_stopping || m_version != seen;
    }) && !m_stopping;
  }
  int Command(MonitorCommand cmd) override {
    std::lock_guard<std::mutex> hold(m_mutex);
    commands.push_back(cmd);
    return 0;
  }
  void Bump() {
    std::lock_guard<std::mutex> hold(m_mutex);
    ++m_version;
    m_cv.notify_all();
  }
  void Stopping() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_stopping = true;
    m_cv.notify_all();
  }
  std::vector<MonitorCommand> Commands() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return commands;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  // The version starts at 1, so the first snapshot is {"version":1}.
  uint64_t m_version = 1;
  bool m_stopping = false;
  std::vector<MonitorCommand> commands;
};

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.Start(0), 0);
    ASSERT_GT(server_.port(), 0);
  }
  void TearDown() override {
    feed_.Stopping();
    server_.Stop();
  }
  FakeFeed feed_;
  WebServer server_{&feed_, "0123abcd"};
};

// Without the token nothing is served and nothing is done, whatever the
// path or the method.
TEST_F(WebServerTest, EveryRequestNeedsTheToken) {
  EXPECT_EQ(server_.Url(),
            "http://127.0.0.1:" + std::to_string(server_.port()) + "/?token=0123abcd");
  httplib::Client cli("127.0.0.1", server_.port());
  // Without a valid token, every case gets 403: a token one character short, one too long, a
  // wrongly named parameter, an empty value, unknown paths and POSTs. With the token, routing
  // decides between 200, 404 and 204.
  const struct {
    const char* method;
    const char* path;
    int want;
  } cases[] = {
      {"GET", "/", 403},
      {"GET", "/?token=0123abc", 403},
      {"GET", "/?token=0123abcde", 403},
      {"GET", "/?tok=0123abcd", 403},
      {"GET", "/state", 403},
      {"GET", "/events", 403},
      {"GET", "/nothing", 403},
      {"POST", "/command/quit", 403},
      {"POST", "/command/pause?token=", 403},
      {"GET", "/?token=0123abcd", 200},
      {"GET", "/state?token=0123abcd", 200},
      {"GET", "/nothing?token=0123abcd", 404},
      {"POST", "/command/reload?token=0123abcd", 404},
      {"POST", "/command/pause?token=0123abcd", 204},
      {"POST", "/command/resume?token=0123abcd", 204},
      {"POST", "/command/quit?token=0123abcd", 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto res = std::string(c.method) == "GET" ? cli.Get(c.path) : cli.Post(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want);
    // This header is present even on 403 answers, which shows the pre-routing handler sets headers
    // before it refuses.
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  }
  // Only the three accepted POSTs reach the feed; the refused quit and the unknown reload do not.
  EXPECT_EQ(feed_.Commands(),
            (std::vector<MonitorCommand>{MONITOR_CMD_PAUSE, MONITOR_CMD_RESUME, MONITOR_CMD_QUIT}));
  auto page = cli.Get("/?token=0123abcd");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<title>dodoruzave</title>"), std::string::npos);
  auto state = cli.Get("/state?token=0123abcd");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->body, "{\"version\":1}");
}

// The stream sends the state at once and again at every change, without
// being asked.
TEST_F(WebServerTest, EventsFollowTheState) {
  httplib::Client cli("127.0.0.1", server_.port());
  // Bounds the streaming Get so the test cannot hang if no event arrives.
  cli.set_read_timeout(10, 0);
  std::string got;
  std::thread bumper;
  auto res = cli.Get("/events?token=0123abcd", [&](const char* data, size_t len) {
    got.append(data, len);
    // The bump runs on another thread only after the first event has fully arrived, so the second
    // event shows a change is pushed unasked. Returning false once version 2 is seen ends the
    // download.
    if (got == "data: {\"version\":1}\n\n") {
      bumper = std::thread([this] { feed_.Bump(); });
    }
    return got.find("data: {\"version\":2}\n\n") == std::string::npos;
  });
  if (bumper.joinable()) {
    bumper.join();
  }
  EXPECT_EQ(got, "data: {\"version\":1}\n\ndata: {\"version\":2}\n\n");
}

}  // namespace
