// The platform layer's open directories, on both builds: what the walk's
// calls do when another user changes the tree between a listing and the
// call that acts on what it listed. Each case takes the walk's steps itself
// (hold the base directory, list, change the tree, act), so the change falls
// exactly into the gap.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/host.h"
#include "support/report.h"

using namespace host;

namespace {

/// A base directory held as the run holds it, and the steps of the walk on it.
class OpenDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree.ok());
    ASSERT_TRUE(outside.ok());
  }
  void TearDown() override {
    for (HANDLE search : searches_) os::FindClose(search);
    os::ReleaseHeldDirectories();
  }

  void Hold() {
    os::DirIdentity identity;
    ASSERT_TRUE(os::HoldDirectory(tree.RootDir().c_str(), &identity));
  }

  /// Opens a search of rel (a directory of the tree, "" for the root) and
  /// reads it until it hands out name, as the walk stands when it acts on
  /// that entry. The search stays open until the test ends.
  bool ListUntil(const WString& rel, const WString& pattern, const WString& name) {
    const WString path = (rel.empty() ? tree.RootDir() : tree.DirPath(rel)) + pattern;
    WIN32_FIND_DATAW entry;
    const HANDLE search = os::FindFirstFileW(path.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return false;
    searches_.push_back(search);
    do {
      if (WString(entry.cFileName) == name) return true;
    } while (os::FindNextFileW(search, &entry));
    return false;
  }

  TempTree tree, outside;

 private:
  std::vector<HANDLE> searches_;
};

