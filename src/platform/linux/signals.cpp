// Terminating signals held around the actions of the Linux layer.
//
// From the run's first action on, SIGINT, SIGTERM, SIGHUP and SIGQUIT (those
// whose disposition is not "ignore") are caught and noted
// (WatchEndingSignals). A signal noted while a copy runs, before its
// rename, abandons the copy: the temporary file goes, source and destination
// stay as they were, and the signal is raised again with its former
// disposition, so the process ends as that signal ends it. A signal noted
// later lets the move finish, and the walk then writes the move's report
// line: the signal waits for the next call into the layer that follows the
// line (ReleaseEndingSignals) and ends the process there.
#include "platform/linux/internal.h"
#include "platform/platform.h"

#include <signal.h>

#include <cstddef>

namespace os::detail {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kEndingSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

/// The dispositions replaced while the signals are watched.
struct SignalWatch {
  bool active = false;
  bool replaced[kEndingSignalCount] = {};
  struct sigaction former[kEndingSignalCount];
};
SignalWatch g_watch;
volatile sig_atomic_t g_caught = 0;  // the first signal noted, or 0

void NoteEndingSignal(int sig) {
  if (g_caught == 0) g_caught = sig;
}

}  // namespace

bool EndingSignalCaught() { return g_caught != 0; }

void WatchEndingSignals() {
  if (g_watch.active) return;
  struct sigaction note {};
  note.sa_handler = NoteEndingSignal;
  note.sa_flags = SA_RESTART;
  sigemptyset(&note.sa_mask);
  for (int sig : kEndingSignals) sigaddset(&note.sa_mask, sig);
  for (size_t i = 0; i < kEndingSignalCount; ++i) {
    g_watch.replaced[i] = false;
    if (sigaction(kEndingSignals[i], nullptr, &g_watch.former[i]) != 0) continue;
    if (!(g_watch.former[i].sa_flags & SA_SIGINFO) && g_watch.former[i].sa_handler == SIG_IGN) continue;
    g_watch.replaced[i] = sigaction(kEndingSignals[i], &note, nullptr) == 0;
  }
  g_watch.active = true;
}

void ReleaseEndingSignals() {
  if (g_caught == 0) return;
  const int sig = g_caught;
  // Nothing stays hidden under a private name: what could not go back yet
  // goes back, or beside its name, before the process ends.
  RetryStranded(true);
  WriteHeldOutput();  // the report lines held back under /preview
  for (size_t i = 0; i < kEndingSignalCount; ++i)
    if (g_watch.replaced[i]) sigaction(kEndingSignals[i], &g_watch.former[i], nullptr);
  g_watch.active = false;
  g_caught = 0;
  raise(sig);
}

}  // namespace os::detail
