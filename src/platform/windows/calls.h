// Every system call that the Windows layer makes, in one table.
//
// Each source of src/platform/win32 includes this header after all its other
// includes. In the program as shipped it only names the calls whose names the
// layer gives to functions of its own (SystemGetFileAttributesW,
// SystemFlushFileBuffers, SystemWriteFile, SystemGetFullPathNameW: the system's). In the build for tests
// (OLDSWEEP_FAULTS defined) it redirects every call of the table to a
// wrapper (faults.cpp) that counts the call and can make it fail:
//
//   OLDSWEEP_FAULT=N,ERROR[,NAME[,TIMES]]
//       the Nth call of the layer (of the call NAME, when given; "*" is any
//       call), counted from 1, fails with ERROR instead of being made, and so
//       do the TIMES - 1 calls (of that name) after it; TIMES is 1 unless given
//   OLDSWEEP_FAULT_COUNT=PATH
//       at the end of the run, PATH receives "total C", then "NAME C" for
//       each call made, in the table's order, and "failed NAME I" for the
//       first call failed, I its number among all calls
//
// ERROR is a number (a Win32 error, or an NTSTATUS from 0x80000000 up) or one
// of the names of kFaultErrors in faults.cpp (ERROR_ACCESS_DENIED or
// STATUS_ACCESS_DENIED, ...); a Win32 call fails with the Win32 error
// (SetLastError), an Nt call returns the NTSTATUS. A failed call does nothing,
// except CloseHandle, which closes the handle and then reports the failure,
// as a close that failed to flush does.
#pragma once

#include "platform/platform.h"
#include "platform/windows/internal.h"

// X(result, name, parameters, arguments, result of a failed call)
#define OLDSWEEP_WIN32_CALLS(X)                                                                                        \
  X(HANDLE, CreateFileW,                                                                                               \
    (LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,          \
     HANDLE pattern),                                                                                                  \
    (path, access, share, security, disposition, flags, pattern), (FailWin32(), INVALID_HANDLE_VALUE))                 \
  X(os::detail::NtStatus, NtCreateFile,                                                                                \
    (HANDLE * file, ACCESS_MASK access, os::detail::NtObjectAttributes * object, os::detail::NtIoStatusBlock * io,     \
     LARGE_INTEGER * allocationSize, ULONG attributes, ULONG share, ULONG disposition, ULONG options, PVOID ea,        \
     ULONG eaLength),                                                                                                  \
    (file, access, object, io, allocationSize, attributes, share, disposition, options, ea, eaLength), FailNt())       \
  X(os::detail::NtStatus, NtQueryDirectoryFile,                                                                        \
    (HANDLE file, HANDLE event, PVOID apc, PVOID apcContext, os::detail::NtIoStatusBlock * io, PVOID buffer,           \
     ULONG length, int informationClass, BOOLEAN singleEntry, os::detail::NtUnicodeString* mask, BOOLEAN restartScan), \
    (file, event, apc, apcContext, io, buffer, length, informationClass, singleEntry, mask, restartScan), FailNt())    \
  X(os::detail::NtStatus, NtQueryInformationFile,                                                                      \
    (HANDLE file, os::detail::NtIoStatusBlock * io, PVOID buffer, ULONG length, int informationClass),                 \
    (file, io, buffer, length, informationClass), FailNt())                                                            \
  X(os::detail::NtStatus, NtSetInformationFile,                                                                        \
    (HANDLE file, os::detail::NtIoStatusBlock * io, PVOID buffer, ULONG length, int informationClass),                 \
    (file, io, buffer, length, informationClass), FailNt())                                                            \
  X(BOOL, GetFileInformationByHandle, (HANDLE file, LPBY_HANDLE_FILE_INFORMATION info), (file, info),                  \
    (FailWin32(), FALSE))                                                                                              \
  X(BOOL, GetFileInformationByHandleEx, (HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size),   \
    (file, infoClass, info, size), (FailWin32(), FALSE))                                                               \
  X(BOOL, ReadFile, (HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD got, LPOVERLAPPED overlapped),                   \
    (file, buffer, bytes, got, overlapped), (FailWin32(), FALSE))                                                      \
  X(BOOL, WriteFile, (HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD wrote, LPOVERLAPPED overlapped),               \
    (file, buffer, bytes, wrote, overlapped), (FailWin32(), FALSE))                                                    \
  X(BOOL, FlushFileBuffers, (HANDLE file), (file), (FailWin32(), FALSE))                                               \
  X(BOOL, CloseHandle, (HANDLE handle), (handle), (::CloseHandle(handle), FailWin32(), FALSE))                         \
  X(DWORD, GetFileAttributesW, (LPCWSTR path), (path), (FailWin32(), INVALID_FILE_ATTRIBUTES))                         \
  X(DWORD, GetFullPathNameW, (LPCWSTR path, DWORD length, LPWSTR buffer, LPWSTR * filePart),                           \
    (path, length, buffer, filePart), (FailWin32(), DWORD{0}))                                                         \
  X(DWORD, GetFileType, (HANDLE file), (file), (FailWin32(), DWORD{FILE_TYPE_UNKNOWN}))                                \
  X(int, LCMapStringEx,                                                                                                \
    (LPCWSTR locale, DWORD flags, LPCWSTR text, int length, LPWSTR out, int outLength, LPNLSVERSIONINFO version,       \
     LPVOID reserved, LPARAM handle),                                                                                  \
    (locale, flags, text, length, out, outLength, version, reserved, handle), (FailWin32(), 0))                        \
  X(BOOL, FileTimeToSystemTime, (const FILETIME* time, LPSYSTEMTIME parts), (time, parts), (FailWin32(), FALSE))       \
  X(BOOL, SystemTimeToTzSpecificLocalTime,                                                                             \
    (const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc, LPSYSTEMTIME local), (zone, utc, local),                \
    (FailWin32(), FALSE))                                                                                              \
  X(BOOL, SystemTimeToFileTime, (const SYSTEMTIME* parts, LPFILETIME time), (parts, time), (FailWin32(), FALSE))       \
  X(BOOL, GetConsoleMode, (HANDLE console, LPDWORD mode), (console, mode), (FailWin32(), FALSE))                       \
  X(BOOL, SetConsoleCtrlHandler, (PHANDLER_ROUTINE handler, BOOL add), (handler, add), (FailWin32(), FALSE))

