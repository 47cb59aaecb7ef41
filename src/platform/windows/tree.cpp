// The open directories of the walk and their listings on Windows.
//
// A directory is opened once: the base directory and the /move target by
// their paths, everything below them relative to an open parent, without
// following a link (FILE_OPEN_REPARSE_POINT) and checked to be the directory
// its parent's listing showed (its file ID on the parent's volume, no name
// surrogate). Each directory is read once, by handle
// (FileIdBothDirectoryInformation), without a mask: the names are matched by
// the program's own matcher, so a name is selected by what it is, never by an
// 8.3 alias. The private names of runs are never handed out; those of runs
// that are gone, met in the same reading, are put back and the directory is
// read once more.
#include "platform/tree.h"
#include "platform/platform.h"
#include "platform/windows/internal.h"
#include "platform/windows/tree_internal.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/calls.h"  // last: it redirects the layer's calls

namespace os {

const uint32_t kChangedReason = ERROR_FILE_INVALID;

}  // namespace os

namespace os::detail {

Listed ListedOf(const os::Entry& entry) {
  Listed listed;
  listed.known = true;
  listed.attributes = entry.attributes;
  listed.tag = entry.reparseTag;
  listed.fileId.QuadPart = static_cast<LONGLONG>(entry.identity.file);
  listed.lastWrite.QuadPart =
      static_cast<LONGLONG>((static_cast<uint64_t>(entry.write.dwHighDateTime) << 32) | entry.write.dwLowDateTime);
  return listed;
}

Outcome FailedWith(NtStatus status) { return Outcome::Failed(ErrorOf(status)); }

Outcome LastErrorOutcome() { return Outcome::Failed(GetLastError()); }

namespace {

bool MeansChanged(DWORD error) {
  return error == ERROR_FILE_INVALID || error == ERROR_CANT_ACCESS_FILE || error == ERROR_FILE_NOT_FOUND;
}

}  // namespace

Outcome EntryFailed(NtStatus status) {
  if (status == kStatusObjectNameNotFound || status == kStatusNotADirectory || status == kStatusFileIsADirectory) {
    return Outcome::Failed(kChangedReason);
  }
  const DWORD error = ErrorOf(status);
  return Outcome::Failed(MeansChanged(error) ? kChangedReason : error);
}

Outcome EntryFailedWithLastError() {
  const DWORD error = GetLastError();
  return Outcome::Failed(MeansChanged(error) ? kChangedReason : error);
}

namespace {

FILETIME FileTimeOf(const LARGE_INTEGER& ticks) {
  const uint64_t value = static_cast<uint64_t>(ticks.QuadPart);
  return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

/// The tag a listing gives the entry: a reparse point whose tag the listing
/// leaves out (Wine lists a symbolic link with none) counts as a link.
DWORD TagOf(ULONG attributes, ULONG listedTag) {
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return 0;
  return listedTag != 0 ? listedTag : kUnknownLinkTag;
}

/// A name surrogate is a link: a symbolic link, a junction, and a volume
/// mounted in a folder alike (one tag, told apart only by its data), so the
/// layer gives no kMountPoint; every listed entry's details are known.
EntryKind KindOf(ULONG attributes, DWORD tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag)) return EntryKind::kLink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::kOther;
  return EntryKind::kFile;
}

bool MayBeWalked(EntryKind kind) {
  return kind == EntryKind::kDirectory || kind == EntryKind::kLink || kind == EntryKind::kMountPoint ||
         kind == EntryKind::kUnknown;
}

bool IsDotOrDotDot(const WCHAR* name, size_t n) {
  return (n == 1 && name[0] == L'.') || (n == 2 && name[0] == L'.' && name[1] == L'.');
}

/// A private name of a run (this one's, or one a run not known to be gone
/// left): never handed out, nor counted.
bool IsPrivate(const WCHAR* name, size_t n, ULONG attributes, LeftEntry* left) {
  return name[0] == L'.' && !(attributes & FILE_ATTRIBUTE_DIRECTORY) && ParsePrivateName(name, n, left);
}

/// Appends the entry to out under its name.
os::Entry& Add(Listing* out, const WCHAR* name, size_t n) {
  os::Entry& e = out->entries.emplace_back();
  e.nameAt = static_cast<uint32_t>(out->names.size());
  e.nameLength = static_cast<uint32_t>(n);
  out->names.insert(out->names.end(), name, name + n);
  out->names.push_back(0);  // each name ends in a NUL too
  return e;
}

/// Fills what a listing tells of the entry: all of it for an entry that
/// matched, else its kind's bits, its identity and its last write.
void Describe(os::Entry* e, ULONG attributes, DWORD tag, bool matched, const Directory& dir, uint64_t fileId,
              const FILETIME& write, const FILETIME& creation, const FILETIME& access) {
  e->kind = KindOf(attributes, tag);
  e->matched = matched;
  e->attributes = matched ? attributes : attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  e->reparseTag = tag;
  e->identity.volume = dir.identity.volume;
  e->identity.file = fileId;
  e->write = write;
  if (matched) {
    e->creation = creation;
    e->access = access;
  }
}

/// One record of a listing, taken into out, or passed over, or (a private
/// name of a gone run) noted in gone.
void Take(const FileIdBothDirInfo* record, const Directory& dir, const ListRequest& request, Listing* out,
          std::vector<std::wstring>* gone) {
  const size_t n = NameUnits(record);
  const WCHAR* name = record->FileName;
  if (n == 0 || n >= MAX_PATH || IsDotOrDotDot(name, n)) return;
  const ULONG attributes = record->FileAttributes;
  LeftEntry left;
  if (IsPrivate(name, n, attributes, &left)) {
    if (gone != nullptr && RunIsGone(left)) gone->emplace_back(name, n);
    return;
  }
  const DWORD tag = TagOf(attributes, record->EaSize);
  const bool matched = request.pattern != nullptr && request.pattern->Matches(name, n);
  if (!matched && !(request.subdirectories && MayBeWalked(KindOf(attributes, tag)))) {
    ++out->passedOver;
    return;
  }
  os::Entry& e = Add(out, name, n);
  Describe(&e, attributes, tag, matched, dir, static_cast<uint64_t>(record->FileId.QuadPart),
           FileTimeOf(record->LastWriteTime), FileTimeOf(record->CreationTime), FileTimeOf(record->LastAccessTime));
  if (matched && request.keep != nullptr && !request.keep(request.keepContext, e)) {
    out->names.resize(e.nameAt);
    out->entries.pop_back();
    ++out->passedOver;
  }
}

/// A handle that lists the directory as it is now: its own the first time,
/// then a new one each time, opened through it (the same directory,
/// whatever its name leads to now). Closed by its destructor when new.
class Reader {
 public:
  explicit Reader(Directory& dir) {
    if (!dir.read) {
      dir.read = true;
      handle_ = dir.handle;
      return;
    }
    status_ = OpenRelative(dir.handle, L"", 0, FILE_LIST_DIRECTORY, kFileDirectoryFile, &handle_);
    own_ = status_ >= 0;
  }
  ~Reader() {
    if (own_) CloseHandle(handle_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  /// The status of the opening: the reads fail with it, when it failed.
  NtStatus Status() const { return status_; }
  /// Reads on; false at the end (*status 0) or on a failure.
  bool Next(bool restart, NtStatus* status) {
    ULONG_PTR bytes = 0;
    *status = status_ < 0 ? status_ : ReadListing(handle_, restart, nullptr, false, &bytes);
    if (ListingEnded(*status) || (*status >= 0 && bytes == 0)) *status = kStatusSuccess;
    return *status >= 0 && bytes != 0;
  }

 private:
  HANDLE handle_ = nullptr;
  NtStatus status_ = kStatusSuccess;
  bool own_ = false;
};

/// Reads the whole listing of dir into out (cleared first), from its start.
Outcome ReadAll(Directory& dir, const ListRequest& request, Listing* out, std::vector<std::wstring>* gone) {
  out->Clear();
  Reader reader(dir);
  NtStatus status = kStatusSuccess;
  for (bool restart = true; reader.Next(restart, &status); restart = false) {
    const char* buffer = ListingBuffer();
    for (size_t offset = 0;;) {
      const FileIdBothDirInfo* record = RecordAt(buffer, offset);
      Take(record, dir, request, out, gone);
      if (record->NextEntryOffset == 0) break;
      offset += record->NextEntryOffset;
    }
  }
  if (status >= 0) return Outcome();
  out->Clear();
  return FailedWith(status);
}

/// The one name of a literal pattern, looked up rather than listed (after
/// what gone runs left there is put back): out holds it, or nothing.
Outcome LookUp(Directory& dir, const NamePattern& pattern, Listing* out) {
  out->Clear();
  PutBackLeftIn(dir.handle, dir.identity);
  const WString& name = pattern.Text();
  Listed listed;
  WIN32_FIND_DATAW data;
  if (!LookupEntry(dir.handle, name.data(), name.size(), &listed, &data)) return Outcome();  // none of that name
  const size_t n = wcslen(data.cFileName);
  LeftEntry left;
  if (IsPrivate(data.cFileName, n, data.dwFileAttributes, &left)) return Outcome();
  Describe(&Add(out, data.cFileName, n), data.dwFileAttributes, data.dwReserved0, true, dir,
           static_cast<uint64_t>(listed.fileId.QuadPart), data.ftLastWriteTime, data.ftCreationTime,
           data.ftLastAccessTime);
  return Outcome();
}

/// The identity of a directory opened and checked below parent: on its
/// parent's volume where the system does not tell the volume.
DirIdentity IdentityBelow(const Directory& parent, const BY_HANDLE_FILE_INFORMATION& checked) {
  DirIdentity identity = IdentityFrom(checked);
  if (identity.volume == 0) identity.volume = parent.identity.volume;
  return identity;
}

}  // namespace

bool LookUpNamed(LPCWSTR path, HANDLE* dir, Listed* listed, WIN32_FIND_DATAW* data) {
  const size_t length = wcslen(path);
  if (length > kPathLimit) return false;
  size_t dirLength = length;
  while (dirLength > 0 && !IsSeparatorChar(path[dirLength - 1])) --dirLength;
  if (dirLength == length) return false;  // a path that ends in a separator names no entry
  const HANDLE parent = OpenByPath(path, dirLength);
  if (parent == nullptr) return false;
  LeftEntry left;
  const bool found = LookupEntry(parent, path + dirLength, length - dirLength, listed, data) &&
                     !IsPrivate(data->cFileName, wcslen(data->cFileName), data->dwFileAttributes, &left);
  if (found && dir != nullptr) {
    *dir = parent;
  } else {
    CloseHandle(parent);
  }
  return found;
}

}  // namespace os::detail

namespace os {

using detail::NtStatus;

void DirectoryCloser::operator()(Directory* dir) const {
  if (dir == nullptr) return;
  if (dir->handle != nullptr) CloseHandle(dir->handle);
  delete dir;
}

DirIdentity IdentityOf(const Directory& dir) { return dir.identity; }

bool IsOpen(const Directory& dir) { return dir.handle != nullptr; }

Outcome OpenNamed(LPCWSTR path, DirectoryPtr* out) {
  out->reset();
  const WString extended = detail::ExtendedPath(path, wcslen(path));
  if (extended.empty()) return Outcome::Failed(ERROR_FILENAME_EXCED_RANGE);
  // As the user named it: links on the way followed, this once.
  const HANDLE handle = CreateFileW(extended.c_str(), detail::kListAccess | SYNCHRONIZE, detail::kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return detail::LastErrorOutcome();
  BY_HANDLE_FILE_INFORMATION info;
  Outcome outcome;
  if (!detail::FileInformation(handle, &info)) {
    outcome = detail::LastErrorOutcome();
  } else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    outcome = Outcome::Failed(ERROR_DIRECTORY);
  }
  if (!outcome.Done()) {
    CloseHandle(handle);
    return outcome;
  }
  out->reset(new Directory);
  (*out)->handle = handle;
  (*out)->identity = detail::IdentityFrom(info);
  return outcome;
}

Outcome List(Directory& dir, const ListRequest& request, Listing* out) {
  out->Clear();
  if (dir.handle == nullptr) return Outcome::Failed(ERROR_INVALID_HANDLE);
  if (request.literal && !request.subdirectories && request.pattern != nullptr) {
    return detail::LookUp(dir, *request.pattern, out);
  }
  const bool puttingBack = detail::PuttingBackLeft();
  std::vector<std::wstring> gone;
  Outcome outcome = detail::ReadAll(dir, request, out, puttingBack ? &gone : nullptr);
  if (!outcome.Done() || !puttingBack) return outcome;
  if (dir.identity.volume != 0 || dir.identity.file != 0) detail::NoteLookedThrough(dir.identity);
  if (gone.empty()) return outcome;
  // What gone runs left goes back under its own names, and the directory is
  // read again: nothing of it is handed out as it was before.
  for (const std::wstring& name : gone) {
    detail::LeftEntry left;
    if (detail::ParsePrivateName(name.data(), name.size(), &left)) {
      detail::PutBackLeft(dir.handle, name.data(), name.size(), left);
    }
  }
  return detail::ReadAll(dir, request, out, nullptr);
}

bool HoldsNothing(Directory& dir) {
  if (dir.handle == nullptr) return false;
  detail::Reader reader(dir);
  NtStatus status = detail::kStatusSuccess;
  for (bool restart = true; reader.Next(restart, &status); restart = false) {
    const char* buffer = detail::ListingBuffer();
    for (size_t offset = 0;;) {
      const detail::FileIdBothDirInfo* record = detail::RecordAt(buffer, offset);
      const size_t n = detail::NameUnits(record);
      detail::LeftEntry left;
      // What a listing would hand out or count: no private name of a run.
      if (n != 0 && n < MAX_PATH && !detail::IsDotOrDotDot(record->FileName, n) &&
          !detail::IsPrivate(record->FileName, n, record->FileAttributes, &left)) {
        return false;
      }
      if (record->NextEntryOffset == 0) break;
      offset += record->NextEntryOffset;
    }
  }
  return status >= 0;
}

Outcome OpenListed(Directory& parent, const Listing& listing, const Entry& entry, DirectoryPtr* out) {
  out->reset();
  if (parent.handle == nullptr) return Outcome::Failed(ERROR_INVALID_HANDLE);
  if (entry.kind != EntryKind::kDirectory) return Outcome::Failed(ERROR_DIRECTORY);
  HANDLE handle;
  NtStatus status = detail::OpenRelative(parent.handle, listing.Name(entry), entry.nameLength, detail::kListAccess,
                                         detail::kDirOptions, &handle);
  if (status < 0) return detail::EntryFailed(status);
  BY_HANDLE_FILE_INFORMATION checked;
  status = detail::CheckListed(handle, detail::ListedOf(entry), parent.identity, true, &checked);
  if (status < 0) {
    CloseHandle(handle);
    return detail::EntryFailed(status);
  }
  out->reset(new Directory);
  (*out)->handle = handle;
  (*out)->identity = detail::IdentityBelow(parent, checked);
  return Outcome();
}

void Release(Directory& dir) {
  if (dir.handle != nullptr) CloseHandle(dir.handle);
  dir.handle = nullptr;
}

Outcome Reopen(Directory& parent, const Listing& listing, const Entry& entry, Directory& released) {
  if (released.handle != nullptr) return Outcome();
  if (parent.handle == nullptr) return Outcome::Failed(ERROR_INVALID_HANDLE);
  HANDLE handle;
  NtStatus status = detail::OpenRelative(parent.handle, listing.Name(entry), entry.nameLength, detail::kListAccess,
                                         detail::kDirOptions, &handle);
  if (status < 0) return detail::EntryFailed(status);
  // The very directory first opened: its file ID and volume, no link.
  detail::Listed first;
  first.known = true;
  first.attributes = FILE_ATTRIBUTE_DIRECTORY;
  first.fileId.QuadPart = static_cast<LONGLONG>(released.identity.file);
  BY_HANDLE_FILE_INFORMATION checked;
  status = detail::CheckListed(handle, first, parent.identity, true, &checked);
  if (status >= 0 && !(detail::IdentityBelow(parent, checked) == released.identity)) status = detail::kStatusChanged;
  if (status < 0) {
    CloseHandle(handle);
    return detail::EntryFailed(status);
  }
  released.handle = handle;
  released.read = false;
  return Outcome();
}

bool LookUpPath(LPCWSTR path, DWORD* attributes, uint64_t* size) {
  WIN32_FIND_DATAW data;
  if (!detail::LookUpNamed(path, nullptr, nullptr, &data)) return false;
  *attributes = data.dwFileAttributes;
  *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}
size_t OpenDirectoryBudget() { return detail::kMostOpen; }

// Windows sets no limit on open handles that a walk could reach.
bool FitOpenDirectories(bool, bool, WString*) { return true; }

void StartPuttingBack(Directory* moveTarget) {
  detail::StartPuttingBackLeft();
  // The /move target, open since the command line was read: what a move into
  // it left there goes back now, through the directory opened.
  if (moveTarget != nullptr && moveTarget->handle != nullptr) {
    detail::PutBackLeftIn(moveTarget->handle, moveTarget->identity);
  }
}

}  // namespace os
