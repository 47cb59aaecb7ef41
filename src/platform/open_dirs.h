// The directories a platform layer holds open for the walk, and where a path
// lies among them. Both layers keep their open directories here; what they
// open, list and check is their own.
//
// A registry is a forest. Its roots are the directories the run holds
// (HoldDirectory: the base directory and the /move target), each keyed by its
// whole path as the program spells it. Below a root, each registered
// directory is a node keyed by its one name component, so that a chain of
// 10,000 levels costs memory in proportion to its names, and finding where a
// path lies costs one pass over the path.
//
// The call order this relies on is the walk's, depth first:
// - a directory is opened for listing (Add, or found again by Find) when a
//   search of it begins, and its searches are counted (SearchOpened,
//   SearchClosed); it is idle when none is open;
// - a subdirectory is opened while the walk is in its parent, so its parent
//   is registered, and while the walk is below a directory that directory is
//   registered and stays so;
// - every call on an entry (delete, move, removal, identity) comes while the
//   walk is in the entry's directory, so Locate finds that directory.
// Other orders stay correct (a path below no registered directory is simply
// opened afresh by the layer), they only open more.
//
// Eviction: a directory whose searches are all closed stays open while the
// walk may come back to it (its next pass, its removal); Evict, called when a
// search of another directory opens, closes every idle directory that the
// new one does not lie at or below. Held roots are never evicted.
// Detach: after a directory is removed or renamed, its node and everything
// below no longer answer to their paths; idle ones are closed at once, the
// others as soon as their last search closes.
//
// Budget: however deep the walk goes, at most a budget of directories stays
// open. Beyond it the handles of the ancestors farthest from where the walk
// is are released (Trim): the node stays, with what the layer recorded of the
// directory, and a search that was reading it first keeps the rest of its
// listing (the layer's Releasing hook). Coming back, Ensure opens a released
// directory again by its name below its nearest ancestor that is open,
// opening each released one on the way, and the layer checks each to be the
// directory it opened before (Reopen). One that is not is lost: neither it nor
// anything below it is reached again. Of the ancestors far from the walk, a
// ladder of checkpoints is kept before the others (Rank), so that the way
// back opens each level a few times, not once per level below it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace os::detail {

/// Traits of a layer:
///   using Char = ...;    unit of the path text the layer is given
///   using Handle = ...;  an open directory
///   struct Extra;        what the layer keeps per directory; reset to Extra{} on reuse
///   static bool IsSeparator(Char);
///   static bool Skipped(const Char* component, size_t n);  components that are no step ("" and ".")
///   static void Close(Handle);
///   static constexpr Handle kNoHandle;  // what a released directory holds
template <typename Traits>
class OpenDirs {
 public:
  using Char = typename Traits::Char;
  using Handle = typename Traits::Handle;
  using Text = std::basic_string<Char>;

  struct Dir {
    Handle handle{};
    /// Open searches listing this directory.
    int searches = 0;
    /// The search that reads handle itself (its read position is that
    /// search's); others open a handle of their own.
    void* reader = nullptr;
    typename Traits::Extra extra{};
    /// A root of the run (HoldDirectory): open until released.
    bool held = false;
    /// Its handle was closed to keep within the budget; Ensure opens it again.
    bool released = false;
    /// Opened again and found to be another directory, or not opened at all:
    /// it is not tried again, nor is anything below it reached.
    bool lost = false;

    /// The name component below its parent (a root: its whole path).
    const Text& Name() const { return name; }
    Dir* Parent() const { return parent; }

   private:
    friend class OpenDirs;
    bool root = false;
    bool detached = false;
    uint32_t openSlot = kNoSlot;
    uint32_t idleSlot = kNoSlot;
    uint64_t openSerial = 0;
    Dir* parent = nullptr;       // nullptr for a root and for the top of a detached subtree
    Text name;                   // the component below parent; for a root its whole path, ending in a separator
    Dir* firstChild = nullptr;   // the subdirectories registered below it, a list
    Dir* nextSibling = nullptr;  // through nextSibling
    size_t depth = 0;
  };

  /// Where the directory part of a path lies: the deepest registered
  /// directory it lies at or below, and the offset of the first component
  /// below that directory (dirLength when it is the directory itself).
  struct Place {
    Dir* dir = nullptr;
    size_t rest = 0;
  };

