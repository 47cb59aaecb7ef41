// The end-to-end tests' seam to the operating system.
//
// What src/platform is to the program, this header is to the tests: the test
// sources never ask which system they run on, and CMake builds this header
// with host_posix.cpp or host_win32.cpp. Every path, argument and expected
// text is a UTF-16 WString (platform/platform.h), so one test source serves
// both builds; conversion to the system's own text happens in here.
//
// Paths handed to these helpers are used as given: nothing is resolved
// against the working directory, and a link at the end of a path is never
// followed unless a helper says so. Every helper that can fail returns its
// result (false, an empty optional, an empty text) and never throws; tests
// ASSERT on it. Helpers that the system cannot provide (hidden and system
// attributes on Linux, immutable files on Windows, ...) return false so that
// the test can GTEST_SKIP() with its reason.
//
// Everything is in namespace host; a test source includes "support/host.h"
// (tests/ is on the include path) and says `using namespace host;`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace host {

// --- Text --------------------------------------------------------------------

/// The text as UTF-8. On Linux this is lossless for any name: a lone surrogate
/// U+DC80..U+DCFF gives back the byte 0x80..0xFF it stands for (the same rule
/// as the program's own conversion).
std::string Utf8(const WString& text);
/// UTF-8 bytes as UTF-16; on Linux a byte that is not part of valid UTF-8
/// becomes the lone surrogate U+DC80..U+DCFF, so Wide("\xff") names a file
/// whose name is the single byte 0xFF.
WString Wide(const char* utf8);
WString Wide(const std::string& utf8);
/// The text in the ANSI code page, as the program writes it under /ANSIout:
/// UTF-8 on Linux, the process's ANSI code page on Windows (a character it
/// cannot represent becomes the system's default character).
std::string Ansi(const WString& text);
/// The text as the build under test writes it on a standard stream that is
/// no console (standard output without /ANSIout, the standard error stream):
/// UTF-16LE code units, low byte first, without a byte-order mark on Windows;
/// UTF-8 on Linux (Utf8(), so a name that is no valid UTF-8 gives back its
/// bytes). A line of the program ends in kLineEnd (CR LF on Windows, LF on
/// Linux), a message in a line feed; report.h builds whole streams.
std::string OutBytes(const WString& text);
/// Those bytes back to text (on Windows an odd last byte is dropped): what
/// tests that hold both builds to the same lines compare. For readable
/// failure messages: EXPECT_EQ(r.out, OutBytes(x)) << ShowOut(r.out).
WString FromOutBytes(const std::string& bytes);
/// Stream bytes shown as UTF-8, with a note when they cannot be the bytes of
/// such a stream (an odd byte count on Windows).
std::string ShowOut(const std::string& bytes);

/// The separator the program puts into the paths it builds ('/' on Linux,
/// '\' on Windows), as a one-character text.
WString Sep();

// --- Running the program -----------------------------------------------------

