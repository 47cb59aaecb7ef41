// Windows: the directories the run holds open, and what a directory is.
#include <vector>

#include "platform/platform.h"

namespace os {
namespace {

// Volume serial and file index together identify a directory however its path was spelled;
// identity is written only on success.
bool IdentityOf(HANDLE handle, DirIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  identity->volume = info.dwVolumeSerialNumber;
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined: high 1 and low 2
  // give 0x100000002.
  identity->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// Open for the whole run; the system closes them at exit.
std::vector<HANDLE>& HeldDirectories() {
  // Never deleted, so no destructor at exit can leave a late caller with a dead list.
  static std::vector<HANDLE>& held = *new std::vector<HANDLE>;
  return held;
}

}  // namespace

bool HoldDirectory(LPCWSTR path, DirIdentity* identity) {
  // Links are followed here, so the identity is that of the directory reached. Opening a directory
  // needs FILE_FLAG_BACKUP_SEMANTICS.
  const HANDLE handle = CreateFileW(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (!IdentityOf(handle, identity)) {
    CloseHandle(handle);
    return false;
  }
  // The list now owns the handle.
  HeldDirectories().push_back(handle);
  return true;
}

void ReleaseHeldDirectories() {
  for (const HANDLE handle : HeldDirectories()) CloseHandle(handle);
  // Emptied so that a second call closes no handle twice.
  HeldDirectories().clear();
}

bool GetDirectoryIdentity(LPCWSTR path, DirIdentity* identity) {
  // Opens a link itself, not its destination, so the reparse check below can reject it.
  const HANDLE handle =
      CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                  !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  CloseHandle(handle);
  if (!ok) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace os
