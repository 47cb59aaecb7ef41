// The move to another volume on Windows: a copy beside the destination, made
// durable, renamed to its name, and the source deleted with that rename. The
// source is marked for deletion before the rename and the mark is taken back
// when the rename fails, so that no failure leaves the data in neither place.
// An existing destination file is never replaced in one step: it is taken
// aside under a private name first and removed only once the source is gone,
// so that a source that stays (Wine reports the delete of a file that Linux
// keeps from being removed, and keeps it) gets it back. The copy is marked for
// deletion from its creation until just before the rename (and before the
// source's mark), so that a run ended at any moment of the copy (killed, too)
// leaves nothing behind in the destination. The source is read through a
// handle that lets nobody write it, and the copy counts only when it holds
// the source's size and last write exactly.
//
// A run killed between those steps can leave the file set aside, or the
// complete copy between its unmarking and its rename, under a private name
// that says what it holds and which run made it (left.cpp): the next run
// that finds that run gone gives it the destination's name, or one beside
// it.
#include "platform/platform.h"
#include "platform/windows/internal.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/calls.h"  // last: it redirects the layer's calls

namespace os::detail {
namespace {

constexpr DWORD kChunk = 1 << 20;

// A copy under way is finished or undone before a console event ends the
// process: the handler waits for it, and no further copy begins after.
SRWLOCK g_copyLock = SRWLOCK_INIT;
bool g_handlerInstalled = false;

BOOL WINAPI WaitForCopy(DWORD) {
  AcquireSRWLockExclusive(&g_copyLock);  // held until the process ends
  return FALSE;
}

class CopyGuard {
 public:
  CopyGuard() {
    if (!g_handlerInstalled) {
      // Handlers run last registered first: this one before the program's.
      g_handlerInstalled = SetConsoleCtrlHandler(WaitForCopy, TRUE) != 0;
    }
    AcquireSRWLockExclusive(&g_copyLock);
  }
  ~CopyGuard() { ReleaseSRWLockExclusive(&g_copyLock); }
  CopyGuard(const CopyGuard&) = delete;
  CopyGuard& operator=(const CopyGuard&) = delete;
};

struct Version {
  uint64_t file = 0;
  uint64_t size = 0;
  uint64_t write = 0;
  friend bool operator==(const Version&, const Version&) = default;
};

Version VersionFrom(const BY_HANDLE_FILE_INFORMATION& info) {
  Version v;
  v.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  v.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  v.write = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  return v;
}

bool VersionOf(HANDLE handle, Version* v, BY_HANDLE_FILE_INFORMATION* info) {
  if (!FileInformation(handle, info)) return false;
  *v = VersionFrom(*info);
  return true;
}

LARGE_INTEGER Ticks(const FILETIME& t) {
  LARGE_INTEGER value;
  value.QuadPart = static_cast<LONGLONG>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return value;
}

/// Copies the data up to its end, or up to size: a file that is longer or
/// shorter than that shows in its version afterwards, and in copied, the
/// number of bytes copied.
bool CopyData(HANDLE in, HANDLE out, uint64_t size, uint64_t* copied) {
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (*copied = 0; *copied < size;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer.get(), kChunk, &got, nullptr)) return false;
    if (got == 0) return true;
    for (DWORD done = 0; done < got;) {
      DWORD wrote = 0;
      if (!SystemWriteFile(out, buffer.get() + done, got - done, &wrote, nullptr) || wrote == 0) return false;
      done += wrote;
    }
    *copied += got;
  }
  return true;
}

NtStatus SetDisposition(HANDLE handle, bool remove) {
  BOOLEAN value = remove ? TRUE : FALSE;
  NtIoStatusBlock io{};
  return NtSetInformationFile(handle, &io, &value, sizeof value, kFileDispositionInformation);
}

