/*
 * Table-driven tests of the download's decisions. They check path limits measured in bytes, then
 * CheckBasisFile over records, local stats and announced objects, using a fake digest that counts
 * its calls. Last, PlanDownload is tested over pairs of readiness and basis state.
 */
#include "client/worker_download_core.h"

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/errors.h"

namespace {

// Builds a stat result in which FT_ERR stands for nothing at the path, so isExist is false only
// for FT_ERR.
FILE_INFO Local(FILE_TYPE type, uint64_t size) {
  FILE_INFO f;
  f.isExist = type != FT_ERR;
  f.type = type;
  f.size = size;
  return f;
}

// The absent object for cases with nothing at the path.
const FILE_INFO kNone = Local(FT_ERR, 0);

TEST(DownloadPathProblemTest, NameMaxPerComponentPathMaxForTheWhole) {
  // A name of exactly NAME_MAX bytes, the longest allowed.
  const std::string name255(NAME_MAX, 'a');
  // Three bytes per character: 86 of them are 258 bytes, over NAME_MAX,
  // though only 86 characters.
  std::string wide;
  for (int i = 0; i < 86; ++i) {
    wide += "\xe2\x82\xac";
  }
  std::string deep = "/w";
  // Stacks NAME_MAX-byte names under /w while one more name and its slash still stay below
  // PATH_MAX - 1. fits then adds a last name that brings the total to exactly PATH_MAX - 1 bytes,
  // with every name within NAME_MAX, so only the whole-path limit is tested. On Linux (PATH_MAX
  // 4096, NAME_MAX 255), deep stops at 3842 bytes and the last name has 252 bytes.
  while (deep.size() + NAME_MAX + 1 < PATH_MAX - 1) {
    deep += "/" + name255;
  }
  const std::string fits = deep + "/" + std::string(PATH_MAX - 1 - deep.size() - 1, 'b');
  // "a long directory name" puts NAME_MAX + 1 bytes in a middle component. fits + "c" reaches
  // PATH_MAX bytes while its last name stays within NAME_MAX (253 bytes on Linux), so it fails on
  // total length alone.
  const struct {
    const char* label;
    std::string path;
    bool ok;
  } cases[] = {
      {"a 251-character path", "/w/" + std::string(248, 'x'), true},
      {"a name of NAME_MAX bytes", "/w/" + name255, true},
      {"a name of NAME_MAX + 1 bytes", "/w/" + name255 + "a", false},
      {"a name of 86 three-byte characters", "/w/" + wide, false},
      {"a long directory name", "/w/" + name255 + "x/f", false},
      {"PATH_MAX - 1 bytes", fits, true},
      {"PATH_MAX bytes", fits + "c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadPathProblem(c.path) == nullptr, c.ok) << c.label;
  }
}

TEST(CheckBasisFileTest, Table) {
  // The marker of a failing digest; the fake compares it by content, not by pointer.
  const wchar_t* const kFail = L"(fails)";
  struct Case {
    const char* label;
    bool has_record;
    bool record_is_dir;
    uint64_t record_size;
    FILE_INFO local;
    bool new_is_dir;
    uint64_t new_size;
    const wchar_t* local_md4;  // what the digest gives; nullptr: must not be asked
    int rc;
    BasisState state;
  };
  // record_hash is always "old" and new_hash is always "new". So a digest of "old" reads as the
  // recorded content, "new" as the server's, and anything else as a local edit. In "recorded
  // directory, the new file now", a 5-byte file meets a 5-byte new file: the digest is asked,
  // differs from the record and equals new_hash, giving kSameAsRemote.
  const Case cases[] = {
      {"no record, nothing here", false, false, 0, kNone, false, 5, nullptr, 0,
       BasisState::kUnchanged},
      {"no record, a file of another size", false, false, 0, Local(FT_FILE, 4), false, 5, nullptr,
       0, BasisState::kChanged},
      {"no record, the same file already", false, false, 0, Local(FT_FILE, 5), false, 5, L"new", 0,
       BasisState::kSameAsRemote},
      {"no record, another file of the same size", false, false, 0, Local(FT_FILE, 5), false, 5,
       L"other", 0, BasisState::kChanged},
      {"no record, a directory for a directory", false, false, 0, Local(FT_DIR, 0), true, 0,
       nullptr, 0, BasisState::kSameAsRemote},
      {"no record, a directory for a file", false, false, 0, Local(FT_DIR, 0), false, 0, nullptr, 0,
       BasisState::kChanged},
      {"recorded, gone", true, false, 5, kNone, false, 5, nullptr, 0, BasisState::kVanished},
      {"recorded file, unchanged", true, false, 5, Local(FT_FILE, 5), false, 7, L"old", 0,
       BasisState::kUnchanged},
      {"recorded file, unchanged, new is a directory", true, false, 5, Local(FT_FILE, 5), true, 0,
       L"old", 0, BasisState::kUnchanged},
      {"recorded file, edited in place", true, false, 5, Local(FT_FILE, 5), false, 7, L"edited", 0,
       BasisState::kChanged},
      {"recorded file, edited into the new content", true, false, 5, Local(FT_FILE, 5), false, 5,
       L"new", 0, BasisState::kSameAsRemote},
      {"recorded file, grown", true, false, 5, Local(FT_FILE, 6), false, 7, nullptr, 0,
       BasisState::kChanged},
      {"recorded file, grown to the new content", true, false, 5, Local(FT_FILE, 7), false, 7,
       L"new", 0, BasisState::kSameAsRemote},
      {"recorded file, a link of its size now", true, false, 5, Local(FT_SLINK, 5), false, 5,
       nullptr, 0, BasisState::kChanged},
      {"recorded file, a directory now", true, false, 5, Local(FT_DIR, 0), false, 5, nullptr, 0,
       BasisState::kChanged},
      {"recorded file, a directory now, new is one", true, false, 5, Local(FT_DIR, 0), true, 0,
       nullptr, 0, BasisState::kSameAsRemote},
      {"recorded directory, still one", true, true, 0, Local(FT_DIR, 0), false, 5, nullptr, 0,
       BasisState::kUnchanged},
      {"recorded directory, a file now", true, true, 0, Local(FT_FILE, 3), false, 5, nullptr, 0,
       BasisState::kChanged},
      {"recorded directory, the new file now", true, true, 0, Local(FT_FILE, 5), false, 5, L"new",
       0, BasisState::kSameAsRemote},
      {"the digest fails", true, false, 5, Local(FT_FILE, 5), false, 7, kFail, ERR_SYS,
       BasisState::kChanged},
  };
  for (const Case& c : cases) {
    BasisInput in;
    in.has_record = c.has_record;
    in.record_is_dir = c.record_is_dir;
    in.record_size = c.record_size;
    in.record_hash = L"old";
    in.local = c.local;
    in.new_is_dir = c.new_is_dir;
    in.new_size = c.new_size;
    in.new_hash = L"new";
    int asked = 0;
    BasisResult out;
    const int rc = CheckBasisFile(
        "worker-v4", in,
        [&](std::wstring* md4) -> int {
          ++asked;
          // A call where none is expected also returns ERR_SYS, so it shows both in rc and in the
          // count.
          if (c.local_md4 == nullptr || std::wstring(c.local_md4) == kFail) {
            return ERR_SYS;
          }
          *md4 = c.local_md4;
          return 0;
        },
        &out);
    EXPECT_EQ(rc, c.rc) << c.label;
    // The digest must be asked exactly once when the case gives a value and never otherwise. Cases
    // with a wrong size, a directory or a non-regular object therefore prove that it is skipped.
    EXPECT_EQ(asked, c.local_md4 != nullptr ? 1 : 0) << c.label;
    // State and digest are compared only on success. The digest must come back as the fake gave
    // it, or empty when none was asked.
    if (rc == 0) {
      EXPECT_EQ(static_cast<int>(out.state), static_cast<int>(c.state)) << c.label;
      EXPECT_EQ(out.local_digest, c.local_md4 != nullptr ? c.local_md4 : L"") << c.label;
    }
  }
}

TEST(PlanDownloadTest, Table) {
  using P = DownloadPlan;
  using S = BasisState;
  // Each row names the plan for one readiness, state and local stat. new_is_dir changes the answer
  // only for kUnchanged over an existing object.
  const struct {
    bool prepared;
    S state;
    bool new_is_dir;
    FILE_INFO local;
    P plan;
  } cases[] = {
      // The new object could not be made (the delta did not fit).
      {false, S::kUnchanged, false, Local(FT_FILE, 5), P::kPatchFailed},
      {false, S::kUnchanged, false, kNone, P::kBasisGone},
      {false, S::kVanished, false, kNone, P::kBasisGone},
      {false, S::kSameAsRemote, false, Local(FT_FILE, 5), P::kKeepLocal},
      {false, S::kChanged, false, Local(FT_FILE, 6), P::kSetAsideAndRetry},
      // The new object is ready.
      {true, S::kUnchanged, false, kNone, P::kPlace},
      {true, S::kVanished, false, kNone, P::kPlace},
      {true, S::kVanished, true, kNone, P::kPlace},
      {true, S::kChanged, false, Local(FT_FILE, 6), P::kSetAsideAndPlace},
      {true, S::kChanged, true, Local(FT_FILE, 6), P::kSetAsideAndPlace},
      {true, S::kSameAsRemote, false, Local(FT_FILE, 5), P::kKeepLocal},
      {true, S::kSameAsRemote, true, Local(FT_DIR, 0), P::kKeepLocal},
      {true, S::kUnchanged, false, Local(FT_FILE, 5), P::kReplaceFile},
      {true, S::kUnchanged, false, Local(FT_DIR, 0), P::kReplaceTree},
      {true, S::kUnchanged, true, Local(FT_FILE, 5), P::kReplaceFileWithDir},
      {true, S::kUnchanged, true, Local(FT_DIR, 0), P::kKeepDir},
  };
  for (const auto& c : cases) {
    const P got = PlanDownload(c.prepared, c.state, c.new_is_dir, c.local);
    // The message names both plans through DownloadPlanName, so a failure reads as plan names
    // rather than numbers.
    EXPECT_EQ(got, c.plan) << DownloadPlanName(c.plan) << " expected, got " << DownloadPlanName(got)
                           << " (prepared " << c.prepared << ", state " << static_cast<int>(c.state)
                           << ")";
  }
}

}  // namespace
