// The process on Windows: the command line, which the program cuts itself,
// the flush of standard output, which only a console needs, and its end.
#include "platform/platform.h"
#include "platform/win32/internal.h"

#include "platform/win32/calls.h"  // last: it redirects the layer's calls

namespace os {

const std::vector<WString>* CommandLineArguments() { return nullptr; }

void ExitProcess(UINT exitCode) {
  detail::GiveBackLeftAside();
  detail::WriteCallCounts();
  ::ExitProcess(exitCode);
}

BOOL FlushFileBuffers(HANDLE file) {
  // A flush of a disk file writes it through to the disk, and one of a pipe
  // waits until the reader has read everything: neither is wanted after every
  // line. Only a console is flushed, never another character device (NUL).
  // What the handle is, is asked once.
  static HANDLE known = nullptr;
  static bool console = false;
  if (file != known) {
    known = file;
    DWORD mode = 0;
    console = GetFileType(file) == FILE_TYPE_CHAR && GetConsoleMode(file, &mode);
  }
  if (!console) return TRUE;
  return SystemFlushFileBuffers(file);
}

}  // namespace os
