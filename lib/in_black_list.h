// The built-in exclusion list: names, extensions, prefixes, characters and
// file kinds that a synchronised folder shared with other desktops should
// never carry. The rule file (filter/filter.h) is what the daemon applies;
// this list stays available to the other programs and as a reference.
#ifndef DODORUZAVE_LIB_IN_BLACK_LIST_H_
#define DODORUZAVE_LIB_IN_BLACK_LIST_H_

#include <cstdint>
#include <string>

// Files larger than this many bytes are excluded.
constexpr uint64_t kInBlackListMaxBytes = 1073741824;

// 1 when the full local path `path` is excluded, 0 when not. The rule that
// decided is printed on standard output as one line ("bad attribute",
// "bad ext", "bad name", "bad prefix", "bad char", "bad dir"). A path that
// cannot be examined (missing, unreadable directory on the way) is reported
// on standard error and judged by its name alone. Symbolic links, devices,
// pipes and sockets are excluded ("bad attribute"); links are not followed.
// Safe from any thread.
int InBlackList(const std::wstring& path);

#endif  // DODORUZAVE_LIB_IN_BLACK_LIST_H_
