// A change the daemon noticed but had not carried out when it was stopped
// in order is carried out after the next start, also when the start-up
// rescan cannot see it: an edit that keeps the file's size and its recorded
// modification time.
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "tests/convergence_rig.h"

namespace {

TEST(CleanStopE2ETest, AnEditNoticedBeforeAStopIsUploadedAfterTheStart) {
  TestDir top;
  RigServer server(top.path(), DZ_SERVER_PATH);
  RigDaemon a(top.path(), "a", DZ_DAEMON_PATH, ReadTextFile(DZ_SOURCE_DIR "/conf/filter.default"));
  std::string why;
  ASSERT_TRUE(server.Start({}, &why)) << why;
  ASSERT_TRUE(a.Start(server.port(), "", &why)) << why;
  const std::string local = a.folder() + "/f.txt";
  const std::string on_server = server.root() + "/files/f.txt";
  ASSERT_TRUE(WriteTextFile(local, "the first version.\n"));
  ASSERT_TRUE(WaitFor([&] { return ReadTextFile(on_server) == "the first version.\n"; }, 30000));
  struct stat st;
  ASSERT_EQ(stat(local.c_str(), &st), 0);

  // Noticed while the workers are paused, so it is still queued at the stop.
  a.Pause();
  ASSERT_TRUE(WriteTextFile(local, "the other version.\n"));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, local.c_str(), times, 0), 0);
  usleep(1500 * 1000);
  ASSERT_TRUE(a.StopCleanly());
  ASSERT_TRUE(a.Start(server.port(), "", &why)) << why;
  EXPECT_TRUE(WaitFor([&] { return ReadTextFile(on_server) == "the other version.\n"; }, 30000))
      << a.Log();
  EXPECT_TRUE(a.StopCleanly());
}

}  // namespace
