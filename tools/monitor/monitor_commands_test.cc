#include "tools/monitor/monitor_commands.h"

#include <gtest/gtest.h>

namespace {

// The bytes are the daemon's command protocol: a wrong one pauses what
// should resume, or stops what should pause.
TEST(MonitorCommandsTest, KeysAndNamesGiveTheDaemonsBytes) {
  const struct {
    int key;
    int byte;
  } keys[] = {{'q', 1}, {'Q', 1}, {3, 1},   {'r', 2}, {'p', 3},
              {'P', 3}, {'l', 4}, {'c', 5}, {'x', 0}, {' ', 0}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    EXPECT_EQ(CommandForKey(k.key), k.byte);
  }
  const struct {
    const char* name;
    int byte;
  } names[] = {{"quit", 1},    {"resume", 2}, {"pause", 3}, {"reload", 4},
               {"confirm", 5}, {"PAUSE", 0},  {"stop", 0},  {"", 0}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(CommandForName(n.name), n.byte);
  }
}

}  // namespace
