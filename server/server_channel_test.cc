#include "server/server_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/base/errors.h"

namespace {

// A connected pair: the server channel on one end, the client's raw
// descriptor on the other.
class WaitForRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[1];
    ASSERT_EQ(ch_.Open(fds[0], false, false), 0);
  }
  void TearDown() override {
    if (client_ >= 0) {
      close(client_);
    }
  }
  ServerChannel ch_;
  int client_ = -1;
};

TEST_F(WaitForRequestTest, ABytePendingIsLeftForTheReader) {
  ASSERT_EQ(write(client_, "\x25", 1), 1);
  EXPECT_EQ(ch_.WaitForRequest(5000), 0);
  uint8_t b = 0;
  ASSERT_EQ(ch_.ReadByte(&b), 0);
  EXPECT_EQ(b, 0x25);
}

TEST_F(WaitForRequestTest, HangUpAndIdleAndStopAreToldApart) {
  EXPECT_EQ(ch_.WaitForRequest(200), ERR_TIMEOUT);
  int stop = 1;
  ch_.SetFlag(&stop);
  EXPECT_EQ(ch_.WaitForRequest(5000), ERR_INT);
  ch_.SetFlag(nullptr);
  close(client_);
  client_ = -1;
  EXPECT_EQ(ch_.WaitForRequest(5000), ERR_IO);
}

}  // namespace
