// What the seam's listing promises on both builds, whichever layer is built:
// the entries that matched are offered to the request's keep before they are
// handed out, and one it does not keep is only counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/tree.h"
#include "support/host.h"
#include "text/wildcard.h"
#include "unit/scratch.h"

namespace {

class TreeListing : public ScratchTest {
 protected:
  struct Offered {
    int64_t newestWrite = 0;  // an entry written before it is not kept
    int asked = 0;
  };

  static bool KeepNewOnes(void* context, const os::Entry& entry) {
    auto* offered = static_cast<Offered*>(context);
    ++offered->asked;
    EXPECT_TRUE(entry.matched) << "only what matched is offered";
    const int64_t write =
        static_cast<int64_t>((uint64_t{entry.write.dwHighDateTime} << 32) | entry.write.dwLowDateTime);
    return write >= offered->newestWrite;
  }

  static std::vector<WString> Names(const os::Listing& listing) {
    std::vector<WString> names;
    for (const os::Entry& e : listing.entries) names.emplace_back(listing.Name(e), e.nameLength);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(TreeListing, AMatchedEntryTheRequestDoesNotKeepIsCountedNotHandedOut) {
  ASSERT_TRUE(scratch_.File(W("new.log"), "n", host::StampDaysAgo(1)));
  ASSERT_TRUE(scratch_.File(W("old.log"), "o", host::StampDaysAgo(40)));
  ASSERT_TRUE(scratch_.File(W("other.txt"), "t", host::StampDaysAgo(40)));
  ASSERT_TRUE(scratch_.Dir(W("sub.log")));  // a directory that matches, and may be walked into
  os::DirectoryPtr dir;
  ASSERT_TRUE(os::OpenNamed(scratch_.Root().c_str(), &dir).Done());

  const WString text = W("*.log");
  const WildcardPattern pattern(text.data(), text.size(), !kNameCaseMatters);
  Offered offered;
  offered.newestWrite = host::StampDaysAgo(5);
  os::ListRequest request;
  request.pattern = &pattern;
  request.subdirectories = true;
  request.keep = &KeepNewOnes;
  request.keepContext = &offered;
  os::Listing listing;
  ASSERT_TRUE(os::List(*dir, request, &listing).Done());
  // The old file is counted with what did not match; the directory was
  // offered too, and kept because it was written just now.
  EXPECT_EQ(Names(listing), (std::vector<WString>{W("new.log"), W("sub.log")}));
  EXPECT_EQ(listing.passedOver, 2u);
  EXPECT_EQ(offered.asked, 3);
  for (const os::Entry& e : listing.entries) EXPECT_TRUE(e.matched);

  // Without keep, every match is handed out.
  request.keep = nullptr;
  ASSERT_TRUE(os::List(*dir, request, &listing).Done());
  EXPECT_EQ(Names(listing), (std::vector<WString>{W("new.log"), W("old.log"), W("sub.log")}));
  EXPECT_EQ(listing.passedOver, 1u);
}

}  // namespace
