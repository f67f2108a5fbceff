// The name arena of a rescan: every name of both trees is stored once.
#ifndef DODORUZAVE_CLIENT_STRING_BUFFER_H_
#define DODORUZAVE_CLIENT_STRING_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

// Interns names: insert returns a pointer to a terminated copy of the name
// that stays valid as long as the buffer, and the same pointer for every
// later insert of an equal name, so two trees that share a buffer compare
// names by their text and store each distinct name once.
//
// Text lives in chunks; a chunk that is full is followed by one twice the
// size of the last (at least the name's length), for as long as memory
// allows. Nothing is freed before the buffer goes.
//
// Owned by one rescan, used by one thread.
class StringBuffer {
 public:
  using String = const wchar_t*;

  // `first_chunk`: the capacity in characters of the chunk allocated at
  // once. `max_chars`: the most characters all chunks may hold together; an
  // insert that needs more fails (a test's stand-in for exhausted memory).
  explicit StringBuffer(size_t first_chunk = 512, size_t max_chars = SIZE_MAX);
  StringBuffer(const StringBuffer&) = delete;
  StringBuffer& operator=(const StringBuffer&) = delete;

  // The interned copy of `name`, or nullptr when no chunk can be had for it.
  String insert(std::wstring_view name);

  size_t used() const { return m_chunks.size(); }
  // Distinct names stored.
  size_t size() const { return m_dic.size(); }

 private:
  struct Chunk {
    std::unique_ptr<wchar_t[]> data;
    size_t capacity = 0;
    size_t offset = 0;
  };
  bool AddChunk(size_t capacity);

  std::unordered_set<std::wstring_view> m_dic;
  std::vector<Chunk> m_chunks;
  size_t m_total = 0;  // characters of every chunk together
  const size_t m_max_chars;
};

#endif  // DODORUZAVE_CLIENT_STRING_BUFFER_H_