/// Marks the open copy for deletion; should that fail, a second handle opened
/// through this one (the same file, whatever its name leads to now) deletes it
/// when it closes. False when neither works.
bool RemoveWhenClosed(HANDLE copy) {
  if (SetDisposition(copy, true) >= 0) return true;
  HANDLE again;
  if (OpenRelative(copy, L"", 0, DELETE, kFileNonDirectoryFile | kFileDeleteOnClose, &again) < 0) return false;
  CloseHandle(again);
  return true;
}

/// Creates a new file in the destination's directory under a private name
/// of the run's for a copy under way, which carries the destination's name,
/// marked for deletion when its last handle closes (a moment after its
/// creation: a run killed in between leaves it, empty, under that name).
bool CreateTemporary(const Entry& to, HANDLE* out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    WCHAR name[kPrivateNameUnits];
    const size_t n = NewPrivateName(name, L"new", to.name, to.nameLength);
    const NtStatus status =
        OpenRelative(to.dir, name, n, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
                     kFileNonDirectoryFile | kFileSequentialOnly, out, kFileCreate, FILE_ATTRIBUTE_NORMAL);
    if (status >= 0) {
      if (Succeeded(SetDisposition(*out, true))) return true;
      const DWORD error = GetLastError();
      RemoveWhenClosed(*out);
      CloseHandle(*out);
      *out = nullptr;
      SetLastError(error);
      return false;
    }
    if (status != kStatusObjectNameCollision) return Succeeded(status);
  }
  return false;
}

/// Renames the copy, complete and no longer marked for deletion, to a
/// private name that says so.
bool NameComplete(HANDLE copy, const Entry& to) {
  NtStatus status = kStatusObjectNameCollision;
  for (int attempt = 0; attempt < 100 && status == kStatusObjectNameCollision; ++attempt) {
    WCHAR name[kPrivateNameUnits];
    const size_t n = NewPrivateName(name, L"tmp", to.name, to.nameLength);
    status = RenameByHandle(copy, to.dir, name, n, false);
  }
  return Succeeded(status);
}

/// Takes the file under the destination's name aside, renamed by handle to
/// a private name in the same directory; *aside stays nullptr when no file is
/// there (any more).
bool TakeAside(const Entry& to, HANDLE* aside) {
  *aside = nullptr;
  HANDLE file;
  NtStatus status = OpenRelative(to.dir, to.name, to.nameLength, DELETE | FILE_READ_ATTRIBUTES,
                                 kFileNonDirectoryFile | kFileOpenReparsePoint, &file);
  if (status == kStatusObjectNameNotFound) return true;
  if (!Succeeded(status)) return false;
  // A read-only file is not replaced (nor could it be removed once aside).
  FileBasicInfo basic{};
  NtIoStatusBlock io{};
  status = NtQueryInformationFile(file, &io, &basic, sizeof basic, kFileBasicInformation);
  if (status >= 0 && (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) status = kStatusAccessDenied;
  for (int attempt = 0; status >= 0 && attempt < 100; ++attempt) {
    WCHAR name[kPrivateNameUnits];
    const size_t n = NewPrivateName(name, L"bak", to.name, to.nameLength);
    status = RenameByHandle(file, to.dir, name, n, false);
    if (status >= 0) {
      *aside = file;
      return true;
    }
    if (status != kStatusObjectNameCollision) break;
  }
  Succeeded(status);
  const DWORD error = GetLastError();
  CloseHandle(file);
  SetLastError(error);
  return false;
}

/// A file taken aside whose name could not be given back at once, with a
/// handle of its own on the directory, to be tried again as the run ends.
struct LeftAside {
  HANDLE file;
  HANDLE dir;
  std::wstring name;
};

std::vector<LeftAside>& LeftAsideFiles() {
  static auto* files = new std::vector<LeftAside>;  // lives as long as the process
  return *files;
}

/// Gives the file taken aside its name back (tried twice) and closes it; one
/// that cannot go back yet is tried again as the run ends (GiveBackLeftAside),
/// and stays under its private name only where that fails too, or where its
/// directory cannot be kept.
void PutBack(HANDLE aside, const Entry& to) {
  if (RenameByHandle(aside, to.dir, to.name, to.nameLength, false) >= 0 ||
      RenameByHandle(aside, to.dir, to.name, to.nameLength, false) >= 0) {
    CloseHandle(aside);
    return;
  }
  HANDLE dir = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), to.dir, GetCurrentProcess(), &dir, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    LeftAsideFiles().push_back(LeftAside{aside, dir, std::wstring(to.name, to.nameLength)});
    return;
  }
  CloseHandle(aside);
}

}  // namespace