  /// path[0, dirLength) is a directory part: empty, or ending in a separator.
  Place Locate(const Char* path, size_t dirLength) const {
    Place best;
    for (Dir* r : roots_) {
      const size_t k = r->name.size();
      if (k > dirLength || !SameSpelling(r->name.data(), path, k)) continue;
      Dir* d = r;
      size_t pos = k;
      while (pos < dirLength) {
        size_t end = pos;
        while (end < dirLength && !Traits::IsSeparator(path[end])) ++end;
        if (end == dirLength) break;
        const Char* component = path + pos;
        const size_t n = end - pos;
        if (!Traits::Skipped(component, n)) {
          Dir* child = ChildNamed(d, component, n);
          if (child == nullptr) break;
          d = child;
        }
        pos = end + 1;
      }
      if (best.dir == nullptr || pos > best.rest) best = Place{d, pos};
    }
    return best;
  }

  /// The directory registered for exactly this directory part, or nullptr.
  Dir* Find(const Char* path, size_t dirLength) const {
    const Place place = Locate(path, dirLength);
    if (place.dir == nullptr) return nullptr;
    for (size_t i = place.rest; i < dirLength;) {  // only components that are no step may be left
      size_t end = i;
      while (end < dirLength && !Traits::IsSeparator(path[end])) ++end;
      if (!Traits::Skipped(path + i, end - i)) return nullptr;
      i = end + 1;
    }
    return place.dir;
  }

  /// What the layer does around a release and a new opening.
  struct Hooks {
    /// Whether the layer can let go of d's handle now.
    bool (*releasable)(const Dir* d) = nullptr;
    /// Just before d's handle closes: whatever reads it keeps what it needs.
    void (*releasing)(Dir* d) = nullptr;
    /// Opens d again by its name below parent (open), as it was first opened,
    /// and checks that it is the same directory; sets d->handle. False (the
    /// layer's error set) when it cannot be opened or is another directory.
    bool (*reopen)(Dir* parent, Dir* d) = nullptr;
  };

  /// At most budget directories stay open (see Budget above); 0: no limit.
  void SetBudget(size_t budget, const Hooks& hooks) {
    budget_ = budget;
    hooks_ = hooks;
    near_ = budget / 2;
  }
  size_t Budget() const { return budget_; }
  /// The directories open now.
  size_t OpenCount() const { return open_.size(); }

  /// Whether d has its handle: a released d is opened again, with every
  /// released one between it and its nearest open ancestor. False when one
  /// of them cannot be opened or is no longer the directory it was (then it
  /// and everything below it are lost) or d was lost before.
  bool Ensure(Dir* d) {
    if (!d->released) return true;
    chain_.clear();
    Dir* a = d;
    for (; a != nullptr && a->released; a = a->parent) {
      if (a->lost) return MarkLost(chain_.size());
      chain_.push_back(a);
    }
    if (a == nullptr) return MarkLost(chain_.size());  // the top detached: no way to it
    const uint64_t since = serial_ + 1;
    for (size_t i = chain_.size(); i-- > 0;) {
      Dir* c = chain_[i];
      if (hooks_.reopen == nullptr || !hooks_.reopen(c->parent, c)) return MarkLost(i + 1);
      c->released = false;
      TrackOpen(c);
      TrimOpenedSince(c, since);
    }
    return true;
  }

  /// Releases handles until no more than the budget are open: the farthest
  /// from keep first, never keep's, a held root's, a root's or a detached
  /// one's, nor one the layer cannot let go now. Only where no call holds a
  /// handle of a registered directory other than what the layer's hooks see
  /// to (at the start of a search).
  void Trim(const Dir* keep) { TrimOpenedSince(keep, 0); }

