#include "client/excep_list.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/scoped_fd.h"
#include "lib/base/utf8.h"
#include "lib/platform/fs.h"

namespace {

const char kTag[] = "excep_list_debug";
// Far beyond any real list (a record is at most about 1 KiB); a file larger
// than this is not ours to parse.
const size_t kMaxFileBytes = 16 * 1024 * 1024;
// A file of garbage must not flood the log.
const int kMaxBadLinesLogged = 10;

// The UTF-8 of a path that one line can carry, or false.
bool WritablePath(const std::wstring& path, std::string* utf8) {
  if (path.empty() || path[0] != L'/' || path.size() > kExcepMaxPathChars) {
    return false;
  }
  for (wchar_t c : path) {
    if (c == L'\n' || c == L'\r' || c == L'\0') {
      return false;
    }
  }
  return NativeStrToUTF8(path, *utf8) == 0 && utf8->size() <= kExcepMaxPathBytes;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// A run of digits at `*at` no greater than `max`, then one space.
bool TakeNumber(const std::string& line, size_t* at, uint64_t max, uint64_t* value) {
  size_t i = *at;
  uint64_t v = 0;
  while (i < line.size() && IsDigit(line[i])) {
    const uint64_t d = static_cast<uint64_t>(line[i] - '0');
    if (d > max || v > (max - d) / 10) {
      return false;
    }
    v = v * 10 + d;
    ++i;
  }
  if (i == *at || i >= line.size() || line[i] != ' ') {
    return false;
  }
  *at = i + 1;
  *value = v;
  return true;
}

// For log lines: a path that was refused may hold line breaks.
std::string Printable(const std::wstring& path) {
  std::string text = ToUTF8(path);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      c = '?';
    }
  }
  return text;
}

// Writes all of `text` to a new `path`, synced. 0, or the errno of the
// failure (EIO for the fault switch).
int WriteSynced(const std::string& path, const std::string& text, long limit) {
  ScopedFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    return errno;
  }
  size_t want = text.size();
  if (limit >= 0 && static_cast<size_t>(limit) < want) {
    want = static_cast<size_t>(limit);
  }
  size_t done = 0;
  while (done < want) {
    const ssize_t n = write(fd.get(), text.data() + done, want - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  if (want < text.size()) {
    return EIO;
  }
  // The rename must not reach the disk before the content does.
  if (fsync(fd.get()) != 0) {
    return errno;
  }
  return fd.Close();
}

}  // namespace

int FormatExcepLine(const Event& e, std::string* line) {
  std::string path;
  if (e.m_type == Event::EV_EMPTY || !WritablePath(e.m_path, &path)) {
    return ERR_INVAL;
  }
  *line = std::to_string(static_cast<int>(e.m_type)) + " " + std::to_string(e.m_mode) + " " +
          std::to_string(e.m_syncID) + " " + path;
  return 0;
}

int ParseExcepLine(const std::string& raw, Event* e) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  size_t at = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
    ++at;
  }
  uint64_t type = 0;
  uint64_t mode = 0;
  uint64_t sync_id = 0;
  if (!TakeNumber(line, &at, Event::EV_RENAME, &type) || type == Event::EV_EMPTY ||
      !TakeNumber(line, &at, std::numeric_limits<uint32_t>::max(), &mode) ||
      !TakeNumber(line, &at, std::numeric_limits<uint64_t>::max(), &sync_id)) {
    return ERR_INVAL;
  }
  // The rest is the path, which begins with "/": a line with more numbers
  // before its path is not one of ours and is refused, not misread.
  std::wstring path;
  std::string check;
  if (UTF8ToNativeStr(line.substr(at), path) != 0 || !WritablePath(path, &check)) {
    return ERR_INVAL;
  }
  Event parsed;
  parsed.m_type = static_cast<Event::Type>(type);
  parsed.m_mode = static_cast<uint32_t>(mode);
  parsed.m_syncID = sync_id;
  parsed.m_path = std::move(path);
  *e = std::move(parsed);
  return 0;
}

void ParseExcepList(const std::string& text, ExcepMap* records, std::vector<int>* bad_lines) {
  size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();  // a last line without its end of line still counts
    }
    ++number;
    Event e;
    if (ParseExcepLine(text.substr(start, end - start), &e) == 0) {
      (*records)[ExcepKeyOf(e)] = std::move(e);
    } else {
      bad_lines->push_back(number);
    }
    start = end + 1;
  }
}