struct RunOptions {
  /// Variables set in the child's environment on top of the test process's own
  /// (a name already present is replaced). Not for TZ: Wine takes a child's
  /// time zone from the Unix environment of the test process, never from the
  /// block given to CreateProcessW. A test that needs another zone puts a zone
  /// marker in its suite or test name: ctest runs "*InSydney*" with
  /// TZ=Australia/Sydney, "*InBerlin*" with Europe/Berlin, "*InKolkata*" with
  /// Asia/Kolkata and "*InNewYork*" with America/New_York, for the test
  /// process and so for every child, and everything else in UTC (the table is
  /// in tests/CMakeLists.txt); the test checks LocalUtcOffsetMinutes() and
  /// skips when it was started by hand in another zone.
  std::vector<std::pair<WString, WString>> environment;
  /// The child's working directory; empty: the test process's own.
  WString workingDirectory;
  /// Linux: standard output is the slave side of a new pseudo-terminal, set to
  /// raw mode (no output processing, so "\r\n" arrives as written and a lone
  /// "\n" is not turned into "\r\n"); RunResult::out holds the bytes read from
  /// the master side. Where this is not available (Windows, Wine: there is no
  /// console to give a child whose output is captured) RunOldsweep fails the
  /// test; check TerminalAvailable() first and skip.
  bool stdoutIsTerminal = false;
  /// The same for the standard error stream (its own pseudo-terminal).
  bool stderrIsTerminal = false;
  /// Windows: text appended verbatim to the command line after the quoted
  /// arguments (include its leading blank yourself), for the program's own
  /// cutting rules: e.g. WIDE(" \"C:\\my logs\\\" 30"). Linux has no single
  /// command line: RunOldsweep fails the test when this is not empty; check
  /// RawCommandLineAvailable() first and skip.
  WString commandLineTail;
  /// Linux: the child runs as the user nobody and the group nogroup, without
  /// supplementary groups (through `setpriv`), so that permission bits hold
  /// for it. Where this is not available RunOldsweep fails the test; check
  /// UnprivilegedRunAvailable() first and skip.
  bool asUnprivilegedUser = false;
  /// Linux: the child may hold at most this many descriptors open (soft and
  /// hard limit, set through `prlimit`), and it starts with the three
  /// standard streams alone open; 0 leaves the test process's limit and
  /// descriptors. Windows has no such limit: ignored there.
  int openFileLimit = 0;
  /// Linux, with openFileLimit: the hard limit, where it is to be above the
  /// soft one (0: the same).
  int openFileHardLimit = 0;
  /// Standard output goes to a pipe (room for a megabyte) that is read only
  /// after the program has ended. A program that waits for its reader (a
  /// flush of a pipe does) is given twenty seconds, then killed: the test
  /// fails as a run that did not end.
  bool readOutputAfterExit = false;
  /// The test build of the program with the failure switch (FaultSwitchPath())
  /// is started instead of oldsweep.
  bool withFaultSwitch = false;
};

struct RunResult {
  /// The exit code. A child ended by a signal (Linux) gives 128 + the signal
  /// number; a child that could not be started or did not end within a minute
  /// (then it is killed) gives -1, and the test has already been failed.
  int exitCode = -1;
  /// Every byte the child wrote on standard output and on standard error.
  std::string out;
  std::string err;
};

/// The oldsweep executable beside the running test executable (oldsweep or
/// oldsweep.exe in the same directory).
WString OldsweepPath();
/// The library of that file name beside the program (the preloads of
/// tests/preload/, built for the Linux build), or empty where there is none.
WString LibraryBesideProgram(const WString& fileName);

/// Starts oldsweep with the arguments, standard input from the null device,
/// standard output and standard error to pipes (or terminals, see RunOptions),
/// waits for it to end and returns its exit code and all it wrote.
/// Linux: posix_spawn with each argument as one argv entry in UTF-8 (Utf8()).
/// Windows: CreateProcessW with the command line made of the quoted program
/// path and each argument wrapped in double quotes behind one blank (an
/// argument must not itself hold a double quote: use commandLineTail), then
/// RunOptions::commandLineTail. The program removes every double quote, so
/// both builds receive the same parameters, an empty argument included.
RunResult RunOldsweep(const std::vector<WString>& args, const RunOptions& options = {});

// --- The failure switch ---------------------------------------------------------
// The test build of the program (oldsweep_faults beside oldsweep) counts the
// system calls its platform layer makes and can make one of them fail:
//   OLDSWEEP_FAULT=N,CODE[,NAME[,TIMES]]
//       the Nth call (of that kind, when NAME is given; "*" is any) fails with
//       CODE, a number in the platform's own terms, and so do the TIMES - 1
//       calls (of that kind) after it; on Windows, CODE KILL ends the
//       process right before that call instead, as TerminateProcess does
//   OLDSWEEP_FAULT_COUNT=PATH
//       at exit PATH receives a line "total C", a line "NAME C" for each kind
//       of call made, and "failed NAME I" for the first call failed, I its
//       number among all calls
// A planted interruption (Linux: EINTR) is retried by the layer, so it must
// change nothing.

/// The test build with the switch, beside the running test executable.
WString FaultSwitchPath();

/// A failure that the switch can plant: a name for messages, and CODE.
struct PlantedFailure {
  std::string name;
  WString code;
  /// The layer makes such a call again (an interruption): a run with it
  /// failing must do and report exactly what the run without it does.
  bool retried = false;
};
/// The failures a sweep plants on this build: I/O error, no space, access
/// denied, interrupted (Windows, which has no interruption to retry: the file
/// in use), gone. Empty where the platform layer has no switch.
std::vector<PlantedFailure> PlantedFailures();

