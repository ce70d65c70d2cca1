// The calling thread's call trace, as text. One OS-specific unit implements it.
#pragma once

#include <string>

namespace TandemUtils {

// Frames of the current call stack below the caller, one a line: on POSIX systems
// "  #N MODULE(+0xOFFSET)", the offset counted in the module's file (what addr2line takes),
// followed by " SYMBOL+0xDELTA" when an exported symbol precedes the address. Empty when the
// platform cannot tell. Never raises.
std::string CaptureCallTrace() noexcept;

}  // namespace TandemUtils
