// Opening an entry relative to its open directory, and the checks that what
// was opened is the entry listed: the same file ID on the volume of its
// directory, for a file the same last write and its own name (Wine opens the
// target of a Linux link to a file), and no name surrogate where a directory
// is needed. Every action of the layer takes its entry through these first.
#include "platform/platform.h"
#include "platform/windows/internal.h"

#include <cstring>

#include "platform/windows/calls.h"  // last: it redirects the layer's calls

namespace os::detail {

DWORD ErrorOf(NtStatus status) {
  if (status == kStatusChanged) return ERROR_FILE_INVALID;
  if (status == kStatusLinkRefused) return ERROR_CANT_ACCESS_FILE;
  return RtlNtStatusToDosError(status);
}

bool Succeeded(NtStatus status) {
  if (status >= 0) return true;
  // The layer's own refusal of an entry that is not the one listed has a
  // Win32 error of its own, whatever the system would map it to.
  SetLastError(ErrorOf(status));
  return false;
}

// --- Opening and checking ------------------------------------------------------------------

NtStatus OpenRelative(HANDLE dir, const WCHAR* name, size_t length, ACCESS_MASK access, ULONG options, HANDLE* out,
                      ULONG disposition, ULONG attributes, ULONG share) {
  *out = nullptr;
  if (length * sizeof(WCHAR) > 0xFFFE) return kStatusNameTooLong;
  NtUnicodeString text{static_cast<USHORT>(length * sizeof(WCHAR)), static_cast<USHORT>(length * sizeof(WCHAR)),
                       const_cast<PWSTR>(name)};
  NtObjectAttributes object{sizeof(NtObjectAttributes), dir, &text, kObjCaseInsensitive, nullptr, nullptr};
  NtIoStatusBlock io{};
  HANDLE handle = nullptr;
  const NtStatus status =
      NtCreateFile(&handle, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share, disposition,
                   options | kFileSynchronousIoNonalert | kFileOpenForBackupIntent, nullptr, 0);
  if (status >= 0) *out = handle;
  return status;
}

namespace {

FILETIME FileTimeOf(const LARGE_INTEGER& ticks) {
  const uint64_t value = static_cast<uint64_t>(ticks.QuadPart);
  return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

}  // namespace

bool FileInformation(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  if (GetFileInformationByHandle(handle, info)) return true;
  const DWORD error = GetLastError();
  FileBasicInfo basic{};
  FILE_STANDARD_INFO standard{};
  LARGE_INTEGER index{};
  NtIoStatusBlock io{};
  if (NtQueryInformationFile(handle, &io, &basic, sizeof basic, kFileBasicInformation) < 0 ||
      NtQueryInformationFile(handle, &io, &standard, sizeof standard, kFileStandardInformation) < 0 ||
      NtQueryInformationFile(handle, &io, &index, sizeof index, kFileInternalInformation) < 0) {
    SetLastError(error);
    return false;
  }
  *info = BY_HANDLE_FILE_INFORMATION{};
  info->dwFileAttributes = basic.FileAttributes;
  info->ftCreationTime = FileTimeOf(basic.CreationTime);
  info->ftLastAccessTime = FileTimeOf(basic.LastAccessTime);
  info->ftLastWriteTime = FileTimeOf(basic.LastWriteTime);
  FILE_ID_INFO id{};
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    info->dwVolumeSerialNumber = static_cast<DWORD>(id.VolumeSerialNumber);
  }
  const uint64_t size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
  info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(size);
  info->nNumberOfLinks = standard.NumberOfLinks;
  const uint64_t file = static_cast<uint64_t>(index.QuadPart);
  info->nFileIndexHigh = static_cast<DWORD>(file >> 32);
  info->nFileIndexLow = static_cast<DWORD>(file);
  return true;
}

bool IdentityOf(HANDLE handle, DirIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!FileInformation(handle, &info)) return false;
  *identity = IdentityFrom(info);
  return true;
}

DirIdentity IdentityFrom(const BY_HANDLE_FILE_INFORMATION& info) {
  DirIdentity identity;
  identity.volume = info.dwVolumeSerialNumber;
  identity.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return identity;
}

