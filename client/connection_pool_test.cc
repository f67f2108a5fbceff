/*
 * Checks how the connection mode is chosen, which channel kinds are built, and how Update sets and
 * clears keep-alive. It also checks how the pool orders returned connections, closes those lent
 * before an ExpireAll, copes with any size and nullptr, and picks TLS from configuration. A fake
 * clock fixes the time, and local script peers give opened channels something to reach.
 */
#include "client/connection_pool.h"

#include <sys/stat.h>

#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "client/clock_test_util.h"
#include "client/connection.h"
#include "client/sys_info.h"
#include "lib/base/test_util.h"
#include "lib/channel.h"
#include "lib/test_peer.h"

namespace {

TEST(ConnectionModeTest, ProxyCountsOnlyWithAnAddress) {
  struct Case {
    const char* label;
    bool use_proxy;
    bool use_sys_proxy;
    const char* proxy_ip;
    bool use_tunnel;
    ConnectionMode mode;
  };
  // A proxy counts only when use_proxy is set and it has an address. With an empty address the
  // case falls to the tunnel or to a normal connection, even with the system proxy flag, and an
  // address without use_proxy is ignored.
  const Case cases[] = {
      {"nothing", false, false, "", false, CONNECTION_NORMAL},
      {"proxy", true, false, "10.0.0.9", false, CONNECTION_PROXY},
      {"tunnel", false, false, "", true, CONNECTION_TUNNEL},
      {"both", true, false, "10.0.0.9", true, CONNECTION_PROXY_TUNNEL},
      {"proxy without address, tunnel", true, false, "", true, CONNECTION_TUNNEL},
      {"proxy without address, system proxy", true, true, "", false, CONNECTION_NORMAL},
      {"address of a disabled proxy", false, false, "10.0.0.9", false, CONNECTION_NORMAL},
  };
  for (const Case& c : cases) {
    ProxyInfo p;
    p.use_proxy = c.use_proxy;
    p.use_sys_proxy = c.use_sys_proxy;
    p.proxy_ip = c.proxy_ip;
    TunnelInfo t;
    t.use_tunnel = c.use_tunnel;
    EXPECT_EQ(ChooseConnectionMode(p, t), c.mode) << c.label;
  }
}

TEST(ConnectionTest, OnlyThePlainKindIsBuiltAndNothingFallsBackToIt) {
  const ProxyInfo proxy;
  const TunnelInfo tunnel;
  auto plain = CreateChannelByConnectionType(CONNECTION_NORMAL, proxy, tunnel, false);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->Capacity(), 8192u);
  EXPECT_TRUE(plain->IsClosed());
  // A private or proxied connection must never quietly become a direct
  // plain one.
  const struct {
    ConnectionMode mode;
    bool tls;
  } others[] = {{CONNECTION_NORMAL, true},
                {CONNECTION_PROXY, false},
                {CONNECTION_TUNNEL, false},
                {CONNECTION_PROXY_TUNNEL, true}};
  for (const auto& o : others) {
    auto ch = CreateChannelByConnectionType(o.mode, proxy, tunnel, o.tls);
    const Channel* made = ch.get();
    // nullptr is checked first, so *made is never taken on a null pointer; a channel that exists
    // must have another type than the plain Channel.
    EXPECT_TRUE(made == nullptr || typeid(*made) != typeid(Channel)) << o.mode << " tls " << o.tls;
  }
}

TEST(ConnectionTest, UpdateKeepsOrClosesTheChannel) {
  FakeClock clock(5000);
  ScriptPeer peer({});
  ASSERT_TRUE(peer.listening());
  Connection c(CONNECTION_NORMAL, ProxyInfo(), TunnelInfo(), false, &clock);
  Channel* ch = c.GetChannel();
  ch->SetPollWait(100);
  ASSERT_EQ(ch->Open("127.0.0.1", peer.port(), false), 0);

  // Update with 30 stores that keep-alive and the fake clock's current time, 5000, as the last
  // access; advancing by 31000 then makes it expired.
  c.Update(30);
  EXPECT_EQ(c.alive_value, 30u);
  EXPECT_EQ(c.last_access, 5000u);
  EXPECT_FALSE(ch->IsClosed());
  EXPECT_FALSE(c.Expired());
  clock.Advance(31000);
  EXPECT_TRUE(c.Expired());

  // A zero keep-alive clears the last access and closes the channel, so the connection counts as
  // expired at once.
  c.Update(0);
  EXPECT_EQ(c.alive_value, 0u);
  EXPECT_EQ(c.last_access, 0u);
  EXPECT_TRUE(ch->IsClosed());
  EXPECT_TRUE(c.Expired());
}

