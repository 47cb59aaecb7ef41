// Splitting paths and the two questions put to the file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "run/path_queries.h"
#include "scratch.h"
#include "text/path_helpers.h"
#include "text/text_helpers.h"

namespace {

namespace fs = std::filesystem;

// Writes the separators of a path pattern ('^' stands for the platform's).
WString P(const std::string& pattern) {
  WString text = W(pattern);
  for (WCHAR& c : text) {
    if (c == WIDE('^')) c = kPathSeparator;
  }
  return text;
}

TEST(PathPartAndFilePart, SplitAtTheLastSeparator) {
  struct Case {
    WString path, dir, file;
  };
  const Case cases[] = {
      {P("^logs^app.log"), P("^logs^"), W("app.log")},
      {P("^logs^"), P("^logs^"), W("")},
      {W("report.txt"), W(""), W("report.txt")},
      {W("C:report.txt"), W(""), W("C:report.txt")},
      // A double quote is no syntax here: Linux names may hold one.
      {P("\"^my logs^a.log\""), P("\"^my logs^"), W("a.log\"")},
      {W(""), W(""), W("")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathPart(c.path), c.dir) << std::string(c.path.begin(), c.path.end());
    EXPECT_EQ(FilePart(c.path), c.file) << std::string(c.path.begin(), c.path.end());
  }
  // A vertical bar is no end of the directory part: on Linux it is a
  // character of a name, and on Windows such a directory does not exist.
  EXPECT_EQ(PathPart(P("^a|b^c.txt")), P("^a|b^"));
  EXPECT_EQ(FilePart(P("^a|b^c.txt")), W("c.txt"));
}

TEST(PathPartAndFilePart, BothSlashesSplitWhereBothAreSeparators) {
  if (!IsPathSeparator(WIDE('\\'))) {
    EXPECT_EQ(PathPart(W("/a/b\\c.log")), W("/a/"));
    EXPECT_EQ(FilePart(W("/a/b\\c.log")), W("b\\c.log"));
  } else {
    EXPECT_EQ(PathPart(W("C:/logs/a.log")), W("C:/logs/"));
    EXPECT_EQ(FilePart(W("C:\\logs/a.log")), W("a.log"));
  }
}

TEST(IsPlainFileName, RefusesWildcardsAndReservedCharacters) {
  EXPECT_FALSE(IsPlainFileName(W("")));
  for (const char* name : {"*.log", "a?c", "a\"b", "a/b", "a\\b", "a:b", "a<b", "a>b", "a|b", "a\tb", "\x1f"}) {
    EXPECT_FALSE(IsPlainFileName(W(name))) << name;
  }
  for (const char* name : {"report.txt", "my report.txt", "..", " ", "a+b=c;d,e[f]"}) {
    EXPECT_TRUE(IsPlainFileName(W(name))) << name;
  }
  EXPECT_TRUE(IsPlainFileName(WIDE("\u00E9t\u00E9.log")));
}

class FileSystemHelpersTest : public ScratchTest {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "dir");
    std::ofstream(root_ / "five.txt") << "12345";
    std::ofstream(root_ / "empty.txt");
    base_ = PathText(root_) + kPathSeparator;
  }

  WString base_;
};

TEST_F(FileSystemHelpersTest, QueryPathSizeTellsDirectoriesFilesAndNothing) {
  EXPECT_EQ(QueryPathSize(W("")), kPathNotFound);
  EXPECT_EQ(QueryPathSize(base_ + W("dir")), kPathIsDirectory);
  EXPECT_EQ(QueryPathSize(base_ + W("dir") + kPathSeparator), kPathIsDirectory);
  EXPECT_EQ(QueryPathSize(base_ + W("dir") + kPathSeparator + kPathSeparator), kPathIsDirectory);
  EXPECT_EQ(QueryPathSize(base_ + W("five.txt")), 5);
  EXPECT_EQ(QueryPathSize(base_ + W("empty.txt")), 0);
  EXPECT_EQ(QueryPathSize(base_ + W("missing")), kPathNotFound);
  EXPECT_EQ(QueryPathSize(WString(3, kPathSeparator)), kPathNotFound);
}

TEST_F(FileSystemHelpersTest, PathsBeyondTheLimitAreNeverTruncated) {
  // The first kPathLimit characters would name the existing directory "dir".
  WString tooLong = base_ + W("dir");
  tooLong += WString(kPathLimit, kPathSeparator);
  EXPECT_EQ(QueryPathSize(tooLong), kPathNotFound);
}

TEST(AppendRightAligned, PadsToTheWidthAndNeverCuts) {
  const auto aligned = [](int64_t value) {
    WString text = W("x");
    AppendRightAligned(&text, value, 5);
    return text;
  };
  EXPECT_EQ(aligned(7), W("x    7"));
  EXPECT_EQ(aligned(-1), W("x   -1"));
  EXPECT_EQ(aligned(12345), W("x12345"));
  EXPECT_EQ(aligned(740000), W("x740000"));
  EXPECT_EQ(aligned(INT64_MIN), W("x-9223372036854775808"));
}

}  // namespace
