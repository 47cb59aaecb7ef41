// What the two rooms of the copying move share (copy_data.cpp, copy_move.cpp):
// the data and extended attributes copied, and what the run learned about
// the file systems it copies between. Nothing outside src/platform/posix
// includes this.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "platform/linux/internal.h"

namespace os::detail {

/// What the run learned about one pair of file systems (Crossing).
struct CrossingFacts {
  Crossing crossing;
  bool renameRefused = false;     // a rename between them failed with EXDEV
  bool rangeCopyRefused = false;  // copy_file_range refused: read and write
  bool unnamedRefused = false;    // the destination makes no file without a name
};
/// The facts of the pair, made on first use; null for a pair not known.
CrossingFacts* FactsOf(const Crossing& c);

/// Copies the data of in (size bytes) to the empty file out. Only the runs
/// of data are copied; the holes between them stay holes, and the size is
/// set at the end where the data did not reach it, so a sparse file stays
/// sparse. A terminating signal noted meanwhile stops it (false, EINTR).
bool CopyData(int in, int out, off_t size, CrossingFacts* facts);

/// Copies every extended attribute of in (user attributes, ACLs, file
/// capabilities, ...) to out. One that the destination's file system does not
/// support is left out; any other failure fails.
bool CopyExtendedAttributes(int in, int out);

}  // namespace os::detail