TEST(ConnectionPoolTest, LiveConnectionsGoInFrontExpiredOnesBehind) {
  struct Case {
    const char* label;
    uint32_t alive;
    int age_sec;
    bool front;
  };
  // The boundary is inclusive: a 30 keep-alive still holds at age 30 and runs out at 31, and a
  // last use ahead of the clock counts as expired.
  const Case cases[] = {
      {"alive 30, used 10 s ago", 30, 10, true},
      {"alive 30, used 30 s ago", 30, 30, true},
      {"alive 30, used 31 s ago", 30, 31, false},
      {"no keep-alive", 0, 0, false},
      {"last use in the future (clock set back)", 30, -5, false},
  };
  for (const Case& c : cases) {
    FakeClock clock(100000);
    ConnectionPool pool(CONNECTION_NORMAL, ProxyInfo(), TunnelInfo(), 2, false, &clock);
    // Both are popped so that the two pushes alone decide the queue: other goes back first, and
    // tested lands in front of it only when live.
    Connection* other = pool.pop();
    Connection* tested = pool.pop();
    ASSERT_NE(other, nullptr);
    ASSERT_NE(tested, nullptr);
    EXPECT_EQ(pool.pop(), nullptr) << "two lent out of two";
    pool.push(other);  // never used: alive 0, at the back
    tested->alive_value = c.alive;
    // Backdates the last use by age_sec from the clock's 100000; the negative age puts it 5 ahead.
    tested->last_access = static_cast<uint32_t>(100000 - c.age_sec);
    pool.push(tested);
    EXPECT_EQ(pool.size(), 2);
    Connection* first = pool.pop();
    EXPECT_EQ(first == tested, c.front) << c.label;
    pool.push(first);
  }
}

// A reload of the server address closes every connection opened before it,
// live or not, in the pool or lent out, before it is lent out again; a
// connection lent out after the reload is left alone.
TEST(ConnectionPoolTest, ExpireAllClosesEveryEarlierConnectionBeforeItsNextUse) {
  // Both connections are lent at reload count 0. idle is opened to peer_a and returned before
  // ExpireAll, while busy is opened to peer_b after it, still lent out; both must come back
  // closed.
  FakeClock clock(100000);
  ScriptPeer peer_a({});
  ScriptPeer peer_b({});
  ScriptPeer peer_c({});
  ASSERT_TRUE(peer_a.listening() && peer_b.listening() && peer_c.listening());
  ConnectionPool pool(CONNECTION_NORMAL, ProxyInfo(), TunnelInfo(), 2, false, &clock);
  auto open_live = [&](Connection* c, int port) {
    c->GetChannel()->SetPollWait(100);
    ASSERT_EQ(c->GetChannel()->Open("127.0.0.1", port, false), 0);
    c->Update(30);
  };
  Connection* idle = pool.pop();
  Connection* busy = pool.pop();
  ASSERT_NE(idle, nullptr);
  ASSERT_NE(busy, nullptr);
  open_live(idle, peer_a.port());
  pool.push(idle);  // live, in the pool during the reload

  pool.ExpireAll();
  open_live(busy, peer_b.port());  // opened while lent out across the reload
  pool.push(busy);

  // Each pop sees a lent-at count of 0 against a reload count of 1 and resets the connection,
  // whether it was live in the queue or opened after the reload.
  Connection* first = pool.pop();
  Connection* second = pool.pop();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  for (Connection* c : {first, second}) {
    EXPECT_TRUE(c->GetChannel()->IsClosed());
    EXPECT_TRUE(c->Expired());
    open_live(c, peer_c.port());
  }
  pool.push(first);
  pool.push(second);
  // Opened after the reload: kept, with its keep-alive.
  first = pool.pop();
  second = pool.pop();
  // These pops find the lent-at count already at 1, equal to the reload count, so the peer_c
  // channels stay open.
  for (Connection* c : {first, second}) {
    EXPECT_FALSE(c->GetChannel()->IsClosed());
    EXPECT_FALSE(c->Expired());
  }
  pool.push(first);
  pool.push(second);
}

TEST(ConnectionPoolTest, AnySizeWorksAndNullIsIgnored) {
  for (int size : {-1, 0, 1, 5}) {
    ConnectionPool pool(CONNECTION_NORMAL, ProxyInfo(), TunnelInfo(), size, false);
    pool.push(nullptr);
    // Sizes -1 and 0 build no connection, and the ignored nullptr leaves the count unchanged.
    const int expect = size > 0 ? size : 0;
    EXPECT_EQ(pool.size(), expect) << size;
    std::vector<Connection*> lent;
    for (int i = 0; i < expect; ++i) {
      lent.push_back(pool.pop());
      ASSERT_NE(lent.back(), nullptr) << size;
    }
    EXPECT_EQ(pool.pop(), nullptr) << size;
    // size counts only what is in the queue, so it is 0 while all are lent out.
    EXPECT_EQ(pool.size(), 0);
    for (Connection* c : lent) {
      pool.push(c);
    }
  }
}

TEST(ConnectionPoolTest, ProtocolThreeNeverUsesTls) {
  TestDir dir;
  const std::string conf = dir.Sub("client.conf");
  WriteTextFile(conf, "server = 127.0.0.1\nUseSSL = true\n");
  chmod(conf.c_str(), 0600);
  SFSysInfo info(std::wstring(conf.begin(), conf.end()), dir.wpath());
  ASSERT_TRUE(info.IsUseSSL());

  auto v3 = ConnectionPool::FromConfig(info, 3, 2);
  ASSERT_EQ(v3->size(), 2);
  Connection* c3 = v3->pop();
  Channel* ch3 = c3->GetChannel();
  ASSERT_NE(ch3, nullptr);
  // Protocol 3 builds the plain Channel even though UseSSL is set.
  EXPECT_EQ(typeid(*ch3), typeid(Channel));
  v3->push(c3);

  auto v4 = ConnectionPool::FromConfig(info, 4, 1);
  Connection* c4 = v4->pop();
  Channel* ch4 = c4->GetChannel();
  // Protocol 4 keeps TLS: either no channel, or one of another type than the plain Channel.
  EXPECT_TRUE(ch4 == nullptr || typeid(*ch4) != typeid(Channel));
  v4->push(c4);
}

}  // namespace
