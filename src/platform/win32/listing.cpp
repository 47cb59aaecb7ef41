// The directory search on Windows.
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

#include "platform/win32/calls.h"  // last: it redirects the layer's calls

namespace os::detail {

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

namespace {

constexpr ULONG kReadSize = 64 * 1024;

/// One read of a listing into the shared buffer.
alignas(8) char g_readBuffer[kReadSize];

}  // namespace

const char* ListingBuffer() { return g_readBuffer; }

NtStatus ReadListing(HANDLE dir, bool restart, NtUnicodeString* mask, bool single, ULONG_PTR* bytes) {
  NtIoStatusBlock io{};
  const NtStatus status =
      NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, g_readBuffer, kReadSize,
                           kFileIdBothDirectoryInformation, single ? TRUE : FALSE, mask, restart ? TRUE : FALSE);
  *bytes = status >= 0 ? io.Information : 0;
  return status;
}

namespace {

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
  bool names = false;  // the walk's names pass (FindFirstNameW)
  // Its directory was released and, opened again, was another directory (or
  // could not be opened): the listing ended there (SearchInterrupted).
  bool lost = false;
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
  s->ownHandle = s->single = s->matchAll = s->eof = s->names = s->lost = false;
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
    if (s->handle == nullptr) return false;
    if (PuttingBackLeft()) {
      DirIdentity identity;
      IdentityOf(s->handle, &identity);
      PutBackLeftIn(s->handle, identity);
    }
    return true;
  }
  Dirs().Evict(d);
  Dirs().Trim(d);
  // What a gone run left goes back before anything of the listing is read.
  PutBackLeftIn(d->handle, d->extra.identity);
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
  if (s->lost) return false;
  if (s->handle == nullptr && s->dir != nullptr) {
    // Released while the walk was deeper: opened again, and checked, before
    // anything more of it is handed out or the listing ends. What the walk
    // has left below goes first.
    Dirs().Evict(s->dir);
    if (!Reach(s->dir)) {
      s->lost = true;
      return false;
    }
    s->handle = s->dir->handle;
    Dirs().Trim(s->dir);
  }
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
    // A private name (this run's, or one left by a run not known to be gone)
    // is never handed out for what it is.
    LeftEntry left;
    if (record->FileName[0] == L'.' && !(record->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
        ParsePrivateName(record->FileName, length, &left)) {
      continue;
    }
    Fill(record, data);
    if (s->dir) {
      s->dir->extra.lastSearch = s;
      s->dir->extra.lastRecord = record;
    }
    return true;
  }
}

/// The offset of the last record of the chain that starts at offset.
size_t LastRecordFrom(const char* buffer, size_t offset) {
  for (;;) {
    const FileIdBothDirInfo* record = RecordAt(buffer, offset);
    if (record->NextEntryOffset == 0) return offset;
    offset += record->NextEntryOffset;
  }
}

void KeepRest(Search* s) {
  if (s->handle == nullptr || s->ownHandle) return;
  Dir* d = s->dir;
  const char* before = reinterpret_cast<const char*>(s->records.data());
  const bool pointsIn = d != nullptr && d->extra.lastSearch == s && d->extra.lastRecord != nullptr;
  const size_t lastAt = pointsIn ? static_cast<size_t>(reinterpret_cast<const char*>(d->extra.lastRecord) - before) : 0;
  // What was read and handed out already stays as it is: the entry handed out
  // last is still the one its directory's calls compare with. Each read is
  // put behind it, the last record before it pointing to its first.
  bool chained = s->pos < s->end;
  size_t last = chained ? LastRecordFrom(before, s->pos) : 0;
  while (!s->eof) {
    ULONG_PTR bytes = 0;
    const NtStatus status = ReadListing(s->handle, s->restart, nullptr, false, &bytes);
    s->restart = false;
    if (status < 0 || bytes == 0) break;
    const size_t at = s->records.size() * sizeof(ULONGLONG);
    s->records.resize(s->records.size() + (bytes + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG));
    char* buffer = reinterpret_cast<char*>(s->records.data());
    memcpy(buffer + at, g_readBuffer, bytes);
    if (chained) {
      reinterpret_cast<FileIdBothDirInfo*>(buffer + last)->NextEntryOffset = static_cast<ULONG>(at - last);
    } else {
      s->pos = at;
      chained = true;
    }
    last = LastRecordFrom(buffer, at);
    s->end = at + bytes;
  }
  s->eof = true;
  if (pointsIn) {
    d->extra.lastRecord = RecordAt(reinterpret_cast<const char*>(s->records.data()), lastAt);
  }
  s->handle = nullptr;
}

HANDLE StartSearch(LPCWSTR path, WIN32_FIND_DATAW* data, bool names) {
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
  // "<", ">" and '"' are wildcards too (DOS_STAR, DOS_QM, DOS_DOT): alone in
  // a pattern they still call for a listing, not the lookup of one name.
  if (!HasMaskCharacter(pattern, patternLength)) {  // one name: looked up, no listing handed out
    Entry e;
    if (!ResolveEntry(path, length, &e)) return INVALID_HANDLE_VALUE;
    PutBackLeftIn(e.dir, e.dirIdentity);
    LeftEntry left;
    if (!LookupEntry(e.dir, e.name, e.nameLength, nullptr, data)) return INVALID_HANDLE_VALUE;
    if (ParsePrivateName(data->cFileName, wcslen(data->cFileName), &left) &&
        !(data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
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
  s->names = names;
  s->pattern = WildcardPattern(pattern, patternLength, !kNameCaseMatters);
  s->matchAll = s->pattern.MatchesEverything();
  if (s->matchAll) s->pattern = WildcardPattern();  // "*.*" of every level's names search: nothing to keep
  if (!NextEntry(s, data)) {
    CloseSearch(s);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return s;
}

}  // namespace

bool IsNamesSearch(const void* search) { return static_cast<const Search*>(search)->names; }

void KeepRestOfListing(void* search) { KeepRest(static_cast<Search*>(search)); }

}  // namespace os::detail

namespace os {

using detail::Dirs;
using detail::Entry;

HANDLE FindFirstFileW(LPCWSTR path, LPWIN32_FIND_DATAW data) { return detail::StartSearch(path, data, false); }

// Every entry is handed out: a listing by handle costs the same either way.
HANDLE FindFirstNameW(LPCWSTR path, WIN32_FIND_DATAW* data, NamesWanted) {
  return detail::StartSearch(path, data, true);
}

uint64_t NamesLeftOut(HANDLE) { return 0; }

// Every stamp comes with each record of a listing by handle.
void WantStamps(unsigned) {}

bool SearchInterrupted(HANDLE search) {
  const detail::Search* s = detail::SearchOf(search);
  return s != nullptr && s->lost;
}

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

}  // namespace os
