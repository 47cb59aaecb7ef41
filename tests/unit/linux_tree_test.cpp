// The Linux side of the tree seam (platform/tree.h) against the real file
// system: each call's main path, its refusals and its failures. A race is
// made by the test itself, which changes the tree between the listing and
// the call.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/internal.h"
#include "platform/linux/tree_layer.h"
#include "platform/platform.h"
#include "platform/tree.h"
#include "support/host.h"
#include "text/wildcard.h"
#include "unit/linux_fixtures.h"
#include "unit/pattern_request.h"

namespace {

void SetMtime(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

/// A private name that a run of the given fields left; pid 0: a process that
/// has ended.
struct RunFields {
  std::string pid, start, ns, boot, host;
};

std::string HexStart(const std::string& text, size_t digits) {
  std::string hex;
  for (char c : text) {
    if (hex.size() == digits) break;
    if (isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(tolower(c));
  }
  return hex.size() == digits ? hex : std::string(digits, '0');
}

/// The fields of a run of this boot and namespace whose process has ended;
/// nullopt where /proc does not tell them.
std::optional<RunFields> EndedRun() {
  RunFields f;
  const std::string stat = ReadText("/proc/self/stat");
  size_t at = stat.rfind(')');
  for (int field = 2; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  if (at == std::string::npos) return std::nullopt;
  f.start = std::to_string(strtoull(stat.c_str() + at + 1, nullptr, 10));
  std::error_code error;
  const std::string ns = std::filesystem::read_symlink("/proc/self/ns/pid", error).string();
  const size_t open = ns.find('[');
  if (open == std::string::npos) return std::nullopt;
  f.ns = std::to_string(strtoull(ns.c_str() + open + 1, nullptr, 10));
  f.boot = HexStart(ReadText("/proc/sys/kernel/random/boot_id"), 16);
  f.host = HexStart(ReadText("/etc/machine-id"), 12);
  if (f.boot == std::string(16, '0')) return std::nullopt;
  const long most = atol(ReadText("/proc/sys/kernel/pid_max").c_str());
  for (long pid = (most > 0 ? most : 32768) - 1; pid > 300; --pid) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid), error) && !error) {
      f.pid = std::to_string(pid);
      return f;
    }
  }
  return std::nullopt;
}

std::string PrivateName(const char* kind, const RunFields& f, const std::string& name) {
  return std::string(".oldsweep-") + kind + "-" + f.pid + "-" + f.start + "-" + f.ns + "-" + f.boot + "-" + f.host +
         "-7-" + name;
}

/// A fresh directory (host::TempTree) held open as the walk holds its base.
class PosixTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.ok());
    ASSERT_TRUE(os::OpenNamed(W(root_).c_str(), &base_).Done());
    os::RestartRunClock();  // what the test made so far was there before the run
  }
  std::string operator/(const std::string& name) const { return root_ + "/" + name; }

  /// Lists dir (the base by default) with the pattern.
  os::Listing ListOf(const std::string& pattern, bool subdirectories = false, os::Directory* dir = nullptr) {
    const PatternRequest request(W(pattern), subdirectories);
    os::Listing listing;
    const os::Outcome done = os::List(dir ? *dir : *base_, request, &listing);
    EXPECT_TRUE(done.Done()) << done.Reason();
    return listing;
  }

  /// The subdirectory name of the base, opened as the walk opens it.
  os::DirectoryPtr Sub(const std::string& name) {
    listing_ = ListOf("*", true);
    const os::Entry* e = Find(listing_, name);
    EXPECT_NE(e, nullptr) << name;
    os::DirectoryPtr dir;
    if (e != nullptr) {
      EXPECT_TRUE(os::OpenListed(*base_, listing_, *e, &dir).Done());
    }
    return dir;
  }

  host::TempTree tree_;
  const std::string root_ = U8(tree_.Root());
  os::DirectoryPtr base_;
  os::Listing listing_;
};

// --- Listing -----------------------------------------------------------------

struct KindCase {
  const char* name;
  os::EntryKind kind;
  DWORD attributes;  // the attributes of the entry matched
  DWORD reparseTag;
};

