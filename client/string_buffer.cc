#include "client/string_buffer.h"

#include <cwchar>
#include <new>

StringBuffer::StringBuffer(size_t first_chunk, size_t max_chars) : m_max_chars(max_chars) {
  AddChunk(first_chunk > 0 ? first_chunk : 1);
}

bool StringBuffer::AddChunk(size_t capacity) {
  if (capacity > m_max_chars || m_total > m_max_chars - capacity) {
    return false;
  }
  Chunk c;
  c.data.reset(new (std::nothrow) wchar_t[capacity]);
  if (!c.data) {
    return false;
  }
  c.capacity = capacity;
  m_total += capacity;
  m_chunks.push_back(std::move(c));
  return true;
}

StringBuffer::String StringBuffer::insert(std::wstring_view name) {
  auto found = m_dic.find(name);
  if (found != m_dic.end()) {
    return found->data();
  }
  const size_t need = name.size() + 1;
  // Only the newest chunk can have room: an older one was given up when a
  // name did not fit, and names are small next to any chunk.
  Chunk* c = m_chunks.empty() ? nullptr : &m_chunks.back();
  if (c == nullptr || c->capacity - c->offset < need) {
    const size_t last = c != nullptr ? c->capacity : 0;
    const size_t grow = 2 * (last > name.size() ? last : name.size());
    // Near the limit a smaller chunk that holds the name still helps.
    if (!AddChunk(grow) && !AddChunk(need)) {
      return nullptr;
    }
    c = &m_chunks.back();
  }
  wchar_t* at = c->data.get() + c->offset;
  if (!name.empty()) {
    wmemcpy(at, name.data(), name.size());
  }
  at[name.size()] = L'\0';
  c->offset += need;
  m_dic.insert(std::wstring_view(at, name.size()));
  return at;
}