/// Whether the switch can be used here: the build has one and it was built.
bool FaultSwitchAvailable();

/// Whether RunOptions::stdoutIsTerminal / stderrIsTerminal can be used (Linux).
bool TerminalAvailable();
/// Whether RunOptions::commandLineTail can be used (Windows, Wine included).
bool RawCommandLineAvailable();
/// Whether RunOptions::asUnprivilegedUser can be used: Linux, run as root,
/// with setpriv and the user nobody and group nogroup present.
bool UnprivilegedRunAvailable();

// --- The system --------------------------------------------------------------

/// True when the Windows build runs under Wine (ntdll exports
/// wine_get_version); false on Linux and on real Windows.
bool IsWine();

/// The local calendar day now, in the program's own unit: local FILETIME ticks
/// divided by 864000000000. Take it at the start and at the end of a test that
/// depends on "today", and GTEST_SKIP() when the two differ (midnight passed).
int64_t LocalDayNumber();

/// Minutes that local time is ahead of UTC now (Australia/Sydney: 600 or 660;
/// UTC: 0), as the program's FileTimeToLocalFileTime sees it. A test with a
/// zone marker (RunOptions::environment) that is run by hand in another zone
/// skips when this is not what it needs.
int LocalUtcOffsetMinutes();

/// Guards a test against midnight: remembers the day at construction.
class DayGuard {
 public:
  DayGuard() : day_(LocalDayNumber()) {}
  /// True when the local day is no longer the one at construction.
  bool Changed() const { return LocalDayNumber() != day_; }
  int64_t Day() const { return day_; }

 private:
  int64_t day_;
};

// --- Time stamps ---------------------------------------------------------------
// A stamp is a FILETIME as one number: 100 ns ticks since 1601-01-01 UTC.

/// Ticks between 1601-01-01 and 1970-01-01, and per second (per day: the
/// program's own kTicksPerDay).
constexpr int64_t kTicksTo1970 = 116444736000000000LL;
constexpr int64_t kTicksPerSecond = 10000000LL;
using ::kTicksPerDay;

/// A stamp from Unix seconds, and back (truncating toward minus infinity).
constexpr int64_t StampFromUnixSeconds(int64_t seconds) { return seconds * kTicksPerSecond + kTicksTo1970; }
/// 12:00:00 local time (the zone of the test process) on the calendar day n
/// days before today (n may be negative: a day in the future), whatever the
/// daylight-saving rules between the two days.
int64_t StampDaysAgo(int n);
/// The present moment.
int64_t StampNow();
/// The local time (zone of the test process) as a stamp; month 1..12. At a
/// time that a daylight-saving change skips or repeats, the system's choice.
int64_t StampLocal(int year, int month, int day, int hour = 12, int minute = 0, int second = 0);

struct FileTimes {
  int64_t creation = 0;
  int64_t access = 0;
  int64_t write = 0;
};

/// Sets the stamps given (an empty optional leaves that stamp alone) of the
/// entry itself, a link not followed; directories too. Linux cannot set a
/// creation (birth) time: with creation given it returns false and changes
/// nothing. Under Wine creation follows the write time whatever is set (see
/// IsWine), so tests that need a creation time of their own skip there.
bool SetFileTimes(const WString& path, std::optional<int64_t> creation, std::optional<int64_t> access,
                  std::optional<int64_t> write);
/// Shorthand for the last-write stamp only.
inline bool SetWriteTime(const WString& path, int64_t write) {
  return SetFileTimes(path, std::nullopt, std::nullopt, write);
}
/// Sets the last access and last write of the entry to a Unix time in
/// seconds, which may lie beyond what a FILETIME holds (tmpfs keeps any
/// 64-bit second). Under Wine through the Unix `touch`. False when the file
/// system did not keep that time, or where this cannot be done.
bool SetUnixTimes(const WString& path, int64_t seconds);
/// The stamps of the entry itself, a link not followed. Linux: the birth time
/// where the file system keeps one, else the change time, as creation.
std::optional<FileTimes> GetFileTimes(const WString& path);

// --- Files and directories ---------------------------------------------------

