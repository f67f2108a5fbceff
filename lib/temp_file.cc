#include "lib/temp_file.h"

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"

std::wstring TempFile::default_prefix;

// The file shared by all copies of a handle. Destroyed with the last copy,
// and then takes the file with it unless it is permanent.
struct TempFile::State {
  std::wstring path;
  bool permanent = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (!path.empty() && !permanent) {
      Logger::LogMsg(Logger::L_DEBUG, "utility_debug",
                     "[DEBUG] utility(%d): removing TempFile '%s'\n", __LINE__,
                     ToUTF8(path).c_str());
      FSRemove(path, false);
    }
  }
};

TempFile::TempFile(const std::wstring& prefix)
    : m_tmp_prefix(prefix.empty() ? default_prefix : prefix), m_state(std::make_shared<State>()) {}

int TempFile::create() {
  if (!m_state->path.empty()) {
    return -1;
  }
  // Without a folder the file would land at the root of the file system, or
  // with a relative one wherever the process happens to stand.
  if (m_tmp_prefix.empty() || m_tmp_prefix[0] != L'/') {
    Logger::LogMsg(Logger::L_ERR, "utility_debug",
                   "[ERROR] utility(%d): TempFile has no folder (prefix '%s'); not created\n",
                   __LINE__, ToUTF8(m_tmp_prefix).c_str());
    return ERR_INVAL;
  }
  std::wstring path;
  if (FSMktemp(m_tmp_prefix, path) != 0) {
    Logger::LogMsg(Logger::L_ERR, "utility_debug",
                   "[ERROR] utility(%d): failed to create TempFile ...\n", __LINE__);
    return -1;
  }
  // A fresh state: copies that shared the old, now empty one must not
  // suddenly hold this handle's new file. A new file is never permanent
  // yet, whatever became of an earlier one: it would be left behind.
  auto state = std::make_shared<State>();
  state->path = path;
  m_state = state;
  Logger::LogMsg(Logger::L_DEBUG, "utility_debug", "[DEBUG] utility(%d): creating TempFile '%s'\n",
                 __LINE__, ToUTF8(path).c_str());
  return 0;
}

std::wstring TempFile::getPath() const {
  return m_state->path;
}

int TempFile::remove() {
  if (m_state->path.empty()) {
    return 0;
  }
  Logger::LogMsg(Logger::L_DEBUG, "utility_debug", "[DEBUG] utility(%d): removing TempFile '%s'\n",
                 __LINE__, ToUTF8(m_state->path).c_str());
  const int rc = FSRemove(m_state->path, false);
  m_state->path.clear();
  return rc;
}

void TempFile::convert_permanent() {
  m_state->permanent = true;
}

int TempFile::initialize(const std::wstring& prefix) {
  default_prefix = prefix;
  return 0;
}
