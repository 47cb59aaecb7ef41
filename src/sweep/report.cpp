#include "sweep/report.h"

#include <cstring>
#include <string>

namespace {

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

}  // namespace

// The text in the ANSI code page, in one write; nothing when the conversion
// gives nothing.
void Report::WriteInAnsiCodePage(HANDLE stream, const WString& text) {
  std::string& bytes = ansiBytes_;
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
void Report::WriteOut(const WString& text) {
  if (!kStreamsTakeUtf16) {
    WriteInAnsiCodePage(stdOut_, text);
    return;
  }
  DWORD written = 0;
  if (!os::WriteConsoleW(stdOut_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    WriteUnitsAsBytes(stdOut_, text.data(), text.size());
  }
  os::FlushFileBuffers(stdOut_);
}

Report::Report() : stdOut_(os::GetStdHandle(STD_OUTPUT_HANDLE)), stdErr_(os::GetStdHandle(STD_ERROR_HANDLE)) {
  os::SetConsoleCtrlHandler(IgnoreControlEvent, TRUE);
}

void Report::Line(const WString& text) {
  if (quiet_) return;
  // One buffer for line and line end, so that each line is one write.
  WString& line = line_;
  line.assign(text);
  line.append(kLineEnd);
  if (ansi_) {
    WriteInAnsiCodePage(stdOut_, line);
  } else {
    WriteOut(line);
  }
}

namespace {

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

void Report::SetDirectory(const WCHAR* dir, size_t length) {
  directory_.assign(dir, length);
  directoryConverted_ = false;
}

void Report::FileLine(const WString& head, const WString& tail) {
  if (quiet_) return;
  if (kStreamsTakeUtf16 && !ansi_) {
    WString& line = line_;
    line.assign(head);
    line.append(directory_);
    line.append(tail);
    line.append(kLineEnd);
    WriteOut(line);
    return;
  }
  // The parts converted one by one give the bytes of the whole line: the
  // directory part ends in a separator and the head is ASCII, so no part
  // ends inside a character. A part that does not convert sends the whole
  // line the way of any other, which writes what that gives.
  if (!directoryConverted_) {
    directoryLength_ = 0;
    directoryConverted_ =
        AppendInAnsiCodePage(&directoryBytes_, &directoryLength_, directory_.data(), directory_.size());
  }
  std::string& bytes = lineBytes_;
  const WString lineEnd = kLineEnd;
  size_t used = 0;
  if (directoryConverted_ && AppendInAnsiCodePage(&bytes, &used, head.data(), head.size())) {
    if (bytes.size() < used + directoryLength_) bytes.resize(2 * (used + directoryLength_));
    memcpy(bytes.data() + used, directoryBytes_.data(), directoryLength_);
    used += directoryLength_;
    if (AppendInAnsiCodePage(&bytes, &used, tail.data(), tail.size()) &&
        AppendInAnsiCodePage(&bytes, &used, lineEnd.data(), lineEnd.size())) {
      DWORD written = 0;
      os::WriteFile(stdOut_, bytes.data(), static_cast<DWORD>(used), &written, nullptr);
      return;
    }
  }
  WString& line = line_;
  line.assign(head);
  line.append(directory_);
  line.append(tail);
  line.append(kLineEnd);
  WriteInAnsiCodePage(stdOut_, line);
}

void Report::TakeOptions(OptionSet flags) {
  quiet_ = (flags & OptQuiet) != 0;
  ansi_ = (flags & OptAnsiOut) != 0;
  // Nothing is acted on under /preview, so no line has to be out before the
  // next action: a file or a pipe gets them in blocks.
  if ((flags & OptPreview) && !quiet_) os::HoldWrites(stdOut_);
}

void Report::Answer(const WString& text) { WriteOut(text); }

void Report::Error(const WString& text) {
  os::WriteHeld();  // the report so far comes before the message
  if (!kStreamsTakeUtf16) {
    WriteInAnsiCodePage(stdErr_, text + WIDE("\n"));
    return;
  }
  static const WCHAR kLineFeed[] = WIDE("\n");
  DWORD written = 0;
  if (os::WriteConsoleW(stdErr_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    os::WriteConsoleW(stdErr_, kLineFeed, 1, &written, nullptr);
  } else {
    WriteUnitsAsBytes(stdErr_, text.data(), text.size());
    WriteUnitsAsBytes(stdErr_, kLineFeed, 1);
  }
}
