// The failure switch of the Windows layer, in the build for tests only (see
// calls.h): each call of the table counted, and the one that
// OLDSWEEP_FAULT names made to fail (or, with KILL for its error, to end the
// process there, as TerminateProcess does). The program as shipped holds none of it
// and reads no such variable.
#if defined(OLDSWEEP_FAULTS)

#define OLDSWEEP_CALLS_UNREDIRECTED
#include "platform/windows/calls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using os::detail::NtStatus;

enum Call : int {
#define OLDSWEEP_CALL_ENUM(result, name, parameters, arguments, failed) kCall##name,
  OLDSWEEP_WIN32_CALLS(OLDSWEEP_CALL_ENUM)
#undef OLDSWEEP_CALL_ENUM
      kCallCount
};

constexpr const char* kCallNames[] = {
#define OLDSWEEP_CALL_NAME(result, name, parameters, arguments, failed) #name,
    OLDSWEEP_WIN32_CALLS(OLDSWEEP_CALL_NAME)
#undef OLDSWEEP_CALL_NAME
};

/// The errors known by name: each as a Win32 error and as an NTSTATUS.
struct FaultError {
  const char* name;  // without its ERROR_ or STATUS_ prefix
  DWORD win32;
  uint32_t status;
};
constexpr FaultError kFaultErrors[] = {
    {"ACCESS_DENIED", ERROR_ACCESS_DENIED, 0xC0000022},          // STATUS_ACCESS_DENIED
    {"DISK_FULL", ERROR_DISK_FULL, 0xC000007F},                  // STATUS_DISK_FULL
    {"SHARING_VIOLATION", ERROR_SHARING_VIOLATION, 0xC0000043},  // STATUS_SHARING_VIOLATION
    {"FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND, 0xC0000034},        // STATUS_OBJECT_NAME_NOT_FOUND
    {"PATH_NOT_FOUND", ERROR_PATH_NOT_FOUND, 0xC000003A},        // STATUS_OBJECT_PATH_NOT_FOUND
    {"IO_DEVICE", ERROR_IO_DEVICE, 0xC0000185},                  // STATUS_IO_DEVICE_ERROR
    {"INVALID_PARAMETER", ERROR_INVALID_PARAMETER, 0xC000000D},  // STATUS_INVALID_PARAMETER
    {"NOT_SAME_DEVICE", ERROR_NOT_SAME_DEVICE, 0xC00000D4},      // STATUS_NOT_SAME_DEVICE
    {"NOT_ENOUGH_MEMORY", ERROR_NOT_ENOUGH_MEMORY, 0xC0000017},  // STATUS_NO_MEMORY
};

struct Switch {
  bool read = false;
  uint64_t nth = 0;  // 0: no call fails
  int only = -1;     // the call counted, or -1 for every call
  uint64_t times = 1;
  DWORD win32 = 0;
  NtStatus status = 0;
  bool kill = false;  // the call ends the process instead of failing
  int failed = -1;    // the first call that was failed
  uint64_t failedAt = 0;
  uint64_t total = 0;
  uint64_t counts[kCallCount] = {};
};
Switch g_switch;

[[noreturn]] void Refuse(const char* what, const char* text) {
  fprintf(stderr, "OLDSWEEP_FAULT: %s: %s (expected N,ERROR|KILL[,NAME[,TIMES]])\n", what, text);
  fflush(stderr);
  ::ExitProcess(254);
}

bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

void ParseError(const char* text, size_t length) {
  char error[64];
  if (length == 0 || length >= sizeof error) Refuse("no error", text);
  memcpy(error, text, length);
  error[length] = 0;
  if (error[0] >= '0' && error[0] <= '9') {
    char* end = nullptr;
    const unsigned long value = strtoul(error, &end, 0);
    if (*end != 0 || value == 0 || value > 0xFFFFFFFFul) Refuse("not an error number", error);
    if (value >= 0x80000000ul) {
      g_switch.status = static_cast<NtStatus>(value);
      g_switch.win32 = RtlNtStatusToDosError(g_switch.status);
    } else {
      g_switch.win32 = static_cast<DWORD>(value);
      g_switch.status = static_cast<NtStatus>(0xC0070000u | (value & 0xFFFFu));  // as NTSTATUS_FROM_WIN32
      for (const FaultError& e : kFaultErrors) {
        if (e.win32 == value) g_switch.status = static_cast<NtStatus>(e.status);
      }
    }
    return;
  }
  // Not an error: the process ends right there, before the call, as a kill
  // (TerminateProcess) would end it.
  if (strcmp(error, "KILL") == 0) {
    g_switch.kill = true;
    return;
  }
  const char* name = error;
  if (StartsWith(name, "ERROR_")) name += 6;
  if (StartsWith(name, "STATUS_")) name += 7;
  for (const FaultError& e : kFaultErrors) {
    if (strcmp(e.name, name) == 0) {
      g_switch.win32 = e.win32;
      g_switch.status = static_cast<NtStatus>(e.status);
      return;
    }
  }
  Refuse("unknown error", error);
}

/// Reads OLDSWEEP_FAULT=N,ERROR[,NAME[,TIMES]] once.
void ReadSwitch() {
  g_switch.read = true;
  const char* text = getenv("OLDSWEEP_FAULT");
  if (text == nullptr || *text == 0) return;
  char* end = nullptr;
  const unsigned long long nth = strtoull(text, &end, 10);
  if (end == text || *end != ',' || nth == 0) Refuse("no N", text);
  const char* error = end + 1;
  const char* comma = strchr(error, ',');
  ParseError(error, comma ? static_cast<size_t>(comma - error) : strlen(error));
  if (comma != nullptr) {
    const char* name = comma + 1;
    const char* nameEnd = strchr(name, ',');
    const size_t length = nameEnd ? static_cast<size_t>(nameEnd - name) : strlen(name);
    if (!(length == 1 && name[0] == '*')) {
      for (int i = 0; i < kCallCount; ++i) {
        if (strlen(kCallNames[i]) == length && strncmp(kCallNames[i], name, length) == 0) g_switch.only = i;
      }
      if (g_switch.only < 0) Refuse("no such call", name);
    }
    if (nameEnd != nullptr) {
      g_switch.times = strtoull(nameEnd + 1, &end, 10);
      if (g_switch.times == 0 || *end != 0) Refuse("not a number of times", nameEnd + 1);
    }
  }
  g_switch.nth = nth;
}

/// Counts the call; true when it is the one to fail.
bool Fails(Call call) {
  if (!g_switch.read) ReadSwitch();
  ++g_switch.total;
  const uint64_t n = ++g_switch.counts[call];
  if (g_switch.nth == 0 || (g_switch.only >= 0 && g_switch.only != call)) return false;
  const uint64_t k = g_switch.only < 0 ? g_switch.total : n;
  if (k < g_switch.nth || k - g_switch.nth >= g_switch.times) return false;
  if (g_switch.kill) ::TerminateProcess(::GetCurrentProcess(), 137);
  if (g_switch.failed < 0) {
    g_switch.failed = call;
    g_switch.failedAt = g_switch.total;
  }
  return true;
}

void FailWin32() { SetLastError(g_switch.win32); }
NtStatus FailNt() { return g_switch.status; }

}  // namespace

