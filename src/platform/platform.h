// The platform's types, constants and the calls of the process, the console,
// time and text; the tree of files the run works on goes through the seam of
// open directories and listed entries (platform/tree.h), which builds on them.
//
// The rest of the program is written against what is declared here and
// never asks which system it runs on. The calls live in namespace os on both
// builds, so a call site shows which calls go through the platform: on
// Windows the types and constants are <windows.h>'s and os names the system's
// own functions, except where the layer adds its own behind the same name
// (windows/); on Linux everything here is declared by this header and
// implemented in linux/, one file per concern, with the results the program
// relies on. Text is UTF-16 on both: WCHAR is wchar_t on Windows and char16_t
// on Linux, and every length counts UTF-16 code units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

/// A UTF-16 string literal of the platform's WCHAR type.
#define WIDE(s) L##s

/// Longest path, in UTF-16 code units without its terminating NUL, that the
/// program hands to the system: the limit of the extended form (\\?\).
constexpr size_t kPathLimit = 32767;
/// The separator that the program itself puts into paths it builds.
constexpr WCHAR kPathSeparator = L'\\';
/// Whether letter case tells two file names apart.
constexpr bool kNameCaseMatters = false;
/// Whether every absolute path begins with a slash (so that a parameter that
/// begins with one may be a path rather than an option).
constexpr bool kAbsolutePathsStartWithSlash = false;
/// Whether paths may name drives ("C:") and share roots ("\\server\share").
constexpr bool kHasDriveLetters = true;
/// Whether the file system drops blanks at the end of a name, so that they
/// are no part of a directory to create. Names reach the file system as they
/// are (relative to an open directory), so no blank is dropped.
constexpr bool kTrailingBlanksDropped = false;
/// First parameters that ask, as the platform's own commands are asked, for
/// the help banner or the version on standard output with exit code 0, or
/// nullptr. "/?" and no parameters give the banner on standard error.
constexpr const WCHAR* kHelpRequest = nullptr;
constexpr const WCHAR* kVersionRequest = nullptr;
/// What kHelpRequest adds after the banner, each line ending in "\n": how
/// this build's command line and output differ from what the banner says, or
/// nullptr. The banner itself is the same on every build.
constexpr const char* kHelpNote = nullptr;
/// Whether a standard stream that is no console takes UTF-16LE code units
/// (else it takes the text of the ANSI code page, console or not).
constexpr bool kStreamsTakeUtf16 = true;
/// The end of a line of the program's output (a message adds a line feed alone).
constexpr const WCHAR* kLineEnd = L"\r\n";
/// Whether "<", ">" and '"' in a pattern are the file system's own wildcards
/// (DOS_STAR, DOS_QM, DOS_DOT), as a directory search takes them: no name
/// can hold them.
constexpr bool kDosWildcardsInPatterns = true;

/// True for each character that separates the components of a path.
constexpr bool IsPathSeparator(WCHAR c) { return c == L'\\' || c == L'/'; }

namespace os {
using ::CharLowerW;
using ::FileTimeToLocalFileTime;
using ::GetCommandLineW;
using ::GetDriveTypeW;
using ::GetStdHandle;
using ::GetSystemTimeAsFileTime;
using ::MultiByteToWideChar;
using ::SetConsoleCtrlHandler;
using ::WideCharToMultiByte;
using ::WriteConsoleW;

// The calls on paths are the layer's own (windows/), with the contracts of the
// Linux declarations below, for the paths typed on the command line: each
// goes to the system in its extended form (\\?\), so no path is cut at 260
// characters. Everything below the base directory and the /move target goes
// through the seam of open directories (platform/tree.h).
/// The system's full path of a typed path, except that every component
/// stays as typed: the system drops a dot at the end of a component and
/// blanks at the end of the last, so that "x \" would name "x\".
DWORD GetFullPathNameW(LPCWSTR path, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
DWORD GetFileAttributesW(LPCWSTR path);
/// The system's WriteFile, but that the bytes for a handle that HoldWrites
/// holds are held (see there).
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped);
/// Unless file is a console, what WriteFile writes to it from now on is held
/// and goes out in blocks of whole writes: when the next write would not fit,
/// at WriteHeld, at ExitProcess, and before a console control event ends the
/// process (WriteHeldBeforeEnding). Asks what the handle is at its first write.
void HoldWrites(HANDLE file);
/// Writes out what is held.
void WriteHeld();
/// For a console control handler that lets the process end: writes out what
/// is held and keeps every later write to the held handle waiting, so that
/// the process ends with each write out once and whole.
void WriteHeldBeforeEnding();
/// Flushes a console; a disk file or a pipe is left to the system.
BOOL FlushFileBuffers(HANDLE file);
/// Ends the process, once what is held is out (the build for tests writes its
/// call counts first).
[[noreturn]] void ExitProcess(UINT exitCode);
}  // namespace os

