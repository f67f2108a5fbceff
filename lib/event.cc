/*
 * Names event types for logs, swaps every field of two events, and formats an event as one line: a
 * rename shows source and destination, any other event shows sync id, path and flags, and a file
 * adds size and hash in both forms.
 */
#include "lib/event.h"

#include <utility>

const wchar_t* EventTypeText(Event::Type type) {
  switch (type) {
    case Event::EV_EMPTY:
      return L"EV_EMPTY";
    case Event::EV_CREATE:
      // EV_CREATE prints as "EV_ADD"; toString's output and its tests depend on that text.
      return L"EV_ADD";
    case Event::EV_REMOVE:
      return L"EV_REMOVE";
    case Event::EV_MODIFY:
      return L"EV_MODIFY";
    case Event::EV_RENAME:
      return L"EV_RENAME";
  }
  // Reached only for a value outside the enum, such as an integer cast to Type.
  return L"EV_UNKNOWN";
}

void Event::swap(Event& other) {
  std::swap(m_type, other.m_type);
  std::swap(m_mode, other.m_mode);
  std::swap(m_syncID, other.m_syncID);
  std::swap(m_size, other.m_size);
  std::swap(m_time, other.m_time);
  m_hash.swap(other.m_hash);
  m_path.swap(other.m_path);
  m_opt.swap(other.m_opt);
}

std::wstring Event::toString() const {
  std::wstring s = L"Event<";
  s += EventTypeText(m_type);
  s += L">: ";
  if (m_type == EV_RENAME) {
    s += L"from '" + m_path + L"', to '" + m_opt + L"'";
  } else {
    s += L"[" + std::to_wstring(m_syncID) + L"] " + m_path + L" (";
    s += isServerEvent() ? L"server" : L"local";
    s += isDir() ? L",dir" : L",file";
    if (isExpand()) {
      s += L",expand";
    }
    s += L")";
  }
  if (isFile()) {
    s += L" size = " + std::to_wstring(m_size) + L", hash = " + m_hash;
  }
  return s;
}
