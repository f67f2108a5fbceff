/*
 * Raises signals at the test process itself and checks the flag that the installed handlers keep.
 */
#include "lib/platform/stop_signal.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace {

TEST(StopSignalTest, TheFirstStopSignalIsKeptAndSigpipeIsHarmless) {
  StopSignalsInstall();
  StopSignalClear();
  EXPECT_EQ(StopSignalReceived(), 0);
  ASSERT_EQ(raise(SIGPIPE), 0);  // ignored: the test goes on
  EXPECT_EQ(StopSignalReceived(), 0);
  ASSERT_EQ(raise(SIGTERM), 0);
  ASSERT_EQ(raise(SIGINT), 0);
  // SIGINT came second, so the first one, SIGTERM, is still held.
  EXPECT_EQ(StopSignalReceived(), SIGTERM);
  StopSignalClear();
  ASSERT_EQ(raise(SIGHUP), 0);
  EXPECT_EQ(StopSignalReceived(), SIGHUP);
  StopSignalClear();
  // Default actions come back so that later tests end on these signals as usual.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
}

}  // namespace
