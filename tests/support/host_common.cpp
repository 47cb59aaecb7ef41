// The parts of the tests' host seam that are the same on every system.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "support/host.h"

namespace host {

// Turns captured output and wide strings into one another and gives tests temporary directory
// trees that remove themselves. kStreamsTakeUtf16 decides how stream bytes are read and written,
// so the functions that encode, decode and show output branch on the same constant. The code page
// conversions call the system twice, once to measure and once to fill. A TempTree makes its root
// when constructed, resolves relative names below it, and its destructor keeps the tree if the
// test has failed.
std::string OutBytes(const WString& text) {
  if (!kStreamsTakeUtf16) return Utf8(text);
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (WCHAR unit : text) {
    const auto value = static_cast<uint16_t>(unit);
    bytes.push_back(static_cast<char>(value & 0xFF));
    bytes.push_back(static_cast<char>(value >> 8));
  }
  return bytes;
}

WString FromOutBytes(const std::string& bytes) {
  WString text;
  if (!kStreamsTakeUtf16) {
    // Wide() stops at a zero byte; one that the program wrote is kept.
    for (size_t start = 0; start <= bytes.size();) {
      // For the three bytes a, zero, b the first pass finds 1, adds "a" and a zero unit, and sets
      // start to 2; the second finds nothing, is clipped to 3, adds "b" and ends the loop.
      const size_t zero = std::min(bytes.find('\0', start), bytes.size());
      text += Wide(bytes.substr(start, zero - start));
      if (zero < bytes.size()) text.push_back(WIDE('\0'));
      start = zero + 1;
    }
    return text;
  }
  text.reserve(bytes.size() / 2);
  // The bound i + 1 drops an odd last byte, which has no partner; ShowOut reports the odd count
  // separately. Bytes 41 00 in hex give the unit 0x0041.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto low = static_cast<unsigned char>(bytes[i]);
    const auto high = static_cast<unsigned char>(bytes[i + 1]);
    text.push_back(static_cast<WCHAR>(low | (high << 8)));
  }
  return text;
}

std::string ShowOut(const std::string& bytes) {
  if (!kStreamsTakeUtf16) return "as UTF-8: \"" + bytes + "\"";
  std::string shown = "as UTF-16LE: \"" + Utf8(FromOutBytes(bytes)) + "\"";
  if (bytes.size() % 2 != 0) shown += " (odd byte count " + std::to_string(bytes.size()) + ")";
  return shown;
}

WString Wide(const std::string& utf8) { return Wide(utf8.c_str()); }

std::string detail::Narrow(const WString& text, UINT codePage) {
  if (text.empty()) return std::string();
  const int length = static_cast<int>(text.size());
  const int bytes = os::WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  // A failed measuring call must not become a huge size_t, so anything below zero counts as an
  // empty result.
  std::string out(static_cast<size_t>(std::max(bytes, 0)), '\0');
  if (bytes > 0) os::WideCharToMultiByte(codePage, 0, text.data(), length, out.data(), bytes, nullptr, nullptr);
  return out;
}

WString detail::Widen(const char* text, UINT codePage) {
  const int length = static_cast<int>(std::strlen(text));
  if (length == 0) return WString();
  const int units = os::MultiByteToWideChar(codePage, 0, text, length, nullptr, 0);
  WString out(static_cast<size_t>(std::max(units, 0)), WIDE('\0'));
  if (units > 0) os::MultiByteToWideChar(codePage, 0, text, length, out.data(), units);
  return out;
}

WString Sep() { return WString(1, kPathSeparator); }

WString LibraryBesideProgram(const WString& fileName) {
  const WString program = OldsweepPath();
  const size_t slash = program.rfind(kPathSeparator);
  if (slash == WString::npos) return WString();
  const WString library = program.substr(0, slash + 1) + fileName;
  return Exists(library) ? library : WString();
}

OpenFileHold& OpenFileHold::operator=(OpenFileHold&& other) noexcept {
  if (this != &other) {
    // The handle held so far is released before the new one is taken over; the self check keeps an
    // object from releasing the handle it should keep.
    Release();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

TempTree::TempTree() { Create(WString()); }

TempTree::TempTree(const WString& parent) { Create(parent); }

void TempTree::Create(const WString& parent) {
  root_ = detail::NewTempDir(parent);
  // A constructor cannot return an error, so the test is marked as failed and root_ stays empty,
  // which the destructor takes as nothing to remove.
  if (root_.empty()) ADD_FAILURE() << "cannot create a temporary directory below \"" << Utf8(parent) << "\"";
}

TempTree::~TempTree() {
  if (root_.empty() || !Exists(root_)) return;
  // A failed test keeps its tree for a look at what the run left behind.
  if (::testing::Test::HasFailure()) {
    std::cerr << "[ kept     ] test tree " << Utf8(root_) << "\n";
    return;
  }
  if (!RemoveTree(root_)) std::cerr << "[ warning  ] cannot remove test tree " << Utf8(root_) << "\n";
}

WString TempTree::Path(const WString& rel) const {
  if (rel.empty()) return root_;
  WString path = root_ + Sep();
  for (WCHAR c : rel) path.push_back(c == WIDE('/') ? kPathSeparator : c);
  return path;
}

bool TempTree::File(const WString& rel, const std::string& content, std::optional<int64_t> write) const {
  const WString path = Path(rel);
  if (!WriteFile(path, content)) return false;
  // The time is set after the content, because writing would move it again.
  return !write || SetWriteTime(path, *write);
}

bool FaultSwitchAvailable() {
  const WString program = FaultSwitchPath();
  return !PlantedFailures().empty() && !program.empty() && Exists(program);
}

}  // namespace host
