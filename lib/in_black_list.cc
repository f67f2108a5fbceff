/*
 * Decides whether a path is excluded. The object's kind and size on disk are checked first. Then
 * the last component is checked for a banned extension, whole name, prefix or character, and then
 * each directory component for "@eaDir" or a banned character. Decide returns the label of the
 * first rule that matches; InBlackList prints that label to stdout and returns 1, or returns 0
 * when no rule matches.
 */
#include "lib/in_black_list.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/base/utf8.h"
#include "lib/platform/fs.h"

namespace {

const wchar_t* const kBadExts[] = {L".tmp", L".temp", L".swp", L".lnk"};
const wchar_t* const kBadNames[] = {L"desktop.ini", L".ds_store", L"@eaDir", L"Icon\r"};
const wchar_t* const kBadPrefixes[] = {L"._", L"~"};
const wchar_t kBadChars[] = L":*?\"<>|\\";
const wchar_t kBadDir[] = L"@eaDir";

wchar_t AsciiLower(wchar_t c) {
  // Only ASCII letters are folded; every other character must match exactly.
  return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

bool EqualNoCase(const std::wstring& a, size_t pos, size_t len, const wchar_t* b) {
  const size_t b_len = wcslen(b);
  // A length mismatch fails at once, so only the whole span is ever compared, never a prefix of
  // it.
  if (len != b_len) {
    return false;
  }
  for (size_t i = 0; i < len; ++i) {
    if (AsciiLower(a[pos + i]) != AsciiLower(b[i])) {
      return false;
    }
  }
  return true;
}

bool HasBadChar(const std::wstring& s, size_t pos, size_t len) {
  return s.substr(pos, len).find_first_of(kBadChars) != std::wstring::npos;
}

// Decides by the object itself; true when it is excluded. Size and kind
// only; a path that cannot be examined is judged by its name.
bool BadAttribute(const std::wstring& path) {
  _FILE_INFO_tag info;
  int sys_errno = 0;
  const int rc = FSStat(path, info, &sys_errno);
  if (rc != 0 || !info.isExist) {
    // The error shown is the system's errno, or EIO when the stat call failed without one, or
    // ENOENT when the stat call worked but found nothing.
    const int err = rc != 0 ? (sys_errno != 0 ? sys_errno : EIO) : ENOENT;
    fprintf(stderr, "Can not obtain file info for '%s'. %s\n", ToUTF8(path).c_str(), strerror(err));
    return false;
  }
  // Anything that is neither a regular file nor a directory is excluded whatever its size.
  if (info.type != FT_FILE && info.type != FT_DIR) {
    return true;
  }
  // Only files have a size limit, and a file exactly kInBlackListMaxBytes long passes.
  return info.type == FT_FILE && info.size > kInBlackListMaxBytes;
}

const char* Decide(const std::wstring& path) {
  if (BadAttribute(path)) {
    return "bad attribute";
  }
  // The directory part is split at "/" and "\\" alike: names that came
  // from the other desktops' file systems use either.
  const size_t sep = path.find_last_of(L"/\\");
  const size_t name_pos = sep == std::wstring::npos ? 0 : sep + 1;
  const size_t name_len = path.size() - name_pos;

  const size_t dot = path.rfind(L'.');
  // The last dot must lie in the last component, and the extension runs from it to the end.
  // "a.tar.tmp" matches ".tmp", "a.tmp.txt" does not, and neither does "x.tmp/f".
  if (dot != std::wstring::npos && dot >= name_pos) {
    for (const wchar_t* ext : kBadExts) {
      if (EqualNoCase(path, dot, path.size() - dot, ext)) {
        return "bad ext";
      }
    }
  }
  for (const wchar_t* name : kBadNames) {
    if (EqualNoCase(path, name_pos, name_len, name)) {
      return "bad name";
    }
  }
  for (const wchar_t* prefix : kBadPrefixes) {
    const size_t n = wcslen(prefix);
    // The length check keeps the comparison inside the name. For example, "~$doc" matches the
    // prefix "~".
    if (name_len >= n && EqualNoCase(path, name_pos, n, prefix)) {
      return "bad prefix";
    }
  }
  if (HasBadChar(path, name_pos, name_len)) {
    return "bad char";
  }

  // Walks each directory component up to the name. Empty components, such as the one before a
  // leading "/", match no rule. For "/a/@eadir/f" the components are "", "a" and "@eadir", and the
  // last one gives "bad dir".
  size_t i = 0;
  while (i < name_pos) {
    size_t stop = path.find_first_of(L"/\\", i);
    if (stop == std::wstring::npos || stop > name_pos) {
      stop = name_pos;
    }
    if (EqualNoCase(path, i, stop - i, kBadDir)) {
      return "bad dir";
    }
    if (HasBadChar(path, i, stop - i)) {
      return "bad char";
    }
    i = stop + 1;
  }
  return nullptr;
}

}  // namespace

int InBlackList(const std::wstring& path) {
  const char* rule = Decide(path);
  if (rule == nullptr) {
    return 0;
  }
  // The label of the matched rule goes to stdout before the 1 is returned.
  printf("%s\n", rule);
  return 1;
}
