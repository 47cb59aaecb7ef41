// Open directories and the directory search on Windows.
//
// The directories that the run holds (the base directory and the /move
// target) and those the walk lists are kept open in the registry
// (platform/open_dirs.h). Below a registered directory a path is never handed
// to the system: each directory on the way is opened relative to its
// parent's handle without following a link, and checked to be the directory
// its parent's listing showed (its file ID, its volume, no name surrogate),
// and every call on an entry opens the entry relative to its directory and
// checks it against the listing before acting. A directory swapped for a
// link or junction while the walk runs is refused, and a file replaced since
// it was listed is left alone.
#include "platform/platform.h"
#include "platform/win32/internal.h"

#include <cstring>

#include "platform/win32/calls.h"  // last: it redirects the layer's calls

namespace os::detail {

void DirTraits::Close(HANDLE h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

namespace {

/// A directory is let go of only while nothing but a names search reads it.
bool Releasable(const Dir* d) { return d->reader == nullptr || IsNamesSearch(d->reader); }

void Releasing(Dir* d) {
  if (d->reader != nullptr) KeepRestOfListing(d->reader);
}

/// Opens d below parent as it was first opened (relative to its parent, the
/// link itself where it is one), and checks that it is the directory it was:
/// a directory, no name surrogate, the same file ID on the same volume.
bool Reopen(Dir* parent, Dir* d) {
  const WString& name = d->Name();
  HANDLE handle;
  if (!Succeeded(OpenRelative(parent->handle, name.data(), name.size(), kListAccess, kDirOptions, &handle))) {
    return false;
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  DirIdentity identity;
  const bool same = GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
                    (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                    !((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsLinkTag(tag.ReparseTag)) &&
                    IdentityOf(handle, &identity) && identity == d->extra.identity;
  if (!same) {
    CloseHandle(handle);
    Succeeded(kStatusChanged);
    return false;
  }
  d->handle = handle;
  return true;
}

}  // namespace

Registry& Dirs() {
  static Registry& registry = []() -> Registry& {
    auto* r = new Registry;  // lives as long as the process
    Registry::Hooks hooks;
    hooks.releasable = Releasable;
    hooks.releasing = Releasing;
    hooks.reopen = Reopen;
    r->SetBudget(kMostOpen, hooks);
    return *r;
  }();
  return registry;
}

bool Reach(Dir* d) {
  SetLastError(0);
  if (Dirs().Ensure(d)) return true;
  if (GetLastError() == 0 || d->lost) Succeeded(kStatusChanged);
  return false;
}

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

// --- Paths ------------------------------------------------------------------------------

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

// --- Opening, checking, looking up -------------------------------------------------------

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

/// The name of the directory that the last check looked at, kept for the
/// next file of the same directory: one text, whatever the depth.
DirName& LastDirName() {
  static DirName& last = *new DirName;
  return last;
}

bool RefreshDirName(const Entry& e, DirName& last) {
  const WCHAR* name;
  size_t length;
  last.known = NameOfHandle(e.dir, &name, &length);
  last.identity = e.dirIdentity;
  if (last.known) last.name.assign(name, length);
  return last.known;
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
  DirName& last = e.dirName != nullptr ? *e.dirName : LastDirName();
  if (last.known && last.identity == e.dirIdentity && e.dirIdentity.file != 0 &&
      IsNameBelow(name, length, last.name, e.name, e.nameLength)) {
    return kStatusSuccess;
  }
  // The directory's name read anew (another directory, or this one renamed
  // since), into its own text: the file's name is in the same buffer.
  const WString own(name, length);
  if (!RefreshDirName(e, last)) return kStatusSuccess;
  return IsNameBelow(own.data(), own.size(), last.name, e.name, e.nameLength) ? kStatusSuccess : kStatusLinkRefused;
}

namespace {

/// The entry that the last search of d handed out, when its name is name.
Listed ListedBy(const Dir* d, const WCHAR* name, size_t length) {
  const FileIdBothDirInfo* record = d ? d->extra.lastRecord : nullptr;
  if (record == nullptr || NameUnits(record) != length || memcmp(record->FileName, name, length * sizeof(WCHAR)) != 0) {
    return Listed{};
  }
  return ListedOf(record);
}

/// Opens the subdirectory name of d relative to it, checks that it is the
/// directory listed there, and registers it.
Dir* OpenBelow(Dir* d, const WCHAR* name, size_t length) {
  Listed listed = ListedBy(d, name, length);
  if (!listed.known && !LookupEntry(d->handle, name, length, &listed, nullptr)) return nullptr;
  HANDLE handle;
  NtStatus status = OpenRelative(d->handle, name, length, kListAccess, kDirOptions, &handle);
  if (!Succeeded(status)) return nullptr;
  BY_HANDLE_FILE_INFORMATION checked;
  status = CheckListed(handle, listed, d->extra.identity, true, &checked);
  if (!Succeeded(status)) {
    CloseHandle(handle);
    return nullptr;
  }
  Dir* child = Dirs().Add(d, name, length, handle);
  child->extra.identity = IdentityFrom(checked);
  // Opened relative to its parent, and no mount point: on its parent's volume.
  if (child->extra.identity.volume == 0) child->extra.identity.volume = d->extra.identity.volume;
  return child;
}

}  // namespace

/// The registered directory for the directory part path[0, dirLength),
/// opening and registering those on the way below the deepest registered
/// one. nullptr with last error set when one cannot be opened or is refused,
/// and with last error 0 when the path lies below no registered directory.
Dir* DescendTo(const WCHAR* path, size_t dirLength) {
  const Registry::Place place = Dirs().Locate(path, dirLength);
  if (place.dir == nullptr) {
    SetLastError(0);
    return nullptr;
  }
  Dir* d = place.dir;
  if (!Reach(d)) return nullptr;
  // The directories opened on the way are this call's own: past the budget,
  // each is let go of again once the next one is open.
  const uint64_t since = Dirs().NextSerial();
  for (size_t i = place.rest; i < dirLength;) {
    size_t end = i;
    while (end < dirLength && !IsSeparatorChar(path[end])) ++end;
    if (!DirTraits::Skipped(path + i, end - i)) {
      d = OpenBelow(d, path + i, end - i);
      if (d == nullptr) return nullptr;
      Dirs().TrimOpenedSince(d, since);
    }
    i = end + 1;
  }
  return d;
}

size_t DirPartLength(const WCHAR* path, size_t length) {
  size_t n = length;
  while (n > 0 && !IsSeparatorChar(path[n - 1])) --n;
  return n;
}

/// Opens a directory that lies below no registered one, as the system
/// resolves its path.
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

bool BelowOpenDirectory(const WCHAR* path, size_t length) {
  return Dirs().Locate(path, DirPartLength(path, length)).dir != nullptr;
}

Entry::~Entry() {
  if (owned != nullptr) CloseHandle(owned);
}

bool ResolveEntry(const WCHAR* path, size_t length, Entry* e) {
  const size_t dirLength = DirPartLength(path, length);
  e->name = path + dirLength;
  e->nameLength = length - dirLength;
  if (e->nameLength == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (Dir* d = DescendTo(path, dirLength)) {
    e->dir = d->handle;
    e->registered = d;
    e->dirIdentity = d->extra.identity;
    return true;
  }
  if (GetLastError() != 0) return false;
  e->owned = OpenByPath(path, dirLength);
  if (e->owned == nullptr) return false;
  e->dir = e->owned;
  IdentityOf(e->dir, &e->dirIdentity);
  return true;
}

Listed ListedEntry(const Entry& e) {
  Listed listed = ListedBy(e.registered, e.name, e.nameLength);
  if (!listed.known) LookupEntry(e.dir, e.name, e.nameLength, &listed, nullptr);
  return listed;
}

void DetachPath(const WCHAR* path, size_t length) {
  while (length > 0 && IsSeparatorChar(path[length - 1])) --length;
  WString key(path, length);
  key += L'\\';
  // A held directory keeps the name the run gave it.
  Dir* d = Dirs().Find(key.data(), key.size());
  if (d != nullptr && !d->held) Dirs().Detach(d);
}

}  // namespace os::detail

namespace os {

using detail::Dirs;
using detail::Entry;

bool HoldDirectory(LPCWSTR path, DirIdentity* identity) {
  const size_t length = wcslen(path);
  const WString extended = detail::ExtendedPath(path, length);
  if (extended.empty()) return false;
  // As the user named it: links on the way followed, this once.
  const HANDLE handle =
      CreateFileW(extended.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!detail::FileInformation(handle, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(handle);
    return false;
  }
  bool existed = false;
  detail::Dir* d = Dirs().Hold(path, length, handle, &existed);
  if (existed) {
    CloseHandle(handle);  // already held under this name: the first opening counts
  } else {
    d->extra.identity = detail::IdentityFrom(info);
  }
  *identity = d->extra.identity;
  return true;
}

void ReleaseHeldDirectories() { Dirs().ReleaseAll(); }

bool FitOpenDirectories(bool, bool, WString*) { return true; }

bool GetDirectoryIdentity(LPCWSTR path, DirIdentity* identity) {
  size_t length = wcslen(path);
  while (length > 1 && detail::IsSeparatorChar(path[length - 1])) --length;
  Entry e;
  if (!detail::ResolveEntry(path, length, &e)) return false;
  HANDLE handle;
  if (!detail::Succeeded(detail::OpenRelative(e.dir, e.name, e.nameLength, FILE_READ_ATTRIBUTES,
                                              detail::kFileDirectoryFile | detail::kFileOpenReparsePoint, &handle))) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION checked;
  const bool ok = detail::Succeeded(detail::CheckListed(handle, detail::ListedEntry(e), e.dirIdentity, true, &checked));
  if (ok) *identity = detail::IdentityFrom(checked);
  CloseHandle(handle);
  return ok;
}

}  // namespace os
