// Files on Windows, the checked actions that the seam's calls make
// (tree_actions.cpp): attributes set, a file or an empty directory deleted,
// a file renamed into another directory. Each opens its entry relative to
// the entry's open directory, checks it against the listing the walk read
// (entry_checks.cpp), and acts on the handle. And the attributes of a typed
// path, which go to the system in its extended form.
#include "platform/platform.h"
#include "platform/windows/internal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/windows/calls.h"  // last: it redirects the layer's calls

namespace os::detail {
namespace {

// Set once the system turns the POSIX delete down as unknown.
bool g_noPosixDelete = false;

bool Unsupported(NtStatus status) {
  return status == kStatusInvalidInfoClass || status == kStatusNotImplemented || status == kStatusInvalidParameter ||
         status == kStatusNotSupported;
}

}  // namespace

NtStatus DeleteByHandle(HANDLE handle, bool ignoreReadOnly) {
  NtIoStatusBlock io{};
  if (!g_noPosixDelete) {
    ULONG flags = kDispositionDelete | kDispositionPosixSemantics;
    if (ignoreReadOnly) flags |= kDispositionIgnoreReadOnly;
    const NtStatus status = NtSetInformationFile(handle, &io, &flags, sizeof flags, kFileDispositionInformationEx);
    if (!Unsupported(status)) return status;
    if (status == kStatusInvalidInfoClass || status == kStatusNotImplemented) g_noPosixDelete = true;
  }
  BOOLEAN deleteFile = TRUE;
  return NtSetInformationFile(handle, &io, &deleteFile, sizeof deleteFile, kFileDispositionInformation);
}

NtStatus OpenChecked(const Entry& e, const Listed& listed, ACCESS_MASK access, bool isDirectory, HANDLE* out,
                     BY_HANDLE_FILE_INFORMATION* checked) {
  const ULONG options = kFileOpenReparsePoint | (isDirectory ? kFileDirectoryFile : kFileNonDirectoryFile);
  NtStatus status = OpenRelative(e.dir, e.name, e.nameLength, access, options, out);
  if (status < 0) return status;
  status = CheckListed(*out, listed, e.dirIdentity, isDirectory, checked);
  // A directory that is a link is told by its attributes; a file may only be
  // told by its name.
  if (status >= 0 && !isDirectory) status = CheckOwnName(*out, e);
  if (status < 0) {
    CloseHandle(*out);
    *out = nullptr;
  }
  return status;
}

namespace {

/// Whether the layer runs under Wine, which carries out the delete of a
/// handle when it closes, by the Linux path it recorded at the open, and says
/// nothing when that fails (past the Linux path limit, or after an ancestor
/// was swapped).
bool UnderWine() {
  static const bool wine = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace

NtStatus DeleteChecked(const Entry& e, const Listed& listed, bool isDirectory) {
  HANDLE handle;
  BY_HANDLE_FILE_INFORMATION checked;
  NtStatus status = OpenChecked(e, listed, DELETE | FILE_READ_ATTRIBUTES, isDirectory, &handle, &checked);
  if (status < 0) return status;
  status = DeleteByHandle(handle, !isDirectory);
  CloseHandle(handle);
  if (status < 0) return status;
  // Under Wine a delete that did not happen shows only in the directory.
  Listed after;
  if (UnderWine() && LookupEntry(e.dir, e.name, e.nameLength, &after, nullptr) &&
      static_cast<uint64_t>(after.fileId.QuadPart) == IdentityFrom(checked).file) {
    return kStatusAccessDenied;
  }
  return kStatusSuccess;
}

namespace {

/// The run's start, by the fine clock, taken before main. The system stamps a
/// change by its own tick (Wine by the Linux kernel's, a few milliseconds
/// behind the time the process reads), cut to the file system's step (100 ns,
/// two seconds on FAT): a change made before the start is stamped before it.
LONGLONG TicksOf(const FILETIME& t) {
  return static_cast<LONGLONG>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}
LONGLONG FineNow() {
  FILETIME now;
  ::GetSystemTimePreciseAsFileTime(&now);
  return TicksOf(now);
}
const LONGLONG g_runStart = FineNow();
/// A destination whose status changed at or after this changed since the run
/// began: the start, unless the file system could not be made to show its
/// stamps (then earlier).
LONGLONG g_changedFrom = g_runStart;
bool g_stampsPastStart = false;

/// Before the run places its first file: waits until the file system of dir
/// stamps a change at or after the run's start (at most a tick, or a step of
/// the file system), by making a file there that is deleted when it closes,
/// again each millisecond, so that whatever the run places and whatever
/// anybody changes from then on is stamped at or after the start. A file
/// system whose clock lags is waited for three seconds; then whatever it
/// stamps from its present on counts as since the run began. Where no such
/// file can be made, a change up to two seconds before the run counts as
/// since.
void AwaitStampsPastRunStart(HANDLE dir) {
  if (g_stampsPastStart) return;
  g_stampsPastStart = true;
  constexpr LONGLONG kCoarsestStep = 21000000;  // two seconds and a tick
  const ULONGLONG begun = ::GetTickCount64();
  for (unsigned n = 0;; ++n) {
    WCHAR name[64];
    const int length = swprintf(name, 64, L".oldsweep-%lu-stamp-%u.tmp", GetCurrentProcessId(), n);
    HANDLE probe;
    NtStatus status = OpenRelative(dir, name, static_cast<size_t>(length), DELETE | FILE_READ_ATTRIBUTES,
                                   kFileNonDirectoryFile | kFileDeleteOnClose, &probe, kFileCreate,
                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY);
    if (status == kStatusObjectNameCollision && n < 100) continue;
    if (!Succeeded(status)) {
      g_changedFrom = std::min(g_changedFrom, g_runStart - kCoarsestStep);
      return;
    }
    FileBasicInfo basic{};
    NtIoStatusBlock io{};
    status = NtQueryInformationFile(probe, &io, &basic, sizeof basic, kFileBasicInformation);
    CloseHandle(probe);
    if (!Succeeded(status)) {
      g_changedFrom = std::min(g_changedFrom, g_runStart - kCoarsestStep);
      return;
    }
    if (basic.ChangeTime.QuadPart >= g_runStart) return;
    if (::GetTickCount64() - begun > 3000) {
      g_changedFrom = std::min(g_changedFrom, static_cast<LONGLONG>(basic.ChangeTime.QuadPart));
      return;
    }
    ::Sleep(1);
  }
}

enum class Destination { kNone, kReplaceable, kRefused };

/// What stands under the destination's name, letter case ignored as the
/// system ignores it: nothing, a file that the move may replace, or one it
/// may not (last error set): a directory, or a file whose status changed at or
/// after the start of the run, which is one this run placed there (a name
/// that differs only in letter case, an 8.3 alias) or one being written now.
/// Whatever the run replaces was there before it began.
Destination ExistingDestination(const Entry& to) {
  HANDLE handle;
  NtStatus status = OpenRelative(to.dir, to.name, to.nameLength, FILE_READ_ATTRIBUTES, kFileOpenReparsePoint, &handle);
  if (status == kStatusObjectNameNotFound || status == kStatusObjectPathNotFound) return Destination::kNone;
  if (!Succeeded(status)) return Destination::kRefused;
  FileBasicInfo basic{};
  NtIoStatusBlock io{};
  status = NtQueryInformationFile(handle, &io, &basic, sizeof basic, kFileBasicInformation);
  // One that this run put back from under a gone run's private name was
  // there before the run began, whatever its change time says.
  const bool putBack = status >= 0 && basic.ChangeTime.QuadPart >= g_changedFrom && PutBackUnchanged(handle);
  CloseHandle(handle);
  if (!Succeeded(status)) return Destination::kRefused;
  if (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    SetLastError(ERROR_ACCESS_DENIED);
    return Destination::kRefused;
  }
  if (basic.ChangeTime.QuadPart >= g_changedFrom && !putBack) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return Destination::kRefused;
  }
  return Destination::kReplaceable;
}

}  // namespace

NtStatus RenameByHandle(HANDLE file, HANDLE dir, const WCHAR* name, size_t length, bool replace) {
  std::vector<ULONGLONG> storage((offsetof(FileRenameInfo, FileName) + length * sizeof(WCHAR)) / sizeof(ULONGLONG) + 1);
  auto* info = reinterpret_cast<FileRenameInfo*>(storage.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = dir;
  info->FileNameLength = static_cast<ULONG>(length * sizeof(WCHAR));
  memcpy(info->FileName, name, length * sizeof(WCHAR));
  NtIoStatusBlock io{};
  return NtSetInformationFile(file, &io, info, static_cast<ULONG>(storage.size() * sizeof(ULONGLONG)),
                              kFileRenameInformation);
}

NtStatus SetAttributesChecked(const Entry& e, const Listed& listed, DWORD attributes) {
  HANDLE file;
  NtStatus status = OpenChecked(e, listed, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, false, &file);
  if (status == kStatusFileIsADirectory || status == kStatusNotADirectory) {
    status = OpenChecked(e, listed, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, true, &file);
  }
  if (status < 0) return status;
  FileBasicInfo basic{};
  basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  NtIoStatusBlock io{};
  status = NtSetInformationFile(file, &io, &basic, sizeof basic, kFileBasicInformation);
  CloseHandle(file);
  return status;
}

bool MoveChecked(const Entry& source, const Listed& listed, const Entry& target, bool replaceExisting, bool copyAllowed,
                 NtStatus* sourceRefused) {
  HANDLE file;
  // Its times as the check reads them: a rename that fails across volumes may
  // have read the data already (Wine does), which moves the last access.
  BY_HANDLE_FILE_INFORMATION before;
  NtStatus status = OpenChecked(source, listed, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, false, &file, &before);
  if (!Succeeded(status)) {
    if (sourceRefused != nullptr) *sourceRefused = status;
    return false;
  }
  // What a gone run left in the destination's directory goes back before the
  // first move into it: the walk does not list it.
  PutBackLeftIn(target.dir, target.dirIdentity);
  AwaitStampsPastRunStart(target.dir);
  bool replace = false;
  switch (ExistingDestination(target)) {
    case Destination::kNone:  // and none is replaced that comes meanwhile
      break;
    case Destination::kReplaceable:
      replace = replaceExisting;
      break;
    case Destination::kRefused: {
      const DWORD error = GetLastError();
      CloseHandle(file);
      SetLastError(error);
      return false;
    }
  }
  status = RenameByHandle(file, target.dir, target.name, target.nameLength, replace);
  bool moved = status >= 0;
  PlacedCopy placed;
  if (!moved && status == kStatusNotSameDevice && copyAllowed) {
    moved = CopyThenReplace(file, before, source, target, replace, &placed);
  } else if (!moved) {
    Succeeded(status);
  }
  if (moved) {
    CloseHandle(file);
  } else {
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
  }
  // The source marked for deletion goes as its last handle closes.
  if (placed.copy != nullptr) moved = SourceGoneOrCopyTakenBack(placed, source, target, before);
  return moved;
}

}  // namespace os::detail

namespace os {

DWORD GetFileAttributesW(LPCWSTR path) {
  size_t length = path != nullptr ? wcslen(path) : 0;
  while (length > 1 && detail::IsSeparatorChar(path[length - 1])) --length;
  if (length == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  // As the system resolves the path, at any length: the base directory, a
  // drive or share root, named before anything is opened.
  const WString extended = detail::ExtendedPath(path, wcslen(path));
  if (extended.empty()) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_FILE_ATTRIBUTES;
  }
  return SystemGetFileAttributesW(extended.c_str());
}

}  // namespace os
