// The Windows layer of the seam of open directories and listed entries
// (platform/tree.h) against the real file system: each call's main path, its
// refusals and its failures. A race is made by the test itself, in the tree,
// between the listing and the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/tree.h"
#include "platform/windows/internal.h"
#include "support/host.h"
#include "support/report.h"
#include "text/wildcard.h"
#include "unit/scratch.h"

namespace {

using os::Outcome;

// Joins the two halves of a FILETIME into one 64-bit number, so that a listed write time can be
// compared with a stamp from the host helpers. The high half is widened before the shift, because
// a 32-bit value cannot be shifted by 32. High 1 and low 5 give 4294967301.
uint64_t Ticks(const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

// Besides * and ?, Windows' own name matching gives <, > and the double quote a wildcard meaning,
// and none of the five can stand in a file name there. A pattern free of them can thus be taken as
// one literal name, which is what ListOf uses this for.
bool HasWildcard(const WString& pattern) { return pattern.find_first_of(L"*?<>\"") != WString::npos; }

/// A private name as a run of the Windows build gives it: a destination file
/// set aside ("bak") or a complete copy ("tmp") of a run with that process ID
/// and creation time.
WString PrivateName(const wchar_t* kind, long pid, uint64_t created, const WString& name) {
  // For "bak", process 1234, creation time 12345 and x.log this gives
  // .oldsweep-bak-1234-12345-7-x.log. The 7 is the same in each name built here, so two names
  // differ only by kind, process, creation time or final name.
  return L".oldsweep-" + WString(kind) + L"-" + std::to_wstring(pid) + L"-" + std::to_wstring(created) + L"-7-" + name;
}

// Shared helpers for the tests below, working in the scratch tree that ScratchTest provides. The
// calls under test take a directory, a listing and an entry together, because the entry's name is
// read through the listing. A test must therefore keep the Listing alive for as long as it uses an
// entry found in it.
class Win32TreeTest : public ScratchTest {
 protected:
  /// The directory rel of the scratch tree, opened by its path.
  os::DirectoryPtr Open(const WString& rel = WString()) {
    // A failed open is recorded without ending the test, since the fatal ASSERT macros cannot be
    // used in a function that returns a value. The callers then check the pointer themselves
    // before they dereference it.
    os::DirectoryPtr dir;
    const Outcome outcome = os::OpenNamed(scratch_.Path(rel).c_str(), &dir);
    EXPECT_TRUE(outcome.Done()) << outcome.Reason();
    return dir;
  }

  /// The listing of dir: pattern matched (a name without a wildcard looked up
  /// where no subdirectories are wanted).
  os::Listing ListOf(os::Directory& dir, const WString& pattern, bool subdirectories) {
    // The request holds just the address of this matcher, so it has to live until List has
    // returned. The listing handed back is used long after the matcher is gone.
    const WildcardPattern matcher(pattern.data(), pattern.size(), true);
    os::ListRequest request;
    request.pattern = &matcher;
    // Worked out from the pattern itself, so a test picks the literal lookup simply by passing a
    // name: "keep.log" is literal, "*.log" is not.
    request.literal = !HasWildcard(pattern);
    request.subdirectories = subdirectories;
    os::Listing listing;
    const Outcome outcome = os::List(dir, request, &listing);
    EXPECT_TRUE(outcome.Done()) << outcome.Reason();
    return listing;
  }

  // Compares letter by letter, case included, so a test has to ask for the spelling on the disk:
  // Keep.Log is not found as keep.log. The pointer leads into listing.entries and is valid only
  // while that listing is. Null means the name was not handed out.
  static const os::Entry* Find(const os::Listing& listing, const WString& name) {
    for (const os::Entry& e : listing.entries) {
      if (WString(listing.Name(e), e.nameLength) == name) return &e;
    }
    return nullptr;
  }

  // Sorted because the order in which a file system lists its entries is not fixed. The order is
  // by code unit, so capitals come before small letters: B.LOG stands before a.log in the expected
  // vectors.
  static std::vector<WString> Names(const os::Listing& listing) {
    std::vector<WString> names;
    for (const os::Entry& e : listing.entries) names.emplace_back(listing.Name(e), e.nameLength);
    // Duplicates are kept, so an entry handed out twice makes the comparison with the expected
    // names fail.
    std::sort(names.begin(), names.end());
    return names;
  }

  /// The entry of the listing, which must be there.
  static const os::Entry& At(const os::Listing& listing, const WString& name) {
    const os::Entry* e = Find(listing, name);
    if (e == nullptr) ADD_FAILURE() << "not listed: " << host::Utf8(name);
    // A failure does not end the test here, so a caller still needs something to refer to. The
    // static empty entry outlives the call, and the checks that follow run on it instead of on a
    // null pointer.
    static const os::Entry none;
    return e ? *e : none;
  }

  bool Has(const WString& rel) const { return host::Exists(scratch_.Path(rel)); }
};

// --- Opening by path ------------------------------------------------------------------

TEST_F(Win32TreeTest, OpenNamedOpensADirectoryAndRefusesAFileOrNothing) {
  ASSERT_TRUE(scratch_.File(W("file.log"), "x"));
  os::DirectoryPtr dir = Open();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(os::IsOpen(*dir));
  // Later tests compare identities to tell a directory from one that took its place, which would
  // mean nothing if the file number were left at zero.
  EXPECT_NE(os::IdentityOf(*dir).file, 0u);

  os::DirectoryPtr other;
  // A refusal must also leave the output pointer empty. The same variable is used for both refused
  // calls, and it is checked after each.
  EXPECT_EQ(os::OpenNamed(scratch_.Path(W("file.log")).c_str(), &other).Reason(), DWORD{ERROR_DIRECTORY});
  EXPECT_FALSE(other);
  EXPECT_FALSE(os::OpenNamed(scratch_.Path(W("missing")).c_str(), &other).Done());
  EXPECT_FALSE(other);
}

// What the command line looks at before the run opens anything: the entry a
// typed path names, as its directory lists it, a link at its end not
// followed; never a private name of a run, never what a path ending in a
// separator would name.
TEST_F(Win32TreeTest, LookUpPathTellsWhatTheEntryNamedIsAsItsDirectoryListsIt) {
  ASSERT_TRUE(scratch_.File(W("file.log"), "12345"));
  ASSERT_TRUE(scratch_.Dir(W("sub")));
  // Carries this very process's ID and creation time, which makes it the name of a run still at
  // work, not of one that is gone.
  const WString mine = PrivateName(L"tmp", host::WindowsProcessId(), host::WindowsProcessCreation(), W("x.log"));
  ASSERT_TRUE(scratch_.File(mine, "a copy"));
  // Making a link can fail, for want of a privilege for example. The result is kept so that the
  // link case is left out then, while the other cases still run.
  const bool linked =
      scratch_.Dir(W("other")) && host::MakeDirLink(scratch_.Path(W("link")), scratch_.Path(W("other")));
  struct Case {
    WString rel;
    bool found;
    DWORD set;    // attribute bits it must have
    DWORD clear;  // and must not
    uint64_t size;
  };
  // FILE.LOG stands for the file made as file.log, so the lookup has to ignore case. The size 5 is
  // the length of "12345". In the cases not found the masks and the size are never read.
  std::vector<Case> cases = {
      {W("file.log"), true, 0, FILE_ATTRIBUTE_DIRECTORY, 5},
      {W("FILE.LOG"), true, 0, FILE_ATTRIBUTE_DIRECTORY, 5},
      {W("sub"), true, FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_REPARSE_POINT, 0},
      {W("sub\\"), false, 0, 0, 0},
      {W("missing"), false, 0, 0, 0},
      {W("missing\\file.log"), false, 0, 0, 0},
      {mine, false, 0, 0, 0},
  };
  if (linked) cases.push_back({W("link"), true, FILE_ATTRIBUTE_REPARSE_POINT, 0, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(host::Utf8(c.rel));
    DWORD attributes = 0;
    uint64_t size = 0;
    ASSERT_EQ(os::LookUpPath(scratch_.Path(c.rel).c_str(), &attributes, &size), c.found);
    if (!c.found) continue;
    EXPECT_EQ(attributes & c.set, c.set);
    EXPECT_EQ(attributes & c.clear, 0u);
    // A size is compared for files alone: for a directory, or a link to one, the number reported
    // has no meaning here.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      EXPECT_EQ(size, c.size);
    }
  }
}

TEST_F(Win32TreeTest, TheBudgetIsTheOpenDirectoriesOfToday) { EXPECT_EQ(os::OpenDirectoryBudget(), 256u); }

// --- The listing ----------------------------------------------------------------------

TEST_F(Win32TreeTest, ListHandsOutMatchesAndEverySubdirectoryOnceAndCountsTheRest) {
  // An age set on purpose, so that the write time checked below can come only from the file's own
  // entry and not from the moment the test made it.
  const int64_t old = host::StampDaysAgo(40);
  ASSERT_TRUE(scratch_.File(W("a.log"), "aaa", old));
  ASSERT_TRUE(scratch_.File(W("B.LOG"), "b"));
  ASSERT_TRUE(scratch_.File(W("c.txt"), "c"));
  // Where the volume makes short names, this file's alias ends in .LOG and would match *.log. It
  // is expected among those passed over, so matching must go by the long name.
  ASSERT_TRUE(scratch_.File(W("app.log1"), "an 8.3 alias of it ends in .LOG"));
  ASSERT_TRUE(scratch_.Dir(W("sub")));
  ASSERT_TRUE(scratch_.Dir(W("dir.log")));
  os::DirectoryPtr dir = Open();
  ASSERT_TRUE(dir);

  // Six entries stand in the directory. Two files match, dir.log is both a match and a
  // subdirectory yet appears once, and sub comes along unmatched: four handed out and two passed
  // over.
  const os::Listing all = ListOf(*dir, W("*.log"), true);
  EXPECT_EQ(Names(all), (std::vector<WString>{W("B.LOG"), W("a.log"), W("dir.log"), W("sub")}));
  EXPECT_EQ(all.passedOver, 2u);  // c.txt, app.log1
  const os::Entry& a = At(all, W("a.log"));
  EXPECT_TRUE(a.matched);
  EXPECT_EQ(a.kind, os::EntryKind::kFile);
  EXPECT_FALSE(a.detailsUnknown);
  EXPECT_EQ(Ticks(a.write), static_cast<uint64_t>(old));
  // An entry's identity needs the volume as well as the file number, since it is later compared
  // whole with the identity of the directory opened from it.
  EXPECT_EQ(a.identity.volume, os::IdentityOf(*dir).volume);
  EXPECT_NE(a.identity.file, 0u);
  EXPECT_EQ(a.attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  const os::Entry& sub = At(all, W("sub"));
  EXPECT_FALSE(sub.matched);
  EXPECT_EQ(sub.kind, os::EntryKind::kDirectory);
  // For a subdirectory that did not match, no attribute but the directory bit may be relied on,
  // whatever else the file system reports for it.
  EXPECT_EQ(sub.attributes, DWORD{FILE_ATTRIBUTE_DIRECTORY});  // its kind's bit alone
  const os::Entry& matchedDir = At(all, W("dir.log"));
  EXPECT_TRUE(matchedDir.matched);
  EXPECT_EQ(matchedDir.kind, os::EntryKind::kDirectory);

  // Without subdirectories: the matches alone, the rest counted.
  const os::Listing files = ListOf(*dir, W("*.log"), false);
  // dir.log stays because the pattern matches its name, not because it is a directory. sub now
  // joins c.txt and app.log1 among the passed over, so three and three again make six.
  EXPECT_EQ(Names(files), (std::vector<WString>{W("B.LOG"), W("a.log"), W("dir.log")}));
  EXPECT_EQ(files.passedOver, 3u);

  // No pattern: the subdirectories alone, none matched.
  os::ListRequest request;
  // The pattern pointer is left as the request's default, which asks for no matching at all. The
  // four files then count as passed over, the two .log files included.
  request.subdirectories = true;
  os::Listing dirs;
  ASSERT_TRUE(os::List(*dir, request, &dirs).Done());
  EXPECT_EQ(Names(dirs), (std::vector<WString>{W("dir.log"), W("sub")}));
  EXPECT_EQ(dirs.passedOver, 4u);
  for (const os::Entry& e : dirs.entries) EXPECT_FALSE(e.matched);
}

TEST_F(Win32TreeTest, ListLooksALiteralNameUpByItsOwnLettersOrFindsNothing) {
  ASSERT_TRUE(scratch_.File(W("Keep.Log"), "k"));
  ASSERT_TRUE(scratch_.File(W("other.log"), "o"));
  // Ordinary Win32 path handling drops a trailing dot, which would turn this name into that of
  // Keep.Log. The two files exist side by side so that a lookup losing the dot would find the
  // wrong one.
  ASSERT_TRUE(scratch_.File(W("keep.log."), "a name of its own, to its last dot"));
  os::DirectoryPtr dir = Open();
  ASSERT_TRUE(dir);
  struct Case {
    const char* pattern;
    std::vector<WString> names;
  };
  // The first two cases expect the spelling on the disk, not the one asked for. A name that is
  // missing is an empty listing and not an error, since ListOf also expects the outcome to be
  // Done.
  for (const Case& c : {Case{"keep.log", {W("Keep.Log")}}, Case{"KEEP.LOG", {W("Keep.Log")}},
                        Case{"keep.log.", {W("keep.log.")}}, Case{"missing.log", {}}}) {
    SCOPED_TRACE(c.pattern);
    const os::Listing listing = ListOf(*dir, W(c.pattern), false);
    EXPECT_EQ(Names(listing), c.names);
    for (const os::Entry& e : listing.entries) EXPECT_TRUE(e.matched);
  }
}

TEST_F(Win32TreeTest, ListNeverHandsOutAPrivateNameOfARunStillAtWork) {
  ASSERT_TRUE(scratch_.File(W("a.log"), "a"));
  const WString mine = PrivateName(L"bak", host::WindowsProcessId(), host::WindowsProcessCreation(), W("b.log"));
  ASSERT_TRUE(scratch_.File(mine, "this run's own"));
  os::DirectoryPtr dir = Open();
  ASSERT_TRUE(dir);
  // Run both ways because each could let the name through by itself: "*" matches the private name,
  // and a listing with subdirectories takes in more than the matches.
  for (const bool subdirectories : {false, true}) {
    const os::Listing listing = ListOf(*dir, W("*"), subdirectories);
    EXPECT_EQ(Names(listing), std::vector<WString>{W("a.log")});
    EXPECT_EQ(listing.passedOver, 0u);  // nor counted
  }
  // The private name has no wildcard, so this goes through the literal lookup, a separate way by
  // which the file could be reached.
  EXPECT_EQ(Names(ListOf(*dir, mine, false)), std::vector<WString>{}) << "nor looked up by its name";
  // False on account of a.log, not of the private file: HoldsNothing leaves a private name of the
  // running process out of account, as a later test shows.
  EXPECT_FALSE(os::HoldsNothing(*dir));
  EXPECT_TRUE(Has(mine));
}

TEST_F(Win32TreeTest, ListPutsBackWhatAGoneRunLeftBeforeItHandsAnythingOut) {
  // What was left behind may be touched only when its owner is gone, so the names need a process
  // ID that no process has now. Zero from the helper means none was found.
  const long gone = host::UnusedWindowsProcessId();
  if (gone == 0) GTEST_SKIP() << "no process ID is free";
  const int64_t old = host::StampDaysAgo(40);
  const WString aside = PrivateName(L"bak", gone, 12345, W("x.log"));
  const WString copy = PrivateName(L"tmp", gone, 12345, W("taken.log"));
  ASSERT_TRUE(scratch_.File(aside, "set aside", old));
  ASSERT_TRUE(scratch_.File(copy, "a complete copy", old));
  // With this name occupied, the complete copy below it cannot simply take its final name back.
  // The file already there must win, and the copy must still not be lost.
  ASSERT_TRUE(scratch_.File(W("taken.log"), "its name is taken"));
  os::DirectoryPtr dir = Open();
  ASSERT_TRUE(dir);
  // The state asked for belongs to the process and not to a directory, so another test run earlier
  // in the same process may have switched it on. The check before the switch makes sense only
  // while it is still off.
  if (!os::detail::PuttingBackLeft()) {
    // Not yet asked to: it stays under its private name, and is not handed out.
    EXPECT_EQ(Names(ListOf(*dir, W("*"), true)), std::vector<WString>{W("taken.log")});
    EXPECT_TRUE(Has(aside));
  }
  os::StartPuttingBack(nullptr);
  // The trailing * is needed to see the copy as well: put back beside the taken name it is called
  // taken.log.oldsweep- and something more, which *.log would not match.
  const os::Listing listing = ListOf(*dir, W("*.log*"), true);
  std::vector<WString> names = Names(listing);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], W("taken.log"));
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix. What follows the prefix is left open.
  EXPECT_EQ(names[1].rfind(W("taken.log.oldsweep-"), 0), 0u) << host::Utf8(names[1]);
  EXPECT_EQ(names[2], W("x.log"));
  const os::Entry& x = At(listing, W("x.log"));
  EXPECT_TRUE(x.matched);
  // Putting a file back must keep its write time. Had it been renewed, a file 40 days old would
  // look new to anything that goes by age.
  EXPECT_EQ(Ticks(x.write), static_cast<uint64_t>(old));
  EXPECT_FALSE(Has(aside));
  EXPECT_FALSE(Has(copy));
  EXPECT_EQ(host::ReadFileBytes(scratch_.Path(W("x.log"))), std::optional<std::string>("set aside"));
}

TEST_F(Win32TreeTest, ListTellsALinkFromADirectory) {
  ASSERT_TRUE(scratch_.Dir(W("elsewhere")));
  if (!host::MakeDirLink(scratch_.Path(W("link")), scratch_.Path(W("elsewhere")))) {
    GTEST_SKIP() << "no link to a directory can be made here";
  }
  os::DirectoryPtr dir = Open();
  ASSERT_TRUE(dir);
  const os::Listing listing = ListOf(*dir, W("*.log"), true);
  // The pattern does not match "link", yet the entry is handed out along with the subdirectories.
  // It must come with its own kind, so that a walk can tell it from a directory it may enter.
  const os::Entry& link = At(listing, W("link"));
  EXPECT_EQ(link.kind, os::EntryKind::kLink);
  EXPECT_NE(link.attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  // The name surrogate bit in a reparse tag says that the entry stands for another place in the
  // file system, as symbolic links and junctions do. Other reparse points can lack it.
  EXPECT_TRUE(IsReparseTagNameSurrogate(link.reparseTag));
  EXPECT_EQ(At(listing, W("elsewhere")).kind, os::EntryKind::kDirectory);

  // Never opened for the walk, nor made a destination.
  os::DirectoryPtr below;
  EXPECT_FALSE(os::OpenListed(*dir, listing, link, &below).Done());
  EXPECT_FALSE(below);
  EXPECT_FALSE(os::OpenOrMake(*dir, listing, link, &below).Done());
  EXPECT_FALSE(below);
}

TEST_F(Win32TreeTest, ListAndHoldsNothingOfAReleasedDirectoryFail) {
  os::DirectoryPtr dir = Open();
  ASSERT_TRUE(dir);
  // Release closes the directory but leaves the object in place, so the calls below get a valid
  // reference that has nothing open behind it.
  os::Release(*dir);
  os::ListRequest request;
  os::Listing listing;
  EXPECT_FALSE(os::List(*dir, request, &listing).Done());
  // False covers failure too: it means "not known to hold nothing". A caller that removes emptied
  // directories is thereby kept from taking an unreadable one for empty.
  EXPECT_FALSE(os::HoldsNothing(*dir));
}

TEST_F(Win32TreeTest, HoldsNothingReadsTheDirectoryAgain) {
  ASSERT_TRUE(scratch_.Dir(W("empty")));
  os::DirectoryPtr dir = Open(W("empty"));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(os::HoldsNothing(*dir));
  const WString mine = PrivateName(L"tmp", host::WindowsProcessId(), host::WindowsProcessCreation(), W("f"));
  ASSERT_TRUE(scratch_.File(W("empty/") + mine));
  // True therefore does not promise an empty directory on the disk. It means that nothing is there
  // that a listing would hand out or count.
  EXPECT_TRUE(os::HoldsNothing(*dir)) << "a private name of the run is nothing a listing counts";
  ASSERT_TRUE(scratch_.File(W("empty/late.log")));
  // The same open directory answers differently now, so the answer comes from a fresh read and not
  // from one remembered at opening or at the first call.
  EXPECT_FALSE(os::HoldsNothing(*dir));
}

// --- Into subdirectories and back -----------------------------------------------------

TEST_F(Win32TreeTest, OpenListedOpensTheDirectoryListed) {
  ASSERT_TRUE(scratch_.Dir(W("sub")));
  ASSERT_TRUE(scratch_.File(W("sub/inner.log"), "i"));
  os::DirectoryPtr dir = Open();
  ASSERT_TRUE(dir);
  const os::Listing listing = ListOf(*dir, W("*.log"), true);
  os::DirectoryPtr sub;
  ASSERT_TRUE(os::OpenListed(*dir, listing, At(listing, W("sub")), &sub).Done());
  ASSERT_TRUE(sub);
  // The identity read through the opened directory has to equal the one in the listing. This
  // equality is what lets a later call recognise a directory that was swapped.
  EXPECT_EQ(os::IdentityOf(*sub), At(listing, W("sub")).identity);
  EXPECT_EQ(Names(ListOf(*sub, W("*.log"), true)), std::vector<WString>{W("inner.log")});

  // A file is no directory to open.
  ASSERT_TRUE(scratch_.File(W("f.log")));
  // A listing is a snapshot, so the file made since can be found only in a new one.
  const os::Listing again = ListOf(*dir, W("*.log"), true);
  os::DirectoryPtr file;
  EXPECT_FALSE(os::OpenListed(*dir, again, At(again, W("f.log")), &file).Done());
  EXPECT_FALSE(file);
}

/// What stands under the listed subdirectory's name by the time of the call.
struct Swap {
  const char* name;
  // Returns false when the swap cannot be made on this machine. The test decides what that means:
  // the directory swaps are skipped then, while the file swaps must succeed.
  std::function<bool(const host::TempTree&)> make;  // after the listing
};

// In each case the listed directory is renamed to "away" and not deleted, so the test can check
// afterwards that it was left alone. The new "sub" has the same name but is another object, so a
// check by name alone would be taken in.
std::vector<Swap> DirectorySwaps() {
  return {
      {"another directory",
       [](const host::TempTree& t) { return host::Rename(t.Path(W("sub")), t.Path(W("away"))) && t.Dir(W("sub")); }},
      {"a file",
       [](const host::TempTree& t) { return host::Rename(t.Path(W("sub")), t.Path(W("away"))) && t.File(W("sub")); }},
      {"nothing", [](const host::TempTree& t) { return host::Rename(t.Path(W("sub")), t.Path(W("away"))); }},
      {"a link to another directory",
       [](const host::TempTree& t) {
         return host::Rename(t.Path(W("sub")), t.Path(W("away"))) && t.Dir(W("other")) &&
                host::MakeDirLink(t.Path(W("sub")), t.Path(W("other")));
       }},
  };
}

TEST_F(Win32TreeTest, OpenListedAndReopenRefuseWhatTookTheDirectorysPlace) {
  for (const Swap& swap : DirectorySwaps()) {
    SCOPED_TRACE(swap.name);
    // A tree of its own for each swap, since a swap cannot be undone and the next one needs a
    // "sub" in its first state.
    host::TempTree tree;
    ASSERT_TRUE(tree.Dir(W("sub")));
    ASSERT_TRUE(tree.File(W("sub/inner.log"), "i"));
    os::DirectoryPtr dir;
    ASSERT_TRUE(os::OpenNamed(tree.Root().c_str(), &dir).Done());
    const os::Listing listing = ListOf(*dir, W("*.log"), true);
    const os::Entry& sub = At(listing, W("sub"));

    // Opened and released, then swapped: not opened again.
    os::DirectoryPtr walked;
    ASSERT_TRUE(os::OpenListed(*dir, listing, sub, &walked).Done());
    // Noted before the release, because a released directory has to go on knowing which one it
    // was: Reopen has nothing else on this object to hold the directory now under the name
    // against.
    const os::DirIdentity first = os::IdentityOf(*walked);
    os::Release(*walked);
    EXPECT_FALSE(os::IsOpen(*walked));
    EXPECT_EQ(os::IdentityOf(*walked), first);  // kept while released

    if (!swap.make(tree)) {
      std::printf("skipped: %s cannot be made here\n", swap.name);
      continue;
    }
    os::DirectoryPtr opened;
    // The same reason is expected for all four swaps, even for "nothing", where the name is simply
    // missing. Callers can thus treat a vanished entry and a replaced one alike.
    EXPECT_EQ(os::OpenListed(*dir, listing, sub, &opened).Reason(), os::kChangedReason);
    EXPECT_FALSE(opened);
    // Reopen works on the existing object, which must stay closed after a refusal and not end up
    // holding the directory that took the place.
    EXPECT_EQ(os::Reopen(*dir, listing, sub, *walked).Reason(), os::kChangedReason);
    EXPECT_FALSE(os::IsOpen(*walked));
    // The listed directory still has its file under the new name, so neither refused call touched
    // it.
    EXPECT_TRUE(host::Exists(tree.Path(W("away/inner.log"))));
  }
}

// The walk in a directory that is renamed away and replaced by a link while
// it stands open there: what it does in the directory happens in the one it
// opened, never in what the link points to.
TEST_F(Win32TreeTest, ActionsInAnOpenDirectoryStayThereWhenItsNameLeadsToALinkNow) {
  struct Action {
    const char* name;
    // One signature for both actions, so that a single loop can run them. Delete ignores the last
    // argument, the directory to move to.
    std::function<Outcome(os::Directory&, const os::Listing&, const os::Entry&, os::Directory&)> act;
  };
  const std::vector<Action> actions = {
      {"Delete",
       [](os::Directory& d, const os::Listing& l, const os::Entry& e, os::Directory&) { return os::Delete(d, l, e); }},
      {"Move", [](os::Directory& d, const os::Listing& l, const os::Entry& e,
                  os::Directory& to) { return os::Move(d, l, e, to); }},
  };
  for (const Action& action : actions) {
    SCOPED_TRACE(action.name);
    if (host::IsWine() && std::string(action.name) == "Move") {
      std::printf(
          "skipped: Wine renames by the path it recorded when the file was opened, so after the directory "
          "is swapped for a link a rename by handle reaches the link's target; Windows renames the open "
          "file\n");
      continue;
    }
    host::TempTree tree, outside;
    ASSERT_TRUE(tree.Dir(W("sub")));
    ASSERT_TRUE(tree.Dir(W("to")));
    ASSERT_TRUE(tree.File(W("sub/a.log"), "a"));
    // Bears the same name as the file in sub, so an action that went through the link would find a
    // file to act on, and the damage would show in this tree.
    ASSERT_TRUE(outside.File(W("a.log"), "outside a"));
    os::DirectoryPtr dir, to, sub;
    ASSERT_TRUE(os::OpenNamed(tree.Root().c_str(), &dir).Done());
    ASSERT_TRUE(os::OpenNamed(tree.Path(W("to")).c_str(), &to).Done());
    const os::Listing listing = ListOf(*dir, W("*.log"), true);
    ASSERT_TRUE(os::OpenListed(*dir, listing, At(listing, W("sub")), &sub).Done());
    const os::Listing inSub = ListOf(*sub, W("*.log"), false);
    // Renamed while sub is still open, which is the point of the test: from here on the open
    // directory and the path that once led to it are two different places.
    ASSERT_TRUE(host::Rename(tree.Path(W("sub")), tree.Path(W("away"))));
    // Ends the whole test, not just this action, since the next one would need the same kind of
    // link.
    if (!host::MakeDirLink(tree.Path(W("sub")), outside.Root())) GTEST_SKIP() << "no directory link can be made here";

    (void)action.act(*sub, inSub, At(inSub, W("a.log")), *to);
    // The outcome of the action is not looked at. What counts is that the tree behind the link
    // still has exactly its one file, with its first content.
    EXPECT_EQ(outside.List(), std::vector<WString>{W("a.log")});
    EXPECT_EQ(host::ReadFileBytes(outside.Path(W("a.log"))), std::optional<std::string>("outside a"));
  }
}

TEST_F(Win32TreeTest, ReopenOpensTheReleasedDirectoryAgain) {
  ASSERT_TRUE(scratch_.Dir(W("sub")));
  ASSERT_TRUE(scratch_.File(W("sub/inner.log"), "i"));
  os::DirectoryPtr dir = Open();
  ASSERT_TRUE(dir);
  const os::Listing listing = ListOf(*dir, W("*"), true);
  os::DirectoryPtr sub;
  ASSERT_TRUE(os::OpenListed(*dir, listing, At(listing, W("sub")), &sub).Done());
  os::Release(*sub);
  // The same object is filled again, so a reference to sub that a caller holds stays good across
  // Release and Reopen.
  ASSERT_TRUE(os::Reopen(*dir, listing, At(listing, W("sub")), *sub).Done());
  EXPECT_TRUE(os::IsOpen(*sub));
  EXPECT_EQ(Names(ListOf(*sub, W("*"), true)), std::vector<WString>{W("inner.log")});
}

TEST_F(Win32TreeTest, OpenListedFailsOnADirectoryHeldSharingNothing) {
  ASSERT_TRUE(scratch_.Dir(W("sub")));
  os::DirectoryPtr dir = Open();
  ASSERT_TRUE(dir);
  const os::Listing listing = ListOf(*dir, W("*"), true);
  // Taken after the listing, so that it is the opening of sub that runs into it. The reason must
  // come through as the system gives it and not be turned into kChangedReason, because the
  // directory is still the one listed.
  host::OpenFileHold hold = host::HoldOpenSharingNothing(scratch_.Path(W("sub")));
  ASSERT_TRUE(hold);
  os::DirectoryPtr sub;
  EXPECT_EQ(os::OpenListed(*dir, listing, At(listing, W("sub")), &sub).Reason(), DWORD{ERROR_SHARING_VIOLATION});
  EXPECT_FALSE(sub);
}

// --- Acting on files ------------------------------------------------------------------

TEST_F(Win32TreeTest, DeleteAndClearAttributesActOnTheFileListed) {
  ASSERT_TRUE(scratch_.File(W("a.log"), "a"));
  ASSERT_TRUE(scratch_.File(W("hidden.log"), "h"));
  ASSERT_TRUE(host::SetHidden(scratch_.Path(W("hidden.log"))));
  ASSERT_TRUE(host::SetReadOnly(scratch_.Path(W("hidden.log"))));
  os::DirectoryPtr dir = Open();
  ASSERT_TRUE(dir);
  const os::Listing listing = ListOf(*dir, W("*.log"), false);
  const os::Entry& hidden = At(listing, W("hidden.log"));
  // Checks the starting point: without the read-only bit in the listing, clearing it and deleting
  // the file afterwards would prove nothing.
  EXPECT_NE(hidden.attributes & FILE_ATTRIBUTE_READONLY, 0u);
  ASSERT_TRUE(os::ClearAttributes(*dir, listing, hidden).Done());
  EXPECT_EQ(host::Attributes(scratch_.Path(W("hidden.log"))) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), 0u);
  // The entry still carries the read-only and hidden bits from the listing, though the file no
  // longer has them. Delete must accept that, since clearing first and deleting next with one
  // listing is the normal order. A check for unchanged attributes would break it.
  EXPECT_TRUE(os::Delete(*dir, listing, hidden).Done());
  EXPECT_TRUE(os::Delete(*dir, listing, At(listing, W("a.log"))).Done());
  EXPECT_EQ(scratch_.List(), std::vector<WString>{});
}

/// What stands under a listed file's name by the time of the call.
std::vector<Swap> FileSwaps() {
  return {
      {"another file",
       [](const host::TempTree& t) {
         return host::Rename(t.Path(W("a.log")), t.Path(W("was.log"))) && t.File(W("a.log"), "new");
       }},
      {"the file written since",
       [](const host::TempTree& t) { return host::SetWriteTime(t.Path(W("a.log")), host::StampDaysAgo(3)); }},
      {"a directory",
       [](const host::TempTree& t) {
         return host::Rename(t.Path(W("a.log")), t.Path(W("was.log"))) && t.Dir(W("a.log"));
       }},
      {"nothing", [](const host::TempTree& t) { return host::Rename(t.Path(W("a.log")), t.Path(W("was.log"))); }},
  };
}

TEST_F(Win32TreeTest, EveryActionLeavesWhatTookTheListedFilesPlace) {
  struct Action {
    const char* name;
    std::function<Outcome(os::Directory&, const os::Listing&, const os::Entry&, os::Directory&)> act;
  };
  const std::vector<Action> actions = {
      {"ClearAttributes", [](os::Directory& d, const os::Listing& l, const os::Entry& e,
                             os::Directory&) { return os::ClearAttributes(d, l, e); }},
      {"Delete",
       [](os::Directory& d, const os::Listing& l, const os::Entry& e, os::Directory&) { return os::Delete(d, l, e); }},
      {"Move", [](os::Directory& d, const os::Listing& l, const os::Entry& e,
                  os::Directory& to) { return os::Move(d, l, e, to); }},
  };
  // Three actions times four swaps make twelve rounds, each in a tree of its own.
  for (const Action& action : actions) {
    for (const Swap& swap : FileSwaps()) {
      SCOPED_TRACE(std::string(action.name) + ", " + swap.name);
      host::TempTree tree;
      ASSERT_TRUE(tree.File(W("a.log"), "old", host::StampDaysAgo(40)));
      // Gives ClearAttributes something to take away, so that a call which wrongly went ahead
      // would leave a trace.
      ASSERT_TRUE(host::SetReadOnly(tree.Path(W("a.log"))));
      ASSERT_TRUE(tree.Dir(W("to")));
      os::DirectoryPtr dir, to;
      ASSERT_TRUE(os::OpenNamed(tree.Root().c_str(), &dir).Done());
      ASSERT_TRUE(os::OpenNamed(tree.Path(W("to")).c_str(), &to).Done());
      const os::Listing listing = ListOf(*dir, W("*.log"), false);
      // None of these swaps needs a link, so one that fails is an error in the test and not a
      // reason to skip.
      ASSERT_TRUE(swap.make(tree));
      // Read after the swap, so that the comparison below shows what the action did and not what
      // the swap did.
      const std::vector<WString> before = tree.List();
      EXPECT_EQ(action.act(*dir, listing, At(listing, W("a.log")), *to).Reason(), os::kChangedReason);
      EXPECT_EQ(tree.List(), before);
      const DWORD attributes = host::Attributes(tree.Path(W("a.log")));
      // Only after "the file written since" is a.log still the file that was made read-only. In
      // the other rounds the name holds a new file, a directory or nothing, for which the bit says
      // nothing.
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
          std::string(swap.name) == "the file written since") {
        EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u) << "its attributes stay as they were";
      }
      host::SetReadOnly(tree.Path(W("a.log")), false);
    }
  }
}