/// Creates the directory and every missing directory above it; true when it
/// exists as a directory afterwards.
bool MakeDir(const WString& path);
/// Creates or replaces the file with exactly these bytes; the directory above
/// it must exist.
bool WriteFile(const WString& path, const std::string& content = std::string());
/// The same, with every 4 KiB block of zero bytes left a hole (Linux; Windows
/// writes it whole).
bool WriteSparseFile(const WString& path, const std::string& content);
/// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> ReadFileBytes(const WString& path);
/// Whether an entry of that name exists (a dangling link counts: not followed).
bool Exists(const WString& path);
/// Whether the path names a directory (a link to one is not followed: false).
bool IsDirectory(const WString& path);
/// The platform's attributes of the entry as GetFileAttributesW gives them to
/// the program, or INVALID_FILE_ATTRIBUTES.
DWORD Attributes(const WString& path);

/// Every entry below root, as paths relative to it with kPathSeparator between
/// components, sorted by code units; a directory ends in the separator and is
/// followed by its contents; a link (to a file or a directory) is listed by its
/// own name without a trailing separator and is not followed. The root itself
/// is not listed. Used to compare "the tree after" a run.
std::vector<WString> ListTree(const WString& root);

/// A chain of `levels` directories named `name`, one inside the other, below
/// root, and in the deepest a file `file` holding "x" with the last write
/// `write`. Built one level at a time relative to the level above (Linux), or
/// through extended paths (Windows), so it may lie deeper than any path the
/// system takes whole. Returns the file's path relative to root ('/' between),
/// or empty. RemoveTree removes such a tree too.
WString MakeChain(const WString& root, const WString& name, int levels, const WString& file, int64_t write);
/// Renames an entry (a directory with everything in it), never over an
/// existing one and never following a link.
bool Rename(const WString& from, const WString& to);

/// Renames an entry to exactly the name given, also beside an entry whose
/// name differs from it only in letter case, where the file system tells such
/// names apart: Linux, and under Wine from the Linux side (Wine's own calls
/// would find the other name). Never over an existing entry. False where it
/// cannot be done (Windows).
bool RenameExactly(const WString& from, const WString& to);
/// Appends the bytes to an existing file from outside the system's sharing
/// rules, as another program that ignores them would: Linux (which has none),
/// and under Wine from the Linux side, whatever the file is held open with;
/// returns once the file has grown. False where it cannot be done (Windows).
bool AppendBypassingSharing(const WString& path, const std::string& bytes);
/// Ends the process with that ID at once, as SIGKILL or TerminateProcess do.
bool KillProcess(long pid);
/// Windows: this process's ID and creation time (FILETIME ticks, as
/// GetProcessTimes tells it), the fields by which the Windows build names its
/// runs; a process ID that no process has now. 0 on Linux, and where not told.
long WindowsProcessId();
uint64_t WindowsProcessCreation();
long UnusedWindowsProcessId();

/// Read-only on or off. Windows: FILE_ATTRIBUTE_READONLY. Linux: the write
/// permission bits removed (on) or the owner's given back (off); the tests run
/// as root, so this does not make a delete fail.
bool SetReadOnly(const WString& path, bool on = true);
/// Linux: sets the permission bits of the entry (chmod, a link followed).
/// False on Windows, which has none.
bool SetPermissionBits(const WString& path, unsigned mode);
/// Linux: the permission bits of the entry itself (a link not followed), or
/// -1 when it cannot be read. -1 on Windows, which has none.
int PermissionBits(const WString& path);
/// FILE_ATTRIBUTE_HIDDEN / FILE_ATTRIBUTE_SYSTEM on or off. Linux has neither
/// attribute: false.
bool SetHidden(const WString& path, bool on = true);
bool SetSystem(const WString& path, bool on = true);

/// A symbolic link at link pointing to the directory target (target used as
/// given: absolute, or relative to the link's directory). Windows: a directory
/// symbolic link (CreateSymbolicLinkW, unprivileged creation allowed), else a
/// junction. Wine 8 can make neither (CreateSymbolicLinkW answers TRUE and
/// makes nothing; FSCTL_SET_REPARSE_POINT fails), so there the Unix
/// `ln -s` makes a Unix symbolic link, which Wine reports as 0x410 (directory
/// and reparse point); the target must exist, since it is looked for to learn
/// that the link is there. False when no way works.
/// Seen under Wine 8: RemoveDirectoryW on such a link removes the directory it
/// points to when that is empty and leaves the link, and DeleteFileW on it
/// fails; a link whose target is gone is listed by no Win32 call.
bool MakeDirLink(const WString& link, const WString& target);
/// Turns the existing directory into a reparse point that is no name
/// surrogate (as the placeholder of a cloud-synced folder is): a tag of a
/// third party with data of its own. False where none can be set (Linux;
/// Wine, whose FSCTL_SET_REPARSE_POINT fails).
bool MakeDataReparsePoint(const WString& dir);
/// A symbolic link to a file, the same way (Wine reports it as the file it
/// points to, 0x20). False where it cannot be made.
bool MakeFileLink(const WString& link, const WString& target);

