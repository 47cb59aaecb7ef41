#include "sweep/walk.h"

#include <algorithm>
#include <deque>
#include <queue>
#include <string>
#include <vector>

#include "sweep/file_age.h"
#include "sweep/report.h"
#include "sweep/run_state.h"
#include "text/text_helpers.h"
#include "text/wildcard.h"

namespace {

constexpr WCHAR kFailedMarker[] = WIDE(" *** failed ***");
constexpr size_t kAgeColumnWidth = 5;
// What keeps a file from being deleted or moved, cleared before the action.
constexpr DWORD kClearedFirst = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

/// A directory that the walk goes into: no link, junction or mount point
/// (they lead out of the tree and stay, unfollowed), and one whose kind
/// could be told (a directory that cannot be looked at may be a mount point).
bool Walkable(const os::Entry& entry) { return entry.kind == os::EntryKind::kDirectory && !entry.detailsUnknown; }

/// Whether the pattern names one entry: no wildcard of a directory search in it.
bool IsLiteral(const WString& pattern) {
  return std::none_of(pattern.begin(), pattern.end(), [](WCHAR c) {
    return c == WIDE('*') || c == WIDE('?') ||
           (kDosWildcardsInPatterns && (c == WIDE('<') || c == WIDE('>') || c == WIDE('"')));
  });
}

/// The walk: the chain of directories it is in, from the base directory down
/// to the one it works in, each with its one listing, and under /move the
/// destination directory of each where a file went there.
///
/// However deep the chain, at most a budget of directories stays open
/// (os::OpenDirectoryBudget). Beyond it the walk lets go of the handles of
/// the directories farthest above it and, coming back, opens each again by
/// its name below its nearest open ancestor, checked to be the very
/// directory it left (os::Reopen); one that is not is lost: its remaining
/// entries are not walked and nothing above it is removed. Of the far ones
/// it keeps a ladder of checkpoints (the depths divisible by the higher
/// powers of two) before the others, so that the way back opens each level a
/// few times, not once per level below it.
class Walker {
 public:
  Walker(const RunState& run, Report& report, os::Directory& base, os::Directory* moveTarget)
      : run_(run),
        report_(report),
        base_(base),
        moveTarget_(moveTarget),
        pattern_(run.Pattern.data(), run.Pattern.size(), !kNameCaseMatters),
        rule_{run.Flags, run.Today, run.MinAge, run.ZoneReachDays},
        quiet_((run.Flags & OptQuiet) != 0),
        acts_(!(run.Flags & OptPreview)),
        moves_((run.Flags & OptMove) != 0 && moveTarget != nullptr),
        removes_((run.Flags & OptRemoveEmptyDirs) && !(run.Flags & OptPreview)),
        budget_(os::OpenDirectoryBudget()) {
    request_.pattern = &pattern_;
    request_.literal = IsLiteral(run.Pattern);
    request_.stamps = ChosenStamps(run.Flags);
    request_.subdirectories = (run.Flags & OptRecurse) != 0;
    request_.keep = &Walker::KeepMatched;
    request_.keepContext = this;
    open_ = 1 + (moveTarget != nullptr ? 1 : 0);
    near_ = budget_ / (moves_ ? 4 : 2);
  }

  int64_t Run();

 private:
  struct Level {
    os::DirectoryPtr owned;  // the directory, but for the base level
    os::Directory* dir = nullptr;
    os::Listing listing;
    os::DirectoryPtr destination;  // under /move, opened at the first file moved here
    size_t next = 0;               // the next entry of the subdirectory pass
    size_t entry = 0;              // its entry in its parent's listing
    size_t relEnd = 0;             // the length of rel_ in it
    int64_t remaining = 0;         // what stays in it, of what it listed
    uint64_t serial = 0;
    bool listed = false;
    bool lost = false;
    bool inFar = false;
  };
  /// A directory far above the walk whose handle may be let go, by rank.
  struct Far {
    uint64_t rank;
    size_t depth;
    uint64_t serial;
    friend bool operator>(const Far& a, const Far& b) { return a.rank > b.rank; }
  };

