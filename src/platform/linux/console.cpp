// The process on Linux: its command line (each argument one parameter), the
// standard streams (UTF-8 on a terminal, bytes as given otherwise) and its end.
#include "platform/linux/internal.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace os::detail {

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

namespace {

/// The bytes held back for one descriptor (HoldWrites): whole writes only,
/// never more than a block.
struct HeldWrites {
  int fd = -1;
  char* data = nullptr;
  size_t used = 0;
};
constexpr size_t kHeldBlock = size_t{64} << 10;
HeldWrites g_held;

}  // namespace

bool WritesHeld(int fd) { return fd >= 0 && fd == g_held.fd; }

void WriteHeldOutput() {
  if (g_held.used == 0) return;
  const size_t n = g_held.used;
  g_held.used = 0;  // out once, whatever the write gives
  (void)WriteAll(g_held.fd, g_held.data, n);
}

}  // namespace os::detail

namespace os {
namespace {

using detail::ReleaseEndingSignals;
using detail::Utf16ToUtf8;
using detail::Utf8ToUtf16;
using detail::WriteAll;

HANDLE HandleOfFd(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1); }

int FdOfHandle(HANDLE h) {
  const intptr_t v = reinterpret_cast<intptr_t>(h);
  return (v >= 1 && v <= INT_MAX) ? static_cast<int>(v - 1) : -1;
}

/// isatty, asked once per standard stream: a redirected run would otherwise
/// pay one more system call for every line.
bool IsTerminal(int fd) {
  static signed char known[3] = {-1, -1, -1};
  if (fd < 0 || fd > 2) return fd >= 0 && isatty(fd);
  if (known[fd] < 0) known[fd] = isatty(fd) ? 1 : 0;
  return known[fd] == 1;
}

WCHAR* g_commandLine = nullptr;
/// The arguments as given. Made on first use: the constructor below runs
/// before the static initialisers of this file. Lives as long as the process.
std::vector<WString>& Arguments() {
  static std::vector<WString>& arguments = *new std::vector<WString>;
  return arguments;
}

/// `"arg0" "arg1" ...`, each argument with its double quotes removed: cut by the
/// program's rules this gives back exactly the arguments, an empty one included.
void BuildCommandLine(const std::vector<std::string>& args) {
  Arguments().clear();
  for (const std::string& arg : args) Arguments().push_back(detail::Widen(arg.data(), arg.size()));
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += '"';
    for (char c : args[i])
      if (c != '"') text += c;
    text += '"';
  }
  const size_t n = Utf8ToUtf16(text.data(), text.size(), nullptr, 0);
  // Lives for the whole process, as the system's own command line does.
  auto* line = new WCHAR[n + 1];
  Utf8ToUtf16(text.data(), text.size(), line, n);
  line[n] = 0;
  g_commandLine = line;
}

// glibc hands (argc, argv, envp) to the functions of .init_array. The text is
// built here, before main, because main may rearrange argv (test runners do).
__attribute__((constructor)) void SaveCommandLine(int argc, char** argv, char**) {
  if (argc <= 0 || argv == nullptr) return;
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i]; ++i) args.emplace_back(argv[i]);
  BuildCommandLine(args);
}

void ReadProcCommandLine() {
  std::vector<std::string> args;
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string all;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(n));
    close(fd);
    for (size_t start = 0; start < all.size();) {
      const size_t end = all.find('\0', start);
      const size_t stop = end == std::string::npos ? all.size() : end;
      args.emplace_back(all, start, stop - start);
      start = stop + 1;
    }
  }
  BuildCommandLine(args);
}

}  // namespace

const std::vector<WString>* CommandLineArguments() {
  if (g_commandLine == nullptr) ReadProcCommandLine();
  return &Arguments();
}

LPWSTR GetCommandLineW() {
  if (g_commandLine == nullptr) ReadProcCommandLine();
  return g_commandLine;
}

HANDLE GetStdHandle(DWORD stdHandle) {
  // A reader that went away makes a write fail, as on Windows, instead of
  // ending the run in the middle of the walk.
  signal(SIGPIPE, SIG_IGN);
  if (stdHandle == STD_OUTPUT_HANDLE) return HandleOfFd(1);
  if (stdHandle == STD_ERROR_HANDLE) return HandleOfFd(2);
  return INVALID_HANDLE_VALUE;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE, BOOL) { return TRUE; }

BOOL WriteConsoleW(HANDLE console, const void* buffer, DWORD chars, LPDWORD written, LPVOID) {
  const int fd = FdOfHandle(console);
  if (written) *written = 0;
  if (fd < 0 || !IsTerminal(fd) || (buffer == nullptr && chars > 0)) return FALSE;
  const auto* text = static_cast<const WCHAR*>(buffer);
  char local[1024];
  std::unique_ptr<char[]> heap;
  char* bytes = local;
  const size_t need = Utf16ToUtf8(text, chars, local, sizeof local);
  if (need > sizeof local) {
    heap.reset(new char[need]);
    bytes = heap.get();
    Utf16ToUtf8(text, chars, bytes, need);
  }
  const bool wrote = WriteAll(fd, bytes, need);
  ReleaseEndingSignals();  // a report line written after a move
  if (!wrote) return FALSE;
  if (written) *written = chars;
  return TRUE;
}

void HoldWrites(HANDLE file) {
  const int fd = FdOfHandle(file);
  if (fd < 0 || IsTerminal(fd) || detail::g_held.fd >= 0) return;
  // Lives as long as the process: the end by a signal writes from it.
  detail::g_held.data = new char[detail::kHeldBlock];
  detail::g_held.fd = fd;
  detail::WatchEndingSignals();
}

void WriteHeld() { detail::WriteHeldOutput(); }

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD written, LPVOID) {
  const int fd = FdOfHandle(file);
  if (written) *written = 0;
  if (fd < 0) return FALSE;
  if (detail::WritesHeld(fd)) {
    // Whole writes go into the block; the block goes out before one that
    // does not fit, and one larger than a block goes out by itself.
    bool wrote = true;
    if (detail::g_held.used + bytes > detail::kHeldBlock) detail::WriteHeldOutput();
    if (bytes > detail::kHeldBlock) {
      wrote = WriteAll(fd, static_cast<const char*>(buffer), bytes);
    } else {
      memcpy(detail::g_held.data + detail::g_held.used, buffer, bytes);
      detail::g_held.used += bytes;
    }
    ReleaseEndingSignals();  // a signal noted meanwhile: what is held goes out first
    if (!wrote) return FALSE;
    if (written) *written = bytes;
    return TRUE;
  }
  ssize_t n;
  do n = write(fd, buffer, bytes);
  while (n < 0 && errno == EINTR);
  ReleaseEndingSignals();  // a report line written after a move
  if (n < 0) return FALSE;
  if (written) *written = static_cast<DWORD>(n);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE) { return TRUE; }

void ExitProcess(UINT exitCode) {
  detail::WriteHeldOutput();
  ReleaseEndingSignals();
  detail::RetryStranded(true);
  exit(static_cast<int>(exitCode));
}

}  // namespace os
