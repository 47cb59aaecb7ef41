// The two writers through which all output leaves the program.
#pragma once

#include "platform/platform.h"

/// Fetches the standard output and standard error handles once for the run
/// and registers a console control handler that handles no event.
void ConnectConsole();
/// Writes RunState::ReportLine and the line end (kLineEnd) as one line on
/// standard output: UTF-16 (console, else UTF-16LE bytes) and flushed by
/// default, converted to the ANSI code page under /ANSIout, nothing under
/// /quiet. Where the streams take the ANSI code page only (kStreamsTakeUtf16
/// false), both modes write that. Failures are ignored.
void EmitReportLine();
/// The directory part of the relative paths of the file lines that follow
/// (the directory whose files are being listed, ending in a separator, or
/// empty): converted for the report once for all of them.
void SetReportDirectory(const WCHAR* dir, size_t length);
/// Writes a file's line as EmitReportLine writes RunState::ReportLine: head
/// (the age column and the blank after it), the directory part last given to
/// SetReportDirectory, then tail (the file's name and what follows it), with
/// the same bytes as the whole line would give, in one write.
void EmitFileReportLine(const WString& head, const WString& tail);
/// Under /preview without /quiet, when standard output is no console (a
/// file, a pipe), the report lines from now on go out in blocks instead of
/// one write each: at the end of the run, before any message, and before a
/// terminating signal or control event ends the run, each line whole and
/// once. A run that acts writes each line as soon as its action is done.
void HoldReportLines();
/// Writes the text and a line feed on standard error: UTF-16 where the streams
/// take it, else in the ANSI code page, whatever the options say.
void EmitErrorLine(const WString& text);
/// Writes the text, which brings its own line ends, on standard output as
/// EmitReportLine writes a line by default (none of the options apply).
void EmitAnswer(const WString& text);
