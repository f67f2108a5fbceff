#include "lib/base/log.h"

#include <gtest/gtest.h>

#include "lib/base/test_util.h"

TEST(LoggerTest, Placeholder) {
  EXPECT_EQ(Logger::ThresholdOf("nobody"), -1);
}
