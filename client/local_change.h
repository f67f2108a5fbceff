// Whether a local object still is what was last synchronised: the check a
// worker makes before it overwrites, deletes or skips sending a file.
#ifndef DODORUZAVE_CLIENT_LOCAL_CHANGE_H_
#define DODORUZAVE_CLIENT_LOCAL_CHANGE_H_

#include <string>

#include "client/file_event_info.h"
#include "lib/platform/fs.h"

// True when `snapshot` (FSStat of the object) differs from `record`: a
// directory recorded as a file or the reverse, a regular file whose size or
// modification time differs, or, when `hash` is given (the object's MD4 as
// 32 hexadecimal digits), whose hash differs from the record's. An empty
// `hash` is the weak check, which trusts size and time. Anything that is not
// a regular file or a directory counts as modified when the record says
// file: it is not what was synchronised. Each "modified" answer is logged at
// INFO under `tag`, naming `module` ("worker-v4") and the path.
bool LocallyModified(const char* tag, const char* module, const FILE_INFO& snapshot,
                     const ClientFileEventInfo& record, const std::wstring& hash);

#endif  // DODORUZAVE_CLIENT_LOCAL_CHANGE_H_
