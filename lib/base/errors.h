// Result codes shared by every layer. Operations return 0 (ERR_OK) or a
// positive count on success and one of these negative codes on failure;
// nothing of ours throws. The numbers are reported to the user interface, so
// they never change.
#ifndef DODORUZAVE_LIB_BASE_ERRORS_H_
#define DODORUZAVE_LIB_BASE_ERRORS_H_

enum ErrorCode {
  ERR_OK = 0,
  ERR_INT = -1,
  ERR_IO = -2,
  ERR_SYS = -3,
  ERR_INVAL = -4,
  ERR_PROTO = -5,
  ERR_AUTH = -6,
  ERR_SERVER = -7,
  ERR_CONFLICT = -8,
  ERR_TIMEOUT = -9,
  ERR_VERSION = -10,
  ERR_NOENT = -11,
  ERR_USER = -12,
  ERR_PASSWORD = -13,
  ERR_BVMDISABLE = -14,
  ERR_QUOTA = -15,
  ERR_DISKFULL = -16,
  ERR_DODORUZAVE_MISS = -17,
};

// The text of a code, by its absolute value; "Unknown error" outside the
// table. The pointer is to static storage.
const char* GetErrorString(int code);

#endif  // DODORUZAVE_LIB_BASE_ERRORS_H_
