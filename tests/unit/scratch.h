// Small helpers of the unit tests that touch the file system.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/host.h"

/// An ASCII text as a WString.
inline WString W(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }

/// A path as the program's UTF-16 text.
inline WString PathText(const std::filesystem::path& path) {
  const std::u16string units = path.u16string();
  return WString(units.begin(), units.end());
}

/// The text as a path of the system.
inline std::filesystem::path SystemPath(const WString& text) {
  return std::filesystem::path(std::u16string(text.begin(), text.end()));
}

/// A fixture with a fresh directory of its own for each test (host::TempTree:
/// removed afterwards with whatever flags its entries carry, kept when the test
/// failed). A test on it leaves no directory open (os::OpenNamed) past its
/// end: that would keep the directory from going on Windows.
class ScratchTest : public ::testing::Test {
 protected:
  host::TempTree scratch_;
  const std::filesystem::path root_ = SystemPath(scratch_.Root());
};
