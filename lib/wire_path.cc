/*
 * Validates a UTF-8 path from the wire and, on success, yields its wide form. The checks run in a
 * fixed order and the first failure is returned. They are UTF-8 decoding, a leading "/", control
 * characters over the whole path, then each component in turn for empty, "." or ".." or the
 * working directory as first component, and finally the byte length.
 */
#include "lib/wire_path.h"

#include "lib/base/utf8.h"

const char kWirePathWorkingDir[] = ".VelmoraWorkingDirectory";

namespace {

// Covers C0 controls below U+0020, DEL (U+007F) and the C1 range U+0080..U+009F.
bool IsControl(wchar_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

int CheckWirePath(const std::string& utf8, std::wstring* wide_out) {
  std::wstring wide;
  if (UTF8ToNativeStr(utf8, wide) != 0) {
    return WPATH_NOT_UTF8;
  }
  // An empty string fails here as not absolute, not as a bad component.
  if (wide.empty() || wide[0] != L'/') {
    return WPATH_NOT_ABSOLUTE;
  }
  for (wchar_t c : wide) {
    if (IsControl(c)) {
      return WPATH_CONTROL_CHAR;
    }
  }
  const std::wstring working_dir = FromUTF8(kWirePathWorkingDir);
  // Components between separators: wide[start, end).
  size_t start = 1;
  bool first = true;
  while (true) {
    // A trailing "/" yields an empty last component, so "/a/" is refused.
    size_t end = wide.find(L'/', start);
    if (end == std::wstring::npos) {
      end = wide.size();
    }
    const std::wstring part = wide.substr(start, end - start);
    if (part.empty() || part == L"." || part == L"..") {
      return WPATH_BAD_COMPONENT;
    }
    // Only the top component is compared; "/x/.VelmoraWorkingDirectory" passes. For
    // "/.VelmoraWorkingDirectory/../b" this check fires before the ".." is seen.
    if (first && part == working_dir) {
      return WPATH_WORKING_DIR;
    }
    first = false;
    if (end == wide.size()) {
      break;
    }
    start = end + 1;
  }
  // Length is counted in UTF-8 bytes and checked last, so an overlong path with a bad component
  // reports the component.
  if (utf8.size() > kWirePathMaxBytes) {
    return WPATH_TOO_LONG;
  }
  if (wide_out != nullptr) {
    *wide_out = std::move(wide);
  }
  return WPATH_OK;
}

const char* WirePathVerdictText(int verdict) {
  switch (verdict) {
    case WPATH_OK:
      return "acceptable";
    case WPATH_NOT_UTF8:
      return "not valid UTF-8";
    case WPATH_NOT_ABSOLUTE:
      return "does not begin with '/'";
    case WPATH_BAD_COMPONENT:
      return "an empty, '.' or '..' component";
    case WPATH_CONTROL_CHAR:
      return "a control character";
    case WPATH_WORKING_DIR:
      return "inside the working directory";
    case WPATH_TOO_LONG:
      return "longer than the stores accept";
    default:
      return "unknown verdict";
  }
}
