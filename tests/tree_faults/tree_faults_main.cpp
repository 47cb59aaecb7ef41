// A walk of the tree seam (platform/tree.h) in small, built with the Linux
// layer's failure switch (OLDSWEEP_FAULT, OLDSWEEP_FAULT_COUNT): the unit
// tests fail each of its calls on files in turn and check that nothing was
// lost and nothing left under a private name.
//
//   oldsweep_tree_faults FROM TO [ELSEWHERE]
//
// FROM holds a.log (deleted), b.log (moved into TO), c.log (read-only: its
// write bit given, then moved into TO/sub, made for it), d.log (moved into
// ELSEWHERE, on another file system, where given) and the empty directory
// sub (removed once its listing shows it empty).
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/tree.h"
#include "unit/pattern_request.h"

namespace {

const os::Entry* Find(const os::Listing& listing, const char16_t* name) {
  for (const os::Entry& e : listing.entries) {
    if (std::u16string(listing.Name(e), e.nameLength) == name) return &e;
  }
  return nullptr;
}

WString Wide(const char* text) { return WString(text, text + strlen(text)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  os::DirectoryPtr from, to, elsewhere;
  if (!os::OpenNamed(Wide(argv[1]).c_str(), &from).Done() || !os::OpenNamed(Wide(argv[2]).c_str(), &to).Done())
    os::ExitProcess(3);
  if (argc > 3 && !os::OpenNamed(Wide(argv[3]).c_str(), &elsewhere).Done()) os::ExitProcess(3);
  os::StartPuttingBack(to.get());
  const PatternRequest request(u"*.log", true);
  os::Listing listing;
  if (!os::List(*from, request, &listing).Done()) os::ExitProcess(4);
  if (const os::Entry* a = Find(listing, u"a.log")) (void)os::Delete(*from, listing, *a);
  if (const os::Entry* b = Find(listing, u"b.log")) (void)os::Move(*from, listing, *b, *to);
  const os::Entry* c = Find(listing, u"c.log");
  const os::Entry* sub = Find(listing, u"sub");
  os::DirectoryPtr made;
  if (c != nullptr && sub != nullptr && os::OpenOrMake(*to, listing, *sub, &made).Done()) {
    (void)os::ClearAttributes(*from, listing, *c);
    (void)os::Move(*from, listing, *c, *made);
  }
  if (const os::Entry* d = Find(listing, u"d.log"); d != nullptr && elsewhere) {
    (void)os::Move(*from, listing, *d, *elsewhere);
  }
  os::DirectoryPtr walked;
  if (sub != nullptr && os::OpenListed(*from, listing, *sub, &walked).Done()) {
    os::Listing below;
    if (os::List(*walked, request, &below).Done() && below.entries.empty() && os::HoldsNothing(*walked)) {
      (void)os::RemoveEmptied(*from, listing, *sub, std::move(walked));
    }
  }
  walked.reset();
  made.reset();
  os::ExitProcess(0);
}
