// What a run ended midway (killed, crashed, the power lost) leaves on
// Windows, and how a later run puts it back.
//
// The move to another volume keeps three kinds of files under private names
// for a moment: the copy under way ("new"), marked for deletion a moment
// after its creation and until it is complete, while its source is whole;
// the destination's former file set aside ("bak") until the source is gone;
// and the complete copy ("tmp"), no longer marked for deletion, until it is
// renamed into place (the source is marked for deletion only then, so it may
// be the only copy). Each name says what it holds and which run made it:
//
//   .oldsweep-KIND-PID-CREATED-N-NAME
//
// PID is the run's process ID, CREATED its process's creation time (FILETIME
// ticks, GetProcessTimes), N counts the names of the run, NAME is the
// destination's own name, left out where the whole would pass 255 units. A
// run is gone when no process has that ID, or the process that has it was
// created at another time, or has ended; where that cannot be told (the
// process cannot be opened) the name is left alone. A later run that is not
// /preview puts such an entry back (PutBackLeftIn) before it lists the
// directory: a "new" copy is removed, the others go back under the
// destination's name, or beside it under a visible one where that is taken.
// The listing never hands out a private name.
#include "platform/platform.h"
#include "platform/windows/internal.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/windows/calls.h"  // last: it redirects the layer's calls

namespace os::detail {
namespace {

constexpr WCHAR kNameStart[] = L".oldsweep-";
constexpr size_t kNameStartLength = sizeof kNameStart / sizeof(WCHAR) - 1;
constexpr size_t kNameLimit = 255;

uint64_t Ticks(const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

struct RunIdentity {
  DWORD pid = 0;
  uint64_t created = 0;  // 0: not known, and then no name of this run's is ever judged gone
  RunIdentity() {
    pid = GetCurrentProcessId();
    FILETIME created_, exited, kernel, user;
    if (GetProcessTimes(GetCurrentProcess(), &created_, &exited, &kernel, &user)) created = Ticks(created_);
  }
};

const RunIdentity& Me() {
  static const RunIdentity me;
  return me;
}

unsigned g_privateNames = 0;  // names handed out, for the next one
bool g_puttingBackLeft = false;

/// The directories looked through already (by identity): each once a run.
std::vector<DirIdentity>& LookedThrough() {
  static auto* dirs = new std::vector<DirIdentity>;  // lives as long as the process
  return *dirs;
}

/// A file this run put back under the destination's name: its ID and its
/// change time right after.
struct PutBackFile {
  LONGLONG file;
  LONGLONG change;
};

std::vector<PutBackFile>& PutBackFiles() {
  static auto* files = new std::vector<PutBackFile>;  // lives as long as the process
  return *files;
}

bool IdAndChange(HANDLE file, LONGLONG* id, LONGLONG* change) {
  LARGE_INTEGER index{};
  FileBasicInfo basic{};
  NtIoStatusBlock io{};
  if (NtQueryInformationFile(file, &io, &index, sizeof index, kFileInternalInformation) < 0 ||
      NtQueryInformationFile(file, &io, &basic, sizeof basic, kFileBasicInformation) < 0) {
    return false;
  }
  *id = index.QuadPart;
  *change = basic.ChangeTime.QuadPart;
  return true;
}

/// Reads the decimal digits at name[*at] up to the next '-'; false if there are none.
bool Number(const WCHAR* name, size_t length, size_t* at, uint64_t* value) {
  size_t i = *at;
  if (i >= length || name[i] < L'0' || name[i] > L'9') return false;
  *value = 0;
  for (; i < length && name[i] >= L'0' && name[i] <= L'9'; ++i) {
    if (*value > (~0ull - 9) / 10) return false;
    *value = *value * 10 + static_cast<unsigned>(name[i] - L'0');
  }
  if (i >= length || name[i] != L'-') return false;
  *at = i + 1;
  return true;
}

/// Names beside the entry's own name: "NAME.oldsweep-PID-N", or
/// "oldsweep-PID-N.kept" where that would be too long or there is no NAME.
bool PutBeside(HANDLE file, HANDLE dir, const WCHAR* name, size_t length) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    WCHAR beside[kNameLimit + 1];
    const unsigned index = ++g_privateNames;
    int n;
    if (length > 0 && length + 32 <= kNameLimit) {
      n = swprintf(beside, kNameLimit + 1, L"%.*ls.oldsweep-%lu-%u", static_cast<int>(length), name, Me().pid, index);
    } else {
      n = swprintf(beside, kNameLimit + 1, L"oldsweep-%lu-%u.kept", Me().pid, index);
    }
    if (n <= 0) return false;
    const NtStatus status = RenameByHandle(file, dir, beside, static_cast<size_t>(n), false);
    if (status >= 0) return true;
    if (status != kStatusObjectNameCollision) return false;
  }
  return false;
}

}  // namespace

