// A stand-in for a Ctrl+C or a kill that comes at the worst moment: loaded
// into oldsweep (LD_PRELOAD) by the interruption tests, it raises the signal
// OLDSWEEP_RAISE_SIGNAL (a number) in the run itself right after the
// OLDSWEEP_RAISE_AT-th (default 1) successful renameat, renameat2 or linkat
// whose new name begins with OLDSWEEP_RAISE_ONTO: the take of an entry under a
// private name of the run, or the naming of a copy, say. Raised once; SIGKILL (9) ends the run
// right there, as a kill at that moment would. Linux only; never part of the
// program.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

namespace {

int g_calls = 0;

void MaybeRaise(const char* to) {
  const char* onto = getenv("OLDSWEEP_RAISE_ONTO");
  const char* number = getenv("OLDSWEEP_RAISE_SIGNAL");
  if (onto == nullptr || number == nullptr || to == nullptr) return;
  const char* slash = strrchr(to, '/');
  const char* name = slash ? slash + 1 : to;
  if (strncmp(name, onto, strlen(onto)) != 0) return;
  const char* at = getenv("OLDSWEEP_RAISE_AT");
  if (++g_calls != (at ? atoi(at) : 1)) return;
  raise(atoi(number));
}

}  // namespace

extern "C" {

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  using Renameat = int (*)(int, const char*, int, const char*);
  static Renameat real = reinterpret_cast<Renameat>(dlsym(RTLD_NEXT, "renameat"));
  const int result = real(fromDir, from, toDir, to);
  if (result == 0) MaybeRaise(to);
  return result;
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  using Renameat2 = int (*)(int, const char*, int, const char*, unsigned);
  static Renameat2 real = reinterpret_cast<Renameat2>(dlsym(RTLD_NEXT, "renameat2"));
  const int result = real(fromDir, from, toDir, to, flags);
  if (result == 0) MaybeRaise(to);
  return result;
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  using Linkat = int (*)(int, const char*, int, const char*, int);
  static Linkat real = reinterpret_cast<Linkat>(dlsym(RTLD_NEXT, "linkat"));
  const int result = real(fromDir, from, toDir, to, flags);
  if (result == 0) MaybeRaise(to);
  return result;
}

}  // extern "C"
