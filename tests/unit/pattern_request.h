// A listing request with its pattern kept beside it, for the tests of the tree
// seam and the small programs they run; it needs nothing of the test framework.
#pragma once

#include "platform/platform.h"
#include "platform/tree.h"
#include "text/wildcard.h"

/// A request to list the entries that match pattern (letter case counts), and
/// with subdirectories every entry that may be walked into; a pattern without
/// '*' or '?' is a literal name. It holds the matcher the request points at,
/// so it is neither copied nor moved.
class PatternRequest {
 public:
  explicit PatternRequest(const WString& pattern, bool subdirectories = false)
      : matcher_(pattern.data(), pattern.size(), false) {
    request_.pattern = &matcher_;
    request_.literal = pattern.find_first_of(u"*?") == WString::npos;
    request_.subdirectories = subdirectories;
  }
  PatternRequest(const PatternRequest&) = delete;
  PatternRequest& operator=(const PatternRequest&) = delete;

  operator const os::ListRequest&() const { return request_; }

 private:
  WildcardPattern matcher_;
  os::ListRequest request_;
};