  /// Marks the serial from which directories opened count as this call's own
  /// (OpenedSince): a chain of directories that a call opens on its way may be
  /// released again before the call ends, the others only by Trim.
  uint64_t NextSerial() const { return serial_ + 1; }
  /// Keeps within the budget by releasing only directories opened from
  /// serial since on (never keep).
  void TrimOpenedSince(const Dir* keep, uint64_t since) {
    while (budget_ != 0 && open_.size() > budget_) {
      Dir* victim = nullptr;
      uint64_t best = 0;
      for (Dir* c : open_) {
        if (c == keep || c->held || c->root || c->detached) continue;
        // One that nothing lists or lies below, off keep's way, goes first,
        // whenever it was opened: the walk has left it.
        const bool left = c->searches == 0 && c->firstChild == nullptr && !AtOrAbove(c, keep);
        if (!left && c->openSerial < since) continue;
        if (hooks_.releasable != nullptr && !hooks_.releasable(c)) continue;
        const uint64_t rank = left ? 0 : Rank(c, keep);
        if (victim == nullptr || rank < best) victim = c, best = rank;
      }
      if (victim == nullptr) return;
      Release(victim);
    }
  }

  /// Keeps within the budget by releasing d's ancestors that no search lists,
  /// the farthest from it first (never a held root's or a root's): the way
  /// down to a directory that a call goes into, while another one is walked
  /// (a move's destination). Safe wherever Trim is, and within such a call.
  void TrimIdleAbove(const Dir* d) {
    while (budget_ != 0 && open_.size() > budget_) {
      Dir* victim = nullptr;
      for (Dir* a = d->parent; a != nullptr; a = a->parent) {
        if (a->held || a->root || a->detached || a->released || a->searches != 0) continue;
        if (hooks_.releasable != nullptr && !hooks_.releasable(a)) continue;
        victim = a;  // the last one found lies farthest up
      }
      if (victim == nullptr) return;
      Release(victim);
    }
  }

  /// Keeps within the budget by releasing directories that a search lists
  /// and the layer can let go of (the levels of the walk above it), never
  /// keep, in the order of Trim. Within any call: a directory listed is read
  /// only through its search, which keeps what it needs (the layer's
  /// Releasing hook).
  void TrimListed(const Dir* keep) {
    while (budget_ != 0 && open_.size() > budget_) {
      Dir* victim = nullptr;
      uint64_t best = 0;
      for (Dir* c : open_) {
        if (c == keep || c->held || c->root || c->detached || c->searches == 0) continue;
        if (hooks_.releasable != nullptr && !hooks_.releasable(c)) continue;
        const uint64_t rank = Rank(c, keep);
        if (victim == nullptr || rank < best) victim = c, best = rank;
      }
      if (victim == nullptr) return;
      Release(victim);
    }
  }

  /// Moves on whenever a registered directory stops answering to its path or
  /// a new root may take a path over: a directory found for a path stays the
  /// one for that path while this stays the same.
  unsigned long long Generation() const { return generation_; }

  /// No search lists it, nothing below it is registered, and it is not held.
  static bool Unused(const Dir* d) { return d->searches == 0 && d->firstChild == nullptr && !d->held; }

  /// The subdirectory of d registered under the name component, or nullptr.
  Dir* Child(const Dir* d, const Char* name, size_t n) const { return ChildNamed(d, name, n); }

  /// Registers a root held for the run under its whole path (a separator is
  /// added when it does not end in one). When one is registered under that
  /// spelling already, that one counts (and is held from now on): *existed is
  /// set and handle is not taken.
  Dir* Hold(const Char* path, size_t length, Handle handle, bool* existed) {
    Dir* d = Root(path, length, handle, existed);
    d->held = true;
    UnmarkIdle(d);
    return d;
  }

  /// Registers a directory below no registered one, opened by its path for a
  /// listing: a root that is not held, idle until a search of it is counted
  /// and evicted like any other. One of that spelling already registered
  /// counts instead (*existed).
  Dir* AddRoot(const Char* path, size_t length, Handle handle, bool* existed) {
    return Root(path, length, handle, existed);
  }

  /// Registers a subdirectory of parent, opened as handle, idle until a
  /// search of it is counted.
  Dir* Add(Dir* parent, const Char* name, size_t n, Handle handle) {
    Dir* d = NewDir();
    d->name.assign(name, n);
    d->handle = handle;
    d->parent = parent;
    d->depth = parent->depth + 1;
    d->nextSibling = parent->firstChild;
    parent->firstChild = d;
    MarkIdle(d);
    TrackOpen(d);
    return d;
  }