size_t NewPrivateName(WCHAR (&out)[kPrivateNameUnits], const WCHAR* kind, const WCHAR* name, size_t length) {
  const RunIdentity& me = Me();
  const unsigned index = ++g_privateNames;
  const int n = swprintf(out, kPrivateNameUnits, L"%ls%ls-%lu-%llu-%u-", kNameStart, kind, me.pid,
                         static_cast<unsigned long long>(me.created), index);
  size_t units = n > 0 ? static_cast<size_t>(n) : 0;
  if (units + length <= kNameLimit) {
    memcpy(out + units, name, length * sizeof(WCHAR));
    units += length;
  }
  out[units] = 0;
  return units;
}

bool ParsePrivateName(const WCHAR* name, size_t length, LeftEntry* left) {
  if (length <= kNameStartLength + 4 || memcmp(name, kNameStart, kNameStartLength * sizeof(WCHAR)) != 0) return false;
  size_t at = kNameStartLength;
  if (memcmp(name + at, L"bak-", 4 * sizeof(WCHAR)) == 0) {
    left->kind = LeftEntry::kBackup;
  } else if (memcmp(name + at, L"tmp-", 4 * sizeof(WCHAR)) == 0) {
    left->kind = LeftEntry::kCopy;
  } else if (memcmp(name + at, L"new-", 4 * sizeof(WCHAR)) == 0) {
    left->kind = LeftEntry::kPartial;
  } else {
    return false;
  }
  at += 4;
  uint64_t pid = 0, index = 0;
  if (!Number(name, length, &at, &pid) || pid > 0xFFFFFFFFu || !Number(name, length, &at, &left->created) ||
      !Number(name, length, &at, &index)) {
    return false;
  }
  left->pid = static_cast<DWORD>(pid);
  left->name = name + at;
  left->nameLength = length - at;
  // Only a name that could be an entry's of this directory.
  const WCHAR* n = left->name;
  const size_t k = left->nameLength;
  if ((k == 1 && n[0] == L'.') || (k == 2 && n[0] == L'.' && n[1] == L'.')) return false;
  for (size_t i = 0; i < k; ++i) {
    if (n[i] == L'\\' || n[i] == L'/' || n[i] == L':' || n[i] == 0) return false;
  }
  return true;
}

bool IsOwnPrivateName(const LeftEntry& left) { return left.pid == Me().pid && left.created == Me().created; }

bool RunIsGone(const LeftEntry& left) {
  if (left.created == 0 || Me().created == 0 || IsOwnPrivateName(left)) return false;
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, left.pid);
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;  // no process has that ID
  bool gone = false;
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    gone = Ticks(created) != left.created;  // the ID is another process's now
    DWORD code = 0;
    // Ended, and only held open by someone: nothing of it works any more.
    if (!gone && GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) gone = true;
  }
  CloseHandle(process);
  return gone;
}

bool PuttingBackLeft() { return g_puttingBackLeft; }

void StartPuttingBackLeft() {
  g_puttingBackLeft = true;
  // Nothing was looked through before: a directory known by an identity
  // from then may be gone, and its identity another directory's now.
  LookedThrough().clear();
}