TEST_F(Win32TreeTest, DeleteFailsOnAFileHeldWithoutDeleteSharingAndOnADirectory) {
  ASSERT_TRUE(scratch_.File(W("held.log"), "h"));
  ASSERT_TRUE(scratch_.Dir(W("dir.log")));
  os::DirectoryPtr dir = Open();
  ASSERT_TRUE(dir);
  const os::Listing listing = ListOf(*dir, W("*.log"), false);
  {
    // Held in a block of its own, so that the file is let go before the directory is tried.
    // Sharing that leaves out deletion makes Windows refuse an open that asks for the right to
    // delete.
    host::OpenFileHold hold = host::HoldOpenNoDeleteShare(scratch_.Path(W("held.log")));
    ASSERT_TRUE(hold);
    EXPECT_EQ(os::Delete(*dir, listing, At(listing, W("held.log"))).Reason(), DWORD{ERROR_SHARING_VIOLATION});
  }
  // The pattern matches dir.log, so its entry reaches Delete like a file's. The directory is empty
  // and could be removed, yet Delete must refuse it: taking directories away is left to
  // RemoveEmptied.
  EXPECT_EQ(os::Delete(*dir, listing, At(listing, W("dir.log"))).Reason(), DWORD{ERROR_ACCESS_DENIED});
  // The helper marks a directory with a backslash at the end, so the expected list also shows that
  // dir.log is still a directory.
  EXPECT_EQ(scratch_.List(), (std::vector<WString>{W("dir.log\\"), W("held.log")}));
}