  void SearchOpened(Dir* d) {
    if (d->searches++ == 0) UnmarkIdle(d);
  }

  void SearchClosed(Dir* d) {
    if (--d->searches > 0) return;
    MarkIdle(d);
    if (d->detached) DropCascading(d, nullptr);
  }

  /// Closes every idle directory that keep does not lie at or below.
  void Evict(const Dir* keep) {
    for (size_t i = idle_.size(); i-- > 0;) {
      if (i >= idle_.size()) continue;  // a cascade took more than one
      Dir* d = idle_[i];
      if (Evictable(d, keep)) DropCascading(d, keep);
    }
  }

  /// d and everything below it no longer answer to their paths.
  void Detach(Dir* d) {
    Unlink(d);
    MarkDetached(d);
    DropIdleBelow(d);
  }

  /// Closes the held roots and every idle directory (for the layer tests,
  /// which hold one tree after another in one process); a directory with an
  /// open search goes when its search closes.
  void ReleaseAll() {
    for (Dir* r : std::vector<Dir*>(roots_)) {
      r->held = false;
      Detach(r);
    }
  }

 private:
  static constexpr uint32_t kNoSlot = UINT32_MAX;  // the lists hold far fewer

  static Char DefaultSeparator() {
    for (Char c : {Char('\\'), Char('/')})
      if (Traits::IsSeparator(c)) return c;
    return Char('/');
  }

