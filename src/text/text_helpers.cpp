/*
 * Stateless conversions that report no errors: parsing stops at a non-digit or saturates, and
 * failed widening gives empty text.
 */
#include "text/text_helpers.h"

#include <charconv>
#include <cstring>
#include <limits>

bool IsDigitString(const WString& text) {
  if (text.empty()) return false;
  for (const WCHAR c : text) {
    if (c < WIDE('0') || c > WIDE('9')) return false;
  }
  return true;
}

int64_t ParseDecimal(const WString& text) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t value = 0;
  for (const WCHAR c : text) {
    if (c < WIDE('0') || c > WIDE('9')) break;
    const int digit = static_cast<int>(c - WIDE('0'));
    // Tested before multiplying, so the next line cannot overflow: after 922337203685477580 a 7
    // still fits, an 8 returns kMax.
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

WString ToLowerText(const WString& text) {
  WString lowered = text;
  os::CharLowerW(lowered.data());
  return lowered;
}

WString Widen(const char* text) {
  const int length = static_cast<int>(std::strlen(text));
  // This call only measures; length leaves out the terminator, so units does too.
  const int units = os::MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
  if (units <= 0) return WString();
  WString wide(static_cast<size_t>(units), WIDE('\0'));
  os::MultiByteToWideChar(CP_ACP, 0, text, length, wide.data(), units);
  return wide;
}

void AppendRightAligned(WString* text, int64_t value, size_t width) {
  // INT64_MIN needs 20 characters, so to_chars cannot run out of room.
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const size_t n = static_cast<size_t>(end - digits);
  // The guard keeps the unsigned width - n from wrapping; -42 in width 5 gets two blanks.
  if (n < width) text->append(width - n, WIDE(' '));
  for (const char* c = digits; c != end; ++c) *text += static_cast<WCHAR>(*c);
}
