// The writer through which all output leaves the program: the report on
// standard output, the messages on standard error.
#pragma once

#include <string>

#include "platform/platform.h"
#include "sweep/run_state.h"

class Report {
 public:
  /// Takes the standard output and standard error handles for the run and
  /// registers a console control handler that handles no event (the process
  /// ends, once the report lines held back are out).
  Report();
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  /// What the options say of the report: nothing under /quiet, the ANSI code
  /// page under /ANSIout, and under /preview without /quiet, when standard
  /// output is no console (a file, a pipe), the lines from now on go out in
  /// blocks instead of one write each: at the end of the run, before any
  /// message, and before a terminating signal or control event ends the run,
  /// each line whole and once. A run that acts writes each line as soon as
  /// its action is done.
  void TakeOptions(OptionSet flags);
  /// Writes the text and the line end (kLineEnd) as one line on standard
  /// output: UTF-16 (console, else UTF-16LE bytes) and flushed by default,
  /// converted to the ANSI code page under /ANSIout, nothing under /quiet.
  /// Where the streams take the ANSI code page only (kStreamsTakeUtf16
  /// false), both modes write that. Failures are ignored.
  void Line(const WString& text);
  /// The directory part of the relative paths of the file lines that follow
  /// (the directory whose files are being listed, ending in a separator, or
  /// empty): converted for the report once for all of them.
  void SetDirectory(const WCHAR* dir, size_t length);
  /// Writes a file's line as Line writes one: head (the age column and the
  /// blank after it), the directory part last given to SetDirectory, then
  /// tail (the file's name and what follows it), with the same bytes as the
  /// whole line would give, in one write.
  void FileLine(const WString& head, const WString& tail);
  /// Writes the text and a line feed on standard error: UTF-16 where the
  /// streams take it, else in the ANSI code page, whatever the options say.
  void Error(const WString& text);
  /// Writes the text, which brings its own line ends, on standard output as
  /// Line writes a line by default (none of the options apply).
  void Answer(const WString& text);

 private:
  void WriteInAnsiCodePage(HANDLE stream, const WString& text);
  void WriteOut(const WString& text);

  HANDLE stdOut_;
  HANDLE stdErr_;
  bool quiet_ = false;
  bool ansi_ = false;
  // One buffer for each kind of text, so that each line is one write and
  // costs no allocation once the buffers have grown.
  WString line_;
  std::string ansiBytes_;
  std::string lineBytes_;
  // The directory part of the file lines, and its bytes in the ANSI code page
  // once a line has needed them (valid: converted for the part as it is now).
  WString directory_;
  std::string directoryBytes_;
  size_t directoryLength_ = 0;
  bool directoryConverted_ = false;
};
