// The budget of open directories that both platform layers share: a walk down
// a chain far deeper than the budget and back up, taking the steps the layers
// take (a subdirectory registered as its parent's names search hands it out,
// a search of it begun, the walk's return to each level above), over
// directories that are only numbers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/open_dirs.h"

namespace {

struct Counts {
  int open = 0;           // handles open now
  int opened = 0;         // handles ever opened again
  int next = 0;           // the last handle given out
  std::set<int> swapped;  // the directories that are another one when opened again
};
Counts g;

struct FakeTraits {
  using Char = char;
  using Handle = int;
  struct Extra {
    int id = 0;  // which directory it is
  };
  static bool IsSeparator(char c) { return c == '/'; }
  static bool Skipped(const char* s, size_t n) { return n == 0 || (n == 1 && s[0] == '.'); }
  static void Close(int h) {
    if (h > 0) --g.open;
  }
  static constexpr int kNoHandle = -1;
};
using Registry = os::detail::OpenDirs<FakeTraits>;
using Dir = Registry::Dir;

int NewHandle() {
  ++g.open;
  return ++g.next;
}

bool Reopen(Dir* parent, Dir* d) {
  EXPECT_FALSE(parent->released) << "opened again below a parent that is not open";
  ++g.opened;
  if (g.swapped.count(d->extra.id)) return false;
  d->handle = NewHandle();
  return true;
}

class OpenDirsBudget : public ::testing::Test {
 protected:
  static constexpr size_t kBudget = 64;
  static constexpr int kLevels = 10000;

  void SetUp() override {
    g = Counts{};
    Registry::Hooks hooks;
    hooks.releasable = [](const Dir*) { return true; };
    hooks.releasing = [](Dir*) {};
    hooks.reopen = Reopen;
    // A registry lives as long as the process, as the layers' own do: its
    // records are never given back.
    static std::vector<Registry*>& registries = *new std::vector<Registry*>;
    registries.push_back(new Registry);
    dirs_ = registries.back();
    dirs_->SetBudget(kBudget, hooks);
    bool existed = false;
    const std::string root = "/base/";
    chain.push_back(dirs_->Hold(root.data(), root.size(), NewHandle(), &existed));
  }

  /// Down the chain, as the walk goes: each level handed out by the names
  /// search of the one above, then a search of it begun.
  void Descend() {
    for (int level = 1; level <= kLevels; ++level) {
      Dir* parent = chain.back();
      dirs_->SearchOpened(parent);  // the names search of the level above, open while the walk is below
      const std::string name = std::to_string(level);  // any name will do
      Dir* d = dirs_->Add(parent, name.data(), name.size(), NewHandle());
      d->extra.id = level;
      chain.push_back(d);
      dirs_->Evict(d);
      dirs_->Trim(d);
      ASSERT_LE(dirs_->OpenCount(), kBudget) << "at level " << level;
      ASSERT_EQ(static_cast<size_t>(g.open), dirs_->OpenCount());
    }
  }

  /// Back up to the level above, as the walk returns to its names search.
  bool Return(int level) {
    Dir* parent = chain[static_cast<size_t>(level) - 1];
    if (level < kLevels) dirs_->SearchClosed(chain[static_cast<size_t>(level)]);  // its listing has ended
    dirs_->Evict(parent);
    const bool reached = dirs_->Ensure(parent);
    dirs_->Trim(parent);
    EXPECT_LE(dirs_->OpenCount(), kBudget + 1) << "back at level " << level - 1;
    return reached;
  }

  Registry* dirs_ = nullptr;
  std::vector<Dir*> chain;
};

// Each level is opened again about once on the way back, not once for every
// level below it: the way back costs in proportion to the depth.
TEST_F(OpenDirsBudget, ADeepChainStaysWithinTheBudgetAndIsOpenedAgainInProportionToItsDepth) {
  Descend();
  for (int level = kLevels; level >= 1; --level) ASSERT_TRUE(Return(level)) << "level " << level - 1;
  EXPECT_LE(g.opened, 3 * kLevels);
  EXPECT_GE(g.opened, kLevels - static_cast<int>(kBudget));
  dirs_->ReleaseAll();
}

// A level found to be another directory when it is opened again is lost, and
// so is every level whose way back leads through it; a level below it that is
// reached from one kept open is not.
TEST_F(OpenDirsBudget, ALevelThatIsAnotherDirectoryIsLostWithWhatLiesBelowIt) {
  Descend();
  g.swapped.insert(2);
  bool lostBefore = false;
  for (int level = kLevels; level >= 1; --level) {
    Dir* parent = chain[static_cast<size_t>(level) - 1];
    const bool wasReleased = parent->released;
    const bool reached = Return(level);
    if (level - 1 == 2) {
      EXPECT_FALSE(reached) << "the swapped level was reached";
      EXPECT_TRUE(parent->lost);
    }
    if (level - 1 < 2) {
      EXPECT_TRUE(reached) << "level " << level - 1 << " lies above the swapped one";
    }
    if (level - 1 > 2 && !reached) {
      EXPECT_TRUE(wasReleased && parent->lost);
      lostBefore = true;
    }
    if (lostBefore && level - 1 > 2) {
      EXPECT_FALSE(reached) << "level " << level - 1 << " reached after one above it was lost";
    }
  }
  EXPECT_TRUE(lostBefore) << "no level below the swapped one had to be opened through it";
  dirs_->ReleaseAll();
}

}  // namespace