bool NoteLookedThrough(const DirIdentity& identity) {
  std::vector<DirIdentity>& seen = LookedThrough();
  for (const DirIdentity& d : seen) {
    if (d == identity) return false;
  }
  seen.push_back(identity);
  return true;
}

bool PutBackUnchanged(HANDLE file) {
  LONGLONG id = 0, change = 0;
  if (PutBackFiles().empty() || !IdAndChange(file, &id, &change)) return false;
  for (const PutBackFile& f : PutBackFiles()) {
    if (f.file == id && f.change == change) return true;
  }
  return false;
}

bool PutBackLeft(HANDLE dir, const WCHAR* taken, size_t takenLength, const LeftEntry& left) {
  HANDLE file;
  if (OpenRelative(dir, taken, takenLength, DELETE | FILE_READ_ATTRIBUTES,
                   kFileNonDirectoryFile | kFileOpenReparsePoint, &file) < 0) {
    return false;
  }
  if (left.kind == LeftEntry::kPartial) {
    // A copy under way, perhaps partial, whose source is whole: it goes.
    const bool removed = DeleteByHandle(file, false) >= 0;
    CloseHandle(file);
    return removed;
  }
  // Under its own name when that is free; beside it otherwise. Neither kind
  // is ever removed: a copy named complete may be the only one, its source
  // gone with the run.
  bool placed = false;
  if (left.nameLength > 0) {
    const NtStatus status = RenameByHandle(file, dir, left.name, left.nameLength, false);
    placed = status >= 0;
    // Its name changed now, but it was there before the run began: a move
    // may still replace it, as long as nothing changes it after this.
    PutBackFile record;
    if (placed && IdAndChange(file, &record.file, &record.change)) PutBackFiles().push_back(record);
    if (!placed && status != kStatusObjectNameCollision) {
      CloseHandle(file);
      return false;
    }
  }
  if (!placed) placed = PutBeside(file, dir, left.name, left.nameLength);
  CloseHandle(file);
  return placed;
}

void PutBackLeftIn(HANDLE dir, const DirIdentity& identity) {
  if (!g_puttingBackLeft || dir == nullptr) return;
  const bool known = identity.volume != 0 || identity.file != 0;
  if (known && !NoteLookedThrough(identity)) return;
  HANDLE scan;
  if (OpenRelative(dir, L"", 0, FILE_LIST_DIRECTORY, kFileDirectoryFile, &scan) < 0) return;
  // The names first, then the renames: a listing read while its directory
  // changes may show an entry twice, or not at all.
  std::vector<std::wstring> found;
  std::vector<ULONGLONG> buffer(8 * 1024);
  WCHAR maskText[] = L".oldsweep-*";
  NtUnicodeString mask{static_cast<USHORT>(11 * sizeof(WCHAR)), static_cast<USHORT>(11 * sizeof(WCHAR)), maskText};
  for (bool restart = true;; restart = false) {
    NtIoStatusBlock io{};
    const NtStatus status = NtQueryDirectoryFile(scan, nullptr, nullptr, nullptr, &io, buffer.data(),
                                                 static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG)),
                                                 kFileIdBothDirectoryInformation, FALSE, &mask, restart ? TRUE : FALSE);
    if (status < 0 || io.Information == 0) break;
    const char* records = reinterpret_cast<const char*>(buffer.data());
    for (size_t offset = 0;;) {
      const FileIdBothDirInfo* record = RecordAt(records, offset);
      LeftEntry left;
      if (!(record->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          ParsePrivateName(record->FileName, NameUnits(record), &left) && RunIsGone(left)) {
        found.emplace_back(record->FileName, NameUnits(record));
      }
      if (record->NextEntryOffset == 0) break;
      offset += record->NextEntryOffset;
    }
  }
  CloseHandle(scan);
  for (const std::wstring& name : found) {
    LeftEntry left;
    if (ParsePrivateName(name.data(), name.size(), &left)) PutBackLeft(dir, name.data(), name.size(), left);
  }
}

}  // namespace os::detail
