// What the rooms of the Windows layer share: the few NT calls it makes, the
// extended form of a path, the reading of a listing, and the checks that an
// entry is still the one that was listed.
// Nothing outside src/platform/win32 includes this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace os::detail {

// --- NT declarations --------------------------------------------------------------
// The user-mode headers declare these partly or not at all; the layer names
// its own, with the system's layouts.

using NtStatus = LONG;

struct NtUnicodeString {
  USHORT Length;         // bytes, without a NUL
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};

struct NtObjectAttributes {
  ULONG Length;
  HANDLE RootDirectory;
  NtUnicodeString* ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};

struct NtIoStatusBlock {
  union {
    NtStatus Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};

/// FILE_ID_BOTH_DIR_INFORMATION, one record of a directory listing.
struct FileIdBothDirInfo {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;  // bytes
  ULONG EaSize;          // the reparse tag when FileAttributes has FILE_ATTRIBUTE_REPARSE_POINT
  CCHAR ShortNameLength;
  WCHAR ShortName[12];
  LARGE_INTEGER FileId;
  WCHAR FileName[1];
};

/// FILE_BASIC_INFORMATION; a time of 0 leaves that time as it is, attributes
/// of 0 leave the attributes as they are.
struct FileBasicInfo {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;
};

/// FILE_RENAME_INFORMATION; FileName relative to RootDirectory when set.
struct FileRenameInfo {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;  // bytes
  WCHAR FileName[1];
};

// Information classes (FILE_INFORMATION_CLASS) and other values used.
constexpr int kFileBasicInformation = 4;
constexpr int kFileStandardInformation = 5;
constexpr int kFileInternalInformation = 6;
constexpr int kFileNameInformation = 9;
constexpr int kFileRenameInformation = 10;
constexpr int kFileDispositionInformation = 13;
constexpr int kFileIdBothDirectoryInformation = 37;
constexpr int kFileDispositionInformationEx = 64;

constexpr ULONG kObjCaseInsensitive = 0x40;

constexpr ULONG kFileOpen = 1;    // FILE_OPEN
constexpr ULONG kFileCreate = 2;  // FILE_CREATE

constexpr ULONG kFileDirectoryFile = 0x1;
constexpr ULONG kFileSequentialOnly = 0x4;
constexpr ULONG kFileDeleteOnClose = 0x1000;
constexpr ULONG kFileSynchronousIoNonalert = 0x20;
constexpr ULONG kFileNonDirectoryFile = 0x40;
constexpr ULONG kFileOpenForBackupIntent = 0x4000;
constexpr ULONG kFileOpenReparsePoint = 0x200000;

constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;
constexpr ULONG kDispositionIgnoreReadOnly = 0x10;

constexpr NtStatus kStatusSuccess = 0;
constexpr NtStatus kStatusNotImplemented = static_cast<NtStatus>(0xC0000002);
constexpr NtStatus kStatusInvalidInfoClass = static_cast<NtStatus>(0xC0000003);
constexpr NtStatus kStatusInvalidParameter = static_cast<NtStatus>(0xC000000D);
constexpr NtStatus kStatusAccessDenied = static_cast<NtStatus>(0xC0000022);
constexpr NtStatus kStatusObjectNameNotFound = static_cast<NtStatus>(0xC0000034);
constexpr NtStatus kStatusObjectNameCollision = static_cast<NtStatus>(0xC0000035);
constexpr NtStatus kStatusObjectPathNotFound = static_cast<NtStatus>(0xC000003A);
constexpr NtStatus kStatusNotSupported = static_cast<NtStatus>(0xC00000BB);
constexpr NtStatus kStatusNotSameDevice = static_cast<NtStatus>(0xC00000D4);
constexpr NtStatus kStatusFileIsADirectory = static_cast<NtStatus>(0xC00000BA);
constexpr NtStatus kStatusNotADirectory = static_cast<NtStatus>(0xC0000103);
constexpr NtStatus kStatusNameTooLong = static_cast<NtStatus>(0xC0000106);
// The layer's own refusals: an entry that is no longer the one listed, or a
// link where a directory is needed.
constexpr NtStatus kStatusChanged = static_cast<NtStatus>(0xC00000D5);      // STATUS_FILE_RENAMED
constexpr NtStatus kStatusLinkRefused = static_cast<NtStatus>(0xC0000279);  // STATUS_IO_REPARSE_TAG_NOT_HANDLED

/// The tag given to a reparse point whose tag the listing leaves out (Wine
/// lists a symbolic link with none): it is taken for a link.
constexpr DWORD kUnknownLinkTag = IO_REPARSE_TAG_SYMLINK;

/// The Win32 error of a failed status: the system's, and for the layer's own
/// refusals ERROR_FILE_INVALID (not the entry listed) and
/// ERROR_CANT_ACCESS_FILE (a link where a directory is needed).
DWORD ErrorOf(NtStatus status);
/// Sets the thread's last error from the status (ErrorOf); false for a failure.
bool Succeeded(NtStatus status);

// --- Paths ----------------------------------------------------------------------

/// The full path of path as the system makes it from a typed path, except
/// that no blank or dot at the end of a component is dropped (paths.cpp).
/// Empty on failure or beyond kPathLimit.
WString FullPathAsTyped(const WCHAR* path, size_t length);
/// The extended form (\\?\C:\..., \\?\UNC\server\share\...) of the full path
/// of path (FullPathAsTyped); a path already in an extended or device form
/// stays as it is. Empty on failure or beyond kPathLimit.
WString ExtendedPath(const WCHAR* path, size_t length);
inline bool IsSeparatorChar(WCHAR c) { return c == L'\\' || c == L'/'; }
/// Opens the directory that the path names, as the system resolves it (its
/// extended form; "" is the current directory), for listing; nullptr on
/// failure. For what is named by a path before anything is opened.
HANDLE OpenByPath(const WCHAR* dir, size_t length);

// --- Entries opened and checked (entry_checks.cpp, listing.cpp, files.cpp) --------------

/// What a listing said about an entry; what the checks compare with.
struct Listed {
  bool known = false;
  ULONG attributes = 0;
  DWORD tag = 0;
  LARGE_INTEGER fileId{};
  LARGE_INTEGER lastWrite{};
};

/// The system's name of a directory (volume-relative), as the first check of
/// a file in it read it: what CheckOwnName compares a file's own name with.
struct DirName {
  DirIdentity identity;
  WString name;
  bool known = false;
};

/// Where a call on an entry goes: the directory to work relative to, the name
/// relative to it, and what is known of the entry.
struct Entry {
  HANDLE dir = nullptr;
  const WCHAR* name = nullptr;
  size_t nameLength = 0;
  DirIdentity dirIdentity;  // what dir is
  /// The name of dir kept for the checks of its files: the open directory's
  /// own (os::Directory::ownName).
  DirName* dirName = nullptr;
};

/// Looks the name up in the directory by a listing of its own: the entry
/// whose name equals name, letter case ignored where the system ignores it,
/// never an 8.3 alias. False when there is none.
bool LookupEntry(HANDLE dir, const WCHAR* name, size_t length, Listed* listed, WIN32_FIND_DATAW* data);

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/// NtCreateFile of name relative to dir (synchronous; sharing everything
/// unless told).
NtStatus OpenRelative(HANDLE dir, const WCHAR* name, size_t length, ACCESS_MASK access, ULONG options, HANDLE* out,
                      ULONG disposition = kFileOpen, ULONG attributes = 0, ULONG share = kShareAll);
/// Whether the open handle is still the entry listed: the same file on the
/// volume of its directory, and for a file the same last write; a name
/// surrogate (link, junction, mount point) is never the entry. Fails with
/// kStatusChanged or kStatusLinkRefused. checked, when given, receives what
/// the handle was found to be.
NtStatus CheckListed(HANDLE handle, const Listed& listed, const DirIdentity& dirIdentity, bool isDirectory,
                     BY_HANDLE_FILE_INFORMATION* checked = nullptr);
/// What the open directory is.
bool IdentityOf(HANDLE handle, DirIdentity* identity);
DirIdentity IdentityFrom(const BY_HANDLE_FILE_INFORMATION& info);
/// GetFileInformationByHandle, and where that fails (under Wine past about
/// 4,090 characters, the Linux path limit) the same from the basic,
/// standard, internal and ID information classes, which still answer there;
/// a volume serial number that cannot be had then is 0 (unknown).
bool FileInformation(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info);
/// Whether the open file is known to be the entry e names by its own name
/// too: the system's name of the handle must be the name of e's directory
/// followed by e's name. Wine lists a Linux link to a file as a plain file
/// with its target's file ID and opens the target, whose name this is not.
/// Where the system gives no name (Wine past its path limit) there is
/// nothing to compare, and the check holds. Fails with kStatusLinkRefused.
NtStatus CheckOwnName(HANDLE file, const Entry& e);
/// Opens the entry of e, checked against what its listing showed (CheckListed,
/// and for a file CheckOwnName); closed again when the check fails.
NtStatus OpenChecked(const Entry& e, const Listed& listed, ACCESS_MASK access, bool isDirectory, HANDLE* out,
                     BY_HANDLE_FILE_INFORMATION* checked = nullptr);
/// Gives the entry of e, checked against its listing, the attributes.
NtStatus SetAttributesChecked(const Entry& e, const Listed& listed, DWORD attributes);
/// Deletes the entry of e by handle, checked against its listing first: a
/// file whatever its read-only attribute, a directory only when empty.
/// Under Wine a delete that did not happen is found by a look-up afterwards
/// (kStatusAccessDenied).
NtStatus DeleteChecked(const Entry& e, const Listed& listed, bool isDirectory);
/// Moves the file of source, checked against its listing, to the name of
/// target: replacing a file there (when replaceExisting) only when it changed
/// before the run began, and to another volume (when copyAllowed) by the
/// copying move.
/// False with the last error set, and where the source could not be opened
/// as the file listed, *sourceRefused (when given) that status.
bool MoveChecked(const Entry& source, const Listed& listed, const Entry& target, bool replaceExisting, bool copyAllowed,
                 NtStatus* sourceRefused = nullptr);
/// Whether a reparse point with this tag counts as a link.
inline bool IsLinkTag(DWORD tag) { return tag == 0 || IsReparseTagNameSurrogate(tag); }

/// Renames the open file to name relative to dir.
NtStatus RenameByHandle(HANDLE file, HANDLE dir, const WCHAR* name, size_t length, bool replace);

/// The most directories the walk keeps open: as many as the Linux build
/// keeps under the usual descriptor limit, so that both let go of and open
/// again the same levels and hold the same memory.
constexpr size_t kMostOpen = 256;

/// One read of a listing (FileIdBothDirectoryInformation) into the layer's
/// listing buffer (ListingBuffer), which the next read overwrites; bytes
/// receives how much it holds (0 at the end of the listing).
NtStatus ReadListing(HANDLE dir, bool restart, NtUnicodeString* mask, bool single, ULONG_PTR* bytes);
const char* ListingBuffer();
/// Whether the read's status is the end of a listing rather than a failure.
constexpr bool ListingEnded(NtStatus status) {
  return status == static_cast<NtStatus>(0x80000006) /* STATUS_NO_MORE_FILES */ ||
         status == static_cast<NtStatus>(0xC000000F) /* STATUS_NO_SUCH_FILE */;
}

/// How a directory is opened for listing and for the way through.
constexpr ACCESS_MASK kListAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
constexpr ULONG kDirOptions = kFileDirectoryFile | kFileOpenReparsePoint;
/// The record at offset in a listing buffer, its name's length in units,
/// and what it says of its entry.
const FileIdBothDirInfo* RecordAt(const char* buffer, size_t offset);
size_t NameUnits(const FileIdBothDirInfo* record);
Listed ListedOf(const FileIdBothDirInfo* record);

/// Marks the open file for deletion: POSIX semantics where the system has
/// them (the name goes at once), else deleted when the last handle closes.
NtStatus DeleteByHandle(HANDLE handle, bool ignoreReadOnly);

// --- The copying move (copy_move.cpp) -----------------------------------------------

/// What a copying move leaves open for its last step: the copy, under the
/// destination's name, and the destination file it found there, taken aside
/// under a private name beside it (nullptr when there was none).
struct PlacedCopy {
  HANDLE copy = nullptr;
  HANDLE aside = nullptr;
};

/// The move to another volume: a copy in a temporary file beside the
/// destination, flushed, and renamed to the destination's name, an existing
/// destination file (replace) first taken aside, and the source marked for
/// deletion. source is the checked source, open with DELETE access, and
/// before what it was when it was opened. Any failure undoes the copy and
/// leaves source and destination as they were. On success placed holds the
/// copy and what was taken aside, for SourceGoneOrCopyTakenBack once the
/// caller has closed source.
bool CopyThenReplace(HANDLE source, const BY_HANDLE_FILE_INFORMATION& before, const Entry& from, const Entry& to,
                     bool replace, PlacedCopy* placed);
/// After the copying move, with every handle of the source closed: true when
/// the source is gone (or going: another handle holds it marked for
/// deletion), and then the destination file taken aside goes. Where the
/// source still stands, the same file (the system reported the mark and
/// removed nothing: Wine, for a file the Linux side keeps from being
/// removed), the copy is removed and the file taken aside goes back to its
/// name: false, with ERROR_ACCESS_DENIED. Closes the handles of placed.
bool SourceGoneOrCopyTakenBack(const PlacedCopy& placed, const Entry& from, const Entry& to,
                               const BY_HANDLE_FILE_INFORMATION& before);
/// As the run ends: tries once more to give each destination file taken aside
/// whose name could not be given back at once its name.
void GiveBackLeftAside();

// --- What a run ended midway leaves (left.cpp) ---------------------------------------

/// Room for a private name: at most 255 units and a NUL.
constexpr size_t kPrivateNameUnits = 256;
/// A private name of this run's of the kind (L"bak": a destination set
/// aside; L"new": a copy under way; L"tmp": a complete copy), with the destination's own name where it fits;
/// returns its length in units.
size_t NewPrivateName(WCHAR (&out)[kPrivateNameUnits], const WCHAR* kind, const WCHAR* name, size_t length);

/// What a private name says.
struct LeftEntry {
  enum Kind { kBackup, kCopy, kPartial } kind = kBackup;
  DWORD pid = 0;
  uint64_t created = 0;
  const WCHAR* name = nullptr;  // the destination's own name, in the name parsed; may be empty
  size_t nameLength = 0;
};
/// Reads a private name (of this run's or another's); false for any other name.
bool ParsePrivateName(const WCHAR* name, size_t length, LeftEntry* left);
/// Whether the run that made the name is known to be gone.
bool RunIsGone(const LeftEntry& left);
/// Whether this run puts back what gone runs left (not under /preview).
bool PuttingBackLeft();
/// From here on the run puts back what gone runs left, in every directory
/// (none counts as looked through yet).
void StartPuttingBackLeft();
/// Notes that the directory is looked through for what gone runs left (by
/// PutBackLeftIn or a listing that does it): false when it was already.
bool NoteLookedThrough(const DirIdentity& identity);
/// Puts the entry back under its own name, or beside it under a visible one
/// where that is taken; a copy under way is removed. False where it stays as
/// it is.
bool PutBackLeft(HANDLE dir, const WCHAR* taken, size_t takenLength, const LeftEntry& left);
/// Whether the open file is one this run put back under its own name,
/// unchanged since (its change time as the put-back left it).
bool PutBackUnchanged(HANDLE file);
/// Puts back what gone runs left in the directory, once a run for each
/// directory (by identity; each time where that is not known), when this run
/// puts back at all.
void PutBackLeftIn(HANDLE dir, const DirIdentity& identity);

}  // namespace os::detail

extern "C" {
os::detail::NtStatus NTAPI NtCreateFile(HANDLE* file, ACCESS_MASK access, os::detail::NtObjectAttributes* object,
                                        os::detail::NtIoStatusBlock* io, LARGE_INTEGER* allocationSize,
                                        ULONG attributes, ULONG share, ULONG disposition, ULONG options, PVOID ea,
                                        ULONG eaLength);
os::detail::NtStatus NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc, PVOID apcContext,
                                                os::detail::NtIoStatusBlock* io, PVOID buffer, ULONG length,
                                                int informationClass, BOOLEAN singleEntry,
                                                os::detail::NtUnicodeString* mask, BOOLEAN restartScan);
os::detail::NtStatus NTAPI NtQueryInformationFile(HANDLE file, os::detail::NtIoStatusBlock* io, PVOID buffer,
                                                  ULONG length, int informationClass);
os::detail::NtStatus NTAPI NtSetInformationFile(HANDLE file, os::detail::NtIoStatusBlock* io, PVOID buffer,
                                                ULONG length, int informationClass);
ULONG NTAPI RtlNtStatusToDosError(os::detail::NtStatus status);
}