  /// What becomes of a matched entry: no file to process (excluded by its
  /// attributes), a match that stays (its details unknown, too young, or
  /// nothing to do under /quiet /preview), or one to act on or report.
  enum class Selection { kNoFile, kStays, kTaken };
  static bool KeepMatched(void* context, const os::Entry& entry);
  Selection Select(const os::Entry& entry, int64_t* age) const;
  void Enter(size_t depth);
  void FilePass(Level& level, size_t depth);
  bool Act(const os::Listing& listing, const os::Entry& entry, os::Directory& dir, size_t depth);
  os::Directory* Destination(size_t depth);
  void WalkSubdirectories();
  void OpenChild(size_t depth, size_t index);
  int64_t Leave();
  void EmitRemovalLine(bool failed);

  bool Ensure(size_t depth);
  void MakeRoom(size_t pinFrom);
  bool ReleaseOne(size_t pinFrom);
  void ReleaseLevel(Level& level);
  void NoteFar(size_t depth);
  /// A directory of the level at depth was opened.
  void Opened(size_t depth) {
    ++open_;
    MakeRoom(depth);
  }
  void Closing(os::DirectoryPtr& dir) {
    if (dir == nullptr) return;
    if (os::IsOpen(*dir)) --open_;
    dir.reset();
  }