#if defined(OLDSWEEP_FAULTS)

#define OLDSWEEP_DECLARE_SWITCHED(result, name, parameters, arguments, failed) result Switched##name parameters;
OLDSWEEP_WIN32_CALLS(OLDSWEEP_DECLARE_SWITCHED)
#undef OLDSWEEP_DECLARE_SWITCHED

namespace os::detail {
/// Writes the counts where OLDSWEEP_FAULT_COUNT says, once.
void WriteCallCounts();
}  // namespace os::detail

#if !defined(OLDSWEEP_CALLS_UNREDIRECTED)
#define CreateFileW SwitchedCreateFileW
#define NtCreateFile SwitchedNtCreateFile
#define NtQueryDirectoryFile SwitchedNtQueryDirectoryFile
#define NtQueryInformationFile SwitchedNtQueryInformationFile
#define NtSetInformationFile SwitchedNtSetInformationFile
#define GetFileInformationByHandle SwitchedGetFileInformationByHandle
#define GetFileInformationByHandleEx SwitchedGetFileInformationByHandleEx
#define ReadFile SwitchedReadFile
#define CloseHandle SwitchedCloseHandle
#define GetFileType SwitchedGetFileType
#define LCMapStringEx SwitchedLCMapStringEx
#define FileTimeToSystemTime SwitchedFileTimeToSystemTime
#define SystemTimeToTzSpecificLocalTime SwitchedSystemTimeToTzSpecificLocalTime
#define SystemTimeToFileTime SwitchedSystemTimeToFileTime
#define GetConsoleMode SwitchedGetConsoleMode
#define SetConsoleCtrlHandler SwitchedSetConsoleCtrlHandler
// The layer's own functions of these names stay; its calls of the system's
// are written with these names.
#define SystemGetFileAttributesW SwitchedGetFileAttributesW
#define SystemFlushFileBuffers SwitchedFlushFileBuffers
#define SystemWriteFile SwitchedWriteFile
#define SystemGetFullPathNameW SwitchedGetFullPathNameW
#endif

#else

namespace os::detail {
inline void WriteCallCounts() {}
}  // namespace os::detail

#define SystemGetFileAttributesW ::GetFileAttributesW
#define SystemFlushFileBuffers ::FlushFileBuffers
#define SystemWriteFile ::WriteFile
#define SystemGetFullPathNameW ::GetFullPathNameW

#endif
