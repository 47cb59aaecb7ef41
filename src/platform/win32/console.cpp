// The process on Windows: the command line, which the program cuts itself.
#include "platform/platform.h"

namespace os {

const std::vector<WString>* CommandLineArguments() { return nullptr; }

}  // namespace os
