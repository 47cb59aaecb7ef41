// The data of a copying move: the runs of data of the source copied, its
// holes left holes, in chunks between which a terminating signal is seen; its
// extended attributes; and what the run learned about the file systems it
// copies between, so that it is not asked again for each file.
#include "platform/linux/copy_data.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

// Last: from here on the calls on files go through their wrappers.
#include "platform/linux/calls.h"

namespace os::detail {

// --- What the run learned about the file systems it copies between ----------------

namespace {

/// A run moves between few pairs; one more than these is asked about again
/// for each file, as without the table.
constexpr size_t kKnownCrossings = 8;
CrossingFacts g_crossings[kKnownCrossings];
size_t g_crossingCount = 0;

}  // namespace

CrossingFacts* FactsOf(const Crossing& c) {
  if (!c.known) return nullptr;
  for (size_t i = 0; i < g_crossingCount; ++i) {
    const Crossing& k = g_crossings[i].crossing;
    if (k.from == c.from && k.to == c.to) return &g_crossings[i];
  }
  if (g_crossingCount == kKnownCrossings) return nullptr;
  g_crossings[g_crossingCount].crossing = c;
  return &g_crossings[g_crossingCount++];
}

// --- The data ---------------------------------------------------------------------

namespace {

bool PwriteAll(int fd, const char* data, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = pwrite(fd, data, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

/// Copies bytes [start, end) of in to the same offsets of out, in chunks, so
/// that a terminating signal is seen between two of them (then false, EINTR).
/// Stops early at the end of the data: a source that shrank is caught by the
/// check of its version afterwards. *reached: where the copy stopped.
/// copy_file_range refused for a reason of the two file systems is not tried
/// again between them (facts).
class RangeCopier {
 public:
  explicit RangeCopier(CrossingFacts* facts) : facts_(facts), plain_(facts != nullptr && facts->rangeCopyRefused) {}

  bool Copy(int in, int out, off_t start, off_t end, off_t* reached) {
    *reached = start;
    if (!Copy(in, out, start, end)) return false;
    *reached = reached_;
    return true;
  }

 private:
  bool Copy(int in, int out, off_t start, off_t end) {
    off_t inAt = start;
    off_t outAt = start;
    while (inAt < end) {
      if (EndingSignalCaught()) {
        errno = EINTR;
        return false;
      }
      const auto left = static_cast<size_t>(end - inAt);
      if (!plain_) {
        reached_ = inAt;
        const ssize_t n = copy_file_range(in, &inAt, out, &outAt, std::min(left, kKernelChunk), 0);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ETXTBSY &&
            errno != EPERM)
          return false;
        plain_ = true;  // copy_file_range refused: read and write
        // ETXTBSY and EPERM speak of this file (a swap file, an immutable
        // destination); the others of the file systems.
        if (facts_ != nullptr && errno != ETXTBSY && errno != EPERM) facts_->rangeCopyRefused = true;
      }
      reached_ = inAt;
      char* buffer = Buffer();
      const ssize_t n = pread(in, buffer, std::min(left, kBufferChunk), inAt);
      if (n == 0) return true;
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (!PwriteAll(out, buffer, static_cast<size_t>(n), outAt)) return false;
      inAt += n;
      outAt += n;
    }
    reached_ = inAt;
    return true;
  }

  /// The buffer of the copies that read and write, made once for the run.
  static char* Buffer() {
    static char* buffer = new char[kBufferChunk];
    return buffer;
  }

  static constexpr size_t kKernelChunk = size_t{4} << 20;
  static constexpr size_t kBufferChunk = size_t{256} << 10;
  CrossingFacts* const facts_;
  bool plain_;
  off_t reached_ = 0;
};

}  // namespace

bool CopyData(int in, int out, off_t size, CrossingFacts* facts) {
  RangeCopier copier(facts);
  off_t reached = 0;
  bool holesKnown = true;
  for (off_t at = 0; at < size;) {
    off_t data = at;
    off_t hole = size;
    if (holesKnown) {
      data = lseek(in, at, SEEK_DATA);
      if (data < 0 && errno == ENXIO) break;  // nothing but a hole up to the end
      if (data >= 0) {
        hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0) return false;
      } else if (errno == EINVAL || errno == EOPNOTSUPP) {
        holesKnown = false;  // a file system that cannot tell: all of it is data
        data = at;
      } else {
        return false;
      }
    }
    if (!copier.Copy(in, out, data, hole, &reached)) return false;
    at = hole;
  }
  if (EndingSignalCaught()) {
    errno = EINTR;
    return false;
  }
  return reached == size || ftruncate(out, size) == 0;
}

namespace {

bool Unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

}  // namespace

bool CopyExtendedAttributes(int in, int out) {
  std::vector<char> names;
  for (;;) {
    ssize_t n = flistxattr(in, nullptr, 0);
    if (n < 0) return Unsupported(errno);  // the source's file system keeps none
    if (n == 0) return true;
    names.resize(static_cast<size_t>(n));
    n = flistxattr(in, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != ERANGE) return false;  // ERANGE: the list grew meanwhile
  }
  std::vector<char> value;
  for (size_t at = 0; at < names.size(); at += strlen(names.data() + at) + 1) {
    const char* name = names.data() + at;
    ssize_t n;
    for (;;) {
      n = fgetxattr(in, name, nullptr, 0);
      if (n >= 0) {
        value.resize(static_cast<size_t>(n) + 1);
        n = fgetxattr(in, name, value.data(), value.size());
      }
      if (n >= 0 || errno != ERANGE) break;
    }
    if (n < 0) {
      if (errno == ENODATA) continue;  // removed since listed: the version check tells
      return false;
    }
    if (fsetxattr(out, name, value.data(), static_cast<size_t>(n), 0) != 0 && !Unsupported(errno)) return false;
  }
  return true;
}

bool RenameRefusedBetween(const Crossing& crossing) {
  for (size_t i = 0; crossing.known && i < g_crossingCount; ++i) {
    const CrossingFacts& k = g_crossings[i];
    if (k.crossing.from == crossing.from && k.crossing.to == crossing.to) return k.renameRefused;
  }
  return false;
}

void NoteRenameRefused(const Crossing& crossing) {
  if (CrossingFacts* facts = FactsOf(crossing)) facts->renameRefused = true;
}

}  // namespace os::detail
