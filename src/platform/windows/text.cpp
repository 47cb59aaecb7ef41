// Text on Windows: letter case folded by the system's own table.
#include "platform/platform.h"

#include <vector>

#include "platform/windows/calls.h"  // last: it redirects the layer's calls

namespace os {

void FoldCase(WCHAR* text, size_t n) {
  if (n == 0 || n > 0x7FFFFFFF) return;
  // In ASCII the system's table maps a-z to A-Z and nothing else: such a
  // text, which most names are, is folded here without a call.
  size_t i = 0;
  while (i < n && text[i] < 0x80) ++i;
  if (i == n) {
    for (i = 0; i < n; ++i) {
      if (text[i] >= L'a' && text[i] <= L'z') text[i] = static_cast<WCHAR>(text[i] - (L'a' - L'A'));
    }
    return;
  }
  // The locale-invariant upper-case mapping, one code unit for one, as the
  // file system compares names.
  WCHAR local[512];
  std::vector<WCHAR> heap;
  WCHAR* out = local;
  if (n > sizeof local / sizeof local[0]) {
    heap.resize(n);
    out = heap.data();
  }
  const int length = static_cast<int>(n);
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text, length, out, length, nullptr, nullptr, 0) != length)
    return;
  for (size_t i = 0; i < n; ++i) text[i] = out[i];
}

}  // namespace os
