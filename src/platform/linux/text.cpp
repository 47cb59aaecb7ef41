// Text on Linux: UTF-16 inside the program, UTF-8 outside, converted here and
// nowhere else. The conversion is lossless: a byte that is not part of valid
// UTF-8 travels as the lone surrogate U+DC00 + byte, and goes back out as that
// byte. Lower-casing is Unicode's simple mapping, one code unit for one.
#include "platform/linux/internal.h"
#include "platform/platform.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>

namespace os::detail {

/// A byte b (0x80..0xFF) that is not part of valid UTF-8 travels as U+DC00 + b.
constexpr char16_t kByteEscape = 0xDC00;

/// Length of the valid UTF-8 sequence at s (n > 0 bytes left) with its code
/// point in *cp, or 0 when the byte at s begins none (overlong forms,
/// surrogates and values above U+10FFFF are not valid).
inline size_t DecodeSequence(const unsigned char* s, size_t n, char32_t* cp) {
  const unsigned lead = s[0];
  size_t length;
  char32_t value;
  char32_t least;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (n < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (s[i] & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return length;
}

/// Decodes n bytes; writes at most capacity units to out and returns the
/// number of units the whole text needs.
size_t Utf8ToUtf16(const char* text, size_t n, WCHAR* out, size_t capacity) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  // Most names are ASCII from the first byte to the last: a unit for a byte,
  // eight at a time.
  size_t i = 0;
  const size_t plain = std::min(n, capacity);
  for (uint64_t block; i + 8 <= plain; i += 8) {
    memcpy(&block, s + i, 8);
    if (block & 0x8080808080808080u) break;
    for (size_t j = 0; j < 8; ++j) out[i + j] = static_cast<char16_t>(s[i + j]);
  }
  while (i < plain && s[i] < 0x80) {
    out[i] = s[i];
    ++i;
  }
  size_t k = i;
  auto put = [&](char16_t unit) {
    if (k < capacity) out[k] = unit;
    ++k;
  };
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      put(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t length = DecodeSequence(s + i, n - i, &cp);
    if (length == 0) {
      put(static_cast<char16_t>(kByteEscape + c));
      ++i;
    } else if (cp >= 0x10000) {
      put(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      put(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      i += length;
    } else {
      put(static_cast<char16_t>(cp));
      i += length;
    }
  }
  return k;
}

/// Encodes n units; writes at most capacity bytes and returns the number of
/// bytes the whole text needs. An escaped byte gives back that byte; any other
/// lone surrogate gives replacement (and sets *usedDefault).
size_t Utf16ToUtf8(const WCHAR* s, size_t n, char* out, size_t capacity, char replacement, bool* usedDefault) {
  // An ASCII run first: a byte for a unit, eight at a time.
  size_t i = 0;
  const size_t plain = std::min(n, capacity);
  for (uint64_t low, high; std::endian::native == std::endian::little && i + 8 <= plain; i += 8) {
    memcpy(&low, s + i, 8);
    memcpy(&high, s + i + 4, 8);
    if ((low | high) & 0xFF80FF80FF80FF80u) break;
    // The low byte of each unit, in order.
    auto pack = [](uint64_t v) {
      return (v & 0xFF) | ((v >> 8) & 0xFF00) | ((v >> 16) & 0xFF0000) | ((v >> 24) & 0xFF000000);
    };
    const uint64_t bytes = pack(low) | pack(high) << 32;
    memcpy(out + i, &bytes, 8);
  }
  while (i < plain && s[i] < 0x80) {
    out[i] = static_cast<char>(s[i]);
    ++i;
  }
  size_t k = i;
  auto put = [&](unsigned value) {
    if (k < capacity) out[k] = static_cast<char>(value);
    ++k;
  };
  for (; i < n; ++i) {
    const char32_t c = s[i];
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xC0 | (c >> 6));
      put(0x80 | (c & 0x3F));
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      const char32_t cp = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
      put(0xF0 | (cp >> 18));
      put(0x80 | ((cp >> 12) & 0x3F));
      put(0x80 | ((cp >> 6) & 0x3F));
      put(0x80 | (cp & 0x3F));
    } else if (c >= kByteEscape + 0x80 && c <= kByteEscape + 0xFF) {
      put(c - kByteEscape);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      put(static_cast<unsigned char>(replacement));
      if (usedDefault) *usedDefault = true;
    } else {
      put(0xE0 | (c >> 12));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  return k;
}

WString Widen(const char* text, size_t n) {
  WString out(Utf8ToUtf16(text, n, nullptr, 0), u'\0');
  Utf8ToUtf16(text, n, out.data(), out.size());
  return out;
}

/// False (errno set) for a missing, empty or too long path.
bool Narrow(LPCWSTR path, NarrowPath* out) {
  if (path == nullptr || path[0] == 0) {
    errno = ENOENT;
    return false;
  }
  const size_t n = NameLength(path);
  const size_t need = Utf16ToUtf8(path, n, out->text, sizeof out->text - 1);
  if (need > sizeof out->text - 1) {
    errno = ENAMETOOLONG;
    return false;
  }
  out->text[need] = 0;
  out->length = need;
  return true;
}

/// Drops the slashes at the end of a path, keeping a lone root slash.
void StripTrailingSlashes(NarrowPath* p) {
  while (p->length > 1 && p->text[p->length - 1] == '/') p->text[--p->length] = 0;
}

}  // namespace os::detail

namespace os {
namespace {

using detail::Utf16ToUtf8;
using detail::Utf8ToUtf16;

// --- Lower case ----------------------------------------------------------------

struct LowerRun {
  uint16_t first;
  uint16_t last;
  uint8_t stride;
  int32_t delta;
};

constexpr LowerRun kLowerRuns[] = {
#include "platform/lower_case_table.inc"
};

WCHAR LowerUnit(WCHAR c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + 32) : c;
  const auto* end = std::end(kLowerRuns);
  const auto* it =
      std::upper_bound(std::begin(kLowerRuns), end, c, [](WCHAR v, const LowerRun& r) { return v < r.first; });
  if (it == std::begin(kLowerRuns)) return c;
  --it;
  if (c > it->last || (c - it->first) % it->stride != 0) return c;
  return static_cast<WCHAR>(c + it->delta);
}

}  // namespace

void FoldCase(WCHAR* text, size_t n) {
  for (size_t i = 0; i < n; ++i) text[i] = LowerUnit(text[i]);
}

LPWSTR CharLowerW(LPWSTR text) {
  if (text == nullptr) return text;
  for (WCHAR* c = text; *c; ++c) *c = LowerUnit(*c);
  return text;
}

int MultiByteToWideChar(UINT, DWORD flags, LPCSTR text, int length, LPWSTR out, int outLength) {
  if (flags != 0 || text == nullptr || length == 0 || length < -1 || outLength < 0 || (outLength > 0 && !out)) return 0;
  const size_t n = length == -1 ? strlen(text) + 1 : static_cast<size_t>(length);
  const size_t capacity = static_cast<size_t>(outLength);
  const size_t need = Utf8ToUtf16(text, n, out, capacity);
  if (need > INT_MAX || (outLength > 0 && need > capacity)) return 0;
  return static_cast<int>(need);
}

int WideCharToMultiByte(UINT, DWORD flags, LPCWSTR text, int length, LPSTR out, int outLength, LPCSTR defaultChar,
                        BOOL* usedDefault) {
  if (usedDefault) *usedDefault = FALSE;
  if (flags != 0 || text == nullptr || length == 0 || length < -1 || outLength < 0 || (outLength > 0 && !out)) return 0;
  const size_t n = length == -1 ? NameLength(text) + 1 : static_cast<size_t>(length);
  const size_t capacity = static_cast<size_t>(outLength);
  bool replaced = false;
  const size_t need = Utf16ToUtf8(text, n, out, capacity, defaultChar ? defaultChar[0] : '?', &replaced);
  if (usedDefault) *usedDefault = replaced ? TRUE : FALSE;
  if (need > INT_MAX || (outLength > 0 && need > capacity)) return 0;
  return static_cast<int>(need);
}

}  // namespace os
