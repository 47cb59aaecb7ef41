// Helpers of the tests of the Linux layer: files made and read by their
// paths, scratch directories, the names a listing holds, and the output of a
// child process.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "platform/tree.h"
#include "support/host.h"

/// UTF-8 text as the layer's text, and back.
inline WString W(const std::string& text) { return host::Wide(text); }
inline std::string U8(const WString& text) { return host::Utf8(text); }

/// A FILETIME as one count of 100 ns ticks.
inline uint64_t Ticks(const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

/// Whether the path names an entry (a link at its end not followed).
inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

/// Writes the file with the text, then gives it the mode.
inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

/// The file's bytes; empty where it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// All that comes through the descriptor until its other end is closed; the
/// descriptor is closed then.
inline std::string ReadToEnd(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  close(fd);
  return out;
}

/// A fresh directory below parent (host::TempTree, named as the layer sees
/// it), removed with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& parent = "/tmp") : tree_(W(parent)), path_(U8(tree_.Root())) {}
  bool ok() const { return tree_.ok(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  host::TempTree tree_;
  std::string path_;
};

/// The names in dir that begin as a private name of some run.
inline std::set<std::string> PrivateNamesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".oldsweep-", 0) == 0) names.insert(name);
  }
  return names;
}

/// The name of a listed entry.
inline std::string NameOf(const os::Listing& listing, const os::Entry& e) {
  return U8(WString(listing.Name(e), e.nameLength));
}

/// The entry of the listing with that name; nullptr where there is none.
inline const os::Entry* Find(const os::Listing& listing, const std::string& name) {
  for (const os::Entry& e : listing.entries) {
    if (NameOf(listing, e) == name) return &e;
  }
  return nullptr;
}

/// The names of every entry listed.
inline std::set<std::string> Names(const os::Listing& listing) {
  std::set<std::string> names;
  for (const os::Entry& e : listing.entries) names.insert(NameOf(listing, e));
  return names;
}

/// The names of the entries listed that matched.
inline std::set<std::string> MatchedNames(const os::Listing& listing) {
  std::set<std::string> names;
  for (const os::Entry& e : listing.entries) {
    if (e.matched) names.insert(NameOf(listing, e));
  }
  return names;
}

/// What a child process wrote on its standard output, and how it ended.
struct ChildEnd {
  std::string out;
  int status = 0;
};

/// Runs body in a child process (fork) whose standard output goes into a
/// pipe, and waits for it to end: body ends it (_exit, a signal), or ends it
/// with 0 by returning.
inline void RunInChild(const std::function<void()>& body, ChildEnd* end) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ends[0]);
    dup2(ends[1], 1);
    body();
    _exit(0);
  }
  close(ends[1]);
  end->out = ReadToEnd(ends[0]);
  ASSERT_EQ(waitpid(child, &end->status, 0), child);
}
