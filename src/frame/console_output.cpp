#include "frame/console_output.h"

#include <cstring>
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
size_t ReportDirectoryLength = 0;
bool ReportDirectoryConverted = false;

/// Appends the units in the ANSI code page to the bytes at out[*used],
/// growing out as needed (never shrinking it); false when the conversion
/// gives nothing for units that are not empty.
bool AppendInAnsiCodePage(std::string* out, size_t* used, const WCHAR* units, size_t count) {
  if (count == 0) return true;
  const int n = static_cast<int>(count);
  if (out->size() < *used + 3 * count) out->resize(2 * (*used + 3 * count));
  char* at = out->data() + *used;
  // ASCII is itself in every ANSI code page: copied without a conversion call.
  size_t i = 0;
  while (i < count && units[i] < 0x80) {
    at[i] = static_cast<char>(units[i]);
    ++i;
  }
  if (i == count) {
    *used += count;
    return true;
  }
  int made = os::WideCharToMultiByte(CP_ACP, 0, units, n, at, static_cast<int>(3 * count), nullptr, nullptr);
  if (made <= 0) {
    const int size = os::WideCharToMultiByte(CP_ACP, 0, units, n, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return false;
    if (out->size() < *used + static_cast<size_t>(size)) out->resize(*used + static_cast<size_t>(size));
    made = os::WideCharToMultiByte(CP_ACP, 0, units, n, out->data() + *used, size, nullptr, nullptr);
    if (made <= 0) return false;
  }
  *used += static_cast<size_t>(made);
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
    ReportDirectoryLength = 0;
    ReportDirectoryConverted = AppendInAnsiCodePage(&ReportDirectoryBytes, &ReportDirectoryLength,
                                                    ReportDirectory.data(), ReportDirectory.size());
  }
  static std::string bytes;
  static const WString lineEnd = kLineEnd;
  size_t used = 0;
  if (ReportDirectoryConverted && AppendInAnsiCodePage(&bytes, &used, head.data(), head.size())) {
    if (bytes.size() < used + ReportDirectoryLength) bytes.resize(2 * (used + ReportDirectoryLength));
    memcpy(bytes.data() + used, ReportDirectoryBytes.data(), ReportDirectoryLength);
    used += ReportDirectoryLength;
    if (AppendInAnsiCodePage(&bytes, &used, tail.data(), tail.size()) &&
        AppendInAnsiCodePage(&bytes, &used, lineEnd.data(), lineEnd.size())) {
      DWORD written = 0;
      os::WriteFile(StdOut, bytes.data(), static_cast<DWORD>(used), &written, nullptr);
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