#define OLDSWEEP_DEFINE_SWITCHED(result, name, parameters, arguments, failed) \
  result Switched##name parameters {                                          \
    if (Fails(kCall##name)) return failed;                                    \
    return ::name arguments;                                                  \
  }
OLDSWEEP_WIN32_CALLS(OLDSWEEP_DEFINE_SWITCHED)
#undef OLDSWEEP_DEFINE_SWITCHED

namespace os::detail {

void WriteCallCounts() {
  static bool written = false;
  const char* path = getenv("OLDSWEEP_FAULT_COUNT");
  if (written || path == nullptr || *path == 0) return;
  written = true;
  FILE* out = fopen(path, "wb");  // lines end in a line feed, as on Linux
  if (out == nullptr) Refuse("cannot write", path);
  fprintf(out, "total %llu\n", static_cast<unsigned long long>(g_switch.total));
  for (int i = 0; i < kCallCount; ++i) {
    if (g_switch.counts[i] != 0) {
      fprintf(out, "%s %llu\n", kCallNames[i], static_cast<unsigned long long>(g_switch.counts[i]));
    }
  }
  if (g_switch.failed >= 0) {
    fprintf(out, "failed %s %llu\n", kCallNames[g_switch.failed], static_cast<unsigned long long>(g_switch.failedAt));
  }
  if (fclose(out) != 0) Refuse("cannot write", path);
}

}  // namespace os::detail

#endif
