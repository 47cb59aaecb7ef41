// What the rooms of the Linux layer share: the text conversion, ticks, whole
// writes, open directories, and the copying move. Nothing outside
// src/platform/posix includes this.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace os::detail {

// --- Text (text.cpp) ------------------------------------------------------------

/// Decodes n bytes of UTF-8; writes at most capacity units to out and returns
/// the number of units the whole text needs.
size_t Utf8ToUtf16(const char* text, size_t n, WCHAR* out, size_t capacity);
/// Encodes n units; writes at most capacity bytes and returns the number of
/// bytes the whole text needs. An escaped byte gives back that byte; any other
/// lone surrogate gives replacement (and sets *usedDefault).
size_t Utf16ToUtf8(const WCHAR* s, size_t n, char* out, size_t capacity, char replacement = '?',
                   bool* usedDefault = nullptr);
WString Widen(const char* text, size_t n);

/// A path in UTF-8, NUL-terminated, on the stack: the calls on files make no
/// heap allocation. Every UTF-16 unit takes at most three bytes.
struct NarrowPath {
  char text[3 * kPathLimit + 1];
  size_t length = 0;
};
/// False (errno set) for a missing, empty or too long path.
bool Narrow(LPCWSTR path, NarrowPath* out);
/// Drops the slashes at the end of a path, keeping a lone root slash.
void StripTrailingSlashes(NarrowPath* p);

// --- Time (time.cpp) ------------------------------------------------------------

constexpr int64_t kTicksPerSecond = 10000000;
static_assert(kTicksPerDay == 86400 * kTicksPerSecond);
/// Seconds from 1601-01-01 to 1970-01-01, both UTC.
constexpr int64_t kEpochDelta = 11644473600;

inline uint64_t TicksOf(const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }
inline void SetTicks(FILETIME* t, uint64_t ticks) {
  t->dwLowDateTime = static_cast<DWORD>(ticks);
  t->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}
/// A Unix time to ticks since 1601, saturated at the ends of the range that
/// FILETIME conversions take: a time before 1601 gives 0, one after the last
/// tick of the year 30828 (2^63 - 1, which tmpfs and btrfs can hold) gives
/// that tick. Compared before the sum: seconds + kEpochDelta overflows near
/// INT64_MAX.
inline uint64_t TicksFromUnix(int64_t seconds, int64_t nanoseconds) {
  constexpr uint64_t kLastTick = INT64_MAX;
  constexpr int64_t kLastSecond = INT64_MAX / kTicksPerSecond - kEpochDelta;
  if (seconds < -kEpochDelta) return 0;
  if (seconds > kLastSecond) return kLastTick;
  const uint64_t since1601 = static_cast<uint64_t>(seconds + kEpochDelta);
  const uint64_t rest = nanoseconds > 0 ? static_cast<uint64_t>(nanoseconds / 100) : 0;
  const uint64_t ticks = since1601 * kTicksPerSecond;
  return rest > kLastTick - ticks ? kLastTick : ticks + rest;
}
/// Proleptic Gregorian day counts relative to 1970-01-01, exact over the whole
/// FILETIME range (unlike gmtime): the day of a date, and the date of a day.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d);

// --- Console (console.cpp) ------------------------------------------------------

/// Writes all n bytes, retrying after a signal; false on any other failure.
bool WriteAll(int fd, const char* data, size_t n);

// --- Describing an entry (describe.cpp) -----------------------------------------

uint64_t TicksOf(const struct statx_timestamp& t);
/// The attributes of an entry from its own (not followed) status, a
/// directory marked a mount point where mountPoint; baseName is its last
/// component, for the hidden rule, and *reparseTag receives its tag.
DWORD AttributesFrom(const struct statx& sx, int dirfd, const char* name, const char* baseName, bool mountPoint,
                     DWORD* reparseTag);
/// The subdirectory name of dirfd opened for reading where the kernel can
/// refuse links and mounts on the way (openat2); -1 with errno ENOSYS where it
/// cannot.
int OpenSubdirectory(int dirfd, const char* name);

// --- Open directories (budget.cpp) -----------------------------------------------

constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
/// A status read of an entry itself: a link not followed, nothing mounted.
constexpr int kStatFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
constexpr DWORD kReparseTagMountPoint = 0xA0000003;
constexpr DWORD kReparseTagSymlink = 0xA000000C;

/// How many directories are open through the seam now (os::OpenNamed,
/// os::OpenListed, os::OpenOrMake, os::Reopen, not released): they count in
/// the budget of open directories.
size_t DirectoriesOpen();
/// One more directory open, or one fewer (its descriptor closed).
void CountDirectoryOpened();
void CountDirectoryClosed();
/// The budget of open directories (os::OpenDirectoryBudget): what the limit
/// of open files allows before FitOpenDirectories, what it fitted after.
size_t DirectoryBudget();
/// openat, and on running out of descriptors once more after raising the
/// soft limit to the hard one.
int OpenAt(int dirfd, const char* name, int flags);

