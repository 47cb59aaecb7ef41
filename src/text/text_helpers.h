// Small text helpers: digits, lower case, the widening of 8-bit text, and
// a number right-aligned in a column.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

/// True when the text is not empty and every character of it is a digit.
bool IsDigitString(const WString& text);
/// The value of the leading decimal digits; a value beyond INT64_MAX gives INT64_MAX.
int64_t ParseDecimal(const WString& text);
/// A lower-cased copy (os::CharLowerW).
WString ToLowerText(const WString& text);
/// 8-bit text of the ANSI code page as UTF-16 (os::MultiByteToWideChar).
WString Widen(const char* text);
/// Appends the value in decimal, preceded by blanks up to width characters;
/// a longer number whole. Allocates nothing once the text has the room.
void AppendRightAligned(WString* text, int64_t value, size_t width);
