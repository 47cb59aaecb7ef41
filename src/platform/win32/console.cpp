// The process on Windows: the command line, which the program cuts itself,
// the flush of standard output, which only a console needs, and its end.
#include "platform/platform.h"

#include "platform/win32/calls.h"  // last: it redirects the layer's calls

namespace os {

const std::vector<WString>* CommandLineArguments() { return nullptr; }

void ExitProcess(UINT exitCode) {
  detail::WriteCallCounts();
  ::ExitProcess(exitCode);
}

BOOL FlushFileBuffers(HANDLE file) {
  // A flush of a disk file writes it through to the disk, and one of a pipe
  // waits until the reader has read everything: neither is wanted after every
  // line. Only a console is flushed. The kind of the handle is asked once.
  static HANDLE known = nullptr;
  static DWORD type = FILE_TYPE_UNKNOWN;
  if (file != known) {
    known = file;
    type = GetFileType(file);
  }
  if (type != FILE_TYPE_CHAR) return TRUE;
  return SystemFlushFileBuffers(file);
}

}  // namespace os
