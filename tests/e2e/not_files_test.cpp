// Entries that are no files, end to end: named pipes, sockets and devices
// whose names match, and a file specification that names a link to a
// directory. Linux has them among the entries of any directory; the cases
// skip openly where this system cannot make one.
#include <gtest/gtest.h>

#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "support/host.h"
#include "support/report.h"

using namespace host;

namespace {

struct Special {
  const char* what;
  SpecialFile kind;
};

const Special kSpecials[] = {{"named pipe", SpecialFile::kPipe},
                             {"socket", SpecialFile::kSocket},
                             {"character device", SpecialFile::kCharDevice},
                             {"block device", SpecialFile::kBlockDevice}};

/// Makes an entry of each kind at rel + its suffix (p, s, c, b) + ".log" in
/// the tree, dated old; the names of those made, or a reason to skip.
std::vector<WString> MakeSpecials(const TempTree& tree, const WString& rel, int64_t old, std::string* skipped) {
  std::vector<WString> made;
  const WString suffixes = WIDE("pscb");
  for (size_t i = 0; i < std::size(kSpecials); ++i) {
    const WString name = rel + suffixes.substr(i, 1) + WIDE(".log");
    if (!MakeSpecialFile(tree.Path(name), kSpecials[i].kind)) {
      *skipped += std::string(skipped->empty() ? "" : ", ") + kSpecials[i].what;
      continue;
    }
    EXPECT_TRUE(SetWriteTime(tree.Path(name), old)) << Utf8(name);
    made.push_back(name);
  }
  return made;
}

class NotFiles : public ::testing::TestWithParam<bool> {};  // with /move, else a delete

// A pipe, a socket and devices whose names match and whose stamps are old
// are never deleted or moved, and get no line: only the plain file beside
// them goes. A directory that holds nothing but such an entry is not empty:
// /rd keeps it.
TEST_P(NotFiles, AreNeverActedOn) {
  const bool move = GetParam();
  TempTree tree, target;
  ASSERT_TRUE(tree.ok() && target.ok());
  const int64_t old = StampDaysAgo(10);
  std::string skipped;
  std::vector<WString> specials = MakeSpecials(tree, WIDE("x"), old, &skipped);
  if (specials.empty()) GTEST_SKIP() << "no named pipe, socket or device can be made here";
  if (!skipped.empty()) std::cout << "[ note     ] not made here: " << skipped << "\n";
  ASSERT_TRUE(tree.Dir(WIDE("sub")));
  ASSERT_TRUE(MakeSpecialFile(tree.Path(WIDE("sub/pipe.log")), SpecialFile::kPipe));
  ASSERT_TRUE(SetWriteTime(tree.Path(WIDE("sub/pipe.log")), old));
  Put(tree, WIDE("f.log"), old, "plain");

  std::vector<WString> options{WIDE("/recurse"), WIDE("/rd")};
  if (move) options.insert(options.end(), {WIDE("/move"), target.Root()});
  const RunResult result = Sweep(tree, WIDE("*.log"), 5, options);
  ExpectReport(result, {FileLine(10, WIDE("f.log"))});
  std::vector<WString> left = specials;
  left.insert(left.end(), {WIDE("sub/"), WIDE("sub/pipe.log")});
  ExpectTree(tree.Root(), left);
  ExpectTree(target.Root(), move ? std::vector<WString>{WIDE("f.log")} : std::vector<WString>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, NotFiles, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Move" : "Delete");
                         });

// A pipe that alone matches is no file that matched: the run says that
// nothing matched.
TEST(NotAFile, PipeAloneGivesTheNoMatchLine) {
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  if (!MakeSpecialFile(tree.Path(WIDE("p.log")), SpecialFile::kPipe)) GTEST_SKIP() << "no named pipe can be made here";
  ASSERT_TRUE(SetWriteTime(tree.Path(WIDE("p.log")), StampDaysAgo(10)));
  const RunResult result = Sweep(tree, WIDE("*.log"), 5, {});
  ExpectReport(result, {NoMatchLine(WIDE("*.log"), tree.RootDir())});
  ExpectTree(tree.Root(), {WIDE("p.log")});
}

// A file specification whose last component names a link to a directory
// names no directory: it is a name to match, the run finds no file by it
// (the link is no file) and says so, and the link and what it leads to stay.
// The directory itself is refused as a pattern.
TEST(NotAFile, SpecNamingALinkToADirectoryIsNoDirectory) {
  if (kHasDriveLetters) {
    GTEST_SKIP() << "a Windows search lists a link to a directory as a directory (FILE_ATTRIBUTE_DIRECTORY with "
                    "the reparse point), so there the specification names a directory";
  }
  TempTree tree;
  ASSERT_TRUE(tree.ok());
  const int64_t old = StampDaysAgo(10);
  Put(tree, WIDE("real/in.log"), old);
  if (!MakeDirLink(tree.Path(WIDE("link")), tree.Path(WIDE("real"))))
    GTEST_SKIP() << "no directory link can be made here";

  const RunResult result = Sweep(tree, WIDE("link"), 5, {WIDE("/recurse")});
  ExpectReport(result, {NoMatchLine(WIDE("link"), tree.RootDir())});
  ExpectTree(tree.Root(), {WIDE("link"), WIDE("real/"), WIDE("real/in.log")});

  const RunResult refused = RunToday({tree.Path(WIDE("real")), WIDE("5"), WIDE("/recurse")});
  EXPECT_EQ(refused.exitCode, 255);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, MessageBytes(WIDE("File name or search pattern required"))) << ShowOut(refused.err);
  ExpectTree(tree.Root(), {WIDE("link"), WIDE("real/"), WIDE("real/in.log")});
}

}  // namespace
