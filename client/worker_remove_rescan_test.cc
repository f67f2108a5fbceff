#include "client/worker_remove_rescan.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// A directory's rescan is queued once per delay, the delay doubling up to
// its ceiling; each path has its own schedule, and a settled removal
// starts its path afresh.
TEST(RescanScheduleTest, OncePerGrowingDelayPerPath) {
  RescanSchedule s;
  const time_t t0 = 1000000;
  const struct {
    const char* path;
    time_t at;  // seconds after t0
    bool taken;
  } steps[] = {
      {"/d", 0, true},   {"/d", 1, false}, {"/e", 1, true},    {"/d", 29, false}, {"/d", 30, true},
      {"/d", 89, false}, {"/d", 90, true}, {"/d", 209, false}, {"/d", 210, true},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(std::string(st.path) + " at " + std::to_string(st.at));
    std::wstring path(st.path, st.path + strlen(st.path));
    EXPECT_EQ(s.Take(path, t0 + st.at), st.taken);
  }
  s.Forget(L"/d");
  EXPECT_TRUE(s.Take(L"/d", t0 + 211));
  EXPECT_FALSE(s.Take(L"/d", t0 + 212));
  EXPECT_EQ(s.size(), 2u);

  // The delay stops growing at its ceiling.
  RescanSchedule c;
  time_t at = t0;
  ASSERT_TRUE(c.Take(L"/x", at));
  for (int i = 0; i < 20; ++i) {
    at += RescanSchedule::kMaxDelaySec;
    ASSERT_TRUE(c.Take(L"/x", at)) << i;
  }
  EXPECT_FALSE(c.Take(L"/x", at + RescanSchedule::kMaxDelaySec - 1));
}

}  // namespace