TEST_F(Win32TreeTest, DeleteActsOnALinkToAFileNeverOnItsTarget) {
  ASSERT_TRUE(scratch_.File(W("target.txt"), "the data"));
  if (!host::MakeFileLink(scratch_.Path(W("link.log")), scratch_.Path(W("target.txt")))) {
    GTEST_SKIP() << "no link to a file can be made here";
  }
  os::DirectoryPtr dir = Open();
  ASSERT_TRUE(dir);
  const os::Listing listing = ListOf(*dir, W("*.log"), false);
  const Outcome outcome = os::Delete(*dir, listing, At(listing, W("link.log")));
  // Checked before the two systems part ways below, since the target has to survive whatever the
  // outcome was.
  EXPECT_EQ(host::ReadFileBytes(scratch_.Path(W("target.txt"))), std::optional<std::string>("the data"));
  if (host::IsWine()) {
    // Wine lists a Linux link to a file as its target and opens the target:
    // only the handle's own name tells, and the layer refuses it.
    EXPECT_EQ(outcome.Reason(), os::kChangedReason);
  } else {
    EXPECT_TRUE(outcome.Done());
    EXPECT_FALSE(Has(W("link.log")));
  }
}

TEST_F(Win32TreeTest, MoveMovesTheFileListedAndNeverReplacesOneThisRunPlaced) {
  const int64_t old = host::StampDaysAgo(40);
  ASSERT_TRUE(scratch_.Dir(W("src")));
  ASSERT_TRUE(scratch_.File(W("src/a.log"), "first", old));
  ASSERT_TRUE(scratch_.Dir(W("to")));
  os::DirectoryPtr src = Open(W("src"));
  os::DirectoryPtr to = Open(W("to"));
  ASSERT_TRUE(src && to);
  const os::Listing first = ListOf(*src, W("*.log"), false);
  ASSERT_TRUE(os::Move(*src, first, At(first, W("a.log")), *to).Done());
  EXPECT_EQ(host::ReadFileBytes(scratch_.Path(W("to/a.log"))), std::optional<std::string>("first"));
  // A move keeps the write time, so the file is as old in its new place as it was in the old one.
  EXPECT_EQ(host::GetFileTimes(scratch_.Path(W("to/a.log")))->write, old);

  // Another of that name: the one the run placed stays, and so does this one.
  ASSERT_TRUE(scratch_.File(W("src/a.log"), "second", old));
  // Listed anew because the first listing describes the file that has been moved away. With that
  // entry the call would be refused as changed before it ever came to the name taken in the
  // destination.
  const os::Listing second = ListOf(*src, W("*.log"), false);
  EXPECT_EQ(os::Move(*src, second, At(second, W("a.log")), *to).Reason(), DWORD{ERROR_ALREADY_EXISTS});
  EXPECT_EQ(host::ReadFileBytes(scratch_.Path(W("to/a.log"))), std::optional<std::string>("first"));
  // A refused move must leave the source where it was, with its content: neither of the two files
  // may be lost.
  EXPECT_EQ(host::ReadFileBytes(scratch_.Path(W("src/a.log"))), std::optional<std::string>("second"));
}