NtStatus CheckListed(HANDLE handle, const Listed& listed, const DirIdentity& dirIdentity, bool isDirectory,
                     BY_HANDLE_FILE_INFORMATION* checked) {
  BY_HANDLE_FILE_INFORMATION local;
  BY_HANDLE_FILE_INFORMATION& info = checked ? *checked : local;
  if (!FileInformation(handle, &info)) return kStatusAccessDenied;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // The handle is the reparse point itself: where a directory is needed, a
    // link, junction or mount point is never taken for one.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool tagged = GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) != 0;
    if (isDirectory && (!tagged || IsLinkTag(tag.ReparseTag))) return kStatusLinkRefused;
  }
  const bool isDir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (isDir != isDirectory) return isDirectory ? kStatusNotADirectory : kStatusFileIsADirectory;
  if (dirIdentity.file != 0 && dirIdentity.volume != 0 && info.dwVolumeSerialNumber != 0 &&
      info.dwVolumeSerialNumber != dirIdentity.volume) {
    // Another volume is reached only through a mount point. Where the volume
    // is not known (0), the check of the reparse point above stands alone.
    return isDirectory ? kStatusLinkRefused : kStatusChanged;
  }
  if (!listed.known) return kStatusSuccess;
  if (isDirectory && (listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsLinkTag(listed.tag)) {
    return kStatusLinkRefused;
  }
  const uint64_t file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (file != static_cast<uint64_t>(listed.fileId.QuadPart)) return kStatusChanged;
  if (!isDirectory) {
    const uint64_t write =
        (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    if (write != static_cast<uint64_t>(listed.lastWrite.QuadPart)) return kStatusChanged;
  }
  return kStatusSuccess;
}

namespace {

/// The system's name of the open handle (volume-relative, "\\dir\\name"), in
/// a buffer of the layer's; false when the system gives none.
bool NameOfHandle(HANDLE handle, const WCHAR** name, size_t* length) {
  alignas(8) static char buffer[sizeof(ULONG) + (kPathLimit + 1) * sizeof(WCHAR)];
  NtIoStatusBlock io{};
  if (NtQueryInformationFile(handle, &io, buffer, sizeof buffer, kFileNameInformation) < 0) return false;
  ULONG bytes;
  memcpy(&bytes, buffer, sizeof bytes);
  *name = reinterpret_cast<const WCHAR*>(buffer + sizeof(ULONG));
  *length = bytes / sizeof(WCHAR);
  return true;
}

bool SameText(const WCHAR* a, size_t n, const WCHAR* b, size_t m) {
  return n == m && (n == 0 || CompareStringOrdinal(a, static_cast<int>(n), b, static_cast<int>(m), TRUE) == CSTR_EQUAL);
}

/// n without the dots and blanks that text[0, n) ends in.
size_t Trimmed(const WCHAR* text, size_t n) {
  while (n > 0 && (text[n - 1] == L'.' || text[n - 1] == L' ')) --n;
  return n;
}

/// Whether name is dir, a separator and entry. Wine gives a name without the
/// dots and blanks that its last component ends in: a directory's name, or an
/// entry's, that differs from the typed one only so counts too (the entry then
/// names a file of the same directory, in the tree).
bool IsNameBelow(const WCHAR* name, size_t length, const WString& dir, const WCHAR* entry, size_t entryLength) {
  size_t cut = length;
  while (cut > 0 && !IsSeparatorChar(name[cut - 1])) --cut;
  if (cut == 0) return false;
  const WCHAR* last = name + cut;
  const size_t lastLength = length - cut;
  if (!SameText(last, lastLength, entry, entryLength) &&
      !(Trimmed(entry, entryLength) > 0 && SameText(last, lastLength, entry, Trimmed(entry, entryLength)))) {
    return false;
  }
  size_t dirLength = dir.size();
  if (dirLength > 1 && IsSeparatorChar(dir[dirLength - 1])) --dirLength;
  const size_t parent = cut == 1 ? 1 : cut - 1;  // the root keeps its separator
  return SameText(name, parent, dir.data(), dirLength) || SameText(name, Trimmed(name, parent), dir.data(), dirLength);
}

}  // namespace

NtStatus CheckOwnName(HANDLE file, const Entry& e) {
  const WCHAR* name;
  size_t length;
  if (!NameOfHandle(file, &name, &length)) return kStatusSuccess;
  DirName& dir = *e.dirName;
  if (dir.known && dir.identity == e.dirIdentity && e.dirIdentity.file != 0 &&
      IsNameBelow(name, length, dir.name, e.name, e.nameLength)) {
    return kStatusSuccess;
  }
  // The directory's name read anew (read first, or the directory renamed
  // since), into its own text: the file's name is in the same buffer.
  const WString own(name, length);
  dir.identity = e.dirIdentity;
  dir.known = NameOfHandle(e.dir, &name, &length);
  if (!dir.known) return kStatusSuccess;
  dir.name.assign(name, length);
  return IsNameBelow(own.data(), own.size(), dir.name, e.name, e.nameLength) ? kStatusSuccess : kStatusLinkRefused;
}

}  // namespace os::detail
