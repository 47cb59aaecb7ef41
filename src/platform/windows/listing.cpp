// Reading a directory's listing on Windows, and looking one name up in it.
//
// Listings are read by handle (NtQueryDirectoryFile) without a mask, and the
// names are matched by the program's own matcher (tree.cpp), so a name is
// selected by what it is, never by an 8.3 alias, and every name is handed out
// and acted on exactly as it is. A name looked up is found by the system's
// index and settled by its own letters.
#include "platform/platform.h"
#include "platform/windows/internal.h"

#include <algorithm>
#include <cstring>

#include "platform/windows/calls.h"  // last: it redirects the layer's calls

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

/// The record of a name looked up, in the platform's form: everything the
/// listing gives. A reparse point whose tag the listing leaves out counts as
/// a link.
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
  if (kNameCaseMatters || n > MAX_PATH) return false;  // no name of a listing is longer
  WCHAR foldedA[MAX_PATH];
  WCHAR foldedB[MAX_PATH];
  memcpy(foldedA, a, n * sizeof(WCHAR));
  memcpy(foldedB, b, n * sizeof(WCHAR));
  FoldCase(foldedA, n);
  FoldCase(foldedB, n);
  return memcmp(foldedA, foldedB, n * sizeof(WCHAR)) == 0;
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

}  // namespace os::detail
