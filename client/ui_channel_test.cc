#include "client/ui_channel.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/task_manager.h"
#include "client/task_manager_test_util.h"
#include "lib/base/errors.h"
#include "lib/event.h"
#include "lib/ui_test_listener.h"

namespace {

using Conns = std::vector<UiTestListener::Conn>;
using Clock = std::chrono::steady_clock;

Event Ev(const std::wstring& path, Event::Type type = Event::EV_MODIFY, bool dir = false) {
  Event e;
  e.m_type = type;
  e.m_path = path;
  if (dir) {
    e.setDir();
  }
  return e;
}

long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A port on which nothing listens: taken, then given back.
int FreePort() {
  UiTestListener probe;
  const int port = probe.port();
  probe.Close();
  return port;
}

// The channel joined to a task manager whose one worker the test plays.
class UiChannelTest : public ::testing::Test {
 protected:
  void Make(int port, UiChannel::Options opt = UiChannel::Options()) {
    opt.port = port;
    channel_ = std::make_unique<UiChannel>(opt);
    TaskManagerServices s;
    s.tasks = &factory_;
    s.notifier = channel_.get();
    s.watched_folder = L"/home/u/Sync";
    tm_ = std::make_unique<TaskManager>(1, 40, s);
  }
  void TearDown() override {
    tm_.reset();
    channel_.reset();
  }
  // One file's whole way, as a worker takes it: syncing, the file's notice,
  // idle.
  void SyncOne(const Event& e) {
    tm_->PushLocalEvent(e);
    Event l, s;
    ASSERT_EQ(tm_->PullEvent(&l, &s, tm_->GetWorker(0)), 1);
    tm_->NotifyEvent(l);
    ASSERT_EQ(tm_->DoneEvent(l), 0);
  }

  FakeTaskFactory factory_;
  std::unique_ptr<UiChannel> channel_;
  std::unique_ptr<TaskManager> tm_;
};

// Everything a sync tells the user interface, decoded strictly by an
// independent listener, in the order it happened.
TEST_F(UiChannelTest, ReportsASyncThroughTheTaskManager) {
  UiTestListener ui;
  ASSERT_TRUE(ui.listening());
  Make(ui.port());
  ASSERT_EQ(channel_->Initialize("session-12ab"), 0);
  SyncOne(Ev(L"/notes.txt"));
  SyncOne(Ev(L"/photos/Ä b.jpg", Event::EV_CREATE));
  SyncOne(Ev(L"/old dir", Event::EV_REMOVE, true));
  SyncOne(Ev(L"/renamed", Event::EV_RENAME));
  tm_->ReportError(ERR_AUTH);
  tm_->ReportError(ERR_AUTH);  // shown once
  EXPECT_EQ(channel_->WriteEvent(13), ERR_INVAL);
  EXPECT_EQ(channel_->WriteEvent(1), ERR_INVAL);
  EXPECT_EQ(channel_->WriteFileEvent(Ev(L"/no type", Event::EV_EMPTY)), ERR_INVAL);
  EXPECT_EQ(channel_->WriteFileEvent(Ev(L"/" + std::wstring(8192, L'x'))), ERR_INVAL);
  EXPECT_EQ(channel_->Terminate_connection(), 0);
  EXPECT_EQ(channel_->Terminate_connection(), 0);  // once only

  ASSERT_TRUE(ui.WaitFor([](const Conns& c) { return c.size() == 1 && c[0].ended; }, 5000));
  const UiTestListener::Conn conn = ui.Conns()[0];
  EXPECT_EQ(conn.error, "");
  EXPECT_EQ(conn.tail_bytes, 0u);
  const std::vector<std::string> want = {
      "SESSION session-12ab",
      "STATUS 10",
      "FILE_EVENT 3 0 /notes.txt",
      "STATUS 11",
      "STATUS 10",
      "FILE_EVENT 1 0 /photos/\xC3\x84 b.jpg",
      "STATUS 11",
      "STATUS 10",
      "FILE_EVENT 2 0 /old dir",
      "STATUS 11",
      "STATUS 10",
      "FILE_EVENT 4 0 /renamed",
      "STATUS 11",
      "ERR -6",
      "CONNECTION_CONTROL 10",
  };
  EXPECT_EQ(conn.Texts(), want);
  // After the notice nothing more is sent.
  EXPECT_EQ(channel_->WriteEvent(10), ERR_IO);
}

TEST_F(UiChannelTest, WithoutAUserInterfaceEveryWriteFails) {
  Make(FreePort());
  EXPECT_EQ(channel_->Initialize("s"), ERR_SYS);
  EXPECT_EQ(channel_->WriteEvent(11), ERR_IO);
  EXPECT_EQ(channel_->WriteEvent(13), ERR_INVAL);
  EXPECT_EQ(channel_->WriteFileEvent(Ev(L"/a")), ERR_IO);
  EXPECT_EQ(channel_->Terminate_connection(), ERR_IO);
}

// A user interface that exits and starts again hears the session and the
// status of now, which changed while it was away, without a restart of the
// daemon; and one that starts after the daemon is found too.
TEST_F(UiChannelTest, ReconnectsToARestartedUserInterface) {
  UiChannel::Options opt;
  opt.reconnect_ms = 200;
  const int port = FreePort();
  Make(port, opt);
  ASSERT_EQ(channel_->Initialize("sess"), ERR_SYS);
  tm_->PushLocalEvent(Ev(L"/a"));  // syncing, told to no one
  const auto is = [](size_t n, std::vector<std::string> texts) {
    return [n, texts](const Conns& c) { return c.size() == n && c[n - 1].Texts() == texts; };
  };
  {
    UiTestListener first(port);
    ASSERT_TRUE(first.listening());
    ASSERT_TRUE(first.WaitFor(is(1, {"SESSION sess", "STATUS 10"}), 5000)) << first.Texts(0).size();
    first.Close();
  }
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && channel_->IsConnected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !channel_->IsConnected();
  }()) << "the closed end is noticed without any write";
  Event l, s;
  ASSERT_EQ(tm_->PullEvent(&l, &s, tm_->GetWorker(0)), 1);
  ASSERT_EQ(tm_->DoneEvent(l), 0);  // idle while no one listens
  EXPECT_EQ(channel_->WriteEvent(ERR_IO), ERR_IO);

  UiTestListener second(port);
  ASSERT_TRUE(second.listening());
  ASSERT_TRUE(second.WaitFor(is(1, {"SESSION sess", "STATUS 11"}), 5000));
  tm_->ReportError(ERR_AUTH);
  EXPECT_TRUE(second.WaitFor(is(1, {"SESSION sess", "STATUS 11", "ERR -6"}), 5000));
}