#else  // Linux

#include <climits>

#define WIDE(s) u##s

typedef char16_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef char CHAR;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef uint32_t DWORD;
typedef DWORD* LPDWORD;
typedef uint16_t WORD;
typedef unsigned int UINT;
typedef int BOOL;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

/// The time zone argument of SystemTimeToTzSpecificLocalTime; only nullptr
/// (the zone of the process, from TZ or the system's) is supported.
struct TIME_ZONE_INFORMATION;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x00000040;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;

constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

constexpr UINT CP_ACP = 0;

constexpr UINT DRIVE_NO_ROOT_DIR = 1;

#define WINAPI
typedef BOOL (*PHANDLER_ROUTINE)(DWORD ctrlType);

constexpr size_t kPathLimit = 32767;
constexpr WCHAR kPathSeparator = u'/';
constexpr bool kNameCaseMatters = true;
constexpr bool kAbsolutePathsStartWithSlash = true;
constexpr bool kHasDriveLetters = false;
constexpr bool kTrailingBlanksDropped = false;
constexpr const WCHAR* kHelpRequest = u"--help";
constexpr const WCHAR* kVersionRequest = u"--version";
constexpr const char* kHelpNote =
    "\n"
    "On Linux:\n"
    "  The output is UTF-8 text with line feeds, whatever /ANSIout says.\n"
    "  Options are written with a slash, in any letter case: /preview, not --preview.\n"
    "  Quote the filespec, or the shell expands its pattern before Oldsweep sees it:\n"
    "    oldsweep '/var/log/myapp/*.log' 30 /recurse /rd\n"
    "  --version shows the version and the licence.\n";
/// The streams carry UTF-8, the ANSI code page, whatever they are: a
/// terminal, a file or a pipe.
constexpr bool kStreamsTakeUtf16 = false;
constexpr const WCHAR* kLineEnd = u"\n";
/// "<", ">" and '"' are ordinary characters of a name, and of a pattern.
constexpr bool kDosWildcardsInPatterns = false;

/// On Linux a backslash is an ordinary character of a name.
constexpr bool IsPathSeparator(WCHAR c) { return c == u'/'; }

namespace os {

// --- Process and console ---------------------------------------------------

/// The command line as one text: the program's own name, then each argument
/// in double quotes with the double quotes it held removed, separated by one
/// blank. Cut by the program's rules, it gives back exactly the arguments.
LPWSTR GetCommandLineW();
/// Standard output or standard error; never fails.
HANDLE GetStdHandle(DWORD stdHandle);
/// Nothing to install: the default signal handling ends the process.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);
/// Writes the text as UTF-8 when the handle is a terminal; fails otherwise.
BOOL WriteConsoleW(HANDLE console, const void* buffer, DWORD chars, LPDWORD written, LPVOID reserved);
/// One write(2) of the bytes; fewer bytes written is not an error. To a
/// descriptor that HoldWrites holds, the bytes are held instead (see there).
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD written, LPVOID overlapped);
/// Unless file is a terminal, what WriteFile writes to it from now on is held
/// and goes out in blocks of whole writes: when the next write would not fit,
/// at WriteHeld, at ExitProcess, and before a terminating signal ends the
/// process. The terminating signals are watched from here on, as from a run's
/// first action: one that comes is noted, and the process ends by it at the
/// next call into the layer, once what is held is out.
void HoldWrites(HANDLE file);
/// Writes out what is held.
void WriteHeld();
/// Nothing to do: no console control handler is ever called on Linux.
inline void WriteHeldBeforeEnding() {}
/// What WriteFile wrote reached the system already, or is held: does nothing.
BOOL FlushFileBuffers(HANDLE file);
/// Ends the process, once what is held is out.
[[noreturn]] void ExitProcess(UINT exitCode);

// --- Time ------------------------------------------------------------------

/// Now, in 100 ns ticks since 1601-01-01 UTC.
void GetSystemTimeAsFileTime(FILETIME* now);
/// Adds the bias of the present moment (TZ honoured) to any stamp.
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
/// Calendar breakdown of a stamp; fails at 2^63 ticks and above.
BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* out);
/// UTC to local time by the rules of the zone in force at that moment
/// (localtime_r). zone must be nullptr.
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc, SYSTEMTIME* local);
/// Fails for years before 1601 or after 30827 and for invalid fields.
BOOL SystemTimeToFileTime(const SYSTEMTIME* time, FILETIME* out);

// --- Text ------------------------------------------------------------------

