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
//
// Listings are read by handle (NtQueryDirectoryFile) without a mask, and the
// names are matched by the program's own matcher, so a name is selected by
// what it is, never by an 8.3 alias, and every name is handed out and acted
// on exactly as it is.
#include "platform/platform.h"
#include "platform/win32/internal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "paths/wildcard.h"

namespace os::detail {

Registry& Dirs() {
  static Registry& registry = *new Registry;  // lives as long as the process
  return registry;
}

bool Succeeded(NtStatus status) {
  if (status >= 0) return true;
  SetLastError(RtlNtStatusToDosError(status));
  return false;
}

// --- Paths ------------------------------------------------------------------------------

WString ExtendedPath(const WCHAR* path, size_t length) {
  const WString given(path, length);
  const bool extended = length >= 4 && IsSeparatorChar(path[0]) && IsSeparatorChar(path[1]) &&
                        (path[2] == L'?' || path[2] == L'.') && IsSeparatorChar(path[3]);
  const bool ntForm = length >= 4 && path[0] == L'\\' && path[1] == L'?' && path[2] == L'?' && path[3] == L'\\';
  if (extended || ntForm) return given;
  // As the system resolves a typed path: separators, "." and ".." folded,
  // relative to the current directory (of the drive).
  const DWORD need = ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
  if (need == 0 || need > kPathLimit) return WString();
  WString full(need, L'\0');
  const DWORD got = ::GetFullPathNameW(given.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return WString();
  full.resize(got);
  if (full.size() >= 2 && IsSeparatorChar(full[0]) && IsSeparatorChar(full[1])) {
    if (full.size() >= 4 && (full[2] == L'?' || full[2] == L'.') && IsSeparatorChar(full[3])) return full;
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

// --- Opening, checking, looking up -------------------------------------------------------

NtStatus OpenRelative(HANDLE dir, const WCHAR* name, size_t length, ACCESS_MASK access, ULONG options, HANDLE* out,
                      ULONG disposition, ULONG attributes) {
  *out = nullptr;
  if (length * sizeof(WCHAR) > 0xFFFE) return kStatusNameTooLong;
  NtUnicodeString text{static_cast<USHORT>(length * sizeof(WCHAR)), static_cast<USHORT>(length * sizeof(WCHAR)),
                       const_cast<PWSTR>(name)};
  NtObjectAttributes object{sizeof(NtObjectAttributes), dir, &text, kObjCaseInsensitive, nullptr, nullptr};
  NtIoStatusBlock io{};
  HANDLE handle = nullptr;
  const NtStatus status = NtCreateFile(&handle, access | SYNCHRONIZE, &object, &io, nullptr, attributes,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                                       options | kFileSynchronousIoNonalert | kFileOpenForBackupIntent, nullptr, 0);
  if (status >= 0) *out = handle;
  return status;
}

bool IdentityOf(HANDLE handle, DirIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

NtStatus CheckListed(HANDLE handle, const Listed& listed, const DirIdentity& dirIdentity, bool isDirectory) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return kStatusAccessDenied;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // The handle is the reparse point itself: where a directory is needed, a
    // link, junction or mount point is never taken for one.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool tagged = GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) != 0;
    if (isDirectory && (!tagged || IsLinkTag(tag.ReparseTag))) return kStatusLinkRefused;
  }
  const bool isDir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (isDir != isDirectory) return isDirectory ? kStatusNotADirectory : kStatusFileIsADirectory;
  if (dirIdentity.file != 0 && info.dwVolumeSerialNumber != dirIdentity.volume) {
    // Another volume is reached only through a mount point.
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

constexpr ULONG kReadSize = 64 * 1024;
constexpr ACCESS_MASK kListAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
constexpr ULONG kDirOptions = kFileDirectoryFile | kFileOpenReparsePoint;

/// One read of a listing into the shared buffer; false at its end or on a failure.
alignas(8) char g_readBuffer[kReadSize];

NtStatus ReadListing(HANDLE dir, bool restart, NtUnicodeString* mask, bool single, ULONG_PTR* bytes) {
  NtIoStatusBlock io{};
  const NtStatus status =
      NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, g_readBuffer, kReadSize,
                           kFileIdBothDirectoryInformation, single ? TRUE : FALSE, mask, restart ? TRUE : FALSE);
  *bytes = status >= 0 ? io.Information : 0;
  return status;
}

const FileIdBothDirInfo* RecordAt(const char* buffer, size_t offset) {
  return reinterpret_cast<const FileIdBothDirInfo*>(buffer + offset);
}

size_t NameUnits(const FileIdBothDirInfo* record) { return record->FileNameLength / sizeof(WCHAR); }

Listed ListedOf(const FileIdBothDirInfo* record) {
  Listed listed;
  listed.known = true;
  listed.attributes = record->FileAttributes;
  listed.tag = (record->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? record->EaSize : 0;
  listed.fileId = record->FileId;
  listed.lastWrite = record->LastWriteTime;
  return listed;
}

void SetFileTime(FILETIME* out, const LARGE_INTEGER& value) {
  out->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(value.QuadPart) & 0xFFFFFFFFu);
  out->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(value.QuadPart) >> 32);
}

/// The search record of the platform: everything the listing gives. A
/// reparse point whose tag the listing leaves out counts as a link.
void Fill(const FileIdBothDirInfo* record, WIN32_FIND_DATAW* data) {
  const size_t n = NameUnits(record);
  data->dwFileAttributes = record->FileAttributes;
  SetFileTime(&data->ftCreationTime, record->CreationTime);
  SetFileTime(&data->ftLastAccessTime, record->LastAccessTime);
  SetFileTime(&data->ftLastWriteTime, record->LastWriteTime);
  const uint64_t size = static_cast<uint64_t>(record->EndOfFile.QuadPart);
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size);
  DWORD tag = 0;
  if (record->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) tag = record->EaSize ? record->EaSize : kUnknownLinkTag;
  data->dwReserved0 = tag;
  data->dwReserved1 = 0;
  memcpy(data->cFileName, record->FileName, n * sizeof(WCHAR));
  data->cFileName[n] = 0;
  const size_t shortUnits = std::min<size_t>(static_cast<unsigned char>(record->ShortNameLength) / sizeof(WCHAR), 12);
  memcpy(data->cAlternateFileName, record->ShortName, shortUnits * sizeof(WCHAR));
  data->cAlternateFileName[shortUnits] = 0;
}

/// Equal names, letter case folded where it does not tell names apart.
bool SameName(const WCHAR* a, size_t n, const WCHAR* b, size_t m) {
  if (n != m) return false;
  if (memcmp(a, b, n * sizeof(WCHAR)) == 0) return true;
  return !kNameCaseMatters && MatchesPattern(a, n, b, m, true);
}

bool HasMaskCharacter(const WCHAR* name, size_t n) {
  return std::any_of(name, name + n,
                     [](WCHAR c) { return c == L'*' || c == L'?' || c == L'<' || c == L'>' || c == L'"'; });
}

/// Reads the whole listing of a fresh handle for the name.
bool ScanFor(HANDLE dir, const WCHAR* name, size_t length, Listed* listed, WIN32_FIND_DATAW* data) {
  HANDLE scan;
  if (OpenRelative(dir, L"", 0, FILE_LIST_DIRECTORY, kFileDirectoryFile, &scan) < 0) return false;
  bool found = false;
  for (bool restart = true; !found; restart = false) {
    ULONG_PTR bytes = 0;
    if (ReadListing(scan, restart, nullptr, false, &bytes) < 0 || bytes == 0) break;
    for (size_t offset = 0;;) {
      const FileIdBothDirInfo* record = RecordAt(g_readBuffer, offset);
      if (SameName(record->FileName, NameUnits(record), name, length) && NameUnits(record) < MAX_PATH) {
        if (listed) *listed = ListedOf(record);
        if (data) Fill(record, data);
        found = true;
        break;
      }
      if (record->NextEntryOffset == 0) break;
      offset += record->NextEntryOffset;
    }
  }
  CloseHandle(scan);
  return found;
}

}  // namespace

bool LookupEntry(HANDLE dir, const WCHAR* name, size_t length, Listed* listed, WIN32_FIND_DATAW* data) {
  if (length == 0 || length >= MAX_PATH) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (!HasMaskCharacter(name, length)) {
    // The system finds the name by its index; its answer may be an 8.3
    // alias or a name of other letter case, which the scan then settles.
    HANDLE scan;
    if (OpenRelative(dir, L"", 0, FILE_LIST_DIRECTORY, kFileDirectoryFile, &scan) >= 0) {
      NtUnicodeString mask{static_cast<USHORT>(length * sizeof(WCHAR)), static_cast<USHORT>(length * sizeof(WCHAR)),
                           const_cast<PWSTR>(name)};
      ULONG_PTR bytes = 0;
      const NtStatus status = ReadListing(scan, true, &mask, true, &bytes);
      CloseHandle(scan);
      if (status < 0 || bytes == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
      }
      const FileIdBothDirInfo* record = RecordAt(g_readBuffer, 0);
      if (SameName(record->FileName, NameUnits(record), name, length)) {
        if (listed) *listed = ListedOf(record);
        if (data) Fill(record, data);
        return true;
      }
    }
  }
  if (ScanFor(dir, name, length, listed, data)) return true;
  SetLastError(ERROR_FILE_NOT_FOUND);
  return false;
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
  status = CheckListed(handle, listed, d->extra.identity, true);
  DirIdentity identity;
  if (status >= 0 && !IdentityOf(handle, &identity)) status = kStatusAccessDenied;
  if (!Succeeded(status)) {
    CloseHandle(handle);
    return nullptr;
  }
  Dir* child = Dirs().Add(d, name, length, handle);
  child->extra.identity = identity;
  return child;
}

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
  for (size_t i = place.rest; i < dirLength;) {
    size_t end = i;
    while (end < dirLength && !IsSeparatorChar(path[end])) ++end;
    if (!DirTraits::Skipped(path + i, end - i)) {
      d = OpenBelow(d, path + i, end - i);
      if (d == nullptr) return nullptr;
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

}  // namespace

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

// --- Searches ------------------------------------------------------------------------------

namespace {

constexpr uint32_t kSearchMagic = 0x5EA4C4ED;

struct Search {
  uint32_t magic = kSearchMagic;
  Dir* dir = nullptr;  // the registered directory listed; nullptr otherwise
  HANDLE handle = nullptr;
  bool ownHandle = false;
  bool single = false;  // a direct lookup: its one entry is already out
  bool matchAll = false;
  bool restart = true;
  bool eof = false;
  std::vector<ULONGLONG> records;  // the records of the last read, nothing more
  size_t pos = 0;
  size_t end = 0;
  WildcardPattern pattern;  // translated once for the whole listing
};

std::vector<Search*>& SpareSearches() {
  static std::vector<Search*>& spare = *new std::vector<Search*>;
  return spare;
}

Search* NewSearch() {
  std::vector<Search*>& spare = SpareSearches();
  if (spare.empty()) return new Search;
  Search* s = spare.back();
  spare.pop_back();
  return s;
}

void CloseSearch(Search* s) {
  if (s->ownHandle) CloseHandle(s->handle);
  if (Dir* d = s->dir) {
    if (d->reader == s) d->reader = nullptr;
    if (d->extra.lastSearch == s) {
      d->extra.lastSearch = nullptr;
      d->extra.lastRecord = nullptr;
    }
    Dirs().SearchClosed(d);
  }
  s->dir = nullptr;
  s->handle = nullptr;
  s->ownHandle = s->single = s->matchAll = s->eof = false;
  s->restart = true;
  s->pos = s->end = 0;
  s->pattern = WildcardPattern();
  // A search that read a large directory gives its room back.
  if (s->records.capacity() > 1024) std::vector<ULONGLONG>().swap(s->records);
  std::vector<Search*>& spare = SpareSearches();
  if (spare.size() < 64)
    spare.push_back(s);
  else
    delete s;
}

Search* SearchOf(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  auto* s = static_cast<Search*>(h);
  return s->magic == kSearchMagic ? s : nullptr;
}

/// Opens the directory part path[0, dirLength) for listing by s.
bool OpenForListing(const WCHAR* path, size_t dirLength, Search* s) {
  Dir* d = DescendTo(path, dirLength);
  if (d == nullptr) {
    if (GetLastError() != 0) return false;
    s->handle = OpenByPath(path, dirLength);
    s->ownHandle = true;
    return s->handle != nullptr;
  }
  Dirs().Evict(d);
  if (d->reader == nullptr) {
    d->reader = s;
    s->handle = d->handle;
  } else {  // listed already by an open search: a handle of its own
    if (!Succeeded(OpenRelative(d->handle, L"", 0, FILE_LIST_DIRECTORY, kFileDirectoryFile, &s->handle))) return false;
    s->ownHandle = true;
  }
  Dirs().SearchOpened(d);
  s->dir = d;
  return true;
}

/// The next entry that matches, handed out as it is read.
bool NextEntry(Search* s, WIN32_FIND_DATAW* data) {
  for (;;) {
    if (s->pos >= s->end) {
      if (s->eof) return false;
      if (s->dir && s->dir->extra.lastSearch == s) s->dir->extra.lastRecord = nullptr;
      ULONG_PTR bytes = 0;
      const NtStatus status = ReadListing(s->handle, s->restart, nullptr, false, &bytes);
      s->restart = false;
      if (status < 0 || bytes == 0) {
        s->eof = true;
        return false;
      }
      s->records.resize((bytes + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG));
      memcpy(s->records.data(), g_readBuffer, bytes);
      s->pos = 0;
      s->end = bytes;
    }
    const char* buffer = reinterpret_cast<const char*>(s->records.data());
    const FileIdBothDirInfo* record = RecordAt(buffer, s->pos);
    s->pos = record->NextEntryOffset == 0 ? s->end : s->pos + record->NextEntryOffset;
    const size_t length = NameUnits(record);
    if (length == 0 || length >= MAX_PATH) continue;  // cFileName cannot hold it
    if (!s->matchAll && !s->pattern.Matches(record->FileName, length)) continue;
    Fill(record, data);
    if (s->dir) {
      s->dir->extra.lastSearch = s;
      s->dir->extra.lastRecord = record;
    }
    return true;
  }
}

HANDLE StartSearch(LPCWSTR path, WIN32_FIND_DATAW* data) {
  if (path == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const size_t length = wcslen(path);
  if (length > kPathLimit) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  const size_t patternStart = DirPartLength(path, length);
  const WCHAR* pattern = path + patternStart;
  const size_t patternLength = length - patternStart;
  if (patternLength == 0) {  // a path that ends in a separator names no entry
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool wild = std::any_of(pattern, pattern + patternLength, [](WCHAR c) { return c == L'*' || c == L'?'; });
  if (!wild) {  // one name: looked up, no listing handed out
    Entry e;
    if (!ResolveEntry(path, length, &e) || !LookupEntry(e.dir, e.name, e.nameLength, nullptr, data)) {
      return INVALID_HANDLE_VALUE;
    }
    Search* s = NewSearch();
    s->single = true;
    return s;
  }
  Search* s = NewSearch();
  if (!OpenForListing(path, patternStart, s)) {
    const DWORD error = GetLastError();
    CloseSearch(s);
    SetLastError(error ? error : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  s->pattern = WildcardPattern(pattern, patternLength, !kNameCaseMatters);
  s->matchAll = s->pattern.MatchesEverything();
  if (!NextEntry(s, data)) {
    CloseSearch(s);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return s;
}

}  // namespace

}  // namespace os::detail

namespace os {

using detail::Dirs;
using detail::Entry;

HANDLE FindFirstFileW(LPCWSTR path, LPWIN32_FIND_DATAW data) { return detail::StartSearch(path, data); }

// Every entry is handed out: a listing by handle costs the same either way.
HANDLE FindFirstNameW(LPCWSTR path, WIN32_FIND_DATAW* data, NamesWanted) { return detail::StartSearch(path, data); }

uint64_t NamesLeftOut(HANDLE) { return 0; }

// The walk goes into a subdirectory through OpenBelow, which opens it
// relative to its parent and refuses it unless it is the entry this listing
// handed out (its file ID on the parent's volume): so that entry is what the
// walk reaches.
bool SearchedDirectoryIdentity(HANDLE search, DirIdentity* identity) {
  const detail::Search* s = detail::SearchOf(search);
  if (s == nullptr || s->dir == nullptr || s->dir->extra.lastSearch != s) return false;
  const detail::FileIdBothDirInfo* record = s->dir->extra.lastRecord;
  if (record == nullptr || !(record->FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  identity->volume = s->dir->extra.identity.volume;
  identity->file = static_cast<uint64_t>(record->FileId.QuadPart);
  return true;
}

BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data) {
  detail::Search* s = detail::SearchOf(search);
  if (s == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (s->single || !detail::NextEntry(s, data)) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  return TRUE;
}

BOOL FindClose(HANDLE search) {
  detail::Search* s = detail::SearchOf(search);
  if (s == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  detail::CloseSearch(s);
  return TRUE;
}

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
  DirIdentity opened;
  if (!GetFileInformationByHandle(handle, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      !detail::IdentityOf(handle, &opened)) {
    CloseHandle(handle);
    return false;
  }
  bool existed = false;
  detail::Dir* d = Dirs().Hold(path, length, handle, &existed);
  if (existed) {
    CloseHandle(handle);  // already held under this name: the first opening counts
  } else {
    d->extra.identity = opened;
  }
  *identity = d->extra.identity;
  return true;
}

void ReleaseHeldDirectories() { Dirs().ReleaseAll(); }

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
  const bool ok = detail::Succeeded(detail::CheckListed(handle, detail::ListedEntry(e), e.dirIdentity, true)) &&
                  detail::IdentityOf(handle, identity);
  CloseHandle(handle);
  return ok;
}

}  // namespace os
