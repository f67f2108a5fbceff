// How the server and the stores name an object's type and state. The same
// numbers travel on the wire and sit in the databases.
#ifndef DODORUZAVE_LIB_OBJECT_KIND_H_
#define DODORUZAVE_LIB_OBJECT_KIND_H_

#include <cstdint>

// Object types.
enum : uint8_t { SFT_FILE = 0, SFT_DIR = 1 };
// Object states: a deleted object stays known as a tombstone.
enum : uint8_t { FS_DEL = 0, FS_EXIST = 1 };

#endif  // DODORUZAVE_LIB_OBJECT_KIND_H_