  const RunState& run_;
  Report& report_;
  os::Directory& base_;
  os::Directory* moveTarget_;
  WildcardPattern pattern_;
  const AgeRule rule_;
  os::ListRequest request_;
  const bool quiet_;
  const bool acts_;
  const bool moves_;
  const bool removes_;
  const size_t budget_;
  size_t near_ = 0;
  size_t open_ = 0;
  uint64_t serial_ = 0;
  int64_t matched_ = 0;
  std::deque<Level> levels_;  // levels_[0, depth_) is the chain; the rest keep their room for reuse
  size_t depth_ = 0;
  std::priority_queue<Far, std::vector<Far>, std::greater<Far>> far_;
  WString rel_;  // the relative path of the deepest directory, ending in a separator
  WString lineHead_;
  WString lineTail_;
};

int64_t Walker::Run() {
  levels_.resize(1);
  Level& top = levels_[0];
  top.dir = &base_;
  top.serial = ++serial_;
  depth_ = 1;
  Enter(0);
  if (request_.subdirectories) WalkSubdirectories();
  return matched_;
}

/// Whether the listing is to hand out a matched entry: what the subdirectory
/// pass may walk into, and the files the file pass acts on or reports. The
/// others are counted here as the file pass would count them (a match that
/// passes the exclusion by attributes) and stay where they are, so that a
/// large directory of young files holds little in memory.
bool Walker::KeepMatched(void* context, const os::Entry& entry) {
  Walker& walker = *static_cast<Walker*>(context);
  if (Walkable(entry)) return true;
  const Selection selection = walker.Select(entry, nullptr);
  if (selection == Selection::kStays) ++walker.matched_;
  return selection == Selection::kTaken;
}

/// What becomes of a matched entry that is not walked into, with its age in
/// *age when age is not nullptr and it is old enough.
Walker::Selection Walker::Select(const os::Entry& entry, int64_t* age) const {
  if (entry.attributes & run_.ExcludeMask) return Selection::kNoFile;
  // Listed, but its details could not be read: a match of unknown age, never acted on.
  if (entry.detailsUnknown) return Selection::kStays;
  if (!OldEnough(rule_, entry, age)) return Selection::kStays;
  // With /quiet and /preview there is nothing to do for a selected file at all.
  if (quiet_ && !acts_) return Selection::kStays;
  return Selection::kTaken;
}

/// Lists the deepest directory and runs its file pass.
void Walker::Enter(size_t depth) {
  Level& level = levels_[depth];
  os::ListRequest request = request_;
  // /subonly: the files of the base directory itself are not looked at.
  if ((run_.Flags & OptSubOnly) && depth == 0) request.pattern = nullptr;
  // A listing that fails is read once more before the directory counts as
  // one that cannot be listed: a read that failed once need not lose a tree.
  level.listed =
      os::List(*level.dir, request, &level.listing).Done() || os::List(*level.dir, request, &level.listing).Done();
  level.remaining = 0;
  if (!level.listed) return;
  // What stays: what the listing passed over, and what it handed out that is
  // not walked into, but for each file the file pass deletes or moves.
  level.remaining = static_cast<int64_t>(level.listing.passedOver);
  FilePass(level, depth);
  if (!request_.subdirectories) return;
  // From here on only what may be walked into is looked at: a deep chain of
  // levels keeps no more of each listing than that.
  os::GrowingArray<os::Entry>& entries = level.listing.entries;
  const auto stays = [&level](const os::Entry& e) {
    if (Walkable(e)) return false;
    ++level.remaining;
    return true;
  };
  entries.erase(std::remove_if(entries.begin(), entries.end(), stays), entries.end());
  entries.shrink_to_fit();
}

void Walker::FilePass(Level& level, size_t depth) {
  bool directorySet = false;
  for (const os::Entry& entry : level.listing.entries) {
    if (!entry.matched || Walkable(entry)) continue;
    int64_t age = 0;
    // Under /quiet no line is written, so none is made, and no age is needed.
    const Selection selection = Select(entry, quiet_ ? nullptr : &age);
    if (selection == Selection::kNoFile) continue;
    ++matched_;
    if (selection == Selection::kStays) continue;

    bool done = true;  // under /preview nothing is acted on
    if (acts_) {
      done = Act(level.listing, entry, *level.dir, depth);
      if (done) --level.remaining;
    }
    if (quiet_) continue;
    // Every line of the directory shares its directory part: handed over once.
    if (!directorySet) {
      report_.SetDirectory(rel_.data(), rel_.size());
      directorySet = true;
    }
    lineHead_.clear();
    AppendRightAligned(&lineHead_, age, kAgeColumnWidth);
    lineHead_ += WIDE(' ');
    lineTail_.assign(level.listing.Name(entry), entry.nameLength);
    if (!done) lineTail_ += kFailedMarker;
    report_.FileLine(lineHead_, lineTail_);
  }
}

/// Deletes the selected entry, or moves it below the /move target, after
/// clearing the attributes that would keep it from that.
bool Walker::Act(const os::Listing& listing, const os::Entry& entry, os::Directory& dir, size_t depth) {
  if (entry.attributes & kClearedFirst) (void)os::ClearAttributes(dir, listing, entry);
  if (!moves_) return os::Delete(dir, listing, entry).Done();
  os::Directory* destination = Destination(depth);
  return destination != nullptr && os::Move(dir, listing, entry, *destination).Done();
}

/// The destination directory of the level at depth: the /move target for the
/// base directory, below it the directory of the same name in the
/// destination of the level above, made where it is missing. Null when one
/// cannot be opened or made: the move fails, and the next file tries again.
os::Directory* Walker::Destination(size_t depth) {
  if (depth == 0) return moveTarget_;
  Level& level = levels_[depth];
  if (level.destination != nullptr) return level.destination.get();
  os::Directory* parent = Destination(depth - 1);
  if (parent == nullptr) return nullptr;
  const os::Listing& above = levels_[depth - 1].listing;
  if (!os::OpenOrMake(*parent, above, above.entries[level.entry], &level.destination).Done()) {
    level.destination.reset();
    return nullptr;
  }
  Opened(depth);
  return level.destination.get();
}

/// The subdirectory passes, depth first: each level's entries in listing order.
void Walker::WalkSubdirectories() {
  for (;;) {
    const size_t depth = depth_ - 1;
    Level& level = levels_[depth];
    const os::Listing& listing = level.listing;
    while (!level.lost && level.listed && level.next < listing.entries.size() &&
           !Walkable(listing.entries[level.next])) {
      ++level.next;
    }
    if (level.lost || !level.listed || level.next == listing.entries.size()) {
      const int64_t result = Leave();
      if (depth_ == 0) return;
      levels_[depth_ - 1].remaining += result;
      continue;
    }
    const size_t index = level.next++;
    if (!Ensure(depth)) continue;
    OpenChild(depth, index);
  }
}

/// Opens the subdirectory listed at index of the level at depth and goes
/// into it, unless it is the /move target; one that cannot be opened is not
/// walked, and under /rd its removal is tried as that of any other.
void Walker::OpenChild(size_t depth, size_t index) {
  Level& parent = levels_[depth];
  const os::Entry& entry = parent.listing.entries[index];
  os::DirectoryPtr child;
  if (!os::OpenListed(*parent.dir, parent.listing, entry, &child).Done()) {
    int64_t result = 1;
    if (removes_) {
      const size_t keep = rel_.size();
      rel_.append(parent.listing.Name(entry), entry.nameLength);
      rel_ += kPathSeparator;
      const bool removed = os::RemoveEmptied(*parent.dir, parent.listing, entry, nullptr).Done();
      EmitRemovalLine(!removed);
      rel_.resize(keep);
      if (removed) result = 0;
    }
    parent.remaining += result;
    return;
  }
  ++open_;
  // The /move target inside the walked tree is not walked again: the files
  // moved there would be met and moved once more. It is known by what it is,
  // however the command line spelled it.
  if (moveTarget_ != nullptr && os::IdentityOf(*child) == os::IdentityOf(*moveTarget_)) {
    Closing(child);
    ++parent.remaining;
    return;
  }
  if (levels_.size() == depth_) levels_.emplace_back();
  Level& level = levels_[depth_];
  level.owned = std::move(child);
  level.dir = level.owned.get();
  level.destination.reset();
  level.next = 0;
  level.entry = index;
  level.lost = false;
  level.inFar = false;
  level.serial = ++serial_;
  rel_.append(parent.listing.Name(entry), entry.nameLength);
  rel_ += kPathSeparator;
  level.relEnd = rel_.size();
  ++depth_;
  NoteFar(depth_ - 1);
  MakeRoom(depth_ - 1);
  Enter(depth_ - 1);
}

/// Leaves the deepest level once its subdirectories are done: under /rd
/// removes the directory when nothing stays in it. Returns 0 when it was
/// removed, otherwise 1.
int64_t Walker::Leave() {
  const size_t depth = depth_ - 1;
  Level& level = levels_[depth];
  int64_t result = 1;
  if (depth > 0 && removes_) {
    if (level.lost) {
      // Left and come back to, it was another directory: what it still held
      // was not walked, so it stays, and its removal line says it failed.
      EmitRemovalLine(true);
    } else if (level.remaining == 0) {
      // Read again: a file made in it since its listing keeps it, without a line.
      const bool empty = !level.listed || (Ensure(depth) && os::HoldsNothing(*level.dir));
      if (level.lost) {
        EmitRemovalLine(true);
      } else if (empty) {
        // Its own handle is done with: the parent may need the room.
        if (os::IsOpen(*level.dir)) {
          os::Release(*level.dir);
          --open_;
        }
        bool removed = false;
        if (Ensure(depth - 1)) {
          Level& parent = levels_[depth - 1];
          level.dir = nullptr;
          removed = os::RemoveEmptied(*parent.dir, parent.listing, parent.listing.entries[level.entry],
                                      std::move(level.owned))
                        .Done();
        }
        EmitRemovalLine(!removed);
        if (removed) result = 0;
      }
    }
  }
  Closing(level.destination);
  Closing(level.owned);
  level.dir = nullptr;
  level.listing.Clear();
  --depth_;
  if (depth_ > 0) rel_.resize(levels_[depth_ - 1].relEnd);
  return result;
}

/// The removal line of the deepest directory, whose relative path rel_ holds.
void Walker::EmitRemovalLine(bool failed) {
  WString line = WIDE(" (rd) ");
  line += rel_;
  if (failed) line += kFailedMarker;
  report_.Line(line);
}

/// Whether the level at depth has its handle: a released one is opened again,
/// with each released one between it and its nearest open ancestor. False when
/// one of them cannot be opened or is another directory now: it and every
/// level below it are lost.
bool Walker::Ensure(size_t depth) {
  if (levels_[depth].lost) return false;
  if (levels_[depth].dir != nullptr && os::IsOpen(*levels_[depth].dir)) return true;
  size_t from = depth;
  while (from > 0 && !os::IsOpen(*levels_[from - 1].dir)) --from;
  for (size_t d = from; d <= depth; ++d) {
    Level& parent = levels_[d - 1];
    Level& level = levels_[d];
    if (!os::Reopen(*parent.dir, parent.listing, parent.listing.entries[level.entry], *level.dir).Done()) {
      for (size_t lost = d; lost < depth_; ++lost) levels_[lost].lost = true;
      return false;
    }
    NoteFar(d);
    Opened(d);
  }
  return true;
}

/// Once a directory is opened: lets go of handles until the open ones fit
/// the budget again. Never of a level at pinFrom or below it, whose handles
/// the next calls need.
void Walker::MakeRoom(size_t pinFrom) {
  while (budget_ != 0 && open_ > budget_ && ReleaseOne(pinFrom)) {
  }
}

bool Walker::ReleaseOne(size_t pinFrom) {
  const size_t keep = depth_ - 1;
  while (!far_.empty()) {
    const Far candidate = far_.top();
    far_.pop();
    if (candidate.depth == 0 || candidate.depth >= depth_ || candidate.depth >= pinFrom) continue;
    Level& level = levels_[candidate.depth];
    if (level.serial != candidate.serial) continue;
    level.inFar = false;
    if (candidate.depth + near_ > keep) continue;  // near again: noted anew once it is far
    if (!os::IsOpen(*level.dir) && level.destination == nullptr) continue;
    ReleaseLevel(level);
    return true;
  }
  // Nothing far is open: the shallowest open level above pinFrom goes.
  for (size_t d = 1; d < pinFrom && d < depth_; ++d) {
    Level& level = levels_[d];
    if (os::IsOpen(*level.dir) || level.destination != nullptr) {
      ReleaseLevel(level);
      return true;
    }
  }
  return false;
}

void Walker::ReleaseLevel(Level& level) {
  Closing(level.destination);
  if (os::IsOpen(*level.dir)) {
    os::Release(*level.dir);
    --open_;
  }
}

/// The level at depth is open; the one near_ above the deepest is far now,
/// and may be let go, by its rank: those whose depth fewer powers of two
/// divide first, the shallowest first, so that a ladder of them stays.
void Walker::NoteFar(size_t depth) {
  if (budget_ == 0) return;
  const size_t keep = depth_ - 1;
  auto note = [&](size_t d) {
    if (d == 0 || d >= depth_) return;
    Level& level = levels_[d];
    if (level.inFar || d + near_ > keep) return;
    uint64_t rung = 0;  // how many times two divides the depth
    for (size_t n = d; n != 0 && (n & 1) == 0 && rung < 63; n >>= 1) ++rung;
    far_.push(Far{(rung << 48) | (static_cast<uint64_t>(d) & ((uint64_t{1} << 48) - 1)), d, level.serial});
    level.inFar = true;
  };
  note(depth);
  if (keep >= near_) note(keep - near_);
}

}  // namespace

int64_t WalkTree(const RunState& run, Report& report, os::Directory& base, os::Directory* moveTarget) {
  Walker walker(run, report, base, moveTarget);
  return walker.Run();
}