TEST_F(Win32TreeTest, MoveFailsOnAFileHeldWithoutDeleteSharing) {
  ASSERT_TRUE(scratch_.File(W("a.log"), "a"));
  ASSERT_TRUE(scratch_.Dir(W("to")));
  os::DirectoryPtr dir = Open();
  os::DirectoryPtr to = Open(W("to"));
  ASSERT_TRUE(dir && to);
  const os::Listing listing = ListOf(*dir, W("*.log"), false);
  host::OpenFileHold hold = host::HoldOpenNoDeleteShare(scratch_.Path(W("a.log")));
  ASSERT_TRUE(hold);
  // A rename through a handle needs the right to delete, which the holder does not share. That is
  // why a move fails with the same reason as a deletion.
  EXPECT_EQ(os::Move(*dir, listing, At(listing, W("a.log")), *to).Reason(), DWORD{ERROR_SHARING_VIOLATION});
  // The listing goes down into subdirectories, so the bare "to\" also says that nothing was placed
  // in the destination.
  EXPECT_EQ(scratch_.List(), (std::vector<WString>{W("a.log"), W("to\\")}));
}

TEST_F(Win32TreeTest, MoveToAnotherVolumeCopiesAndRemovesTheSourceOnlyThen) {
  const WString other = host::OtherFsParent();
  // A rename cannot cross volumes, so this way of moving can be tested only where a second file
  // system is at hand.
  if (other.empty()) GTEST_SKIP() << "no second file system beside the temporary directory (such as /dev/shm)";
  host::TempTree there(other);
  ASSERT_TRUE(there.ok());
  const int64_t old = host::StampDaysAgo(40);
  ASSERT_TRUE(scratch_.File(W("a.log"), "the data", old));
  ASSERT_TRUE(scratch_.File(W("held.log"), "held", old));
  os::DirectoryPtr dir = Open();
  os::DirectoryPtr to;
  ASSERT_TRUE(os::OpenNamed(there.Root().c_str(), &to).Done());
  // One listing serves both moves. Taking a.log away does not make the entry of held.log stale, as
  // an entry is checked against its own file.
  const os::Listing listing = ListOf(*dir, W("*.log"), false);
  ASSERT_TRUE(os::Move(*dir, listing, At(listing, W("a.log")), *to).Done());
  EXPECT_FALSE(Has(W("a.log")));
  EXPECT_EQ(host::ReadFileBytes(there.Path(W("a.log"))), std::optional<std::string>("the data"));
  // Across volumes the file is a new one, and its write time would be the time of copying if it
  // were not carried over.
  EXPECT_EQ(host::GetFileTimes(there.Path(W("a.log")))->write, old);

  // A source that cannot be removed stays, and no copy is left.
  host::OpenFileHold hold = host::HoldOpenNoDeleteShare(scratch_.Path(W("held.log")));
  ASSERT_TRUE(hold);
  EXPECT_FALSE(os::Move(*dir, listing, At(listing, W("held.log")), *to).Done());
  EXPECT_TRUE(Has(W("held.log")));
  // The exact list matters: the content could be copied before the source proved impossible to
  // remove, so the copy must be gone again. Otherwise the file would exist in both places.
  EXPECT_EQ(there.List(), std::vector<WString>{W("a.log")});
}

