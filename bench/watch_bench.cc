// Times how long the directory watcher takes to watch a tree of N
// directories and what it costs in memory. Usage:
//   watch_bench <directories> <empty folder to build the tree in>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lib/platform/dir_watcher.h"

namespace {

// Resident set size in KiB, from /proc/self/status.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(4096, '\n');
  }
  return -1;
}

// Builds `count` directories below `root`, 32 to a parent, breadth first.
bool BuildTree(const std::string& root, long count) {
  std::vector<std::string> parents{root};
  size_t next_parent = 0;
  long made = 0;
  while (made < count) {
    const std::string parent = parents[next_parent++];
    for (int i = 0; i < 32 && made < count; ++i, ++made) {
      std::string dir = parent + "/d" + std::to_string(i);
      if (mkdir(dir.c_str(), 0755) != 0) {
        perror(dir.c_str());
        return false;
      }
      parents.push_back(dir);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <directories> <empty folder>\n", argv[0]);
    return 2;
  }
  const long count = strtol(argv[1], nullptr, 10);
  const std::string root = argv[2];
  if (count <= 0 || !BuildTree(root, count)) {
    return 1;
  }
  const long rss_before = RssKiB();
  DirWatcher watcher;
  const auto start = std::chrono::steady_clock::now();
  if (watcher.Open(root, ".VelmoraWorkingDirectory") != 0) {
    fprintf(stderr, "cannot watch %s\n", root.c_str());
    return 1;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rss_after = RssKiB();
  const size_t refused = watcher.TakeRefusedCount();
  printf("directories:        %ld (+ the root)\n", count);
  printf("watched:            %zu\n", watcher.WatchedCount());
  printf("refused (limit):    %zu\n", refused);
  printf("time to watch:      %.3f s (%.1f us per directory)\n", secs, secs * 1e6 / (count + 1));
  printf("RSS before / after: %ld KiB / %ld KiB (+%ld KiB, %.0f bytes per directory)\n", rss_before,
         rss_after, rss_after - rss_before, (rss_after - rss_before) * 1024.0 / (count + 1));
  printf("kernel memory:      not in RSS; about 1 KiB per watch on 64-bit (~%zu KiB)\n",
         watcher.WatchedCount());
  return 0;
}
