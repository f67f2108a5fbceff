#include "tools/monitor/ui_listener.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/socket.h"

namespace {

// What the callbacks saw, as lines.
class Recorder {
 public:
  UiListener::Callbacks Callbacks() {
    return {[this] { Add("connect"); }, [this](const UiMessage& m) { Add(UiMessageText(m)); },
            [this](const std::string& why) { Add("disconnect: " + why); }};
  }
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_lines.push_back(s);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_lines;
  }
  bool WaitForSize(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (Lines().size() >= n) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// A daemon's side: connects, sends `bytes`, closes. A listener that gave up
// on the connection may reset it before the last bytes are out; only
// `listener_may_hang_up` allows that.
void Send(int port, const std::string& bytes, bool listener_may_hang_up = false) {
  int fd = kSockInvalid;
  ASSERT_EQ(SockCreate(&fd), 0);
  ASSERT_EQ(SockConnectStart(fd, "127.0.0.1", port), 0);
  for (char c : bytes) {  // byte by byte: the listener must put them together
    const long n = SockSend(fd, &c, 1);
    if (n != 1 && listener_may_hang_up) {
      break;
    }
    ASSERT_EQ(n, 1);
  }
  SockClose(fd);
}

TEST(UiListenerTest, HandsOnEachConnectionsMessagesAndHowItEnded) {
  Recorder rec;
  UiListener listener(rec.Callbacks());
  ASSERT_EQ(listener.Start(0), 0);
  ASSERT_GT(listener.port(), 0);

  std::string goodbye;
  ASSERT_EQ(UiEncodeSession("s", &goodbye), 0);
  ASSERT_EQ(UiEncodeEvent(12, &goodbye), 0);
  ASSERT_EQ(UiEncodeFileEvent(3, "/a", &goodbye), 0);
  UiEncodeTerminate(&goodbye);
  Send(listener.port(), goodbye);
  ASSERT_TRUE(rec.WaitForSize(6));

  std::string cut;
  ASSERT_EQ(UiEncodeEvent(11, &cut), 0);
  cut.pop_back();  // the daemon went away in the middle of a message
  Send(listener.port(), cut);
  ASSERT_TRUE(rec.WaitForSize(8));

  std::string bad;
  ASSERT_EQ(UiEncodeEvent(-2, &bad), 0);
  bad += std::string("\x07\x00\x04\x00\x00\x00\x00", 7);
  Send(listener.port(), bad, /*listener_may_hang_up=*/true);
  ASSERT_TRUE(rec.WaitForSize(11));

  const std::vector<std::string> want = {
      "connect",
      "SESSION s",
      "STATUS 12",
      "FILE_EVENT 3 0 /a",
      "CONNECTION_CONTROL 10",
      "disconnect: ",
      "connect",
      "disconnect: the daemon closed the connection",
      "connect",
      "ERR -2",
      "disconnect: malformed message from the daemon: message type 7",
  };
  EXPECT_EQ(rec.Lines(), want);
  listener.Stop();
  int fd = kSockInvalid;
  ASSERT_EQ(SockCreate(&fd), 0);
  const int rc = SockConnectStart(fd, "127.0.0.1", listener.port());
  EXPECT_NE(rc, 0) << "nothing listens once stopped";
  SockClose(fd);
}

}  // namespace