// --- Destination directories and the removal of emptied ones ------------------------

TEST_F(Win32TreeTest, OpenOrMakeMakesOrOpensTheDestinationAndRefusesAFile) {
  // Parents come before their children in the list, as each directory is made inside one that has
  // to exist already.
  for (const char* d : {"src", "src/new", "to", "to/there"}) ASSERT_TRUE(scratch_.Dir(W(d)));
  ASSERT_TRUE(scratch_.Dir(W("src/there")));
  ASSERT_TRUE(scratch_.Dir(W("src/file")));
  ASSERT_TRUE(scratch_.File(W("to/there/kept.log")));
  ASSERT_TRUE(scratch_.File(W("to/file")));
  os::DirectoryPtr src = Open(W("src"));
  os::DirectoryPtr to = Open(W("to"));
  ASSERT_TRUE(src && to);
  // The listing is of src, while the directories are opened or made in to. The entry thus lends
  // its name and not its identity: to/there is another directory than the src/there that was
  // listed, and is accepted all the same.
  const os::Listing listing = ListOf(*src, W("*"), true);

  os::DirectoryPtr made;
  ASSERT_TRUE(os::OpenOrMake(*to, listing, At(listing, W("new")), &made).Done());
  EXPECT_TRUE(host::IsDirectory(scratch_.Path(W("to/new"))));
  os::DirectoryPtr opened;
  ASSERT_TRUE(os::OpenOrMake(*to, listing, At(listing, W("there")), &opened).Done());
  // A destination that exists is opened as it stands, with what it held before.
  EXPECT_EQ(Names(ListOf(*opened, W("*"), false)), std::vector<WString>{W("kept.log")});
  os::DirectoryPtr file;
  // The entry is a directory in src, so the refusal comes from what stands under that name in the
  // destination.
  EXPECT_EQ(os::OpenOrMake(*to, listing, At(listing, W("file")), &file).Reason(), DWORD{ERROR_DIRECTORY});
  EXPECT_FALSE(file);
}

