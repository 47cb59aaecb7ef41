// Small helpers of the unit tests that touch the file system.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"

/// An ASCII text as a WString.
inline WString W(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }

/// A path as the program's UTF-16 text.
inline WString PathText(const std::filesystem::path& path) {
  const std::u16string units = path.u16string();
  return WString(units.begin(), units.end());
}

/// A fixture with a fresh directory of its own for each test, named after the
/// test and removed afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = std::filesystem::temp_directory_path() / ("oldsweep-unit-" + name);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    // What a parse held open would keep the directory from going on Windows,
    // and would stand for a directory of that name in the next test on Linux.
    os::ReleaseHeldDirectories();
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path root_;
};
