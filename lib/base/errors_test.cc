/*
 * Checks that GetErrorString looks texts up by absolute value under either sign, and that codes
 * just past the table and the int extremes give the fallback text.
 */
#include "lib/base/errors.h"

#include <climits>
#include <string>

#include <gtest/gtest.h>

TEST(GetErrorStringTest, TextsByAbsoluteValue) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {ERR_OK, "Successful"},
      {ERR_INT, "Interrupted"},
      {ERR_IO, "I/O error"},
      {ERR_PROTO, "Protocal error"},
      {ERR_TIMEOUT, "Connection timeout"},
      {ERR_DODORUZAVE_MISS, "Sync Folder is miss"},
      {2, "I/O error"},  // the sign does not matter
      {17, "Sync Folder is miss"},
      {-18, "Unknown error"},
      {18, "Unknown error"},
      {INT_MIN, "Unknown error"},
      {INT_MAX, "Unknown error"},
  };
  // INT_MIN can't be negated in int, so it has to be caught by the range check before the lookup.
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(GetErrorString(c.code)), c.text) << c.code;
  }
}
