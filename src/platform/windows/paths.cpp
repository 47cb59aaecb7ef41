// Full paths on Windows, made as the system makes them from a typed path
// (relative to the current directory, of the drive where one is named;
// separators, "." and ".." folded) except for one rule: the system drops a
// single dot at the end of a component, and blanks and dots at the end of
// the last one, so that "x \" or "x.\" would name the sibling "x". Here
// every component is kept exactly as typed; only the current directory the
// path starts from is the system's.
#include "platform/platform.h"
#include "platform/windows/internal.h"

#include <cstring>

#include "platform/windows/calls.h"  // last: it redirects the layer's calls

namespace os::detail {
namespace {

/// The system's full path of a short path that names no component of the
/// caller's ("." or "X:." or "\"), empty on failure.
WString SystemFullPath(const WCHAR* path) {
  const DWORD need = SystemGetFullPathNameW(path, 0, nullptr, nullptr);
  if (need == 0 || need > kPathLimit) return WString();
  WString full(need, L'\0');
  const DWORD got = SystemGetFullPathNameW(path, need, full.data(), nullptr);
  if (got == 0 || got >= need) return WString();
  full.resize(got);
  return full;
}

/// The length of the root of a full path: "C:\" or "\\server\share\".
size_t RootLength(const WString& full) {
  if (full.size() >= 2 && IsSeparatorChar(full[0]) && IsSeparatorChar(full[1])) {
    size_t i = 2;
    for (int part = 0; part < 2; ++part) {
      while (i < full.size() && !IsSeparatorChar(full[i])) ++i;
      if (i < full.size()) ++i;
    }
    return i;
  }
  return full.size() >= 3 ? 3 : full.size();
}

}  // namespace

WString FullPathAsTyped(const WCHAR* path, size_t length) {
  if (length == 0) return WString();
  // Where the components begin, and the full path they are taken from.
  WString full;
  size_t i = 0;
  const bool drive = length >= 2 && path[1] == L':' && ((path[0] | 0x20) >= L'a' && (path[0] | 0x20) <= L'z');
  if (length >= 2 && IsSeparatorChar(path[0]) && IsSeparatorChar(path[1])) {
    // A share: "\\server\share" is its root, taken as typed.
    i = 2;
    for (int part = 0; part < 2; ++part) {
      while (i < length && !IsSeparatorChar(path[i])) ++i;
      if (i < length) ++i;
    }
    full.assign(path, i);
    for (WCHAR& c : full) {
      if (c == L'/') c = L'\\';
    }
    if (!IsSeparatorChar(full.back())) full += L'\\';
  } else if (drive && length >= 3 && IsSeparatorChar(path[2])) {
    full = {path[0], L':', L'\\'};
    i = 3;
  } else if (drive) {  // "X:rest": below the current directory of drive X
    const WCHAR here[] = {path[0], L':', L'.', 0};
    full = SystemFullPath(here);
    i = 2;
  } else if (IsSeparatorChar(path[0])) {  // "\rest": below the root of the current drive
    full = SystemFullPath(L"\\");
    i = 1;
  } else {
    full = SystemFullPath(L".");
  }
  if (full.empty()) return WString();
  const size_t root = RootLength(full);
  if (full.size() > root && IsSeparatorChar(full.back())) full.pop_back();
  bool endsInSeparator = false;
  while (i < length) {
    size_t end = i;
    while (end < length && !IsSeparatorChar(path[end])) ++end;
    const size_t n = end - i;
    endsInSeparator = end < length;
    if (n == 2 && path[i] == L'.' && path[i + 1] == L'.') {
      // Up one, never above the root.
      size_t cut = full.size();
      while (cut > root && !IsSeparatorChar(full[cut - 1])) --cut;
      full.resize(cut > root ? cut - 1 : root);
    } else if (n > 0 && !(n == 1 && path[i] == L'.')) {
      if (!IsSeparatorChar(full.back())) full += L'\\';
      full.append(path + i, n);
    }
    i = end + 1;
  }
  if (endsInSeparator && !IsSeparatorChar(full.back())) full += L'\\';
  if (full.size() > kPathLimit) return WString();
  return full;
}

WString ExtendedPath(const WCHAR* path, size_t length) {
  const WString given(path, length);
  const bool extended = length >= 4 && IsSeparatorChar(path[0]) && IsSeparatorChar(path[1]) &&
                        (path[2] == L'?' || path[2] == L'.') && IsSeparatorChar(path[3]);
  const bool ntForm = length >= 4 && path[0] == L'\\' && path[1] == L'?' && path[2] == L'?' && path[3] == L'\\';
  if (extended || ntForm) return given;
  // As the system resolves a typed path, every name kept as typed (paths.cpp).
  const WString full = FullPathAsTyped(path, length);
  if (full.empty()) return WString();
  if (full.size() >= 2 && IsSeparatorChar(full[0]) && IsSeparatorChar(full[1])) {
    if (full.size() >= 4 && (full[2] == L'?' || full[2] == L'.') && IsSeparatorChar(full[3])) return full;
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

HANDLE OpenByPath(const WCHAR* dir, size_t length) {
  const WString extended = length == 0 ? ExtendedPath(L".", 1) : ExtendedPath(dir, length);
  if (extended.empty()) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  const HANDLE handle =
      CreateFileW(extended.c_str(), kListAccess | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

}  // namespace os::detail

namespace os {

DWORD GetFullPathNameW(LPCWSTR path, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  if (path == nullptr || path[0] == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  const size_t length = wcslen(path);
  const bool extended = length >= 4 && detail::IsSeparatorChar(path[0]) && detail::IsSeparatorChar(path[1]) &&
                        (path[2] == L'?' || path[2] == L'.') && detail::IsSeparatorChar(path[3]);
  const WString full = extended ? WString(path, length) : detail::FullPathAsTyped(path, length);
  if (full.empty()) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  if (bufferLength <= full.size() || buffer == nullptr) return static_cast<DWORD>(full.size() + 1);
  memcpy(buffer, full.c_str(), (full.size() + 1) * sizeof(WCHAR));
  if (filePart != nullptr) {
    size_t last = full.size();
    while (last > 0 && !detail::IsSeparatorChar(full[last - 1])) --last;
    *filePart = last < full.size() ? buffer + last : nullptr;
  }
  return static_cast<DWORD>(full.size());
}

}  // namespace os
