// One change to be synchronised.
#ifndef DODORUZAVE_LIB_EVENT_H_
#define DODORUZAVE_LIB_EVENT_H_

#include <cstdint>
#include <ctime>
#include <string>

// A copyable value: a local change seen by the detector or a server change
// read by the puller. Paths are relative to the watched folder and begin
// with "/". An event with m_type EV_EMPTY stands for "no event".
class Event {
 public:
  enum Type { EV_EMPTY = 0, EV_CREATE = 1, EV_REMOVE = 2, EV_MODIFY = 3, EV_RENAME = 4 };

  // Flags of m_mode.
  static constexpr uint32_t F_DIR = 1;     // a directory (clear: a file)
  static constexpr uint32_t F_SERVER = 2;  // from the server (clear: local)
  static constexpr uint32_t F_EXPAND = 4;  // the expander turns it into per-path events
  static constexpr uint32_t F_RESCAN = 8;  // rescan the whole folder
  static constexpr uint32_t F_MERGE = 16;  // a rescan that also compares with the server
  static constexpr uint32_t F_EXCEP = 32;  // failed before; recorded in the exception list

  Event() = default;

  bool isValid() const { return m_type != EV_EMPTY; }
  bool isDir() const { return (m_mode & F_DIR) != 0; }
  bool isFile() const { return !isDir(); }
  bool isServerEvent() const { return (m_mode & F_SERVER) != 0; }
  bool isLocalEvent() const { return !isServerEvent(); }
  bool isExpand() const { return (m_mode & F_EXPAND) != 0; }
  bool isRescan() const { return (m_mode & F_RESCAN) != 0; }
  bool isMerge() const { return (m_mode & F_MERGE) != 0; }
  bool isExcep() const { return (m_mode & F_EXCEP) != 0; }

  void setDir() { m_mode |= F_DIR; }
  void setFile() { m_mode &= ~F_DIR; }
  void setServerEvent() { m_mode |= F_SERVER; }
  void setExpand() { m_mode |= F_EXPAND; }
  void setRescan() { m_mode |= F_RESCAN; }
  void setMerge() { m_mode |= F_MERGE; }
  void setExcep() { m_mode |= F_EXCEP; }

  void swap(Event& other);

  // E.g. "Event<EV_ADD>: [0] /a.txt (local,file) size = 5, hash = abc", or
  // "Event<EV_RENAME>: from '/a', to '/b'" for a rename (files add size and
  // hash to both forms).
  std::wstring toString() const;

  Type m_type = EV_EMPTY;
  uint32_t m_mode = 0;
  uint64_t m_syncID = 0;
  uint64_t m_size = 0;  // bytes
  time_t m_time = 0;    // seconds since 1970; for a local event, when it was detected
  std::wstring m_hash;
  std::wstring m_path;
  std::wstring m_opt;  // the destination of a rename; otherwise empty
};

// The text of an event type as toString prints it ("EV_ADD" for EV_CREATE).
const wchar_t* EventTypeText(Event::Type type);

#endif  // DODORUZAVE_LIB_EVENT_H_
