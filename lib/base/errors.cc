#include "lib/base/errors.h"

#include <cstdlib>

namespace {

// Texts as the user interface shows them, indexed by -code.
const char* const kErrorTexts[] = {
    "Successful",
    "Interrupted",
    "I/O error",
    "System error",
    "Invalid argument",
    "Protocal error",
    "Authentication failure",
    "Server error",
    "Event conflict",
    "Connection timeout",
    "Incompatible version",
    "No such entry",
    "Invalid username",
    "Password and username not matched",
    "BVM disabled",
    "User quota not enough",
    "Disk is full",
    "Sync Folder is miss",
};

}  // namespace

const char* GetErrorString(int code) {
  // Negating INT_MIN overflows; anything that large is unknown anyway.
  if (code < -17 || code > 17) {
    return "Unknown error";
  }
  return kErrorTexts[std::abs(code)];
}
