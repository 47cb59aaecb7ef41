// The budget of open directories on Linux (os::FitOpenDirectories,
// os::OpenDirectoryBudget) under a small limit of open files: the
// directories open through the seam count in it as directories of the walk,
// not as descriptors taken from what is left for the rest.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/tree.h"
#include "support/host.h"
#include "unit/pattern_request.h"

namespace {

/// How many descriptors below limit are open.
int OpenBelow(int limit) {
  int open = 0;
  for (int fd = 0; fd < limit; ++fd) open += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  return open;
}

// With the base directory and three of its subdirectories open through the
// seam, and the rest of a limit of 64 descriptors all but 6 taken, the walk
// may keep its 4 open and 6 - 1 more (one stays free beside them): 9, fewer
// than the quarter of the limit that bounds it otherwise.
TEST(PosixBudget, TheDirectoriesOpenThroughTheSeamCountInTheBudget) {
  host::TempTree tree;
  ASSERT_TRUE(tree.ok());
  const std::string root = host::Utf8(tree.Root());
  for (const char* d : {"a", "b", "c"}) ASSERT_EQ(mkdir((root + "/" + d).c_str(), 0755), 0);
  constexpr int kLimit = 64;
  constexpr int kFree = 6;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{kLimit, kLimit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(102);
    os::DirectoryPtr base;
    if (!os::OpenNamed(tree.Root().c_str(), &base).Done()) _exit(103);
    const PatternRequest request(u"*", true);
    os::Listing listing;
    if (!os::List(*base, request, &listing).Done() || listing.entries.size() != 3) _exit(104);
    std::vector<os::DirectoryPtr> subs(3);
    for (size_t i = 0; i < 3; ++i) {
      if (!os::OpenListed(*base, listing, listing.entries[i], &subs[i]).Done()) _exit(105);
    }
    while (OpenBelow(kLimit) < kLimit - kFree) {
      if (dup(0) < 0) _exit(106);
    }
    WString refusal;
    if (!os::FitOpenDirectories(true, false, &refusal)) _exit(107);
    _exit(static_cast<int>(std::min<size_t>(os::OpenDirectoryBudget(), 99)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 102) GTEST_SKIP() << "the limit of open files cannot be set here";
  ASSERT_LT(WEXITSTATUS(status), 100) << "103..107: the set-up failed at that step";
  EXPECT_EQ(WEXITSTATUS(status), kFree - 1 + 4);
}

}  // namespace
