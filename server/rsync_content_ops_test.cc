/*
 * Tests RsyncContentOps on real files in a temporary directory. Deltas against a 1 MiB random
 * basis must patch back to each input within a size bound and keep to their time limit. The
 * one-read signature-and-digest routine must match the two separate routines for sizes from empty
 * to several megabytes.
 */
#include "server/rsync_content_ops.h"

#include <string>

#include <gtest/gtest.h>

#include "lib/base/errors.h"
#include "lib/base/test_util.h"

namespace {

// The delta is driven piece by piece; whatever the shape of the input, the
// patch must give it back, and a time limit ends it early.
TEST(RsyncContentOpsTest, DeltaRebuildsTheInputAndKeepsToItsTimeLimit) {
  TestDir dir;
  RsyncContentOps ops;
  const std::string basis = RandomBytes(1 << 20, 1);
  std::string edited = basis;
  // A 5-byte edit at offset 300000 plus a 100000-byte random tail: the delta carries the tail and
  // little more, which the 120000 bound allows.
  edited.replace(300000, 5, "12345");
  edited += RandomBytes(100000, 2);
  struct Case {
    const char* label;
    std::string input;
    // A loose upper bound; an unrelated 300000-byte input may cost its whole size plus command
    // overhead, hence 310000.
    size_t max_delta;  // bytes
  } cases[] = {
      {"empty", "", 64},
      {"the basis itself", basis, 4096},
      {"an edit and a tail across many pieces", edited, 120000},
      {"nothing in common", RandomBytes(300000, 3), 310000},
  };
  ASSERT_TRUE(WriteTextFile(dir.Sub("basis"), basis));
  // One signature of the basis serves every case.
  ASSERT_EQ(0, ops.Signature(dir.Sub("basis"), dir.Sub("sig")));
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteTextFile(dir.Sub("in"), c.input)) << c.label;
    ASSERT_EQ(0, ops.Delta(dir.Sub("sig"), dir.Sub("in"), dir.Sub("delta"), -1)) << c.label;
    EXPECT_LE(ReadTextFile(dir.Sub("delta")).size(), c.max_delta) << c.label;
    ASSERT_EQ(0, ops.Patch(dir.Sub("basis"), dir.Sub("delta"), dir.Sub("out"))) << c.label;
    EXPECT_TRUE(ReadTextFile(dir.Sub("out")) == c.input) << c.label;
  }
  // The last case's input is still in place: a limit of 0 times out at once, while 60000 ms is
  // ample for it.
  EXPECT_EQ(ERR_TIMEOUT, ops.Delta(dir.Sub("sig"), dir.Sub("in"), dir.Sub("delta"), 0));
  EXPECT_EQ(0, ops.Delta(dir.Sub("sig"), dir.Sub("in"), dir.Sub("delta"), 60000));
  ASSERT_TRUE(WriteTextFile(dir.Sub("bad.sig"), "not a signature"));
  // A file that is not a signature fails in loading, before any input is read.
  EXPECT_EQ(ERR_INVAL, ops.Delta(dir.Sub("bad.sig"), dir.Sub("in"), dir.Sub("delta"), -1));
}

// The store stages uploads with the one-read form: it must agree with the
// two routines it stands for, byte for byte, whatever the size.
TEST(RsyncContentOpsTest, SignatureAndDigestInOneReadMatchTheSeparateRoutines) {
  TestDir dir;
  RsyncContentOps ops;
  const struct {
    const char* label;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"4 KiB", RandomBytes(4096, 4)},
      {"several read buffers and a partial block", RandomBytes((3 << 20) + 777, 5)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteTextFile(dir.Sub("in"), c.content)) << c.label;
    std::string one_hex;
    std::string two_hex;
    ASSERT_EQ(0, ops.SignatureAndMd4Hex(dir.Sub("in"), dir.Sub("one.sig"), &one_hex)) << c.label;
    ASSERT_EQ(0, ops.Md4Hex(dir.Sub("in"), &two_hex)) << c.label;
    ASSERT_EQ(0, ops.Signature(dir.Sub("in"), dir.Sub("two.sig"))) << c.label;
    EXPECT_EQ(two_hex, one_hex) << c.label;
    // 16 MD4 bytes give 32 hex digits.
    EXPECT_EQ(32u, one_hex.size()) << c.label;
    EXPECT_TRUE(ReadTextFile(dir.Sub("one.sig")) == ReadTextFile(dir.Sub("two.sig"))) << c.label;
  }
  std::string hex;
  // A missing input must give a negative code from the combined routine.
  EXPECT_LT(ops.SignatureAndMd4Hex(dir.Sub("missing"), dir.Sub("x.sig"), &hex), 0);
}

}  // namespace
