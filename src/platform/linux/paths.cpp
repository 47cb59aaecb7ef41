// The typed paths on Linux: what the command line asks of a path before the
// run opens anything (its full form, its attributes, what it names), each
// from the current directory, by the path as it was typed.
#include "platform/linux/internal.h"
#include "platform/platform.h"
#include "platform/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

// Last: from here on the calls on files go through their wrappers.
#include "platform/linux/calls.h"

namespace os {

using detail::Narrow;
using detail::NarrowPath;
using detail::Widen;

DWORD GetFullPathNameW(LPCWSTR path, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  if (filePart) *filePart = nullptr;
  if (path == nullptr || path[0] == 0) return 0;
  WString full;
  if (path[0] != u'/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return 0;
    full = Widen(cwd, strlen(cwd));
    full += u'/';
  }
  full += path;
  // Repeated slashes and "." components go; ".." stays, since folding it
  // can name another directory where a link is involved. A path that ends in
  // a slash or in "." names a directory and keeps its final slash.
  size_t lastEnd = full.size();
  while (lastEnd > 0 && full[lastEnd - 1] == u'/') --lastEnd;
  size_t lastStart = lastEnd;
  while (lastStart > 0 && full[lastStart - 1] != u'/') --lastStart;
  const bool endsAtDirectory = full.back() == u'/' || (lastEnd - lastStart == 1 && full[lastStart] == u'.');
  WString folded = u"/";
  for (size_t i = 0, n = full.size(); i < n;) {
    while (i < n && full[i] == u'/') ++i;
    const size_t start = i;
    while (i < n && full[i] != u'/') ++i;
    const size_t length = i - start;
    if (length == 0 || (length == 1 && full[start] == u'.')) continue;
    if (folded.back() != u'/') folded += u'/';
    folded.append(full, start, length);
  }
  if (endsAtDirectory && folded.back() != u'/') folded += u'/';
  const size_t length = folded.size();
  if (length + 1 > bufferLength || buffer == nullptr) return static_cast<DWORD>(length + 1);
  memcpy(buffer, folded.c_str(), (length + 1) * sizeof(WCHAR));
  if (filePart && folded.back() != u'/') *filePart = buffer + folded.rfind(u'/') + 1;
  return static_cast<DWORD>(length);
}

DWORD GetFileAttributesW(LPCWSTR path) {
  NarrowPath p;
  if (!Narrow(path, &p)) return INVALID_FILE_ATTRIBUTES;
  detail::StripTrailingSlashes(&p);
  struct stat st;
  if (fstatat(AT_FDCWD, p.text, &st, 0) != 0) return INVALID_FILE_ATTRIBUTES;
  DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : S_ISREG(st.st_mode) ? 0 : FILE_ATTRIBUTE_DEVICE;
  if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  const char* slash = static_cast<const char*>(memrchr(p.text, '/', p.length));
  const char* baseName = slash ? slash + 1 : p.text;
  if (baseName[0] == '.' && !IsDotOrDotDot(baseName)) a |= FILE_ATTRIBUTE_HIDDEN;
  return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

namespace {

/// One name, exactly as it is spelled: what a literal lookup matches the
/// entries of a listing with.
class ExactName final : public NamePattern {
 public:
  explicit ExactName(WString name) : name_(std::move(name)) {}
  bool Matches(const WCHAR* name, size_t length) const override {
    return length == name_.size() && std::equal(name, name + length, name_.begin());
  }
  bool MatchesEverything() const override { return false; }
  bool CanMatchBytes() const override { return false; }
  bool MatchesBytes(const char*, size_t) const override { return false; }
  const WString& Text() const override { return name_; }
  std::unique_ptr<NamePattern> Clone() const override { return std::make_unique<ExactName>(name_); }

 private:
  WString name_;
};

/// The entry name of the directory dirPath as its listing tells it, for a
/// directory that may be read but not searched: what its listed type and its
/// name tell.
bool LookUpListed(const WString& dirPath, const WString& name, DWORD* attributes) {
  DirectoryPtr dir;
  if (!OpenNamed(dirPath.c_str(), &dir).Done()) return false;
  const ExactName pattern(name);
  ListRequest request;
  request.pattern = &pattern;
  request.literal = true;
  request.stamps = kWriteStamp;
  Listing listing;
  if (!List(*dir, request, &listing).Done() || listing.entries.empty()) return false;
  *attributes = listing.entries.front().attributes;
  return true;
}

}  // namespace

bool LookUpPath(LPCWSTR path, DWORD* attributes, uint64_t* size) {
  NarrowPath p;
  if (!Narrow(path, &p)) return false;
  const char* slash = static_cast<const char*>(memrchr(p.text, '/', p.length));
  const char* baseName = slash ? slash + 1 : p.text;
  if (baseName[0] == 0) return false;  // a path that ends in a slash names no entry
  // The path as typed, links on the way followed, the last one not.
  struct statx sx;
  if (statx(AT_FDCWD, p.text, detail::kStatFlags, STATX_TYPE | STATX_MODE | STATX_SIZE, &sx) == 0) {
    const bool mountPoint = S_ISDIR(sx.stx_mode) && !IsDotOrDotDot(baseName) &&
                            (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                            (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    DWORD tag = 0;
    *attributes = detail::AttributesFrom(sx, AT_FDCWD, p.text, baseName, mountPoint, &tag);
    *size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
    return true;
  }
  if (errno != EACCES) return false;
  // A directory that may be read but not searched: only its listing tells
  // whether the name is there, and what it is.
  const WString wide(path);
  const size_t cut = wide.rfind(u'/');
  const WString dirPath = cut == WString::npos ? WString(u".") : cut == 0 ? WString(u"/") : wide.substr(0, cut);
  const WString name = cut == WString::npos ? wide : wide.substr(cut + 1);
  *size = 0;
  return LookUpListed(dirPath, name, attributes);
}

UINT GetDriveTypeW(LPCWSTR) { return DRIVE_NO_ROOT_DIR; }

}  // namespace os