/// Swaps a directory for a symbolic link to another directory and back, over
/// and over, while a run works on the tree that holds it: each round moves
/// the directory away (to a directory of the loop's own on the same file
/// system), puts the link in its place, takes the link away again and moves
/// the directory back. Natively a thread does it; under Wine, where links can
/// only be made from the Linux side, a Unix shell does. The loop ends after
/// `rounds` rounds, when a step fails (the run removed the directory, say),
/// or at Stop(); it always leaves the directory back where it was, or gone
/// when the run removed it, and never the link.
class SwapLoop {
 public:
  SwapLoop(const WString& dir, const WString& linkTarget, int rounds);
  ~SwapLoop();
  SwapLoop(const SwapLoop&) = delete;
  SwapLoop& operator=(const SwapLoop&) = delete;
  /// False when the loop could not be started (no links here).
  bool Started() const { return started_; }
  /// Ends the loop, waits (at most ten seconds) until it has put everything
  /// back, and returns the number of rounds it completed, or -1 when it did
  /// not report its end in time.
  int Stop();

 private:
  struct State;
  State* state_ = nullptr;
  bool started_ = false;
  int rounds_ = -1;
  bool stopped_ = false;
};

/// The entries of a directory that are no files and no directories.
enum class SpecialFile { kPipe, kSocket, kCharDevice, kBlockDevice };
/// Linux: makes a named pipe, a socket (bound, then closed: its entry stays),
/// or a device node (of /dev/null, or of the first loop device) at path.
/// False where it cannot be made, and always on Windows, whose directories
/// hold no such entries.
bool MakeSpecialFile(const WString& path, SpecialFile kind);

/// Linux: sets or clears the immutable flag (FS_IOC_SETFLAGS), so that the
/// entry cannot be deleted, renamed or (a directory) changed, even by root.
/// False when the file system or the process's capabilities do not allow it,
/// and always on Windows. TempTree clears it again before removing the tree.
bool MakeImmutable(const WString& path);
bool ClearImmutable(const WString& path);

/// A Linux flag that keeps a file from being removed, even by root: immutable
/// (nothing changes), or append-only (it may only grow).
enum class LinuxFlag { kImmutable, kAppendOnly };
/// Sets the flag on the entry (on), or clears both flags (off): on Linux as
/// MakeImmutable does, and under Wine from the Linux side (chattr), which
/// Wine does not see: its delete of such a file reports success and leaves
/// the file. Clear it before the test's tree goes. False where it cannot be
/// done (a file system without such flags; Windows).
bool SetLinuxFlag(const WString& path, LinuxFlag flag, bool on = true);