// The error still standing when a user interface connects again is told
// right after the status; one the task manager has put behind it (a resume)
// is not.
TEST_F(UiChannelTest, ARestartedUserInterfaceHearsTheErrorStillStanding) {
  UiChannel::Options opt;
  opt.reconnect_ms = 200;
  const int port = FreePort();
  Make(port, opt);
  channel_->SetErrorSource([this] { return tm_->GetLastError(); });
  const auto is = [](std::vector<std::string> texts) {
    return [texts](const Conns& c) { return c.size() == 1 && c[0].Texts() == texts; };
  };
  const auto reconnected = [&](const std::vector<std::string>& texts) {
    UiTestListener ui(port);
    EXPECT_TRUE(ui.listening());
    const bool heard = ui.WaitFor(is(texts), 5000);
    ui.Close();
    for (int i = 0; i < 500 && channel_->IsConnected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return heard && !channel_->IsConnected();
  };
  {
    UiTestListener first(port);
    ASSERT_EQ(channel_->Initialize("sess"), 0);
    tm_->PushLocalEvent(Ev(L"/a"));
    tm_->ReportError(ERR_AUTH);
    ASSERT_TRUE(first.WaitFor(is({"SESSION sess", "STATUS 10", "ERR -6"}), 5000));
    first.Close();
  }
  EXPECT_TRUE(reconnected({"SESSION sess", "STATUS 10", "ERR -6"}));
  EXPECT_TRUE(reconnected({"SESSION sess", "STATUS 10", "ERR -6"})) << "told each time";
  tm_->Pause();
  tm_->Resume();
  EXPECT_TRUE(reconnected({"SESSION sess", "STATUS 10"}));
  channel_->SetErrorSource(nullptr);
}

// A user interface that stops reading for 30 s while 1,000 files go
// through: the task manager keeps its pace; the channel gives the
// connection up, and once the user interface reads again it connects anew
// and tells the session and the status.
TEST_F(UiChannelTest, AUserInterfaceThatStopsReadingDoesNotSlowTheTaskManager) {
  UiTestListener ui(0, 4096);
  ASSERT_TRUE(ui.listening());
  UiChannel::Options opt;
  opt.reconnect_ms = 1000;
  Make(ui.port(), opt);
  ASSERT_EQ(channel_->Initialize("sess"), 0);
  const std::wstring long_name(400, L'n');
  // Files 0..999 of one round; the paths make each notice about 420 bytes.
  const auto round = [&](int r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 1000; ++i) {
      SyncOne(Ev(L"/r" + std::to_wstring(r) + L"/" + std::to_wstring(i) + long_name));
    }
    return Clock::now() - t0;
  };

  Clock::duration reading{};
  Clock::duration stalled{};
  // The task manager's side on a thread of its own: a write that blocked
  // would show as a slow round, not hold the test up.
  std::thread([&] { reading = round(0); }).join();
  ASSERT_TRUE(channel_->WaitSent(5000));
  ui.SetStalled(true);
  const auto stalled_at = Clock::now();
  std::thread producer([&] { stalled = round(1); });
  std::this_thread::sleep_until(stalled_at + std::chrono::seconds(30));
  ui.SetStalled(false);
  producer.join();

  std::cout << "1,000 files with the user interface reading: " << Ms(reading)
            << " ms; not reading: " << Ms(stalled) << " ms\n";
  EXPECT_LT(Ms(stalled), Ms(reading) + 1000);
  // The stalled connection was given up. The kernel of a user interface
  // that does not run still accepts connections, so the channel may have
  // connected again meanwhile; every new connection begins with the session
  // and the status of now.
  ASSERT_TRUE(ui.WaitFor(
      [](const Conns& c) { return c.size() >= 2 && c[0].ended && c.back().msgs.size() >= 2; },
      10000));
  const Conns conns = ui.Conns();
  EXPECT_GE(conns[0].msgs.size(), 3000u) << "round 0 arrived whole";
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(conns[i].error, "");
    if (i > 0) {
      const std::vector<std::string> texts = conns[i].Texts();
      ASSERT_GE(texts.size(), 2u);
      EXPECT_EQ(texts[0], "SESSION sess");
      EXPECT_EQ(texts[1].substr(0, 7), "STATUS ");
    }
  }
  EXPECT_EQ(conns.back().Texts(), (std::vector<std::string>{"SESSION sess", "STATUS 11"}));
}

}  // namespace
