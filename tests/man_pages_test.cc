// The manual pages: each renders without a warning, every program has one,
// and the configuration keys they list are the README's.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/test_util.h"
#include "tests/child_process.h"

namespace {

// Pages are read from the build tree, where the build configured them; the key test further down
// reads the .in template from the sources instead.
const std::string kPages = DZ_BUILD_DIR "/man";

// The pages as the build configured them: NAME.SECTION.
std::vector<std::string> BuiltPages() {
  std::vector<std::string> pages;
  DIR* d = opendir(kPages.c_str());
  // A missing folder gives an empty list. The render test asserts against that, and the presence
  // test reports each missing page by name.
  if (d == nullptr) {
    return pages;
  }
  for (struct dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
    const std::string name = e->d_name;
    // Keeps names that end in a dot and one digit from 1 to 9, so "x.conf.5" is taken while "x.10"
    // and "x.5.in" are not. The size check keeps name[size - 2] in range and rules out a bare
    // ".5".
    if (name.size() > 2 && name[name.size() - 2] == '.' && name.back() >= '1' &&
        name.back() <= '9') {
      pages.push_back(name);
    }
  }
  closedir(d);
  return pages;
}

// `man` from PATH, or empty.
std::string FindMan() {
  const char* path = getenv("PATH");
  // An unset PATH falls back to /usr/bin:/bin. An empty element below stands for the current
  // folder, as in a shell's lookup.
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/man";
    // The first executable man in PATH order wins.
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

TEST(ManPagesTest, EveryProgramAndFileHasAPage) {
  const std::vector<std::string> pages = BuiltPages();
  const std::set<std::string> built(pages.begin(), pages.end());
  for (const char* page :
       {"dodoruzave-daemon.1", "dodoruzave-server.1", "dodoruzave-cli.1", "dodoruzave-monitor.1",
        "dodoruzave-relay.1", "dodoruzave.conf.5", "dodoruzave-filter.5", "dodoruzave.7"}) {
    EXPECT_EQ(built.count(page), 1u) << page << " is not built in " << kPages;
  }
}

TEST(ManPagesTest, EveryPageRendersWithoutAWarning) {
  const std::string man = FindMan();
  if (man.empty()) {
    GTEST_SKIP() << "man is not installed";
  }
  const std::vector<std::string> pages = BuiltPages();
  ASSERT_FALSE(pages.empty()) << kPages;
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    // A fresh folder for each page keeps one page's output and errors apart from the next.
    TestDir dir;
    ChildProcess p;
    // --warnings has man report roff problems on stderr, and -l renders the named file instead of
    // looking a page up. Any text on stderr fails the page.
    ASSERT_TRUE(p.Start({man, "--warnings", "-l", kPages + "/" + page}, dir.path(), dir.Sub("out"),
                        dir.Sub("err")));
    // Closing its input gives the child end of file at once, so it does not wait for input.
    p.CloseStdin();
    EXPECT_EQ(p.Wait(60000), 0);
    EXPECT_EQ(ReadTextFile(dir.Sub("err")), "");
    const std::string text = ReadTextFile(dir.Sub("out"));
    EXPECT_NE(text.find("NAME"), std::string::npos) << text;
    EXPECT_NE(text.find("SEE ALSO"), std::string::npos) << text;
  }
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The names in backquotes in the first column of the README's table of
// configuration keys.
std::set<std::string> ReadmeKeys(const std::string& readme) {
  std::set<std::string> keys;
  const std::vector<std::string> lines = LinesOf(readme);
  size_t i = 0;
  while (i < lines.size() && lines[i] != "## Configuration") {
    ++i;
  }
  while (i < lines.size() && lines[i].rfind("| Key |", 0) != 0) {
    ++i;
  }
  // Starting two lines past the header skips the Markdown separator row. The table ends at the
  // first line that does not start with a bar. If the heading or the header is missing, i is
  // already past the end and no key is read.
  for (i += 2; i < lines.size() && lines[i].rfind("|", 0) == 0; ++i) {
    // The first cell runs from after the leading bar up to the next bar. A row with no second bar
    // takes the rest of the line.
    const std::string cell = lines[i].substr(1, lines[i].find('|', 1) - 1);
    // Every backquoted name in the cell counts, so "`a`, `b`" gives a and b. An unmatched
    // backquote ends the cell.
    for (size_t open = cell.find('`'); open != std::string::npos;) {
      const size_t close = cell.find('`', open + 1);
      if (close == std::string::npos) {
        break;
      }
      keys.insert(cell.substr(open + 1, close - open - 1));
      open = cell.find('`', close + 1);
    }
  }
  return keys;
}

// The entries of the KEYS section of dodoruzave.conf(5): each ".TP" there
// is followed by ".B key".
std::set<std::string> PageKeys(const std::string& page, std::string* fault) {
  std::set<std::string> keys;
  const std::vector<std::string> lines = LinesOf(page);
  size_t i = 0;
  while (i < lines.size() && lines[i] != ".SH KEYS") {
    ++i;
  }
  // Scans from after .SH KEYS up to the next section heading. Without .SH KEYS, i passes the end
  // and the set stays empty.
  for (++i; i < lines.size() && lines[i].rfind(".SH ", 0) != 0; ++i) {
    if (lines[i] != ".TP") {
      continue;
    }
    if (i + 1 >= lines.size() || lines[i + 1].rfind(".B ", 0) != 0) {
      *fault = "a .TP not followed by .B key at line " + std::to_string(i + 2);
      break;
    }
    // substr(3) drops ".B " and keeps the rest, so ".B watch" gives watch.
    keys.insert(lines[i + 1].substr(3));
  }
  return keys;
}

std::string Join(const std::set<std::string>& s) {
  std::string out;
  for (const std::string& k : s) {
    out += k + " ";
  }
  return out;
}

TEST(ManPagesTest, TheConfigurationPageListsTheReadmesKeys) {
  const std::set<std::string> readme = ReadmeKeys(ReadTextFile(DZ_SOURCE_DIR "/README.md"));
  std::string fault;
  const std::set<std::string> page =
      PageKeys(ReadTextFile(DZ_SOURCE_DIR "/man/dodoruzave.conf.5.in"), &fault);
  EXPECT_EQ(fault, "");
  // A parse that found nothing would make the two agree trivially.
  EXPECT_EQ(readme.count("watch"), 1u) << Join(readme);
  EXPECT_EQ(page.count("watch"), 1u) << Join(page);
  std::set<std::string> only_readme;
  std::set<std::string> only_page;
  // The difference is taken both ways, so each failure message names only the keys the other side
  // lacks.
  for (const std::string& k : readme) {
    if (page.count(k) == 0) {
      only_readme.insert(k);
    }
  }
  for (const std::string& k : page) {
    if (readme.count(k) == 0) {
      only_page.insert(k);
    }
  }
  EXPECT_TRUE(only_readme.empty()) << "only in the README: " << Join(only_readme);
  EXPECT_TRUE(only_page.empty()) << "only in dodoruzave.conf(5): " << Join(only_page);
}

}  // namespace
