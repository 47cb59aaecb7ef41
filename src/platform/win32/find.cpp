// Windows: the program calls the system directly; only what Win32 lacks is here.
#include "platform/platform.h"

namespace os {

// The program cuts the command line by its own rules.
const std::vector<WString>* CommandLineArguments() { return nullptr; }

HANDLE FindFirstNameW(LPCWSTR path, WIN32_FIND_DATAW* data) {
  // Names and attributes only: no short names, and fewer, larger reads.
  return FindFirstFileExW(path, FindExInfoBasic, data, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
}

}  // namespace os