void GiveBackLeftAside() {
  for (const LeftAside& left : LeftAsideFiles()) {
    if (RenameByHandle(left.file, left.dir, left.name.c_str(), left.name.size(), false) < 0) {
      RenameByHandle(left.file, left.dir, left.name.c_str(), left.name.size(), false);
    }
    CloseHandle(left.file);
    CloseHandle(left.dir);
  }
  LeftAsideFiles().clear();
}

namespace {

/// The handles of a copying move under way, for its undoing.
struct CopyUnderWay {
  HANDLE source = nullptr;  // the checked source, open with DELETE access
  HANDLE in = nullptr;      // the source, open for reading
  HANDLE out = nullptr;     // the copy
  HANDLE aside = nullptr;   // the destination file taken aside
  bool marked = false;      // the source marked for deletion
};

/// Undoes the copying move as far as it came, with the last error kept:
/// the file aside back under its name, the source's mark taken back and the
/// copy removed; false.
bool Abandon(const CopyUnderWay& c, const Entry& to) {
  const DWORD error = GetLastError();
  if (c.aside != nullptr) PutBack(c.aside, to);
  // A source whose mark cannot be taken back goes when its handles close:
  // then the copy stays, under its temporary name, and holds the data.
  bool sourceStays = true;
  if (c.marked) sourceStays = SetDisposition(c.source, false) >= 0 || SetDisposition(c.source, false) >= 0;
  if (c.out != nullptr) {
    if (!sourceStays) {
      if (SetDisposition(c.out, false) < 0) SetDisposition(c.out, false);
    } else {
      RemoveWhenClosed(c.out);  // should the mark have been taken back
    }
    CloseHandle(c.out);
  }
  CloseHandle(c.in);
  SetLastError(error);
  return false;
}

/// Gives the copy the source's attributes that can be set, read-only left
/// out (a read-only copy could not be taken back), then its times, in a call
/// of their own, since setting attributes may read the file (Wine does) and
/// so move its access; and flushes it.
bool FinishCopy(HANDLE out, const BY_HANDLE_FILE_INFORMATION& info) {
  constexpr DWORD kSettable = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                              FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  FileBasicInfo attributes{};
  attributes.FileAttributes =
      (info.dwFileAttributes & kSettable) ? (info.dwFileAttributes & kSettable) : FILE_ATTRIBUTE_NORMAL;
  FileBasicInfo times{};
  times.CreationTime = Ticks(info.ftCreationTime);
  times.LastAccessTime = Ticks(info.ftLastAccessTime);
  times.LastWriteTime = Ticks(info.ftLastWriteTime);
  NtIoStatusBlock io{};
  return Succeeded(NtSetInformationFile(out, &io, &attributes, sizeof attributes, kFileBasicInformation)) &&
         Succeeded(NtSetInformationFile(out, &io, &times, sizeof times, kFileBasicInformation)) &&
         SystemFlushFileBuffers(out);
}

}  // namespace