/// What the listing showed of an entry, for the checks of an action: its
/// inode and, where its details were read, its last write in ticks.
struct ListedFile {
  bool known = false;
  ino_t ino = 0;
  bool writeKnown = false;
  uint64_t write = 0;
};
/// Whether the status shows the file the listing showed.
bool IsListedFile(const ListedFile& listed, const struct statx& sx);
/// False (errno ESTALE) when the file under the entry name of dirfd now is
/// another one than listed (inode) or was written since (last write): a log
/// rotated between the listing and the call keeps its new file. False too
/// (errno kept) when it cannot be looked at: gone, it is not the file listed
/// any more. By name, just before the call that acts: the window between the
/// two is that of one system call. True unless listed.known.
bool StillListed(int dirfd, const char* name, const ListedFile& listed);

// --- Taking an entry under a private name (taking.cpp) --------------------------
//
// Linux has no call that removes or renames a name only while it names a
// given file. So an entry that the walk acts on is first renamed to a private
// name of the run (never replacing an existing name), and only what then
// stands under the private name is checked and acted on: a file renamed over
// the listed name just before the act is no longer under that name by then,
// and one renamed over it just before the take is taken, found not to be the
// file listed, and put back.

/// The room for a private name and its NUL.
constexpr size_t kPrivateNameSize = NAME_MAX + 1;

/// Whether name is one of this run's private or temporary names, which no
/// listing hands out.
bool IsPrivateName(const char* name);
/// A new private name of the run (taking.cpp tells its form): what it holds
/// ("del", "tmp", "bak" or "rd"), the run, and name, the entry's own name,
/// where the whole fits in the name limit.
void NewPrivateName(char (&out)[kPrivateNameSize], const char* kind, const char* name);

/// A private name that some run left: what it holds, the run that made it,
/// and the entry's own name (empty where it did not fit), pointing into the
/// private name.
struct LeftEntry {
  enum Kind { kTaken, kCopy, kBackup, kDirectory } kind = kTaken;
  long pid = 0;
  unsigned long long start = 0;
  unsigned long long ns = 0;
  char boot[17] = {};
  char host[13] = {};
  const char* name = "";
};
/// Whether name is a private name of some run: then *left tells its parts.
/// A name that does not parse is an ordinary name.
bool ParsePrivateName(const char* name, LeftEntry* left);
/// Whether the run that made the name is certainly gone: an earlier boot of
/// this machine, or a process of this boot and PID namespace that has ended
/// (its ID unused, or another process's since). Another machine, another
/// namespace, a name without those fields: not known, false.
bool RunIsGone(const LeftEntry& left);
/// Whether this run puts back what gone runs left (os::StartPuttingBack): not
/// under /preview, which changes nothing.
bool PuttingBackLeft();
/// From here on this run puts back what gone runs left.
void StartPuttingBackLeft();
enum class LeftPutBack {
  kPlaced,   // under a visible name now, in placed: its own, or one beside it
  kRemoved,  // a copy under way, or a second name of the file under its name: gone
  kLeft,     // it could not be done: it stays as it is
};
/// Puts back what a gone run left under the private name in dir: a taken
/// entry or a backup under its own name, or beside it where that is taken; a
/// copy under way is removed.
LeftPutBack PutBackLeft(int dir, const char* name, const LeftEntry& left, char (&placed)[NAME_MAX + 1]);
/// Reads the directory open as dirfd and puts back what gone runs left in it
/// (PutBackLeft), when this run puts back at all: for a move's destination
/// directory, which no listing of the walk reads.
void PutBackLeftIn(int dirfd);

enum class Taken {
  kYes,      // the file listed, taken: under the private name now
  kRefused,  // not done: errno ESTALE (another file; put back) or the error
  kNotHere,  // nothing listed to check it by, or no rename without replacing here: act by name
};

/// The delete of the listed entry name of dirfd: renamed to a private name
/// of the run, checked there against listed (whose last write must be known)
/// and removed at once (kYes only once it is gone); anything else, or a file
/// whose removal fails, goes back under its own name. For a file system
/// where a rename copies no data up.
Taken TakeForRemoval(int dirfd, const char* name, const ListedFile& listed);
/// Renames the entry fromName of fromDir to a new private name of toDir and
/// checks that it is the file listed. kYes: *taken holds the private name.
Taken TakeInto(int fromDir, const char* fromName, const ListedFile& listed, int toDir, char (&taken)[kPrivateNameSize]);
/// Puts an entry taken under a private name back under its own name, never
/// replacing what has taken that name meanwhile: then beside it under a
/// visible name. False when it stays under the private name: then it is
/// recorded and tried again (RetryStranded).
bool PutBack(int takenDir, const char* taken, int toDir, const char* name);
/// Tries again to put back every entry that PutBack had to leave under a
/// private name; the last try (at the end of the run) puts one that still
/// cannot go back beside its name under a visible one.
void RetryStranded(bool last);

/// Whether a rename in the directory (its descriptor) first copies the
/// entry up: on overlayfs, a file of the lower layer is copied whole into the
/// upper one before it is renamed, and a directory of the lower layer cannot
/// be renamed at all (EXDEV), where an unlink or rmdir only leaves a whiteout.
/// There an entry is not taken under a private name for its delete or its
/// removal: it is checked by name and then removed. For a directory of
/// device *dev (null: not known), its answer kept in *answer (0 not asked
/// yet, 1 no, 2 yes; null: nowhere, asked of the file system each time);
/// false where that cannot be told.
bool RenameCopiesUp(int dirfd, const dev_t* dev = nullptr, unsigned char* answer = nullptr);

