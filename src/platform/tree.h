// The seam of open directories and listed entries: what the walk holds and
// what it acts on.
//
// The walk opens the base directory and the /move target by their paths,
// once, and everything below them relative to a directory it holds open: a
// subdirectory as its parent's listing handed it out, a destination
// directory by the name of the walked one. Each call acts on the entry it is
// handed, in the directory it is handed, and on nothing else:
//
// - The entry acted on is the entry listed. A call takes the entry first (it
//   opens it, or renames it to a private name of the run) and only then
//   checks that it is the file the listing showed (the same file number and,
//   for a file, the same last write); anything else that stands under the
//   name by then is left as it is, or put back, and the call fails with
//   kChangedReason. A link is acted on itself, never what it points to.
// - Nothing is reached through a link. A directory is opened relative to its
//   open parent, following no link and crossing no mount point, and must be
//   the directory listed. A name is acted on exactly as it is listed, to its
//   last dot and blank.
// - Nothing the run placed is replaced. A move replaces an existing
//   destination file only when that file last changed before the run began.
// - The last copy of any data is never removed. A move to another volume or
//   file system copies first and removes the source only once the copy has
//   taken the destination's place; whatever fails on the way leaves the
//   source, and a destination that was there, as they were.
// - An interruption hides nothing. A terminating signal that comes during an
//   action waits until the action is done or undone (Linux); what a kill
//   leaves is under a private name that a later run's listing puts back.
//
// Every failure carries its reason (Outcome). The report shows only that an
// action failed; the reason is for the layer's tests and the failure switch.
//
// The layers implement this in their own folders (linux/, windows/), with the
// text they find simplest: an entry's name is UTF-16 for the matcher and the
// report on both builds, and the layer keeps its own form of it beside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/growing_array.h"
#include "platform/name_pattern.h"
#include "platform/platform.h"

namespace os {

/// What a call came to: done, or the reason it was not: errno on Linux, the
/// Win32 error code on Windows (the layer's own reasons below), never 0.
class [[nodiscard]] Outcome {
 public:
  constexpr Outcome() = default;
  static constexpr Outcome Failed(uint32_t reason) { return Outcome(reason == 0 ? kUnknownReason : reason); }
  constexpr bool Done() const { return reason_ == 0; }
  constexpr uint32_t Reason() const { return reason_; }
  /// A failure whose cause the system did not tell.
  static constexpr uint32_t kUnknownReason = 0xFFFFFFFFu;

 private:
  constexpr explicit Outcome(uint32_t reason) : reason_(reason) {}
  uint32_t reason_ = 0;
};

/// The reason of a call refused because the entry or directory under the name
/// is no longer the one listed or opened (another file, written since, a link
/// now, gone): ESTALE on Linux, ERROR_FILE_INVALID on Windows.
extern const uint32_t kChangedReason;

/// What a listed entry is.
enum class EntryKind : uint8_t {
  kFile,        // a regular file
  kDirectory,   // a directory of the listed directory's own volume, no link
  kLink,        // a symbolic link, a junction or another name surrogate
  kMountPoint,  // another volume or file system mounted here
  kOther,       // a device, a pipe, a socket
  kUnknown,     // the listing did not tell and the entry's own status could not be read
};

/// An entry as its directory's listing handed it out. Its names lie in the
/// listing (Listing::Name; the layer's own form at nativeAt).
struct Entry {
  uint32_t nameAt = 0;
  uint32_t nameLength = 0;  // UTF-16 units
  uint32_t nativeAt = 0;
  uint32_t nativeLength = 0;
  EntryKind kind = EntryKind::kUnknown;
  /// Its name matched the listing's pattern: its details below were read,
  /// unless detailsUnknown. An entry that did not match carries its kind,
  /// identity and the FILE_ATTRIBUTE_DIRECTORY and FILE_ATTRIBUTE_REPARSE_POINT
  /// bits alone.
  bool matched = false;
  /// Listed, but its own status could not be read (a directory that may be
  /// read but not searched, mode r--): its attributes are only what the
  /// listing tells (the kind's bits, FILE_ATTRIBUTE_HIDDEN by the name), its
  /// stamps are zero, and it is never acted on or walked into.
  bool detailsUnknown = false;
  /// As a Windows search gives them (FILE_ATTRIBUTE_*). Linux: READONLY when
  /// the owner may not write, HIDDEN for a name that begins with a dot,
  /// DIRECTORY, REPARSE_POINT for a link and a mount point, DEVICE for kOther.
  DWORD attributes = 0;
  /// Of a reparse point: its tag (Linux: a symbolic link's or a mount point's).
  DWORD reparseTag = 0;
  /// Its volume (0 where the listing does not tell it) and file number.
  DirIdentity identity;
  /// The stamps the request asked for (others may be zero), and always the
  /// last write.
  FILETIME write{};
  FILETIME creation{};
  FILETIME access{};
};

/// One listing of a directory, kept by the walk while it is in that
/// directory or below it.
struct Listing {
  /// Every entry the listing handed out, in the order the directory lists
  /// them; "." and ".." and the private names of runs are never among them.
  GrowingArray<Entry> entries;
  /// The entries that neither matched the pattern nor may be walked into
  /// (files, devices): passed over, only counted. They stay in the directory.
  uint64_t passedOver = 0;
  GrowingArray<WCHAR> names;  // every entry's name, one after the other
  GrowingArray<char> native;  // the layer's own forms of them