// Listed as a directory, then swapped for a link to a directory outside the
// tree before the walk goes in: neither its listing nor any call below it
// reaches what the link points to, and the link is never removed as the
// directory.
TEST_F(OpenDirs, DirectorySwappedForALinkAfterItsListingIsRefused) {
  Put(tree, WIDE("sub/own.log"), std::nullopt, "own");
  Put(outside, WIDE("victim.log"), std::nullopt, "victim");
  ASSERT_TRUE(outside.Dir(WIDE("empty")));
  Hold();
  ASSERT_TRUE(ListUntil(WString(), WIDE("*.*"), WIDE("sub")));
  ASSERT_TRUE(Rename(tree.Path(WIDE("sub")), tree.Path(WIDE("sub.away"))));
  if (!MakeDirLink(tree.Path(WIDE("sub")), outside.Root())) GTEST_SKIP() << "no directory link can be made here";

  WIN32_FIND_DATAW entry;
  const HANDLE search = os::FindFirstFileW((tree.DirPath(WIDE("sub")) + WIDE("*")).c_str(), &entry);
  if (search != INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "the search went through the link and listed " << Utf8(entry.cFileName);
    os::FindClose(search);
  }
  EXPECT_FALSE(os::DeleteFileW(tree.Path(WIDE("sub/victim.log")).c_str()));
  EXPECT_FALSE(os::SetFileAttributesW(tree.Path(WIDE("sub/victim.log")).c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(os::MoveFileExW(tree.Path(WIDE("sub/victim.log")).c_str(), tree.Path(WIDE("moved.log")).c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
  EXPECT_FALSE(os::RemoveDirectoryW(tree.Path(WIDE("sub/empty")).c_str()));
  EXPECT_FALSE(os::CreateDirectoryW(tree.Path(WIDE("sub/made")).c_str(), nullptr));
  os::DirIdentity identity;
  EXPECT_FALSE(os::GetDirectoryIdentity(tree.Path(WIDE("sub")).c_str(), &identity));
  EXPECT_FALSE(os::RemoveDirectoryW(tree.Path(WIDE("sub")).c_str()));

  ExpectTree(outside.Root(), {WIDE("victim.log"), WIDE("empty/")});
  EXPECT_EQ(ReadFileBytes(outside.Path(WIDE("victim.log"))), std::optional<std::string>("victim"));
}

// What the walk compares with the /move target is the subdirectory that the
// names search handed out, as the walk reaches it, not what its name leads
// to by the time the walk asks: here another directory made in its place.
TEST_F(OpenDirs, SubdirectoryHandedOutIsKnownByTheDirectoryListed) {
  ASSERT_TRUE(tree.Dir(WIDE("sub")));
  os::DirIdentity listed;
  ASSERT_TRUE(os::GetDirectoryIdentity(tree.Path(WIDE("sub")).c_str(), &listed));
  Hold();
  WIN32_FIND_DATAW entry;
  const HANDLE search = os::FindFirstNameW((tree.RootDir() + WIDE("*")).c_str(), &entry);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  bool found = false;
  do found = WString(entry.cFileName) == WIDE("sub");
  while (!found && os::FindNextFileW(search, &entry));
  ASSERT_TRUE(found);
  ASSERT_TRUE(Rename(tree.Path(WIDE("sub")), tree.Path(WIDE("sub.away"))));
  ASSERT_TRUE(tree.Dir(WIDE("sub")));

  os::DirIdentity handed;
  const bool known = os::SearchedDirectoryIdentity(search, &handed);
  os::DirIdentity now;
  const bool byName = os::GetDirectoryIdentity(tree.Path(WIDE("sub")).c_str(), &now);
  os::FindClose(search);
  ASSERT_TRUE(known);
  EXPECT_EQ(handed, listed);
  if (byName) {
    EXPECT_NE(now, listed) << "the name leads to the new directory";
  }
}

// A directory the walk is in, renamed away and replaced by a link while its
// listing is read: what the walk does there still happens in the directory
// it listed.
class SwappedWhileListed : public OpenDirs {
 protected:
  /// The walk in sub, at its file name; then sub swapped for a link to outside.
  bool StandInSubAndSwap(const WString& name) {
    Put(tree, WIDE("sub/a.log"), std::nullopt, "a");
    Put(outside, WIDE("a.log"), std::nullopt, "outside a");
    Hold();
    if (!ListUntil(WString(), WIDE("*.*"), WIDE("sub")) || !ListUntil(WIDE("sub"), WIDE("*.log"), name)) return false;
    return Rename(tree.Path(WIDE("sub")), tree.Path(WIDE("sub.away"))) &&
           MakeDirLink(tree.Path(WIDE("sub")), outside.Root());
  }
};

TEST_F(SwappedWhileListed, DeleteStaysInside) {
  if (!StandInSubAndSwap(WIDE("a.log"))) GTEST_SKIP() << "no directory link can be made here";
  os::DeleteFileW(tree.Path(WIDE("sub/a.log")).c_str());
  ExpectTree(outside.Root(), {WIDE("a.log")});
  EXPECT_EQ(ReadFileBytes(outside.Path(WIDE("a.log"))), std::optional<std::string>("outside a"));
}

TEST_F(SwappedWhileListed, MoveStaysInside) {
  if (IsWine()) {
    GTEST_SKIP() << "Wine renames by the path it recorded when the file was opened, so after the directory above "
                    "is swapped for a link a rename by handle reaches the link's target; Windows renames the open file";
  }
  if (!StandInSubAndSwap(WIDE("a.log"))) GTEST_SKIP() << "no directory link can be made here";
  os::MoveFileExW(tree.Path(WIDE("sub/a.log")).c_str(), tree.Path(WIDE("moved.log")).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED);
  ExpectTree(outside.Root(), {WIDE("a.log")});
  EXPECT_EQ(ReadFileBytes(outside.Path(WIDE("a.log"))), std::optional<std::string>("outside a"));
}

// A log rotated between its listing and the delete: the new file of the same
// name is not the one listed and stays, and so does the old one, renamed.
TEST_F(OpenDirs, FileReplacedSinceItsListingIsLeftAlone) {
  Put(tree, WIDE("app.log"), StampDaysAgo(10), "old");
  Hold();
  ASSERT_TRUE(ListUntil(WString(), WIDE("*.log"), WIDE("app.log")));
  ASSERT_TRUE(Rename(tree.Path(WIDE("app.log")), tree.Path(WIDE("app.log.1"))));
  Put(tree, WIDE("app.log"), std::nullopt, "new");

  EXPECT_FALSE(os::SetFileAttributesW(tree.Path(WIDE("app.log")).c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(os::DeleteFileW(tree.Path(WIDE("app.log")).c_str()));
  EXPECT_FALSE(os::MoveFileExW(tree.Path(WIDE("app.log")).c_str(), outside.Path(WIDE("app.log")).c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));

  ExpectTree(tree.Root(), {WIDE("app.log"), WIDE("app.log.1")});
  ExpectTree(outside.Root(), {});
  EXPECT_EQ(ReadFileBytes(tree.Path(WIDE("app.log"))), std::optional<std::string>("new"));
}

// Written to after its listing (a log still in use): no longer the file that
// was old enough, so it stays.
TEST_F(OpenDirs, FileWrittenSinceItsListingIsLeftAlone) {
  Put(tree, WIDE("app.log"), StampDaysAgo(10), "old");
  Hold();
  ASSERT_TRUE(ListUntil(WString(), WIDE("*.log"), WIDE("app.log")));
  ASSERT_TRUE(SetWriteTime(tree.Path(WIDE("app.log")), StampNow()));

  EXPECT_FALSE(os::DeleteFileW(tree.Path(WIDE("app.log")).c_str()));
  ExpectTree(tree.Root(), {WIDE("app.log")});
}

// The entry listed last is acted on, and so is any other entry of the
// directory: the check compares with what the directory holds now.
TEST_F(OpenDirs, EntriesNotListedLastAreActedOnToo) {
  Put(tree, WIDE("a.log"), std::nullopt, "a");
  Put(tree, WIDE("b.log"), std::nullopt, "b");
  Hold();
  ASSERT_TRUE(ListUntil(WString(), WIDE("a.log"), WIDE("a.log")));
  EXPECT_TRUE(os::DeleteFileW(tree.Path(WIDE("b.log")).c_str()));
  EXPECT_TRUE(os::DeleteFileW(tree.Path(WIDE("a.log")).c_str()));
  ExpectTree(tree.Root(), {});
}

}  // namespace