TEST_F(Win32TreeTest, OpenOrMakeRefusesALinkUnderTheDestinationsName) {
  ASSERT_TRUE(scratch_.Dir(W("src")));
  ASSERT_TRUE(scratch_.Dir(W("src/sub")));
  ASSERT_TRUE(scratch_.Dir(W("to")));
  ASSERT_TRUE(scratch_.Dir(W("outside")));
  // The link sits in the destination and not in the source, so the listing shows an ordinary
  // directory. Following the link would put moved files in a place outside the target that nobody
  // named.
  if (!host::MakeDirLink(scratch_.Path(W("to/sub")), scratch_.Path(W("outside")))) {
    GTEST_SKIP() << "no link to a directory can be made here";
  }
  os::DirectoryPtr src = Open(W("src"));
  os::DirectoryPtr to = Open(W("to"));
  ASSERT_TRUE(src && to);
  const os::Listing listing = ListOf(*src, W("*"), true);
  os::DirectoryPtr out;
  EXPECT_FALSE(os::OpenOrMake(*to, listing, At(listing, W("sub")), &out).Done());
  EXPECT_FALSE(out);
}

TEST_F(Win32TreeTest, StartPuttingBackAndOpenOrMakePutBackWhatAGoneRunLeftInTheTargetAndDestination) {
  const long gone = host::UnusedWindowsProcessId();
  if (gone == 0) GTEST_SKIP() << "no process ID is free";
  for (const char* d : {"src", "src/sub", "to", "to/sub"}) ASSERT_TRUE(scratch_.Dir(W(d)));
  const WString aside = PrivateName(L"bak", gone, 12345, W("x.log"));
  ASSERT_TRUE(scratch_.File(W("to/sub/") + aside, "set aside"));
  const WString inTarget = PrivateName(L"tmp", gone, 12345, W("y.log"));
  ASSERT_TRUE(scratch_.File(W("to/") + inTarget, "a complete copy"));
  os::DirectoryPtr src = Open(W("src"));
  os::DirectoryPtr to = Open(W("to"));
  ASSERT_TRUE(src && to);
  // Given the target directory, the call puts back what lies directly in it before it returns.
  // What lies deeper, as in to/sub, is expected back once OpenOrMake has opened that directory.
  os::StartPuttingBack(to.get());
  // In the /move target at once.
  EXPECT_EQ(host::ReadFileBytes(scratch_.Path(W("to/y.log"))), std::optional<std::string>("a complete copy"));
  EXPECT_FALSE(Has(W("to/") + inTarget));
  const os::Listing listing = ListOf(*src, W("*"), true);
  os::DirectoryPtr out;
  ASSERT_TRUE(os::OpenOrMake(*to, listing, At(listing, W("sub")), &out).Done());
  EXPECT_EQ(host::ReadFileBytes(scratch_.Path(W("to/sub/x.log"))), std::optional<std::string>("set aside"));
  EXPECT_FALSE(Has(W("to/sub/") + aside));
}

