#include "rsapi/rsapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/fault_gate.h"
#include "lib/base/test_util.h"
#include "rsapi/md4.h"

namespace {

std::wstring W(const std::string& s) {
  return std::wstring(s.begin(), s.end());
}

bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Runs the rdiff program; paths come from TestDir and hold no shell
// characters.
int Rdiff(const std::string& args) {
  const std::string cmd = "rdiff --force " + args + " 2>&1";
  const int status = system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Noise(size_t len, unsigned seed) {
  std::string s(len, '\0');
  unsigned x = seed;
  for (size_t i = 0; i < len; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// A few MiB and a copy with edits scattered through it: bytes changed in
// place, a run inserted, a run deleted, a new tail.
void BigPair(std::string& base, std::string& changed) {
  base = Noise(3 * 1024 * 1024 + 5, 1);
  changed = base;
  for (size_t off = 1000; off < changed.size(); off += 400000) {
    changed[off] = static_cast<char>(~changed[off]);
  }
  changed.insert(1024 * 1024, Noise(1000, 2));
  changed.erase(2 * 1024 * 1024, 5000);
  changed += Noise(777, 3);
}

struct Case {
  const char* label;
  std::string base;
  std::string changed;
};

std::vector<Case> Cases() {
  std::string big_base;
  std::string big_changed;
  BigPair(big_base, big_changed);
  std::string block = Noise(2048, 4);
  std::string block_changed = block;
  block_changed[1500] = static_cast<char>(~block_changed[1500]);
  return {
      {"0 bytes", "", ""},
      {"0 bytes to 1", "", "z"},
      {"1 byte", "a", "b"},
      {"2048 bytes, one changed", block, block_changed},
      {"2048 bytes to 0", block, ""},
      {"3 MiB, scattered edits", big_base, big_changed},
  };
}

}  // namespace

TEST(RsapiTest, InteroperatesWithRdiff) {
  ASSERT_EQ(Rdiff("--version >/dev/null"), 0) << "the rdiff program is needed";
  TestDir dir;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.label);
    const std::string base = dir.Sub("base");
    const std::string changed = dir.Sub("new");
    ASSERT_TRUE(WriteTextFile(base, c.base));
    ASSERT_TRUE(WriteTextFile(changed, c.changed));

    // Our signature is the MD4 format rdiff writes with these options.
    ASSERT_EQ(RSCalcSign(W(base), W(dir.Sub("sig.ours"))), 0);
    ASSERT_EQ(
        Rdiff("signature -b 2048 -S 8 -H md4 -R rollsum " + base + " " + dir.Sub("sig.rdiff")), 0);
    EXPECT_EQ(ReadTextFile(dir.Sub("sig.ours")), ReadTextFile(dir.Sub("sig.rdiff")));

    // The signature made in one read with the digest is the same, and so
    // is the digest.
    unsigned char digest[kMD4DigestBytes];
    unsigned char want[kMD4DigestBytes];
    ASSERT_EQ(RSCalcSignAndMD4(W(base), W(dir.Sub("sig.both")), digest), 0);
    ASSERT_EQ(RSCalcMD4(W(base), want), 0);
    EXPECT_EQ(RSMD4Hex(digest), RSMD4Hex(want));
    EXPECT_EQ(ReadTextFile(dir.Sub("sig.both")), ReadTextFile(dir.Sub("sig.rdiff")));
    // And from the content held in memory.
    unsigned char held[kMD4DigestBytes];
    ASSERT_EQ(RSCalcSignAndMD4Bytes(c.base, W(dir.Sub("sig.held")), held), 0);
    EXPECT_EQ(RSMD4Hex(held), RSMD4Hex(want));
    EXPECT_EQ(ReadTextFile(dir.Sub("sig.held")), ReadTextFile(dir.Sub("sig.rdiff")));

    // Our delta against rdiff's signature, applied by rdiff.
    ASSERT_EQ(RSCalcDelta(W(dir.Sub("sig.rdiff")), W(changed), W(dir.Sub("delta.ours"))), 0);
    ASSERT_EQ(Rdiff("patch " + base + " " + dir.Sub("delta.ours") + " " + dir.Sub("out.rdiff")), 0);
    EXPECT_TRUE(ReadTextFile(dir.Sub("out.rdiff")) == c.changed);

    // rdiff's delta against our signature, applied by us.
    ASSERT_EQ(Rdiff("delta " + dir.Sub("sig.ours") + " " + changed + " " + dir.Sub("delta.rdiff")),
              0);
    ASSERT_EQ(RSPatchFile(W(base), W(dir.Sub("delta.rdiff")), W(dir.Sub("out.ours"))), 0);
    EXPECT_TRUE(ReadTextFile(dir.Sub("out.ours")) == c.changed);

    // The delta reuses the basis: it is far smaller than the new file.
    if (c.changed.size() > 1024 * 1024) {
      EXPECT_LT(ReadTextFile(dir.Sub("delta.ours")).size(), c.changed.size() / 50);
    }
  }
}

TEST(RsapiTest, FailuresCreateNoLaterFile) {
  TestDir dir;
  ASSERT_TRUE(WriteTextFile(dir.Sub("base"), Noise(5000, 7)));
  ASSERT_TRUE(WriteTextFile(dir.Sub("garbage"), "this is neither a signature nor a delta"));
  ASSERT_EQ(RSCalcSign(W(dir.Sub("base")), W(dir.Sub("sig"))), 0);
  const std::string out = dir.Sub("out");

  const struct {
    const char* label;
    int (*run)(const TestDir&, const std::string&);
    int want;
  } cases[] = {
      {"sign: missing input",
       [](const TestDir& d, const std::string& o) { return RSCalcSign(W(d.Sub("none")), W(o)); },
       ERR_NOENT},
      {"sign and digest: missing input",
       [](const TestDir& d, const std::string& o) {
         unsigned char digest[kMD4DigestBytes];
         return RSCalcSignAndMD4(W(d.Sub("none")), W(o), digest);
       },
       ERR_NOENT},
      {"sign: output directory missing",
       [](const TestDir& d, const std::string&) {
         return RSCalcSign(W(d.Sub("base")), W(d.Sub("none/sig")));
       },
       ERR_NOENT},
      {"delta: missing signature",
       [](const TestDir& d, const std::string& o) {
         return RSCalcDelta(W(d.Sub("none")), W(d.Sub("base")), W(o));
       },
       ERR_NOENT},
      {"delta: corrupt signature",
       [](const TestDir& d, const std::string& o) {
         return RSCalcDelta(W(d.Sub("garbage")), W(d.Sub("base")), W(o));
       },
       ERR_INVAL},
      {"delta: missing new file",
       [](const TestDir& d, const std::string& o) {
         return RSCalcDelta(W(d.Sub("sig")), W(d.Sub("none")), W(o));
       },
       ERR_NOENT},
      {"patch: missing basis",
       [](const TestDir& d, const std::string& o) {
         return RSPatchFile(W(d.Sub("none")), W(d.Sub("sig")), W(o));
       },
       ERR_NOENT},
      {"patch: missing delta",
       [](const TestDir& d, const std::string& o) {
         return RSPatchFile(W(d.Sub("base")), W(d.Sub("none")), W(o));
       },
       ERR_NOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.run(dir, out), c.want);
    EXPECT_FALSE(Exists(out));
  }

  // A corrupt delta is refused; the partial output stays for the caller.
  EXPECT_EQ(RSPatchFile(W(dir.Sub("base")), W(dir.Sub("garbage")), W(out)), ERR_INVAL);
  // A delta cut short is refused too.
  ASSERT_EQ(RSCalcDelta(W(dir.Sub("sig")), W(dir.Sub("garbage")), W(dir.Sub("delta"))), 0);
  const std::string delta = ReadTextFile(dir.Sub("delta"));
  ASSERT_TRUE(WriteTextFile(dir.Sub("short"), delta.substr(0, delta.size() - 3)));
  EXPECT_LT(RSPatchFile(W(dir.Sub("base")), W(dir.Sub("short")), W(dir.Sub("out2"))), 0);
}

// An output the disk has no room for is ERR_DISKFULL, whichever routine
// writes it, so that a download waits for space instead of blaming its
// basis or delta; other write errors stay ERR_IO.
TEST(RsapiTest, AFullDiskIsToldApart) {
  TestDir dir;
  std::string base;
  std::string changed;
  BigPair(base, changed);
  ASSERT_TRUE(WriteTextFile(dir.Sub("base"), base));
  ASSERT_TRUE(WriteTextFile(dir.Sub("changed"), changed));
  ASSERT_EQ(RSCalcSign(W(dir.Sub("base")), W(dir.Sub("sig"))), 0);
  ASSERT_EQ(RSCalcDelta(W(dir.Sub("sig")), W(dir.Sub("changed")), W(dir.Sub("delta"))), 0);
  const struct {
    const char* label;
    int (*run)(const TestDir&);
  } routines[] = {
      {"sign", [](const TestDir& d) { return RSCalcSign(W(d.Sub("base")), W(d.Sub("out"))); }},
      {"sign and digest",
       [](const TestDir& d) {
         unsigned char digest[kMD4DigestBytes];
         return RSCalcSignAndMD4(W(d.Sub("base")), W(d.Sub("out")), digest);
       }},
      {"delta",
       [](const TestDir& d) {
         return RSCalcDelta(W(d.Sub("sig")), W(d.Sub("changed")), W(d.Sub("out")));
       }},
      {"patch",
       [](const TestDir& d) {
         return RSPatchFile(W(d.Sub("base")), W(d.Sub("delta")), W(d.Sub("out")));
       }},
      {"bounded patch",
       [](const TestDir& d) {
         return RSPatchFile(W(d.Sub("base")), W(d.Sub("delta")), W(d.Sub("out")),
                            uint64_t{1} << 40);
       }},
  };
  const struct {
    int err;
    int want;
  } errors[] = {{ENOSPC, ERR_DISKFULL}, {EDQUOT, ERR_DISKFULL}, {EIO, ERR_IO}, {0, ERR_OK}};
  for (const auto& r : routines) {
    for (const auto& e : errors) {
      SCOPED_TRACE(std::string(r.label) + " " + std::to_string(e.err));
      FaultRule rule;
      rule.call = kFaultWrite;
      rule.last = kFaultForever;
      rule.err = e.err;
      FaultGateSet({rule});
      EXPECT_EQ(r.run(dir), e.want);
      FaultGateSet({});
    }
  }
  EXPECT_EQ(ReadTextFile(dir.Sub("out")), changed);
}

// Truncating the output before reading would destroy the input it is made
// from; a zero character would end a path early and name another file.
TEST(RsapiTest, OutputNeverDestroysAnInput) {
  TestDir dir;
  const std::string base_text = Noise(5000, 3);
  ASSERT_TRUE(WriteTextFile(dir.Sub("base"), base_text));
  ASSERT_TRUE(WriteTextFile(dir.Sub("new"), Noise(6000, 4)));
  ASSERT_EQ(RSCalcSign(W(dir.Sub("base")), W(dir.Sub("sig"))), 0);
  ASSERT_EQ(RSCalcDelta(W(dir.Sub("sig")), W(dir.Sub("new")), W(dir.Sub("delta"))), 0);
  const std::string delta_text = ReadTextFile(dir.Sub("delta"));
  ASSERT_EQ(link(dir.Sub("base").c_str(), dir.Sub("base-link").c_str()), 0);
  const std::wstring zero(1, wchar_t(0));
  unsigned char digest[kMD4DigestBytes];

  const struct {
    const char* label;
    int rc;
  } cases[] = {
      {"sign into its input", RSCalcSign(W(dir.Sub("base")), W(dir.Sub("base")))},
      {"sign and digest into its input by another name",
       RSCalcSignAndMD4(W(dir.Sub("base")), W(dir.Sub("base-link")), digest)},
      {"delta into its new file",
       RSCalcDelta(W(dir.Sub("sig")), W(dir.Sub("base")), W(dir.Sub("base-link")))},
      {"patch into its basis by another name",
       RSPatchFile(W(dir.Sub("base")), W(dir.Sub("delta")), W(dir.Sub("base-link")))},
      {"patch into its delta",
       RSPatchFile(W(dir.Sub("base")), W(dir.Sub("delta")), W(dir.Sub("delta")))},
      {"output path with a zero character",
       RSPatchFile(W(dir.Sub("base")), W(dir.Sub("delta")), W(dir.Sub("base")) + zero + L"x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.rc, ERR_INVAL);
  }
  EXPECT_EQ(ReadTextFile(dir.Sub("base")), base_text);
  EXPECT_EQ(ReadTextFile(dir.Sub("delta")), delta_text);
}

// Every file is opened without waiting: a named pipe as input would block
// until some writer came, one as output until some reader came.
TEST(RsapiTest, NamedPipesAreRefusedAtOnce) {
  TestDir dir;
  ASSERT_TRUE(WriteTextFile(dir.Sub("base"), Noise(5000, 5)));
  ASSERT_EQ(RSCalcSign(W(dir.Sub("base")), W(dir.Sub("sig"))), 0);
  ASSERT_EQ(RSCalcDelta(W(dir.Sub("sig")), W(dir.Sub("base")), W(dir.Sub("delta"))), 0);
  ASSERT_EQ(mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  const std::wstring fifo = W(dir.Sub("fifo"));
  const std::wstring base = W(dir.Sub("base"));
  const std::wstring sig = W(dir.Sub("sig"));
  const std::wstring delta = W(dir.Sub("delta"));
  const std::wstring out = W(dir.Sub("out"));
  unsigned char digest[kMD4DigestBytes];

  const struct {
    const char* label;
    bool pipe_is_output;
    std::function<int()> run;
  } cases[] = {
      {"sign: input", false, [&] { return RSCalcSign(fifo, out); }},
      {"sign: output", true, [&] { return RSCalcSign(base, fifo); }},
      {"delta: signature", false, [&] { return RSCalcDelta(fifo, base, out); }},
      {"delta: new file", false, [&] { return RSCalcDelta(sig, fifo, out); }},
      {"delta: output", true, [&] { return RSCalcDelta(sig, base, fifo); }},
      {"patch: basis", false, [&] { return RSPatchFile(fifo, delta, out); }},
      {"patch: delta", false, [&] { return RSPatchFile(base, fifo, out); }},
      {"patch: output", true, [&] { return RSPatchFile(base, delta, fifo); }},
      {"md4", false, [&] { return RSCalcMD4(fifo, digest); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto call = std::async(std::launch::async, c.run);
    const bool prompt = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    int other_end = -1;
    if (!prompt) {
      // Lets a call blocked in the open of the pipe go: a reader it waits
      // for stays until it has written, a writer it waits for leaves at once
      // so that it reads the end.
      other_end = open(dir.Sub("fifo").c_str(),
                       (c.pipe_is_output ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_CLOEXEC);
      if (!c.pipe_is_output && other_end >= 0) {
        close(other_end);
        other_end = -1;
      }
    }
    EXPECT_TRUE(prompt);
    EXPECT_EQ(call.get(), ERR_IO);
    if (other_end >= 0) {
      close(other_end);
    }
    EXPECT_FALSE(Exists(dir.Sub("out")));
  }
}

// A delta of a few hundred bytes can make a file of any size by copying its
// basis again and again; a delta from a peer may make what was announced
// and no more.
TEST(RsapiTest, ABoundedPatchStopsAtItsBound) {
  TestDir dir;
  const std::string basis = Noise(kRSBlockBytes * 2, 9);
  std::string repeated;
  for (int i = 0; i < 256; ++i) {
    repeated += basis;
  }
  ASSERT_TRUE(WriteTextFile(dir.Sub("base"), basis));
  ASSERT_TRUE(WriteTextFile(dir.Sub("new"), repeated));
  ASSERT_EQ(RSCalcSign(W(dir.Sub("base")), W(dir.Sub("sig"))), 0);
  ASSERT_EQ(RSCalcDelta(W(dir.Sub("sig")), W(dir.Sub("new")), W(dir.Sub("delta"))), 0);
  ASSERT_LT(ReadTextFile(dir.Sub("delta")).size(), repeated.size() / 100);

  const struct {
    const char* label;
    uint64_t bound;
    int want;
  } cases[] = {
      {"bound is the content's size", repeated.size(), 0},
      {"one byte short", repeated.size() - 1, ERR_INVAL},
      {"the basis's size", basis.size(), ERR_INVAL},
      {"nothing", 0, ERR_INVAL},
  };
  for (const auto& c : cases) {
    const std::string out = dir.Sub("out");
    EXPECT_EQ(RSPatchFile(W(dir.Sub("base")), W(dir.Sub("delta")), W(out), c.bound), c.want)
        << c.label;
    const std::string made = ReadTextFile(out);
    EXPECT_LE(made.size(), c.bound) << c.label;
    if (c.want == 0) {
      EXPECT_TRUE(made == repeated) << c.label;
    }
  }
}
