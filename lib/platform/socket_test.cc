#include "lib/platform/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace {

bool NoDelay(int fd) {
  int value = 0;
  socklen_t len = sizeof(value);
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len) == 0 && value != 0;
}

// Both ends of a request/response exchange send without Nagle's delay: a
// message written in two pieces would otherwise wait for the peer's delayed
// acknowledgement (tens of milliseconds per exchange).
TEST(SocketTest, ConnectedAndAcceptedSocketsSendWithoutDelay) {
  int lfd = kSockInvalid;
  int port = 0;
  ASSERT_EQ(SockListen("127.0.0.1", 0, 4, &lfd, &port), 0);
  int cfd = kSockInvalid;
  ASSERT_EQ(SockCreate(&cfd), 0);
  EXPECT_TRUE(NoDelay(cfd));
  ASSERT_GE(SockConnectStart(cfd, "127.0.0.1", port), 0);
  int afd = kSockInvalid;
  ASSERT_EQ(SockAccept(lfd, 5000, &afd), 0);
  EXPECT_TRUE(NoDelay(afd));
  SockClose(afd);
  SockClose(cfd);
  SockClose(lfd);
}

}  // namespace