TEST_F(Win32TreeTest, RemoveEmptiedRemovesOnlyTheEmptiedDirectoryWalked) {
  // Five states of one subdirectory, each in a new tree: the first two may be removed, the other
  // three must stay.
  for (const char* name : {"walked", "unopened", "full", "swapped", "swapped unopened"}) {
    SCOPED_TRACE(name);
    const std::string which = name;
    host::TempTree tree;
    ASSERT_TRUE(tree.Dir(W("sub")));
    os::DirectoryPtr dir;
    ASSERT_TRUE(os::OpenNamed(tree.Root().c_str(), &dir).Done());
    const os::Listing listing = ListOf(*dir, W("*"), true);
    const os::Entry& sub = At(listing, W("sub"));
    os::DirectoryPtr walked;
    // Matches "unopened" as well as "swapped unopened". In both, walked stays null and the call
    // has to work from the listed entry alone.
    if (which.find("unopened") == std::string::npos) {
      ASSERT_TRUE(os::OpenListed(*dir, listing, sub, &walked).Done());
    }
    // The file arrives after the listing and after the opening, as when another program writes
    // there during a walk.
    if (which == "full") {
      ASSERT_TRUE(tree.File(W("sub/late.log")));
    }
    // A test for the prefix, so it covers both swapped cases. The new "sub" is empty too: being
    // empty is not enough to be removed, the directory must also be the one listed.
    if (which.rfind("swapped", 0) == 0) {
      ASSERT_TRUE(host::Rename(tree.Path(W("sub")), tree.Path(W("away"))));
      ASSERT_TRUE(tree.Dir(W("sub")));
    }
    // The open directory is handed over and not lent, so walked must not be used after this line.
    const Outcome outcome = os::RemoveEmptied(*dir, listing, sub, std::move(walked));
    if (which == "walked" || which == "unopened") {
      EXPECT_TRUE(outcome.Done()) << outcome.Reason();
      EXPECT_EQ(tree.List(), std::vector<WString>{});
    } else if (which == "full") {
      EXPECT_EQ(outcome.Reason(), DWORD{ERROR_DIR_NOT_EMPTY});
      EXPECT_EQ(tree.List(), (std::vector<WString>{W("sub\\"), W("sub\\late.log")}));
    } else {
      EXPECT_EQ(outcome.Reason(), os::kChangedReason);
      // Both directories are still there: neither the one that took the name nor the listed one,
      // now called away, was removed.
      EXPECT_EQ(tree.List(), (std::vector<WString>{W("away\\"), W("sub\\")}));
    }
  }
}

}  // namespace
