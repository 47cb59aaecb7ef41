// The failure switch of the test build (OLDSWEEP_FAULTS): the Linux layer's
// calls on files (calls.h) counted, and one of them made to fail.
//
//   OLDSWEEP_FAULT=N,ERRNO[,NAME[,TIMES]]
//       the Nth call (of that name, when given; "*" is any call) fails with
//       errno ERRNO (a number) instead of being made, and so do the TIMES - 1
//       calls after it (of that name); N counts from 1, TIMES is 1 unless given
//   OLDSWEEP_FAULT_COUNT=PATH
//       at exit, PATH receives "total C" and a line "NAME C" for each call
//       made, and "failed NAME I" for the first call failed, I its number
//       among all calls
//
// A call that a planted EINTR interrupts is made again by its wrapper, and
// that second attempt counts as the next call. The program that users get is
// built without it (OLDSWEEP_FAULTS undefined: nothing here) and reads neither
// variable.
#if defined(OLDSWEEP_FAULTS)

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/calls.h"

namespace os::detail::calls {
namespace {

constexpr const char* kNames[] = {
#define OLDSWEEP_CALL_NAME(name) #name,
    OLDSWEEP_POSIX_CALLS(OLDSWEEP_CALL_NAME)
#undef OLDSWEEP_CALL_NAME
};
constexpr unsigned kCount = static_cast<unsigned>(Call::kCount);
static_assert(sizeof kNames / sizeof kNames[0] == kCount);

struct Switch {
  unsigned long long failAt = 0;  // 0: none
  int error = 0;
  int only = -1;  // the call counted, or -1 for every call
  unsigned long long times = 1;
  unsigned long long total = 0;
  unsigned long long counts[kCount] = {};
  const char* countPath = nullptr;
  const char* failed = nullptr;  // the first call failed, once it was
  unsigned long long failedAt = 0;

  Switch() {
    countPath = getenv("OLDSWEEP_FAULT_COUNT");
    const char* setting = getenv("OLDSWEEP_FAULT");
    if (setting == nullptr) return;
    char* end = nullptr;
    failAt = strtoull(setting, &end, 10);
    if (*end != ',') Refuse(setting);
    error = static_cast<int>(strtol(end + 1, &end, 10));
    if (error <= 0) Refuse(setting);
    if (*end == 0) return;
    if (*end != ',') Refuse(setting);
    const char* name = end + 1;
    const char* nameEnd = strchr(name, ',');
    const size_t length = nameEnd ? static_cast<size_t>(nameEnd - name) : strlen(name);
    if (!(length == 1 && name[0] == '*')) {
      for (unsigned i = 0; i < kCount; ++i)
        if (strlen(kNames[i]) == length && strncmp(name, kNames[i], length) == 0) only = static_cast<int>(i);
      if (only < 0) Refuse(setting);
    }
    if (nameEnd == nullptr) return;
    times = strtoull(nameEnd + 1, &end, 10);
    if (times == 0 || *end != 0) Refuse(setting);
  }

  /// A switch set wrongly would make a test pass that fails nothing.
  [[noreturn]] static void Refuse(const char* setting) {
    fprintf(stderr, "OLDSWEEP_FAULT=%s: expected N,ERRNO[,NAME[,TIMES]]\n", setting);
    _exit(254);
  }

  ~Switch() {
    if (countPath == nullptr) return;
    FILE* out = fopen(countPath, "w");
    if (out == nullptr) return;
    fprintf(out, "total %llu\n", total);
    for (unsigned i = 0; i < kCount; ++i)
      if (counts[i] != 0) fprintf(out, "%s %llu\n", kNames[i], counts[i]);
    if (failed != nullptr) fprintf(out, "failed %s %llu\n", failed, failedAt);
    fclose(out);
  }
};

Switch& TheSwitch() {
  static Switch s;
  return s;
}

}  // namespace

int FaultFor(Call call) {
  Switch& s = TheSwitch();
  const auto index = static_cast<unsigned>(call);
  const unsigned long long n = ++s.total;
  const unsigned long long ofKind = ++s.counts[index];
  if (s.failAt == 0) return 0;
  const unsigned long long at = s.only < 0 ? n : static_cast<int>(index) == s.only ? ofKind : 0;
  if (at < s.failAt || at - s.failAt >= s.times) return 0;
  if (s.failed == nullptr) {
    s.failed = kNames[index];
    s.failedAt = n;
  }
  return s.error;
}

}  // namespace os::detail::calls

#endif