// --- The run's start (time.cpp) -------------------------------------------------

/// Whether the status of an existing destination shows a change at or after
/// the run's start: a file this run placed (or another process is writing
/// now), which a move never replaces.
bool ChangedSinceRunStart(const struct statx& sx);
/// Before the run places a file in the open directory dir, of device dev:
/// the first time for its file system, waits until that file system stamps
/// a change at or after the run's start, so that every file the run places
/// is stamped so.
void AwaitStampsPastRunStartIn(int dir, dev_t dev);

// --- Attributes and replacing moves (files.cpp) ----------------------------------

/// The owner's write bit of the entry name of dir, open as fd (O_PATH), set
/// or cleared as the attributes ask, when it is the file listed (errno ESTALE
/// if not). A link and anything but a regular file succeed unchanged. held
/// (where given): a write bit to be given is held back instead (*held set).
BOOL SetModeOfOpened(int dir, const char* name, int fd, const ListedFile& listed, DWORD attributes,
                     bool* held = nullptr);
/// Why an existing destination may not be replaced (EISDIR, EEXIST), or 0;
/// *exists tells whether there is one, *checked the file seen.
int RefusedReplacement(int dir, const char* name, bool* exists, ListedFile* checked);
/// Renames from over the existing destination to, which must still be the
/// file checked (exchanged, checked, removed; else exchanged back: EEXIST).
/// 0, or why it failed; *moved: whether from stands under to by then.
int ReplaceChecked(int fromDir, const char* from, int toDir, const char* to, const ListedFile& checked, bool ownName,
                   bool* moved);

// --- The copying move (copy_move.cpp, copy_data.cpp, signals.cpp) ---------------

/// The file systems a move goes between: the devices of the source's
/// directory and of the destination's, where the walk knows both. What a
/// run finds out about such a pair (a rename refused with EXDEV, a copy in
/// the kernel refused, no file without a name in the destination) holds for
/// every file between them, and is not asked again for each.
struct Crossing {
  dev_t from = 0;
  dev_t to = 0;
  bool known = false;
};
/// Whether a rename from the one to the other failed with EXDEV before in
/// this run: the next move between them goes straight to the copy. (Should
/// one directory of the pair be reachable by a rename after all, its files
/// are copied instead: the same result, by the longer way.)
bool RenameRefusedBetween(const Crossing& crossing);
void NoteRenameRefused(const Crossing& crossing);

/// The move across file systems: a copy beside the destination (data, holes,
/// owner, permission bits, extended attributes, times; a link as a link),
/// made durable, renamed over it, and only then the source removed. Any
/// failure undoes the copy and leaves source and destination as they were;
/// a source found gone when it is to be removed leaves the copy in place and
/// counts as moved. A terminating signal during the copy abandons it and
/// ends the process; one that comes after the rename is held (see below).
/// A source that is not the file listed (listed.known) is not copied (ESTALE).
/// dest: the existing destination file checked before, or null where there
/// was none; the copy replaces only that file (else EEXIST, nothing lost).
/// crossing: the two file systems, for what the run learned about them from
/// the moves before (RenameRefusedBetween).
bool CopyThenReplace(int fromDir, const char* fromName, const ListedFile& listed, int toDir, const char* toName,
                     const ListedFile* dest, const Crossing& crossing);

/// The file that a status shows (its inode and last write), to be told again.
ListedFile CheckedFile(const struct statx& sx);
/// Whether name in dir is the file checked, and no directory.
bool IsCheckedFile(int dir, const char* name, const ListedFile& checked);

/// From the first action of the run on (a delete, a move, a removal, a
/// change of attributes), SIGINT, SIGTERM, SIGHUP and SIGQUIT are noted
/// instead of ending the process at once, so that no action is cut between
/// its take and its last step; a signal the process ignores stays ignored.
/// The handlers are installed once: later calls cost one test.
void WatchEndingSignals();
/// Whether a terminating signal was noted since: a copy stops at it.
bool EndingSignalCaught();
/// When a terminating signal was noted: puts back what waits under a private
/// name (RetryStranded), restores the former dispositions and raises the
/// signal, so that the process ends by it. An action under way when the
/// signal came finishes (or is undone) and gets its report line first: the
/// walk writes the line right after the action returns, and the calls that
/// follow the line call this on entry (the actions, the listings,
/// ExitProcess) or once their bytes are out (WriteFile, WriteConsoleW). A
/// copy that is still copying is abandoned (CopyThenReplace). Costs one test
/// when no signal came.
void ReleaseEndingSignals();

/// Whether the writes to fd are held (os::HoldWrites).
bool WritesHeld(int fd);
/// Writes out what os::HoldWrites holds, whole, once: at the end of the run
/// and before a terminating signal ends it (ReleaseEndingSignals).
void WriteHeldOutput();

}  // namespace os::detail