/// An open handle on a file or directory that shares reading and writing but
/// not deleting, so that DeleteFileW, MoveFileExW and RemoveDirectoryW on it
/// fail with ERROR_SHARING_VIOLATION while it is held (Windows, Wine
/// included). Closed when the object goes or by Release().
class OpenFileHold {
 public:
  OpenFileHold() = default;
  explicit OpenFileHold(void* handle) : handle_(handle) {}
  OpenFileHold(OpenFileHold&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OpenFileHold& operator=(OpenFileHold&& other) noexcept;
  OpenFileHold(const OpenFileHold&) = delete;
  OpenFileHold& operator=(const OpenFileHold&) = delete;
  ~OpenFileHold() { Release(); }
  /// True while a handle is held.
  explicit operator bool() const { return handle_ != nullptr; }
  void Release();

 private:
  void* handle_ = nullptr;
};
/// Opens the entry without delete sharing. Linux has no sharing modes: an
/// empty hold (false).
OpenFileHold HoldOpenNoDeleteShare(const WString& path);
/// Opens the entry (a directory too) for reading, sharing nothing, so that
/// no other open for reading, writing or listing succeeds while it is held
/// (Windows, Wine included: ERROR_SHARING_VIOLATION). Linux: an empty hold.
OpenFileHold HoldOpenSharingNothing(const WString& path);
/// Opens the file for writing, sharing everything, as a program that writes
/// a log holds it (Windows, Wine included). Linux: an empty hold (false).
OpenFileHold HoldOpenForWriting(const WString& path);

// --- A scoped temporary tree ---------------------------------------------------

/// A new, empty directory of its own below the system's temporary directory
/// (or below parent), removed with everything in it when the object goes,
/// unless the running test has failed: then it is kept and its path printed.
/// Removal clears read-only, immutable flags and holds nothing open; links in
/// it are removed, never followed.
class TempTree {
 public:
  TempTree();
  /// Below the given existing directory instead of the system's temporary one.
  explicit TempTree(const WString& parent);
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  /// False when the directory could not be created (the test has been failed).
  bool ok() const { return !root_.empty(); }
  /// The absolute path of the directory as the program sees it (Wine:
  /// "C:\users\...\Temp\oldsweep-..." or "Z:\tmp\..."; Linux: "/tmp/oldsweep-..."),
  /// without a separator at the end.
  const WString& Root() const { return root_; }
  /// Root() followed by the separator: the BaseDir the program reports for a
  /// filespec in this directory.
  WString RootDir() const { return root_ + Sep(); }
  /// Root(), the separator and rel; '/' in rel becomes kPathSeparator, so one
  /// spelling serves both builds. Path() with an empty rel is Root().
  WString Path(const WString& rel) const;
  /// The same as Path() with kPathSeparator appended: a BaseDir or RelDir.
  WString DirPath(const WString& rel) const { return Path(rel) + Sep(); }

  /// Shorthands relative to the root (rel as for Path()).
  bool Dir(const WString& rel) const { return MakeDir(Path(rel)); }
  /// A file with the content and, when given, the last-write stamp.
  bool File(const WString& rel, const std::string& content = std::string(),
            std::optional<int64_t> write = std::nullopt) const;
  /// ListTree(Root()).
  std::vector<WString> List() const { return ListTree(root_); }

 private:
  void Create(const WString& parent);
  WString root_;
};

/// A directory on another file system than the system's temporary directory,
/// usable as a TempTree parent for moves across file systems (Linux: /dev/shm
/// when it is one), or empty when there is none.
WString OtherFileSystemTempParent();

/// A drive letter that stands for an existing directory while the object
/// lives, so that the directory is the root of a drive ("M:\\"): on Windows
/// through DefineDosDeviceW; under Wine, whose file calls do not look there,
/// as a link in the prefix's dosdevices folder made from the Linux side. A
/// letter that no drive uses is taken, from Y: down, and known to be this
/// mapping's by a file of its own seen through it. Linux has no drive letters.
class MappedDrive {
 public:
  explicit MappedDrive(const WString& dir);
  ~MappedDrive();
  MappedDrive(const MappedDrive&) = delete;
  MappedDrive& operator=(const MappedDrive&) = delete;
  /// The root of the drive, "M:\\", or empty where none could be mapped.
  const WString& Root() const { return root_; }

 private:
  WString root_;
  WString dir_;
  std::string link_;  // under Wine: the link in dosdevices
};

/// Removes the entry and, for a directory, everything below it; links are
/// removed, never followed; read-only and immutable flags are cleared first.
/// Under Wine what the Win32 calls cannot remove (links) goes with the Unix
/// `rm -rf`.
bool RemoveTree(const WString& path);

namespace detail {
/// The text in the code page, and back: WideCharToMultiByte and
/// MultiByteToWideChar over the whole text (the platform layer's on Linux,
/// where CP_ACP is UTF-8 with the lone-surrogate rule for other bytes). The
/// host files build Utf8(), Ansi() and Wide() on them.
std::string Narrow(const WString& text, UINT codePage);
WString Widen(const char* text, UINT codePage);

/// Creates a new directory with a name of its own below parent (the system's
/// temporary directory when parent is empty) and returns its absolute path
/// without a separator at the end, or the empty text. TempTree's half.
WString NewTempDir(const WString& parent);
}  // namespace detail

}  // namespace host
