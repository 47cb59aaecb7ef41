#include "frame/console_output.h"

#include <string>

#include "frame/run_state.h"

namespace {

HANDLE StdOut = INVALID_HANDLE_VALUE;
HANDLE StdErr = INVALID_HANDLE_VALUE;

// Every control event is left to the system, whose default ends the process,
// once the report lines held back are out.
BOOL WINAPI IgnoreControlEvent(DWORD) {
  os::WriteHeldBeforeEnding();
  return FALSE;
}

// UTF-16LE bytes of code units: WCHAR is stored little-endian on every
// target of this program, so the units go out as they lie in memory.
void WriteUnitsAsBytes(HANDLE stream, const WCHAR* units, size_t count) {
  DWORD written = 0;
  os::WriteFile(stream, units, static_cast<DWORD>(count * sizeof(WCHAR)), &written, nullptr);
}

// The text in the ANSI code page, in one write; nothing when the conversion
// gives nothing.
void WriteInAnsiCodePage(HANDLE stream, const WString& text) {
  static std::string bytes;
  const int units = static_cast<int>(text.size());
  // Three bytes a unit hold the text in UTF-8 and in the double-byte code
  // pages, so a line is converted once; a code page that needs more is asked
  // for the size first.
  if (bytes.size() < 3 * text.size()) bytes.resize(3 * text.size());
  int made = os::WideCharToMultiByte(CP_ACP, 0, text.data(), units, bytes.data(), static_cast<int>(bytes.size()),
                                     nullptr, nullptr);
  if (made <= 0) {
    const int size = os::WideCharToMultiByte(CP_ACP, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return;
    bytes.resize(static_cast<size_t>(size));
    made = os::WideCharToMultiByte(CP_ACP, 0, text.data(), units, bytes.data(), size, nullptr, nullptr);
  }
  if (made <= 0) return;
  DWORD written = 0;
  os::WriteFile(stream, bytes.data(), static_cast<DWORD>(made), &written, nullptr);
}

// Standard output's default text: UTF-16 (the console's, else UTF-16LE bytes),
// flushed, where the streams take it; else the ANSI code page.
void WriteOut(const WString& text) {
  if (!kStreamsTakeUtf16) {
    WriteInAnsiCodePage(StdOut, text);
    return;
  }
  DWORD written = 0;
  if (!os::WriteConsoleW(StdOut, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    WriteUnitsAsBytes(StdOut, text.data(), text.size());
  }
  os::FlushFileBuffers(StdOut);
}

}  // namespace

void ConnectConsole() {
  StdOut = os::GetStdHandle(STD_OUTPUT_HANDLE);
  StdErr = os::GetStdHandle(STD_ERROR_HANDLE);
  os::SetConsoleCtrlHandler(IgnoreControlEvent, TRUE);
}

void EmitReportLine() {
  if (TheRun.Flags & OptQuiet) return;
  // One buffer for line and line end, so that each line is one write.
  static WString line;
  line.assign(TheRun.ReportLine);
  line.append(kLineEnd);
  if (TheRun.Flags & OptAnsiOut) {
    WriteInAnsiCodePage(StdOut, line);
  } else {
    WriteOut(line);
  }
}

namespace {

// The directory part of the file lines, and its bytes in the ANSI code page
// once a line has needed them (valid: converted for the part as it is now).
WString ReportDirectory;
std::string ReportDirectoryBytes;
bool ReportDirectoryConverted = false;

/// Appends the units in the ANSI code page to bytes; false when the
/// conversion gives nothing for units that are not empty.
bool AppendInAnsiCodePage(std::string* bytes, const WCHAR* units, size_t count) {
  if (count == 0) return true;
  const size_t at = bytes->size();
  bytes->resize(at + 3 * count);
  int made = os::WideCharToMultiByte(CP_ACP, 0, units, static_cast<int>(count), bytes->data() + at,
                                     static_cast<int>(3 * count), nullptr, nullptr);
  if (made <= 0) {
    const int size = os::WideCharToMultiByte(CP_ACP, 0, units, static_cast<int>(count), nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
      bytes->resize(at);
      return false;
    }
    bytes->resize(at + static_cast<size_t>(size));
    made =
        os::WideCharToMultiByte(CP_ACP, 0, units, static_cast<int>(count), bytes->data() + at, size, nullptr, nullptr);
    if (made <= 0) {
      bytes->resize(at);
      return false;
    }
  }
  bytes->resize(at + static_cast<size_t>(made));
  return true;
}

}  // namespace

void SetReportDirectory(const WCHAR* dir, size_t length) {
  ReportDirectory.assign(dir, length);
  ReportDirectoryConverted = false;
}

void EmitFileReportLine(const WString& head, const WString& tail) {
  if (TheRun.Flags & OptQuiet) return;
  if (kStreamsTakeUtf16 && !(TheRun.Flags & OptAnsiOut)) {
    static WString line;
    line.assign(head);
    line.append(ReportDirectory);
    line.append(tail);
    line.append(kLineEnd);
    WriteOut(line);
    return;
  }
  // The parts converted one by one give the bytes of the whole line: the
  // directory part ends in a separator and the head is ASCII, so no part
  // ends inside a character. A part that does not convert sends the whole
  // line the way of any other, which writes what that gives.
  if (!ReportDirectoryConverted) {
    ReportDirectoryBytes.clear();
    ReportDirectoryConverted =
        AppendInAnsiCodePage(&ReportDirectoryBytes, ReportDirectory.data(), ReportDirectory.size());
  }
  static std::string bytes;
  static const WString lineEnd = kLineEnd;
  bytes.clear();
  if (ReportDirectoryConverted && AppendInAnsiCodePage(&bytes, head.data(), head.size())) {
    bytes += ReportDirectoryBytes;
    if (AppendInAnsiCodePage(&bytes, tail.data(), tail.size()) &&
        AppendInAnsiCodePage(&bytes, lineEnd.data(), lineEnd.size())) {
      DWORD written = 0;
      os::WriteFile(StdOut, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
      return;
    }
  }
  static WString line;
  line.assign(head);
  line.append(ReportDirectory);
  line.append(tail);
  line.append(kLineEnd);
  WriteInAnsiCodePage(StdOut, line);
}

void HoldReportLines() {
  // Nothing is acted on under /preview, so no line has to be out before the
  // next action: a file or a pipe gets them in blocks.
  if ((TheRun.Flags & OptPreview) && !(TheRun.Flags & OptQuiet)) os::HoldWrites(StdOut);
}

void EmitAnswer(const WString& text) { WriteOut(text); }

void EmitErrorLine(const WString& text) {
  os::WriteHeld();  // the report so far comes before the message
  if (!kStreamsTakeUtf16) {
    WriteInAnsiCodePage(StdErr, text + WIDE("\n"));
    return;
  }
  static const WCHAR kLineFeed[] = WIDE("\n");
  DWORD written = 0;
  if (os::WriteConsoleW(StdErr, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    os::WriteConsoleW(StdErr, kLineFeed, 1, &written, nullptr);
  } else {
    WriteUnitsAsBytes(StdErr, text.data(), text.size());
    WriteUnitsAsBytes(StdErr, kLineFeed, 1);
  }
}