/// Simple Unicode lower-casing of each code unit, whatever the locale.
LPWSTR CharLowerW(LPWSTR text);
/// The ANSI code page is UTF-8. Decoding is lossless: a byte that is not part
/// of valid UTF-8 becomes the lone surrogate U+DC80..U+DCFF. With length -1
/// the terminating NUL is converted and counted too. Flags must be 0.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int length, LPWSTR out, int outLength);
/// UTF-8 encoding; a lone surrogate U+DC80..U+DCFF gives back its byte, any
/// other lone surrogate gives '?'. outLength 0 asks for the size.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int length, LPSTR out, int outLength,
                        LPCSTR defaultChar, BOOL* usedDefault);

// --- Paths and files -------------------------------------------------------

/// A path that begins with a slash, else the current directory, a slash and
/// the path; repeated slashes and "." components folded, ".." kept. Returns
/// the length without the NUL, or the size needed (NUL included) when it does
/// not fit, or 0 on failure.
DWORD GetFullPathNameW(LPCWSTR path, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
/// Attributes of the path, following a link at its end; INVALID_FILE_ATTRIBUTES
/// when it cannot be read.
DWORD GetFileAttributesW(LPCWSTR path);
/// A move never replaces a destination that changed at or after the start of
/// the run (the process): one this run placed, or one being written now. For
/// tests that make several runs' moves in one process: the run starts anew
/// at the next tick of the clock that stamps files; or, asARunStarts, now by
/// the fine clock, as the process's run starts.
void RestartRunClock(bool asARunStarts = false);
/// Linux has no drives: always DRIVE_NO_ROOT_DIR.
UINT GetDriveTypeW(LPCWSTR root);

}  // namespace os

#endif  // Linux

/// A string of the platform's UTF-16 WCHAR.
using WString = std::basic_string<WCHAR>;

/// Length of a NUL-terminated name or path, in its own units.
template <typename Char>
size_t NameLength(const Char* name) {
  return std::char_traits<Char>::length(name);
}
/// Whether the name is "." or "..", the entries that stand for a directory
/// and its parent; in UTF-16 or in the bytes of a Linux name alike.
template <typename Char>
constexpr bool IsDotOrDotDot(const Char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

/// FILETIME ticks (100 ns) in one day.
constexpr int64_t kTicksPerDay = 864000000000;

namespace os {

/// The parameters exactly as the system handed them over, the program's path
/// first, where the system cuts the command line itself (Linux: argv); nullptr
/// where the program cuts GetCommandLineW by its own rules (Windows).
const std::vector<WString>* CommandLineArguments();

/// What a directory is, whatever path names it: the volume it lies on and its
/// file number there (device and inode on Linux; volume serial number and
/// file index on Windows).
struct DirIdentity {
  uint64_t volume = 0;
  uint64_t file = 0;
  friend bool operator==(const DirIdentity&, const DirIdentity&) = default;
};

/// Fits the directories that the walk keeps open into what the process may
/// open, before the base directory is opened (the /move target is open
/// already: os::OpenNamed). Linux: the soft limit of open files is raised toward the hard
/// one where that is allowed, and the walk keeps no more directories open
/// than the descriptors left free allow. False, with *refusal the run's
/// message, when fewer are free than the fewest a run needs at once: the
/// base directory and the /move target, with /recurse a directory of the
/// walk, with both a destination directory below the target, and beside
/// them one more (a subdirectory opened below the one walked), or two with
/// /move (a move across file systems holds the source and its copy). Windows
/// has no such limit: always true.
bool FitOpenDirectories(bool recurse, bool move, WString* refusal);

/// The local time of a UTC stamp by the zone's rules in force at that moment,
/// to the millisecond: what FileTimeToSystemTime, SystemTimeToTzSpecificLocalTime
/// (no zone given) and SystemTimeToFileTime give one after the other; FALSE
/// where one of them fails. On Linux the bias is kept for the span between
/// two transitions of the zone, so that most stamps cost no conversion.
BOOL FileTimeToZoneLocalTime(const FILETIME* utc, FILETIME* local);
/// The largest distance, in seconds, between a stamp and its local time by
/// the zone in force now (all its rules, past and future): how far the day of
/// a stamp can lie from its local day, for the short cut of a day rule. On
/// Linux from the zone file's local time types (or TZ's rule, whose offsets
/// the C library holds within 25 hours); on Windows from the zone's biases.
int64_t ZoneReachSeconds();

/// The stamps of an entry that a run reads (a set of these bits).
enum Stamps : unsigned {
  kWriteStamp = 0x1,
  kCreationStamp = 0x2,
  kAccessStamp = 0x4,
  kEveryStamp = kWriteStamp | kCreationStamp | kAccessStamp,
};

/// Maps each of the n code units to the one that stands for its letter case,
/// so that two names that differ only in letter case come out equal: the
/// system's locale-invariant upper-case mapping on Windows, the lower-case
/// table of CharLowerW on Linux. One code unit for one.
void FoldCase(WCHAR* text, size_t n);

}  // namespace os
