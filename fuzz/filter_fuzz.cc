// The filter rule file: the parser driven by the filter's schema, the
// rules it fills, and those rules applied to paths.
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "filter/filter.h"
#include "fuzz/fuzz_env.h"
#include "lib/base/utf8.h"

namespace {

std::string Printed(const Filter& f) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  FuzzCheck(out != nullptr, "a memory stream opens");
  filter_print(&f, out);
  fclose(out);
  std::string text(buf, len);
  free(buf);
  return text;
}

// Paths with a bit of everything the rules look at: prefixes, extensions,
// names, characters, lengths, directories on the way.
const char* const kPaths[] = {
    "/a.txt",
    "/.~lock.doc#",
    "/dir/~$x.docx",
    "/Thumbs.db",
    "/x/y/z.TMP",
    "/d\x01/f",
    "/\xC3\xA9t\xC3\xA9.part",
    "/a/b/c/d/e/f/g/h",
    "/.goutputstream-1",
    "/noext",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = FuzzWriteFile("filter", data, size);
  Filter f;
  filter_init(&f);
  FilterReadStatus status;
  if (filter_read(&f, FromUTF8(path), &status) == 0) {
    // The rules as written by filter_write read back as the same rules.
    const std::string again = FuzzScratch() + "/filter.again";
    FuzzCheck(filter_write(&f, again) == 0, "the rules can be written");
    Filter back;
    filter_init(&back);
    FuzzCheck(filter_read(&back, FromUTF8(again)) == 0, "written rules read again");
    FuzzCheck(Printed(back) == Printed(f), "written rules read back the same");
    filter_destroy(&back);
    for (const char* p : kPaths) {
      filter_test_path(&f, false, p);
      filter_test_path(&f, true, p);
    }
    filter_test_file_size(&f, UINT64_MAX);
    filter_test_full_path_size(&f, 4096);
    filter_test_ea(&f, "com.apple.FinderInfo");
  } else {
    FuzzCheck(!filter_read_error_text(FromUTF8(path), status).empty(), "a failure has a text");
  }
  filter_destroy(&f);
  return 0;
}
