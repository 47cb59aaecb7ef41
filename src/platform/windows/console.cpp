// The process on Windows: the command line, which the program cuts itself,
// the flush of standard output, which only a console needs, the writes held
// back for a file or a pipe, and its end.
#include "platform/platform.h"
#include "platform/windows/internal.h"

#include <cstring>

#include "platform/windows/calls.h"  // last: it redirects the layer's calls

namespace os {
namespace {

/// Whether the handle is a console: asked once for the last handle asked
/// about, since the flush after every line asks it too.
bool IsConsole(HANDLE file) {
  static HANDLE known = nullptr;
  static bool console = false;
  if (file != known) {
    known = file;
    DWORD mode = 0;
    console = GetFileType(file) == FILE_TYPE_CHAR && GetConsoleMode(file, &mode);
  }
  return console;
}

/// The bytes held back for one handle (HoldWrites): whole writes only, never
/// more than a block. The lock keeps a console control handler, which the
/// system calls on a thread of its own, from writing a block half made.
struct HeldWrites {
  HANDLE file = nullptr;
  bool asked = false;  // whether the handle was found to be no console
  bool held = false;
  char* data = nullptr;
  size_t used = 0;
  CRITICAL_SECTION lock;
};
constexpr size_t kHeldBlock = size_t{64} << 10;
HeldWrites g_held;

/// The system's WriteFile until every byte is out (a pipe may take fewer).
/// The report's writes are not counted by the failure switch.
bool WriteAll(HANDLE file, const char* data, size_t n) {
  while (n > 0) {
    DWORD wrote = 0;
    if (!::WriteFile(file, data, static_cast<DWORD>(n), &wrote, nullptr) || wrote == 0) return false;
    data += wrote;
    n -= wrote;
  }
  return true;
}

/// Called with the lock held.
void WriteOutHeld() {
  if (g_held.used == 0) return;
  const size_t n = g_held.used;
  g_held.used = 0;
  (void)WriteAll(g_held.file, g_held.data, n);
}

}  // namespace

const std::vector<WString>* CommandLineArguments() { return nullptr; }

void HoldWrites(HANDLE file) {
  if (g_held.file != nullptr || file == nullptr || file == INVALID_HANDLE_VALUE) return;
  InitializeCriticalSection(&g_held.lock);
  g_held.file = file;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD written, LPOVERLAPPED overlapped) {
  if (file == nullptr || file != g_held.file || overlapped != nullptr)
    return ::WriteFile(file, buffer, bytes, written, overlapped);
  EnterCriticalSection(&g_held.lock);
  if (!g_held.asked) {
    // Asked at the first write, where the flush after it would ask anyway.
    g_held.asked = true;
    g_held.held = !IsConsole(file);
    if (g_held.held) g_held.data = new char[kHeldBlock];  // lives as long as the process
  }
  bool wrote = true;
  if (!g_held.held) {
    LeaveCriticalSection(&g_held.lock);
    return ::WriteFile(file, buffer, bytes, written, overlapped);
  }
  if (g_held.used + bytes > kHeldBlock) WriteOutHeld();
  if (bytes > kHeldBlock) {
    wrote = WriteAll(file, static_cast<const char*>(buffer), bytes);
  } else {
    memcpy(g_held.data + g_held.used, buffer, bytes);
    g_held.used += bytes;
  }
  LeaveCriticalSection(&g_held.lock);
  if (written) *written = wrote ? bytes : 0;
  return wrote ? TRUE : FALSE;
}

void WriteHeld() {
  if (g_held.file == nullptr) return;
  EnterCriticalSection(&g_held.lock);
  WriteOutHeld();
  LeaveCriticalSection(&g_held.lock);
}

void WriteHeldBeforeEnding() {
  if (g_held.file == nullptr) return;
  // Kept: the walk's thread writes nothing more until the process has ended.
  EnterCriticalSection(&g_held.lock);
  WriteOutHeld();
}

void ExitProcess(UINT exitCode) {
  detail::GiveBackLeftAside();
  WriteHeld();
  detail::WriteCallCounts();
  ::ExitProcess(exitCode);
}

BOOL FlushFileBuffers(HANDLE file) {
  // A flush of a disk file writes it through to the disk, and one of a pipe
  // waits until the reader has read everything: neither is wanted after every
  // line. Only a console is flushed, never another character device (NUL).
  if (!IsConsole(file)) return TRUE;
  return SystemFlushFileBuffers(file);
}

}  // namespace os