bool CopyThenReplace(HANDLE source, const BY_HANDLE_FILE_INFORMATION& opened, const Entry& from, const Entry& to,
                     bool replace, PlacedCopy* placed) {
  *placed = PlacedCopy{};
  // The source as its check read it: what is copied, and what it must still be.
  const BY_HANDLE_FILE_INFORMATION& info = opened;
  const Version before = VersionFrom(opened);
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    // A link is not copied as its target's data.
    SetLastError(ERROR_NOT_SAME_DEVICE);
    return false;
  }
  CopyGuard guard;
  CopyUnderWay c;
  c.source = source;
  // Nobody may write the source while it is read: a writer that holds it
  // open already makes the open fail, and none can open it after.
  if (!Succeeded(OpenRelative(from.dir, from.name, from.nameLength, FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                              kFileNonDirectoryFile | kFileOpenReparsePoint | kFileSequentialOnly, &c.in, kFileOpen, 0,
                              FILE_SHARE_READ | FILE_SHARE_DELETE))) {
    return false;
  }
  Version reading;
  BY_HANDLE_FILE_INFORMATION inInfo;
  if (!VersionOf(c.in, &reading, &inInfo) || !(reading == before)) {
    SetLastError(ERROR_FILE_INVALID);
    return Abandon(c, to);
  }
  if (!CreateTemporary(to, &c.out)) return Abandon(c, to);
  uint64_t copied = 0;
  if (!CopyData(c.in, c.out, before.size, &copied) || !FinishCopy(c.out, info)) return Abandon(c, to);
  // The source must still be the one copied, whole, when the copy takes its
  // place: its size and last write as they were, and every byte of it read.
  Version after;
  BY_HANDLE_FILE_INFORMATION now;
  if (!VersionOf(source, &after, &now) || !(after == before) || copied != before.size) {
    SetLastError(ERROR_FILE_INVALID);
    return Abandon(c, to);
  }
  // Aside before the source is marked: a run ended in between leaves the
  // source whole and no copy, only the file aside under its private name.
  if (replace && !TakeAside(to, &c.aside)) return Abandon(c, to);
  // The copy kept from here on (a file marked for deletion cannot be renamed),
  // and only then the source marked: a run killed between the two leaves the
  // data in both, never in neither.
  if (!Succeeded(SetDisposition(c.out, false))) return Abandon(c, to);
  // Complete and kept: named so from here on. A run killed before this leaves
  // at most a copy under way (a "new" one, emptied or not), whose source is
  // whole, and which the next run removes; after it, a copy that may be the
  // only one, which the next run gives the destination's name.
  if (!NameComplete(c.out, to)) return Abandon(c, to);
  // Deletable, and deleted when its handles close, unless the mark is taken back.
  if (!Succeeded(SetDisposition(source, true))) return Abandon(c, to);
  c.marked = true;
  // Never over a file: one that came under the name since is left alone.
  if (!Succeeded(RenameByHandle(c.out, to.dir, to.name, to.nameLength, false))) return Abandon(c, to);
  placed->copy = c.out;
  placed->aside = c.aside;
  CloseHandle(c.in);
  return true;
}

bool SourceGoneOrCopyTakenBack(const PlacedCopy& placed, const Entry& from, const Entry& to,
                               const BY_HANDLE_FILE_INFORMATION& before) {
  // A source that cannot be opened is gone, or marked for deletion while
  // another handle holds it (it goes when that one closes).
  HANDLE source;
  bool stays = false;
  if (OpenRelative(from.dir, from.name, from.nameLength, FILE_READ_ATTRIBUTES,
                   kFileNonDirectoryFile | kFileOpenReparsePoint, &source) >= 0) {
    BY_HANDLE_FILE_INFORMATION now;
    stays = FileInformation(source, &now) && VersionFrom(now).file == VersionFrom(before).file;
    CloseHandle(source);
  }
  if (stays) {
    // The source is whole: the copy goes, and the destination is as it was.
    RemoveWhenClosed(placed.copy);
    CloseHandle(placed.copy);
    if (placed.aside != nullptr) PutBack(placed.aside, to);
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  CloseHandle(placed.copy);
  if (placed.aside != nullptr) {
    RemoveWhenClosed(placed.aside);
    CloseHandle(placed.aside);
  }
  return true;
}

}  // namespace os::detail
