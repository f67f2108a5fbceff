#include "tools/cli_connect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/errors.h"
#include "lib/platform/socket.h"

namespace {

// A listening socket owned by the test.
struct Listener {
  Listener() { SockListen("127.0.0.1", 0, 0, &fd, &port); }
  ~Listener() { SockClose(fd); }
  int fd = kSockInvalid;
  int port = 0;
};

TEST(CliConnectTest, SaysWhatFailedAndWhy) {
  int closed_fd = kSockInvalid;
  int closed = 0;
  ASSERT_EQ(SockListen("127.0.0.1", 0, 1, &closed_fd, &closed), 0);
  SockClose(closed_fd);
  Listener open;
  ASSERT_GE(open.fd, 0);

  const struct {
    const char* ip;
    int port;
    int rc;
    std::string why;
  } cases[] = {
      {"127.0.0.1", open.port, 0, ""},
      {"127.0.0.1", closed, ERR_IO,
       "cannot connect to 127.0.0.1:" + std::to_string(closed) + ": connection refused"},
      {"localhost", 6690, ERR_INVAL,
       "cannot connect to localhost:6690: not a dotted IPv4 address and port"},
      {"127.0.0.1", 70000, ERR_INVAL,
       "cannot connect to 127.0.0.1:70000: not a dotted IPv4 address and port"},
  };
  for (const auto& c : cases) {
    int fd = kSockInvalid;
    std::string why;
    EXPECT_EQ(CliConnect(c.ip, c.port, 5000, &fd, &why), c.rc) << c.ip << ":" << c.port;
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(fd >= 0, c.rc == 0);
    SockClose(fd);
  }
}

// A listener that accepts nothing and whose queue is full drops further
// connection requests: the connect waits for its time-out, and says so.
TEST(CliConnectTest, AServerThatDoesNotAnswerRunsOutTheWait) {
  Listener full;
  ASSERT_GE(full.fd, 0);
  std::vector<int> queued;
  std::string why;
  int rc = 0;
  // The queue's length is the kernel's business: fill it until one waits.
  for (int i = 0; i < 16 && rc == 0; ++i) {
    int fd = kSockInvalid;
    rc = CliConnect("127.0.0.1", full.port, 300, &fd, &why);
    if (rc == 0) {
      queued.push_back(fd);
    }
  }
  for (int fd : queued) {
    SockClose(fd);
  }
  EXPECT_EQ(rc, ERR_TIMEOUT) << why;
  EXPECT_EQ(why, "cannot connect to 127.0.0.1:" + std::to_string(full.port) +
                     ": no answer within 300 ms");
}

}  // namespace
