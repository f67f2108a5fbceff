#include "client/server_event_path.h"

#include "lib/base/utf8.h"

namespace {

// The hidden folder at the top of the watched folder that holds temporary
// files and conflict staging; nothing from the server may land there.
constexpr wchar_t kWorkingDir[] = L".VelmoraWorkingDirectory";

bool IsControl(wchar_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

int CheckServerEventPath(const std::string& utf8, std::wstring* path) {
  std::wstring wide;
  if (UTF8ToNativeStr(utf8, wide) != 0) {
    return SPATH_NOT_UTF8;
  }
  if (wide.empty() || wide[0] != L'/') {
    return SPATH_NOT_ABSOLUTE;
  }
  for (wchar_t c : wide) {
    if (IsControl(c)) {
      return SPATH_CONTROL_CHAR;
    }
  }
  // Components between separators: wide[start, end).
  size_t start = 1;
  bool first = true;
  while (true) {
    size_t end = wide.find(L'/', start);
    if (end == std::wstring::npos) {
      end = wide.size();
    }
    const std::wstring part = wide.substr(start, end - start);
    if (part.empty() || part == L"." || part == L"..") {
      return SPATH_BAD_COMPONENT;
    }
    if (first && part == kWorkingDir) {
      return SPATH_WORKING_DIR;
    }
    first = false;
    if (end == wide.size()) {
      break;
    }
    start = end + 1;
  }
  if (utf8.size() > kServerPathMaxBytes) {
    return SPATH_TOO_LONG;
  }
  *path = std::move(wide);
  return SPATH_OK;
}

const char* ServerPathVerdictText(int verdict) {
  switch (verdict) {
    case SPATH_OK:
      return "acceptable";
    case SPATH_NOT_UTF8:
      return "not valid UTF-8";
    case SPATH_NOT_ABSOLUTE:
      return "does not begin with '/'";
    case SPATH_BAD_COMPONENT:
      return "an empty, '.' or '..' component";
    case SPATH_CONTROL_CHAR:
      return "a control character";
    case SPATH_WORKING_DIR:
      return "inside the working directory";
    case SPATH_TOO_LONG:
      return "longer than the stores accept";
    default:
      return "unknown verdict";
  }
}