  const WCHAR* Name(const Entry& e) const { return names.data() + e.nameAt; }
  void Clear() {
    entries.clear();
    names.clear();
    native.clear();
    passedOver = 0;
  }
};

/// What a listing is to hand out.
struct ListRequest {
  /// The entries whose names match it are described in full (Entry::matched),
  /// letter case ignored where names ignore it; nullptr: none is.
  const NamePattern* pattern = nullptr;
  /// The pattern names one entry (no wildcard in it): it may be looked up
  /// rather than listed, when no subdirectories are wanted.
  bool literal = false;
  /// The stamps the matched entries need (os::Stamps); the last write always.
  unsigned stamps = kEveryStamp;
  /// Whether the entries that may be walked into are wanted too: every
  /// directory, link, mount point and entry of unknown kind, whether or not
  /// it matched. Else only matched entries are handed out, and the others
  /// are passed over.
  bool subdirectories = false;
  /// Asked of each entry that matched, once it is described (its names may
  /// not be in the listing yet): whether the listing is to hand it out. One
  /// it is not to is only counted in passedOver, as an entry that did not
  /// match. Null: every one is handed out.
  bool (*keep)(void* context, const Entry& entry) = nullptr;
  void* keepContext = nullptr;
};

/// An open directory: what it is (its identity, kept while its handle is
/// released), its handle, and what the layer learned about it. The layer's
/// own type; it is closed when its DirectoryPtr goes.
struct Directory;
struct DirectoryCloser {
  void operator()(Directory* dir) const;
};
using DirectoryPtr = std::unique_ptr<Directory, DirectoryCloser>;

/// What the directory is, whatever path names it; kept while released.
DirIdentity IdentityOf(const Directory& dir);
/// Whether the directory has its handle (not released).
bool IsOpen(const Directory& dir);

/// What the path names, a link at its end not followed: its attributes
/// (FILE_ATTRIBUTE_*, as a listing of its directory gives them) and, for a
/// file, its size. For what the command line must know of a path before the
/// run opens anything (a pattern that names a directory); the walk itself
/// never looks a path up. False when nothing can be found there.
bool LookUpPath(LPCWSTR path, DWORD* attributes, uint64_t* size);

/// Opens the directory the path names, as typed (links on the way followed,
/// this once): the base directory or the /move target. Fails when the path
/// names no directory that can be opened for listing.
Outcome OpenNamed(LPCWSTR path, DirectoryPtr* out);

/// Lists the open directory (see ListRequest) into out, which it clears
/// first. A run that puts back (PutBackLeftEntries) puts back what gone
/// runs left in it before anything is handed out. Fails when the directory
/// cannot be listed (nothing is handed out then).
Outcome List(Directory& dir, const ListRequest& request, Listing* out);
/// Whether the directory holds nothing now but "." and ".." (read again):
/// before an emptied directory is removed, so that a file made in it since
/// its listing keeps it without a failed line. False where it cannot be read.
bool HoldsNothing(Directory& dir);

/// Opens the subdirectory entry of parent (listed in listing) for the walk:
/// following no link, crossing no mount point, and only when it is the
/// directory listed (kChangedReason otherwise).
Outcome OpenListed(Directory& parent, const Listing& listing, const Entry& entry, DirectoryPtr* out);
/// Lets go of the directory's handle, keeping what it is: a deep walk keeps
/// only so many open (OpenDirectoryBudget).
void Release(Directory& dir);
/// Opens the released directory again, as the entry of parent (listed in
/// listing) it was opened as, and only when it is still that very directory
/// (kChangedReason otherwise: then it stays released).
Outcome Reopen(Directory& parent, const Listing& listing, const Entry& entry, Directory& released);

/// Gives the listed file the attributes that let it be deleted or moved
/// (read-only, hidden and system cleared; Linux: the owner's write bit),
/// on the file opened and checked, never by name.
Outcome ClearAttributes(Directory& dir, const Listing& listing, const Entry& entry);
/// Deletes the listed entry (a link itself): done only once it is gone.
Outcome Delete(Directory& dir, const Listing& listing, const Entry& entry);
/// Moves the listed entry of from into the directory to, under its own
/// name, replacing a file there only when it last changed before the run
/// began (never a directory); to another volume or file system by a copy.
Outcome Move(Directory& from, const Listing& listing, const Entry& entry, Directory& to);
/// Opens the subdirectory of parent that has the name of entry (listed in
/// listing, the directory it stands for in the walked tree), making it when
/// there is none: the destination of a move. A link or a file under that
/// name fails it. A run that puts back does so in it before this returns.
Outcome OpenOrMake(Directory& parent, const Listing& listing, const Entry& entry, DirectoryPtr* out);
/// Removes the emptied subdirectory entry of parent (listed in listing).
/// walked is the directory the walk opened under that name, or null where it
/// could not open it: only that very directory is removed (else the one
/// listed), and walked is closed first. Fails, removing nothing, when it is
/// not empty.
Outcome RemoveEmptied(Directory& parent, const Listing& listing, const Entry& entry, DirectoryPtr walked);

/// How many directories the walk keeps open (the base directory, the /move
/// target, every level and destination directory it holds), once
/// FitOpenDirectories has fitted them into what the process may open; 0
/// means no limit. The walk opens one more before it lets go of another:
/// the layer keeps room for that one beside the budget.
size_t OpenDirectoryBudget();

/// From here on, every listing and every destination directory opened puts
/// back what gone runs left there (PutBackLeftEntries); moveTarget, the
/// /move target or null, at once. Not called under /preview.
void StartPuttingBack(Directory* moveTarget);

}  // namespace os