  /// The same text, every separator standing for every other.
  static bool SameSpelling(const Char* a, const Char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] == b[i]) continue;
      if (!(Traits::IsSeparator(a[i]) && Traits::IsSeparator(b[i]))) return false;
    }
    return true;
  }

  static Dir* ChildNamed(const Dir* d, const Char* name, size_t n) {
    for (Dir* child = d->firstChild; child != nullptr; child = child->nextSibling)
      if (child->name.size() == n && child->name.compare(0, n, name, n) == 0) return child;
    return nullptr;
  }

  /// Whether keep lies at or below d.
  static bool AtOrAbove(const Dir* d, const Dir* keep) {
    if (keep == nullptr || d->depth > keep->depth) return false;
    const Dir* k = keep;
    for (size_t steps = keep->depth - d->depth; steps > 0 && k != nullptr; --steps) k = k->parent;
    return k == d;
  }

  static bool Evictable(const Dir* d, const Dir* keep) {
    return d->searches == 0 && !d->held && d->firstChild == nullptr && !AtOrAbove(d, keep);
  }

  Dir* Root(const Char* path, size_t length, Handle handle, bool* existed) {
    Text key(path, length);
    if (key.empty() || !Traits::IsSeparator(key.back())) key += DefaultSeparator();
    for (Dir* r : roots_) {
      if (r->name.size() == key.size() && SameSpelling(r->name.data(), key.data(), key.size())) {
        *existed = true;
        return r;
      }
    }
    *existed = false;
    ++generation_;
    Dir* d = NewDir();
    d->name = std::move(key);
    d->handle = handle;
    d->root = true;
    roots_.push_back(d);
    MarkIdle(d);
    TrackOpen(d);
    return d;
  }

  void TrackOpen(Dir* d) {
    d->openSerial = ++serial_;
    if (d->openSlot != kNoSlot) return;
    d->openSlot = static_cast<uint32_t>(open_.size());
    open_.push_back(d);
  }

  void UntrackOpen(Dir* d) {
    if (d->openSlot == kNoSlot) return;
    Dir* last = open_.back();
    open_[d->openSlot] = last;
    last->openSlot = d->openSlot;
    open_.pop_back();
    d->openSlot = kNoSlot;
  }

  /// The order of release, lowest first (after those the walk has left):
  /// the far ones (more than near_ levels above keep) before the near ones.
  /// Of the far ones, those whose depth is divisible by fewer powers of two
  /// go first, the shallowest first: what stays is a ladder of checkpoints,
  /// denser towards keep, from which the way back opens each stretch again,
  /// keeping a finer ladder within it as it goes.
  uint64_t Rank(const Dir* c, const Dir* keep) const {
    const size_t keepDepth = keep != nullptr ? keep->depth : 0;
    const uint64_t depth = static_cast<uint64_t>(c->depth) & ((uint64_t{1} << 40) - 1);
    if (c->depth + near_ > keepDepth) return (uint64_t{3} << 56) | depth;
    uint64_t rung = 0;  // how many times two divides the depth
    for (size_t d = c->depth; d != 0 && (d & 1) == 0 && rung < 63; d >>= 1) ++rung;
    return (uint64_t{1} << 56) | (rung << 48) | depth;
  }

  void Release(Dir* d) {
    if (hooks_.releasing != nullptr) hooks_.releasing(d);
    Traits::Close(d->handle);
    d->handle = Traits::kNoHandle;
    d->released = true;
    UntrackOpen(d);
  }

  /// The first count directories of chain_ (deepest first) are lost.
  bool MarkLost(size_t count) {
    for (size_t i = 0; i < count; ++i) chain_[i]->lost = true;
    return false;
  }

  Dir* NewDir() {
    if (spare_.empty()) return new Dir;
    Dir* d = spare_.back();
    spare_.pop_back();
    return d;
  }

  void MarkIdle(Dir* d) {
    if (d->idleSlot != kNoSlot) return;
    d->idleSlot = static_cast<uint32_t>(idle_.size());
    idle_.push_back(d);
  }

  void UnmarkIdle(Dir* d) {
    if (d->idleSlot == kNoSlot) return;
    Dir* last = idle_.back();
    idle_[d->idleSlot] = last;
    last->idleSlot = d->idleSlot;
    idle_.pop_back();
    d->idleSlot = kNoSlot;
  }

  static void Erase(std::vector<Dir*>& list, const Dir* d) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i] == d) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }

  /// Takes d out of the tree that paths are looked up in; it becomes the top
  /// of a detached subtree.
  void Unlink(Dir* d) {
    ++generation_;
    if (d->root) Erase(roots_, d);
    if (d->parent != nullptr) {
      Dir** link = &d->parent->firstChild;
      while (*link != nullptr && *link != d) link = &(*link)->nextSibling;
      if (*link == d) *link = d->nextSibling;
    }
    d->nextSibling = nullptr;
    d->root = false;
    d->parent = nullptr;
  }

  static void MarkDetached(Dir* d) {
    d->detached = true;
    for (Dir* child = d->firstChild; child != nullptr; child = child->nextSibling) MarkDetached(child);
  }

  /// Closes the idle directories of a detached subtree, deepest first.
  void DropIdleBelow(Dir* d) {
    for (Dir* child = d->firstChild; child != nullptr;) {
      Dir* next = child->nextSibling;  // the child may leave the list
      DropIdleBelow(child);
      child = next;
    }
    if (d->searches == 0 && d->firstChild == nullptr) Unlink(d), Free(d);
  }

  /// Closes d, then each parent left idle and empty that is detached or, in
  /// an eviction for keep, evictable.
  void DropCascading(Dir* d, const Dir* keep) {
    while (d->searches == 0 && d->firstChild == nullptr && !d->held) {
      Dir* parent = d->parent;
      Unlink(d);
      Free(d);
      if (parent == nullptr) return;
      if (!parent->detached && (keep == nullptr || AtOrAbove(parent, keep))) return;
      d = parent;
    }
  }

  void Free(Dir* d) {
    ++generation_;
    UnmarkIdle(d);
    UntrackOpen(d);
    if (!d->released) Traits::Close(d->handle);
    d->handle = Handle{};
    d->released = d->lost = false;
    d->extra = typename Traits::Extra{};
    d->searches = 0;
    d->reader = nullptr;
    d->held = d->root = d->detached = false;
    d->parent = nullptr;
    d->name.clear();  // keeps its capacity for the next directory
    d->firstChild = d->nextSibling = nullptr;
    d->depth = 0;
    spare_.push_back(d);
  }

  // The registry lives as long as the process; so do its records.
  std::vector<Dir*> roots_;
  std::vector<Dir*> idle_;
  std::vector<Dir*> spare_;
  unsigned long long generation_ = 0;
  std::vector<Dir*> open_;   // every directory whose handle is open
  std::vector<Dir*> chain_;  // Ensure's way down
  uint64_t serial_ = 0;
  size_t budget_ = 0;
  size_t near_ = 0;
  Hooks hooks_;
};

}  // namespace os::detail