std::string FormatExcepList(const ExcepMap& records) {
  std::string text;
  std::string line;
  for (const auto& entry : records) {
    if (FormatExcepLine(entry.second, &line) == 0) {
      text += line;
      text += '\n';
    }
  }
  return text;
}

Mutex ExcepList::m_mutex;

ExcepList::ExcepList(const std::wstring& path) : m_path(path) {}

int ExcepList::ReadLocked(ExcepMap* records, bool* rewrite) {
  *rewrite = false;
  std::string native;
  std::string text;
  int err = 0;
  if (WideToNativePath(m_path, native) != 0 ||
      ReadRegularFile(native, 0, kMaxFileBytes, &text, &err) != 0) {
    if (err == ENOENT) {
      return 0;
    }
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] excep-list(%d): cannot read %s: error code %d\n",
                   __LINE__, Printable(m_path).c_str(), err != 0 ? err : errno);
    return ERR_IO;
  }
  std::vector<int> bad;
  ParseExcepList(text, records, &bad);
  for (size_t i = 0; i < bad.size() && i < static_cast<size_t>(kMaxBadLinesLogged); ++i) {
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] excep-list(%d): %s: line %d is malformed and is dropped\n", __LINE__,
                   Printable(m_path).c_str(), bad[i]);
  }
  if (bad.size() > static_cast<size_t>(kMaxBadLinesLogged)) {
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] excep-list(%d): %s: %d more malformed lines are dropped\n", __LINE__,
                   Printable(m_path).c_str(), static_cast<int>(bad.size()) - kMaxBadLinesLogged);
  }
  *rewrite = !bad.empty();
  return 0;
}

int ExcepList::WriteLocked(const ExcepMap& records) {
  const std::wstring temp = TempPath();
  std::string native_temp;
  int err = EILSEQ;
  if (WideToNativePath(temp, native_temp) == 0) {
    err = WriteSynced(native_temp, FormatExcepList(records), m_write_limit);
    if (err == 0 && FSRename(temp, m_path) < 0) {
      err = EIO;  // the file-system layer has logged the cause
    }
  }
  if (err == 0) {
    return 0;
  }
  FSRemove(temp);
  Logger::LogMsg(Logger::L_ERR, kTag,
                 "[ERROR] excep-list(%d): cannot rewrite %s: error code %d; the list on disk is "
                 "unchanged\n",
                 __LINE__, Printable(m_path).c_str(), err);
  return ERR_IO;
}

std::vector<Event> ExcepList::Load() {
  MutexLock hold(&m_mutex);
  // Under the mutex no rewrite of ours is under way: a temporary file is
  // what a crash left.
  FSRemove(TempPath());
  ExcepMap records;
  bool rewrite = false;
  std::vector<Event> events;
  if (ReadLocked(&records, &rewrite) != 0) {
    return events;
  }
  if (rewrite) {
    WriteLocked(records);
  }
  for (const auto& entry : records) {
    events.push_back(entry.second);
    events.back().setExcep();
  }
  return events;
}

int ExcepList::Record(const Event& e) {
  std::string unused;
  if (!e.isValid() || !WritablePath(e.m_path, &unused)) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] excep-list(%d): refusing to record a failed event of type %d for "
                   "'%s': empty, or a path that one line of the list cannot carry\n",
                   __LINE__, static_cast<int>(e.m_type), Printable(e.m_path).c_str());
    return ERR_INVAL;
  }
  // Only what the line carries is kept, so that a record equal to the one
  // on file is seen to change nothing.
  Event record;
  record.m_type = e.m_type;
  record.m_mode = e.m_mode;
  record.m_syncID = e.m_syncID;
  record.m_path = e.m_path;
  MutexLock hold(&m_mutex);
  ExcepMap records;
  bool rewrite = false;
  if (ReadLocked(&records, &rewrite) != 0) {
    return ERR_IO;
  }
  Event& slot = records[ExcepKeyOf(e)];
  if (!rewrite && slot.m_type == record.m_type && slot.m_mode == record.m_mode &&
      slot.m_syncID == record.m_syncID) {
    return 0;
  }
  slot = std::move(record);
  return WriteLocked(records);
}

int ExcepList::Remove(const Event& e) {
  MutexLock hold(&m_mutex);
  ExcepMap records;
  bool rewrite = false;
  if (ReadLocked(&records, &rewrite) != 0) {
    return ERR_IO;
  }
  if (records.erase(ExcepKeyOf(e)) == 0 && !rewrite) {
    return 0;
  }
  return WriteLocked(records);
}