// One listing tells each kind of entry: a matched entry's attributes are
// those a Windows search gives (read-only when the owner may not write,
// hidden for a dot name, a link a reparse point that is a directory where it
// leads to one); an entry that may be a directory is handed out unmatched
// with its kind and its directory and reparse bits alone.
TEST_F(PosixTree, EachKindOfEntryIsToldByOneListing) {
  WriteText(*this / "file", "x");
  WriteText(*this / "ro", "x", 0444);
  WriteText(*this / ".hidden", "x");
  ASSERT_EQ(mkdir((*this / "dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink("file", (*this / "tofile").c_str()), 0);
  ASSERT_EQ(symlink("dir", (*this / "todir").c_str()), 0);
  ASSERT_EQ(mkfifo((*this / "fifo").c_str(), 0644), 0);
  const KindCase cases[] = {
      {"file", os::EntryKind::kFile, FILE_ATTRIBUTE_NORMAL, 0},
      {"ro", os::EntryKind::kFile, FILE_ATTRIBUTE_READONLY, 0},
      {".hidden", os::EntryKind::kFile, FILE_ATTRIBUTE_HIDDEN, 0},
      {"dir", os::EntryKind::kDirectory, FILE_ATTRIBUTE_DIRECTORY, 0},
      {"tofile", os::EntryKind::kLink, FILE_ATTRIBUTE_REPARSE_POINT, 0xA000000C},
      {"todir", os::EntryKind::kLink, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY, 0xA000000C},
      {"fifo", os::EntryKind::kOther, FILE_ATTRIBUTE_DEVICE, 0},
  };
  const os::Listing all = ListOf("*", true);
  const os::Listing none = ListOf("nothing*", true);
  EXPECT_EQ(all.entries.size(), std::size(cases));
  EXPECT_EQ(all.passedOver, 0u);
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    const os::Entry* e = Find(all, c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->matched);
    EXPECT_FALSE(e->detailsUnknown);
    EXPECT_EQ(e->kind, c.kind);
    EXPECT_EQ(e->attributes, c.attributes);
    EXPECT_EQ(e->reparseTag, c.reparseTag);
    struct stat st;
    ASSERT_EQ(lstat((*this / c.name).c_str(), &st), 0);
    EXPECT_EQ(e->identity, (os::DirIdentity{st.st_dev, st.st_ino}));
    const os::Entry* u = Find(none, c.name);
    const bool mayBeDirectory = c.kind == os::EntryKind::kDirectory || c.kind == os::EntryKind::kLink;
    ASSERT_EQ(u != nullptr, mayBeDirectory);
    if (u == nullptr) continue;
    EXPECT_FALSE(u->matched);
    EXPECT_EQ(u->kind, c.kind);
    EXPECT_EQ(u->attributes, c.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    EXPECT_EQ(u->identity.file, static_cast<uint64_t>(st.st_ino));
  }
  // The files and the fifo did not match: only counted.
  EXPECT_EQ(none.passedOver, 4u);
}

// Without subdirectories only what matched is handed out; the rest is only
// counted. A matched entry carries the stamps asked for, and always its last
// write; a name that is not UTF-8 is matched and handed out as the layer's
// conversion gives it, its bytes kept for the actions.
TEST_F(PosixTree, AListingHandsOutTheMatchesAndCountsTheRest) {
  WriteText(*this / "a.log", "x");
  WriteText(*this / "b.txt", "x");
  WriteText(*this / "bad\xff.log", "x");
  ASSERT_EQ(mkdir((*this / "d.txt").c_str(), 0755), 0);
  SetMtime(*this / "a.log", 1000000000);
  const os::Listing listing = ListOf("*.log");
  EXPECT_EQ(Names(listing), (std::set<std::string>{"a.log", "bad\xff.log"}));
  EXPECT_EQ(listing.passedOver, 2u);
  const os::Entry* a = Find(listing, "a.log");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(os::detail::TicksOf(a->write), os::detail::TicksFromUnix(1000000000, 0));
  EXPECT_NE(os::detail::TicksOf(a->access), 0u);
  const os::Entry* bad = Find(listing, "bad\xff.log");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(std::string(os::detail::NativeName(listing, *bad), bad->nativeLength), "bad\xff.log");
  EXPECT_EQ(WString(listing.Name(*bad), bad->nameLength), u"bad\xDCFF.log");
  EXPECT_TRUE(os::Delete(*base_, listing, *bad).Done());
  EXPECT_FALSE(Exists(*this / "bad\xff.log"));

  // Only the last write asked for: the others stay zero.
  const WString wide = u"*.log";
  const WildcardPattern matcher(wide.data(), wide.size(), false);
  os::ListRequest request;
  request.pattern = &matcher;
  request.stamps = os::kWriteStamp;
  os::Listing writes;
  ASSERT_TRUE(os::List(*base_, request, &writes).Done());
  ASSERT_EQ(writes.entries.size(), 1u);
  EXPECT_EQ(os::detail::TicksOf(writes.entries[0].access), 0u);
  EXPECT_EQ(os::detail::TicksOf(writes.entries[0].creation), 0u);
  EXPECT_NE(os::detail::TicksOf(writes.entries[0].write), 0u);
}

// A name without wildcards is looked up, not listed (nothing else is even
// counted), as typed; one that is not there gives an empty listing. Under
// /recurse it is listed like any pattern.
TEST_F(PosixTree, ALiteralNameIsLookedUpUnlessSubdirectoriesAreWanted) {
  WriteText(*this / "a.log", "x");
  WriteText(*this / "b.log", "x");
  ASSERT_EQ(symlink("a.log", (*this / "link").c_str()), 0);
  const os::Listing one = ListOf("a.log");
  EXPECT_EQ(Names(one), std::set<std::string>{"a.log"});
  EXPECT_EQ(one.passedOver, 0u);
  ASSERT_EQ(one.entries.size(), 1u);
  EXPECT_TRUE(one.entries[0].matched);
  // A link looked up is the link itself.
  const os::Listing link = ListOf("link");
  ASSERT_EQ(link.entries.size(), 1u);
  EXPECT_EQ(link.entries[0].kind, os::EntryKind::kLink);
  EXPECT_TRUE(ListOf("missing.log").entries.empty());
  const os::Listing listed = ListOf("a.log", true);
  EXPECT_EQ(Names(listed), (std::set<std::string>{"a.log", "link"}));
  EXPECT_TRUE(Find(listed, "a.log")->matched);
  EXPECT_FALSE(Find(listed, "link")->matched);
  EXPECT_EQ(listed.passedOver, 1u);
}

// In a directory that may be read but not searched (mode r--, as a user
// other than its owner), no status can be read: a literal name is listed
// instead of looked up, and what is listed carries only what the listing
// tells (detailsUnknown), never a kind to walk into.
TEST_F(PosixTree, ADirectoryThatCannotBeSearchedIsListedWithDetailsUnknown) {
  ASSERT_EQ(mkdir((*this / "r").c_str(), 0755), 0);
  WriteText(*this / "r/a.log", "x");
  ASSERT_EQ(mkdir((*this / "r/d").c_str(), 0755), 0);
  ASSERT_EQ(chmod((*this / "r").c_str(), 0444), 0);
  // Opened before the user changes (the scratch directory lets no other user in).
  os::DirectoryPtr dir;
  ASSERT_TRUE(os::OpenNamed(W(*this / "r").c_str(), &dir).Done());
  ChildEnd end;
  ASSERT_NO_FATAL_FAILURE(RunInChild(
      [&] {
        // Another user: the owner's bits no longer apply, the others' do.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        std::string out;
        // The literal name alone; every entry; the matches and what may be a directory.
        const std::pair<const char*, bool> requests[] = {{"a.log", false}, {"*", false}, {"*.log", true}};
        for (const auto& [pattern, subdirectories] : requests) {
          os::Listing listing = ListOf(pattern, subdirectories, dir.get());
          std::set<std::string> lines;
          for (const os::Entry& e : listing.entries) {
            lines.insert(NameOf(listing, e) + (e.matched ? " matched" : "") +
                         (e.detailsUnknown ? " unknown " : " known ") + std::to_string(static_cast<int>(e.kind)) + " " +
                         std::to_string(e.attributes));
          }
          out += std::string("# ") + pattern + "\n";
          for (const std::string& line : lines) out += line + "\n";
        }
        (void)!write(1, out.data(), out.size());
        _exit(0);
      },
      &end));
  const std::string& out = end.out;
  const int status = end.status;
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot run as another user here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string file =
      std::to_string(static_cast<int>(os::EntryKind::kFile)) + " " + std::to_string(FILE_ATTRIBUTE_NORMAL);
  const std::string unknown =
      std::to_string(static_cast<int>(os::EntryKind::kUnknown)) + " " + std::to_string(FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(out, "# a.log\na.log matched unknown " + file + "\n# *\na.log matched unknown " + file +
                     "\nd matched unknown " + unknown + "\n# *.log\na.log matched unknown " + file + "\nd unknown " +
                     unknown + "\n");
}

// A directory on another file system is a mount point: never walked into.
TEST(PosixTreeMounts, ADirectoryOnAnotherFileSystemIsAMountPoint) {
  int checked = 0;
  for (const std::string& parent : {std::string("/"), std::string("/dev")}) {
    os::DirectoryPtr dir;
    if (!os::OpenNamed(W(parent).c_str(), &dir).Done()) continue;
    struct stat parentStat;
    ASSERT_EQ(stat(parent.c_str(), &parentStat), 0);
    os::ListRequest request;
    request.subdirectories = true;
    os::Listing listing;
    ASSERT_TRUE(os::List(*dir, request, &listing).Done());
    for (const os::Entry& e : listing.entries) {
      const std::string path = parent + "/" + NameOf(listing, e);
      struct stat st;
      if (e.detailsUnknown || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (st.st_dev == parentStat.st_dev) continue;
      ++checked;
      EXPECT_EQ(e.kind, os::EntryKind::kMountPoint) << path;
      EXPECT_EQ(e.attributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT) << path;
      os::DirectoryPtr below;
      EXPECT_EQ(os::OpenListed(*dir, listing, e, &below).Reason(), static_cast<uint32_t>(ENOTDIR)) << path;
    }
  }
  if (checked == 0) GTEST_SKIP() << "no mount point below / or /dev on this machine";
}

// What a gone run left goes back under its own name as the listing meets it,
// and is handed out once under that name; every other name of the file (a
// hard link) is an entry of its own. A name of a run that cannot be told to
// be gone stays as it is, only counted; this run's own private names are not
// even counted.
TEST_F(PosixTree, AListingPutsBackWhatAGoneRunLeft) {
  const std::optional<RunFields> ended = EndedRun();
  if (!ended) GTEST_SKIP() << "no /proc here to tell runs apart";
  RunFields elsewhere = *ended;
  elsewhere.ns = "1";  // another PID namespace: not known to be gone
  const std::string left = PrivateName("del", *ended, "b.log");
  const std::string kept = PrivateName("del", elsewhere, "c.log");
  char own[os::detail::kPrivateNameSize];
  os::detail::NewPrivateName(own, "del", "d.log");
  WriteText(*this / "a.log", "linked");
  ASSERT_EQ(link((*this / "a.log").c_str(), (*this / left).c_str()), 0);
  ASSERT_EQ(link((*this / "a.log").c_str(), (*this / "z.log").c_str()), 0);
  WriteText(*this / kept, "x");
  WriteText(*this / own, "x");

  os::StartPuttingBack(nullptr);
  const os::Listing listing = ListOf("*.log", true);
  EXPECT_EQ(Names(listing), (std::set<std::string>{"a.log", "b.log", "z.log"}));
  EXPECT_EQ(listing.entries.size(), 3u);
  EXPECT_EQ(listing.passedOver, 1u);  // the name another namespace's run left
  EXPECT_EQ(ReadText(*this / "b.log"), "linked");
  EXPECT_FALSE(Exists(*this / left));
  EXPECT_TRUE(Exists(*this / kept));
  for (const os::Entry& e : listing.entries) EXPECT_TRUE(os::Delete(*base_, listing, e).Done()) << NameOf(listing, e);
  EXPECT_EQ(PrivateNamesIn(root_), (std::set<std::string>{kept, own}));
}

// In a directory read in many pieces, a name put back may come again later
// in the same listing: each entry is still handed out once.
TEST_F(PosixTree, AnEntryPutBackIsHandedOutOnceInALongListing) {
  const std::optional<RunFields> ended = EndedRun();
  if (!ended) GTEST_SKIP() << "no /proc here to tell runs apart";
  const std::string filler(150, 'f');
  for (int i = 0; i < 1500; ++i) WriteText(*this / (filler + std::to_string(i)), "");
  std::set<std::string> want;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "left" + std::to_string(i) + ".log";
    WriteText(*this / PrivateName("del", *ended, name), "x");
    want.insert(name);
  }
  os::StartPuttingBack(nullptr);
  const os::Listing listing = ListOf("*.log");
  EXPECT_EQ(Names(listing), want);
  EXPECT_EQ(listing.entries.size(), want.size());
  EXPECT_TRUE(PrivateNamesIn(root_).empty());
}

// Whether a directory holds nothing is read again, whatever its listing said:
// a file made since keeps it; this run's own private names do not, a name
// another run left does.
TEST_F(PosixTree, HoldsNothingReadsTheDirectoryAgain) {
  ASSERT_EQ(mkdir((*this / "sub").c_str(), 0755), 0);
  os::DirectoryPtr sub = Sub("sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(ListOf("*", true, sub.get()).entries.empty());
  EXPECT_TRUE(os::HoldsNothing(*sub));
  char own[os::detail::kPrivateNameSize];
  os::detail::NewPrivateName(own, "del", "x");
  WriteText(*this / ("sub/" + std::string(own)), "x");
  EXPECT_TRUE(os::HoldsNothing(*sub));
  WriteText(*this / "sub/new", "x");
  EXPECT_FALSE(os::HoldsNothing(*sub));
  ASSERT_EQ(unlink((*this / "sub/new").c_str()), 0);
  WriteText(*this / "sub/.oldsweep-del-1-2-3-0000000000000000-000000000000-4-x", "x");
  EXPECT_FALSE(os::HoldsNothing(*sub));
  // Read again after it, the listing still sees everything from the start.
  EXPECT_EQ(ListOf("*", true, sub.get()).passedOver, 1u);
}

// --- Opening a listed directory ----------------------------------------------

struct SwapCase {
  const char* name;
  void (*swap)(const std::string& path);  // what takes the directory's name after the listing
  uint32_t reason;
};

// A directory is opened only while it is the very directory listed: a link,
// another directory, a file under its name, or its name gone, and nothing is
// opened. Released, it is opened again under the same rule.
TEST_F(PosixTree, OnlyTheDirectoryListedIsOpened) {
  const SwapCase cases[] = {
      {"nothing", [](const std::string&) {}, 0},
      {"a link",
       [](const std::string& p) {
         ASSERT_EQ(rename(p.c_str(), (p + ".away").c_str()), 0);
         ASSERT_EQ(symlink((p + ".away").c_str(), p.c_str()), 0);
       },
       os::kChangedReason},
      {"another directory",
       [](const std::string& p) {
         ASSERT_EQ(rename(p.c_str(), (p + ".away").c_str()), 0);
         ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
       },
       os::kChangedReason},
      {"a file",
       [](const std::string& p) {
         ASSERT_EQ(rename(p.c_str(), (p + ".away").c_str()), 0);
         WriteText(p, "x");
       },
       os::kChangedReason},
      {"gone", [](const std::string& p) { ASSERT_EQ(rename(p.c_str(), (p + ".away").c_str()), 0); },
       os::kChangedReason},
  };
  for (const SwapCase& c : cases) {
    for (bool reopen : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reopen ? ", opened again" : ""));
      std::filesystem::remove_all(*this / "d");
      std::filesystem::remove_all(*this / "d.away");
      ASSERT_EQ(mkdir((*this / "d").c_str(), 0755), 0);
      WriteText(*this / "d/inside", "x");
      const os::Listing listing = ListOf("*", true);
      const os::Entry* e = Find(listing, "d");
      ASSERT_NE(e, nullptr);
      os::DirectoryPtr d;
      if (reopen) {
        ASSERT_TRUE(os::OpenListed(*base_, listing, *e, &d).Done());
        os::Release(*d);
        EXPECT_FALSE(os::IsOpen(*d));
      }
      c.swap(*this / "d");
      const os::Outcome done = reopen ? os::Reopen(*base_, listing, *e, *d) : os::OpenListed(*base_, listing, *e, &d);
      EXPECT_EQ(done.Reason(), c.reason);
      if (c.reason != 0) {
        if (d) {
          EXPECT_FALSE(os::IsOpen(*d));
        }
        if (!reopen) {
          EXPECT_FALSE(d);
        }
        continue;
      }
      ASSERT_TRUE(d && os::IsOpen(*d));
      EXPECT_EQ(os::IdentityOf(*d), e->identity);
      EXPECT_EQ(Names(ListOf("*", true, d.get())), std::set<std::string>{"inside"});
    }
  }
  // A link listed as a link is never opened.
  ASSERT_EQ(symlink("d", (*this / "link").c_str()), 0);
  const os::Listing listing = ListOf("*", true);
  const os::Entry* link = Find(listing, "link");
  ASSERT_NE(link, nullptr);
  os::DirectoryPtr d;
  EXPECT_EQ(os::OpenListed(*base_, listing, *link, &d).Reason(), static_cast<uint32_t>(ENOTDIR));
}

// A directory held open keeps the walk in the tree when its name is swapped
// for a link afterwards: the actions work relative to what was opened.
TEST_F(PosixTree, ADirectorySwappedForALinkWhileOpenKeepsActingInside) {
  host::TempTree outside;
  ASSERT_TRUE(outside.ok());
  const std::string away = U8(outside.Root());
  WriteText(away + "/f.log", "outside");
  ASSERT_EQ(mkdir((*this / "d").c_str(), 0755), 0);
  WriteText(*this / "d/f.log", "inside");
  os::DirectoryPtr d = Sub("d");
  ASSERT_TRUE(d);
  const os::Listing listing = ListOf("*.log", false, d.get());
  ASSERT_EQ(listing.entries.size(), 1u);
  ASSERT_EQ(rename((*this / "d").c_str(), (*this / "d.away").c_str()), 0);
  ASSERT_EQ(symlink(away.c_str(), (*this / "d").c_str()), 0);
  EXPECT_TRUE(os::Delete(*d, listing, listing.entries[0]).Done());
  EXPECT_FALSE(Exists(*this / "d.away/f.log"));
  EXPECT_EQ(ReadText(away + "/f.log"), "outside");
}

// --- Actions -------------------------------------------------------------------

struct RaceCase {
  const char* name;
  void (*change)(const std::string& path);  // between the listing and the action
};

/// What may stand under a listed file's name by the time it is acted on.
const RaceCase kRaces[] = {
    {"another file renamed over it",
     [](const std::string& p) {
       WriteText(p + ".new", "newer");
       ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
     }},
    {"written since", [](const std::string& p) { SetMtime(p, 1200000000); }},
    {"a link now",
     [](const std::string& p) {
       ASSERT_EQ(rename(p.c_str(), (p + ".away").c_str()), 0);
       ASSERT_EQ(symlink((p + ".away").c_str(), p.c_str()), 0);
     }},
};

std::string Made(const std::string& path, const std::string& text = "old") {
  WriteText(path, text);
  SetMtime(path, 1000000000);
  return path;
}

TEST_F(PosixTree, DeleteRemovesTheFileListedAndNothingElse) {
  Made(*this / "a.log");
  WriteText(*this / "target", "keep");
  ASSERT_EQ(symlink("target", (*this / "link.log").c_str()), 0);
  const os::Listing listing = ListOf("*.log");
  for (const char* name : {"a.log", "link.log"}) EXPECT_TRUE(os::Delete(*base_, listing, *Find(listing, name)).Done());
  EXPECT_FALSE(Exists(*this / "a.log"));
  EXPECT_FALSE(Exists(*this / "link.log"));
  EXPECT_EQ(ReadText(*this / "target"), "keep");
  // Gone since the listing: a failure.
  EXPECT_EQ(os::Delete(*base_, listing, *Find(listing, "a.log")).Reason(), static_cast<uint32_t>(ENOENT));

  for (const RaceCase& race : kRaces) {
    SCOPED_TRACE(race.name);
    const std::string path = Made(*this / "r.log");
    const os::Listing listed = ListOf("r.log");
    ASSERT_EQ(listed.entries.size(), 1u);
    race.change(path);
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    EXPECT_EQ(os::Delete(*base_, listed, listed.entries[0]).Reason(), os::kChangedReason);
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(PrivateNamesIn(root_).empty());
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".away");
  }
}

TEST_F(PosixTree, DeleteNeverRemovesADirectoryAndLeavesAFileThatCannotGo) {
  ASSERT_EQ(mkdir((*this / "d").c_str(), 0755), 0);
  Made(*this / "fixed");
  const os::Listing listing = ListOf("*");
  EXPECT_FALSE(os::Delete(*base_, listing, *Find(listing, "d")).Done());
  EXPECT_TRUE(std::filesystem::is_directory(*this / "d"));
  if (!host::MakeImmutable(W(*this / "fixed"))) GTEST_SKIP() << "no immutable flag here";
  EXPECT_FALSE(os::Delete(*base_, listing, *Find(listing, "fixed")).Done());
  EXPECT_EQ(ReadText(*this / "fixed"), "old");
  EXPECT_TRUE(PrivateNamesIn(root_).empty());
}

TEST_F(PosixTree, ClearAttributesGivesTheFileListedItsWriteBit) {
  Made(*this / "ro");
  ASSERT_EQ(chmod((*this / "ro").c_str(), 0444), 0);
  ASSERT_EQ(symlink("ro", (*this / "link").c_str()), 0);
  const os::Listing listing = ListOf("*");
  auto mode = [&](const std::string& name) {
    struct stat st;
    EXPECT_EQ(stat((*this / name).c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  EXPECT_TRUE(os::ClearAttributes(*base_, listing, *Find(listing, "link")).Done());
  EXPECT_EQ(mode("ro"), 0444u);  // a link has no bits of its own
  EXPECT_TRUE(os::ClearAttributes(*base_, listing, *Find(listing, "ro")).Done());
  EXPECT_EQ(mode("ro"), 0644u);
  // Another file under the name keeps its bits.
  ASSERT_EQ(chmod((*this / "ro").c_str(), 0444), 0);
  const os::Listing again = ListOf("ro");
  WriteText(*this / "other", "x", 0444);
  ASSERT_EQ(rename((*this / "other").c_str(), (*this / "ro").c_str()), 0);
  EXPECT_EQ(os::ClearAttributes(*base_, again, again.entries[0]).Reason(), os::kChangedReason);
  EXPECT_EQ(mode("ro"), 0444u);
}

class PosixTreeMove : public PosixTree {
 protected:
  void SetUp() override {
    PosixTree::SetUp();
    ASSERT_EQ(mkdir((*this / "to").c_str(), 0755), 0);
    to_ = Sub("to");
    ASSERT_TRUE(to_);
  }
  os::DirectoryPtr to_;
};

// A move renames the file listed into the destination directory held, under
// its own name, replacing a file there only when it was there before the run
// began, never a directory; a source changed since the listing stays.
TEST_F(PosixTreeMove, MoveOnOneFileSystem) {
  Made(*this / "a.log", "new");
  Made(*this / "b.log", "newer");
  Made(*this / "to/b.log", "old");
  Made(*this / "c.log");
  ASSERT_EQ(mkdir((*this / "to/c.log").c_str(), 0755), 0);
  os::RestartRunClock();
  Made(*this / "d.log");
  Made(*this / "to/d.log", "placed by the run");
  const os::Listing listing = ListOf("*.log");
  auto move = [&](const char* name) { return os::Move(*base_, listing, *Find(listing, name), *to_); };
  EXPECT_TRUE(move("a.log").Done());
  EXPECT_EQ(ReadText(*this / "to/a.log"), "new");
  EXPECT_TRUE(move("b.log").Done());
  EXPECT_EQ(ReadText(*this / "to/b.log"), "newer");
  EXPECT_FALSE(Exists(*this / "b.log"));
  EXPECT_EQ(move("c.log").Reason(), static_cast<uint32_t>(EISDIR));
  EXPECT_EQ(ReadText(*this / "c.log"), "old");
  // The destination changed since the run began (written now, or placed by it).
  struct stat st;
  ASSERT_EQ(stat((*this / "to/d.log").c_str(), &st), 0);
  EXPECT_EQ(move("d.log").Reason(), static_cast<uint32_t>(EEXIST));
  EXPECT_EQ(ReadText(*this / "to/d.log"), "placed by the run");
  EXPECT_EQ(ReadText(*this / "d.log"), "old");

  for (const RaceCase& race : kRaces) {
    SCOPED_TRACE(race.name);
    const std::string path = Made(*this / "r.log");
    const os::Listing listed = ListOf("r.log");
    race.change(path);
    EXPECT_EQ(os::Move(*base_, listed, listed.entries[0], *to_).Reason(), os::kChangedReason);
    EXPECT_FALSE(Exists(*this / "to/r.log"));
    EXPECT_TRUE(Exists(path));
    EXPECT_TRUE(PrivateNamesIn(root_ + "/to").empty());
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".away");
  }
}

// To another file system the file is copied, and the source removed only
// once the copy has taken its place; a source changed since the listing is
// not copied.
TEST_F(PosixTree, MoveToAnotherFileSystemCopies) {
  host::TempTree shm(u"/dev/shm");
  struct stat a, b;
  if (!shm.ok() || stat(root_.c_str(), &a) != 0 || stat(U8(shm.Root()).c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "the scratch directory and /dev/shm are not two file systems here";
  os::DirectoryPtr to;
  ASSERT_TRUE(os::OpenNamed(shm.Root().c_str(), &to).Done());
  Made(*this / "a.log", "data");
  Made(*this / "r.log");
  const os::Listing listing = ListOf("*.log");
  EXPECT_TRUE(os::Move(*base_, listing, *Find(listing, "a.log"), *to).Done());
  EXPECT_FALSE(Exists(*this / "a.log"));
  EXPECT_EQ(ReadText(U8(shm.Root()) + "/a.log"), "data");
  for (const RaceCase& race : kRaces) {
    SCOPED_TRACE(race.name);
    const std::string path = Made(*this / "r.log");
    const os::Listing listed = ListOf("r.log");
    race.change(path);
    EXPECT_EQ(os::Move(*base_, listed, listed.entries[0], *to).Reason(), os::kChangedReason);
    EXPECT_FALSE(Exists(U8(shm.Root()) + "/r.log"));
    EXPECT_TRUE(Exists(path));
    EXPECT_TRUE(PrivateNamesIn(U8(shm.Root())).empty());
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".away");
  }
}

// The destination directory of a move is opened under the walked one's name,
// made where there is none; a link or a file under that name is refused and
// nothing below it is reached. What a gone run left in it is put back.
TEST_F(PosixTreeMove, OpenOrMakeTheDestinationDirectory) {
  host::TempTree outside;
  ASSERT_TRUE(outside.ok());
  for (const char* name : {"new", "there", "link", "file"}) ASSERT_EQ(mkdir((*this / name).c_str(), 0755), 0);
  ASSERT_EQ(mkdir((*this / "to/there").c_str(), 0755), 0);
  ASSERT_EQ(symlink(U8(outside.Root()).c_str(), (*this / "to/link").c_str()), 0);
  WriteText(*this / "to/file", "x");
  const std::optional<RunFields> ended = EndedRun();
  if (ended) WriteText(*this / ("to/there/" + PrivateName("del", *ended, "left.log")), "left");
  os::StartPuttingBack(nullptr);
  const os::Listing listing = ListOf("*", true);
  os::DirectoryPtr made, there, link, file;
  EXPECT_TRUE(os::OpenOrMake(*to_, listing, *Find(listing, "new"), &made).Done());
  EXPECT_TRUE(std::filesystem::is_directory(*this / "to/new"));
  EXPECT_TRUE(os::OpenOrMake(*to_, listing, *Find(listing, "there"), &there).Done());
  struct stat st;
  ASSERT_EQ(stat((*this / "to/there").c_str(), &st), 0);
  ASSERT_TRUE(there);
  EXPECT_EQ(os::IdentityOf(*there), (os::DirIdentity{st.st_dev, st.st_ino}));
  if (ended) {
    EXPECT_EQ(ReadText(*this / "to/there/left.log"), "left");
  }
  // A link is refused as no directory (O_NOFOLLOW with O_DIRECTORY).
  EXPECT_EQ(os::OpenOrMake(*to_, listing, *Find(listing, "link"), &link).Reason(), static_cast<uint32_t>(ENOTDIR));
  EXPECT_EQ(os::OpenOrMake(*to_, listing, *Find(listing, "file"), &file).Reason(), static_cast<uint32_t>(ENOTDIR));
  EXPECT_FALSE(link);
  EXPECT_FALSE(file);
  EXPECT_TRUE(std::filesystem::is_empty(U8(outside.Root())));
}

// An emptied directory is removed only while it is the directory the walk
// was in (else the one listed) and still empty; anything else stays, under
// its own name.
TEST_F(PosixTree, RemoveEmptiedRemovesOnlyThatDirectoryWhenEmpty) {
  struct Case {
    const char* name;
    bool walked;  // the walk hands over its own handle of the directory
    void (*change)(const std::string& path);
    uint32_t reason;
  };
  const Case cases[] = {
      {"empty", true, [](const std::string&) {}, 0},
      {"empty, not opened", false, [](const std::string&) {}, 0},
      {"not empty", true, [](const std::string& p) { WriteText(p + "/new", "x"); }, ENOTEMPTY},
      {"another directory", true,
       [](const std::string& p) {
         ASSERT_EQ(rename(p.c_str(), (p + ".away").c_str()), 0);
         ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
       },
       os::kChangedReason},
      {"another directory, not opened", false,
       [](const std::string& p) {
         ASSERT_EQ(rename(p.c_str(), (p + ".away").c_str()), 0);
         ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
       },
       os::kChangedReason},
      {"a link", true,
       [](const std::string& p) {
         ASSERT_EQ(rename(p.c_str(), (p + ".away").c_str()), 0);
         ASSERT_EQ(symlink((p + ".away").c_str(), p.c_str()), 0);
       },
       os::kChangedReason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(*this / "d");
    std::filesystem::remove_all(*this / "d.away");
    ASSERT_EQ(mkdir((*this / "d").c_str(), 0755), 0);
    const os::Listing listing = ListOf("*", true);
    const os::Entry* e = Find(listing, "d");
    ASSERT_NE(e, nullptr);
    os::DirectoryPtr walked;
    if (c.walked) {
      ASSERT_TRUE(os::OpenListed(*base_, listing, *e, &walked).Done());
    }
    c.change(*this / "d");
    EXPECT_EQ(os::RemoveEmptied(*base_, listing, *e, std::move(walked)).Reason(), c.reason);
    EXPECT_EQ(Exists(*this / "d"), c.reason != 0);
    EXPECT_TRUE(PrivateNamesIn(root_).empty());
  }
}

// Every descriptor the layer opened is closed again with its directory.
TEST_F(PosixTree, ADirectoryClosesItsDescriptor) {
  auto open = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
    return n;
  };
  ASSERT_EQ(mkdir((*this / "d").c_str(), 0755), 0);
  ListOf("*", true);  // the read-ahead keeps a descriptor of the first directory listed
  const size_t before = open();
  {
    os::DirectoryPtr d = Sub("d");
    ASSERT_TRUE(d);
    EXPECT_EQ(open(), before + 1);
    os::Release(*d);
    EXPECT_EQ(open(), before);
    EXPECT_TRUE(os::Reopen(*base_, listing_, *Find(listing_, "d"), *d).Done());
    EXPECT_EQ(open(), before + 1);
  }
  EXPECT_EQ(open(), before);
  EXPECT_GT(os::OpenDirectoryBudget(), 0u);
}

// --- overlayfs -------------------------------------------------------------------

/// An overlay of two layers in a scratch directory, mounted at merged.
class PosixTreeOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.ok());
    for (const char* dir : {"lower", "upper", "work", "merged"}) ASSERT_EQ(mkdir(Path(dir).c_str(), 0755), 0);
  }
  void TearDown() override {
    merged_.reset();
    if (mounted_ && umount2(Path("merged").c_str(), 0) != 0) umount2(Path("merged").c_str(), MNT_DETACH);
  }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  /// Mounts the overlay over what the lower layer holds by then; false where it cannot be.
  bool Mount() {
    const std::string options = "lowerdir=" + Path("lower") + ",upperdir=" + Path("upper") + ",workdir=" + Path("work");
    mounted_ = mount("overlay", Path("merged").c_str(), "overlay", 0, options.c_str()) == 0;
    return mounted_ && os::OpenNamed(W(Path("merged")).c_str(), &merged_).Done();
  }

  host::TempTree tree_;
  const std::string root_ = U8(tree_.Root());
  bool mounted_ = false;
  os::DirectoryPtr merged_;
};

// There a rename copies a lower-layer file's data up, and a change of its
// bits does too: the write bit a read-only file gets before its delete is
// held back until the next action, which gives it unless it deletes that
// very file; the delete goes by name, leaving only a whiteout; an emptied
// lower-layer directory, which cannot be renamed, is removed by name.
TEST_F(PosixTreeOverlay, NothingIsCopiedUpForADeleteOrARemoval) {
  WriteText(Path("lower/ro.log"), "lower", 0444);
  WriteText(Path("lower/kept.log"), "lower", 0444);
  WriteText(Path("lower/other.log"), "lower");
  ASSERT_EQ(mkdir(Path("lower/d").c_str(), 0755), 0);
  if (!Mount()) GTEST_SKIP() << "cannot mount an overlay here (needs overlayfs and the right to mount)";
  const PatternRequest request(u"*", true);
  os::Listing listing;
  ASSERT_TRUE(os::List(*merged_, request, &listing).Done());
  auto mode = [&](const char* name) {
    struct stat st;
    EXPECT_EQ(lstat(Path(std::string("merged/") + name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  };
  auto upper = [&](const char* name) {
    struct stat st;
    return lstat(Path(std::string("upper/") + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  ASSERT_TRUE(os::ClearAttributes(*merged_, listing, *Find(listing, "ro.log")).Done());
  EXPECT_EQ(mode("ro.log"), 0444u);  // held back
  EXPECT_TRUE(os::Delete(*merged_, listing, *Find(listing, "ro.log")).Done());
  EXPECT_FALSE(Exists(Path("merged/ro.log")));
  EXPECT_FALSE(upper("ro.log"));
  // Held back, then given by the action that follows on another file.
  ASSERT_TRUE(os::ClearAttributes(*merged_, listing, *Find(listing, "kept.log")).Done());
  EXPECT_EQ(mode("kept.log"), 0444u);
  EXPECT_TRUE(os::Delete(*merged_, listing, *Find(listing, "other.log")).Done());
  EXPECT_EQ(mode("kept.log"), 0644u);
  EXPECT_FALSE(upper("other.log"));
  EXPECT_TRUE(os::RemoveEmptied(*merged_, listing, *Find(listing, "d"), nullptr).Done());
  EXPECT_FALSE(Exists(Path("merged/d")));
  EXPECT_TRUE(Exists(Path("lower/d")));
}

// --- Terminating signals ----------------------------------------------------------

enum class NextCall { kList, kAction, kWrite, kExit };

struct HeldSignalCase {
  const char* label;
  NextCall next;
};

void PrintTo(const HeldSignalCase& c, std::ostream* os) { *os << c.label; }

class PosixTreeHeldSignal : public ::testing::TestWithParam<HeldSignalCase> {};

// A terminating signal that comes during a delete waits until it is done and
// its line is out: it ends the process at the next call into the layer (the
// line's own write, the next listing, the next action before it takes
// anything, the end), by that signal.
TEST_P(PosixTreeHeldSignal, WaitsForTheCallAfterTheAction) {
  host::TempTree tree;
  ASSERT_TRUE(tree.ok());
  const std::string root = U8(tree.Root());
  WriteText(root + "/a.log", "a");
  WriteText(root + "/b.log", "b");
  ChildEnd end;
  ASSERT_NO_FATAL_FAILURE(RunInChild(
      [&] {
        // Not ignored; where an earlier test of this process had the layer
        // watch the signals already, its watch stays as it is.
        struct sigaction now {};
        if (sigaction(SIGTERM, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) signal(SIGTERM, SIG_DFL);
        os::DirectoryPtr dir;
        const PatternRequest request(u"*.log");
        os::Listing listing;
        if (!os::OpenNamed(W(root).c_str(), &dir).Done() || !os::List(*dir, request, &listing).Done()) _exit(3);
        const os::Entry* a = Find(listing, "a.log");
        const os::Entry* b = Find(listing, "b.log");
        if (a == nullptr || b == nullptr) _exit(4);
        const bool deleted = os::Delete(*dir, listing, *a).Done();
        kill(getpid(), SIGTERM);
        const char* line = deleted ? "deleted\n" : "failed\n";
        (void)!write(1, line, strlen(line));  // not a call into the layer
        DWORD written = 0;
        switch (GetParam().next) {
          case NextCall::kList:
            (void)os::List(*dir, request, &listing);
            break;
          case NextCall::kAction:
            (void)os::Delete(*dir, listing, *b);
            break;
          case NextCall::kWrite:
            os::WriteFile(os::GetStdHandle(STD_OUTPUT_HANDLE), "line\n", 5, &written, nullptr);
            break;
          case NextCall::kExit:
            os::ExitProcess(0);
        }
        (void)!write(1, "not ended\n", 10);
        _exit(0);
      },
      &end));
  const std::string& out = end.out;
  const int status = end.status;
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status) << ", output: " << out;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(out, GetParam().next == NextCall::kWrite ? "deleted\nline\n" : "deleted\n");
  EXPECT_FALSE(Exists(root + "/a.log"));
  EXPECT_EQ(ReadText(root + "/b.log"), "b");
  EXPECT_TRUE(PrivateNamesIn(root).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PosixTreeHeldSignal,
                         ::testing::Values(HeldSignalCase{"ByTheNextListing", NextCall::kList},
                                           HeldSignalCase{"ByTheNextActionBeforeItTakes", NextCall::kAction},
                                           HeldSignalCase{"ByTheWriteOfTheLine", NextCall::kWrite},
                                           HeldSignalCase{"ByTheEndOfTheProcess", NextCall::kExit}),
                         [](const ::testing::TestParamInfo<HeldSignalCase>& info) {
                           return std::string(info.param.label);
                         });

// --- Every call failed in turn ------------------------------------------------------

#ifdef OLDSWEEP_TREE_FAULTS

extern "C" char** environ;

/// Runs the small walk (tests/tree_faults) with the extra variables; its
/// exit code, or -1 where it did not exit by itself.
int RunSmallWalk(const std::vector<std::string>& args, const std::vector<std::string>& extra) {
  std::vector<std::string> env(extra);
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "OLDSWEEP_FAULT", 14) != 0) env.emplace_back(*e);
  }
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

/// The text of every regular file below dir, and the names of what lies there.
void Survey(const std::string& dir, std::multiset<std::string>* texts, std::vector<std::string>* names) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    names->push_back(e.path().filename().string());
    if (e.is_regular_file() && !e.is_symlink()) texts->insert(ReadText(e.path().string()));
  }
}

// Whichever call on files fails (each in turn, with EIO), a delete, moves on
// one file system and to another, a write bit given, a destination directory
// made and an emptied directory removed lose no file, copy none twice and
// leave nothing under a private name.
TEST(PosixTreeFaults, NoFailedCallLosesOrHidesAFile) {
  host::TempTree shm(u"/dev/shm");
  const bool across = shm.ok();
  unsigned long long total = 0;
  for (unsigned long long n = 0; n == 0 || n <= total; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " failed");
    host::TempTree tree;
    ASSERT_TRUE(tree.ok());
    const std::string root = U8(tree.Root());
    const std::string elsewhere = across ? U8(shm.Root()) + "/" + std::to_string(n) : std::string();
    for (const char* dir : {"/from", "/to", "/from/sub"}) ASSERT_EQ(mkdir((root + dir).c_str(), 0755), 0);
    if (across) {
      ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    }
    WriteText(root + "/from/a.log", "A");
    WriteText(root + "/from/b.log", "B");
    WriteText(root + "/from/c.log", "C", 0444);
    WriteText(root + "/from/d.log", "D");
    WriteText(root + "/from/keep.txt", "K");
    std::vector<std::string> args = {OLDSWEEP_TREE_FAULTS, root + "/from", root + "/to"};
    if (across) args.push_back(elsewhere);
    const std::string counted = root + "/count";
    std::vector<std::string> env = {"OLDSWEEP_FAULT_COUNT=" + counted};
    if (n > 0) env.push_back("OLDSWEEP_FAULT=" + std::to_string(n) + ",5");
    const int code = RunSmallWalk(args, env);
    EXPECT_TRUE(code == 0 || code == 3 || code == 4) << code;
    if (n == 0) {
      std::istringstream in(ReadText(counted));
      std::string word;
      in >> word >> total;
      ASSERT_EQ(word, "total");
      ASSERT_GT(total, 20u);
    }
    std::filesystem::remove(counted);
    std::multiset<std::string> texts;
    std::vector<std::string> names;
    Survey(root, &texts, &names);
    if (across) Survey(elsewhere, &texts, &names);
    EXPECT_LE(texts.count("A"), 1u);
    for (const char* text : {"B", "C", "D", "K"}) EXPECT_EQ(texts.count(text), 1u) << text;
    for (const std::string& name : names) EXPECT_NE(name.rfind(".oldsweep-", 0), 0u) << name;
    if (n == 0) {
      EXPECT_EQ(texts.count("A"), 0u);
      EXPECT_TRUE(Exists(root + "/to/b.log"));
      EXPECT_TRUE(Exists(root + "/to/sub/c.log"));
      EXPECT_FALSE(Exists(root + "/from/sub"));
      if (across) {
        EXPECT_TRUE(Exists(elsewhere + "/d.log"));
      }
    }
    if (::testing::Test::HasFailure()) break;
  }
}

#endif

}  // namespace
