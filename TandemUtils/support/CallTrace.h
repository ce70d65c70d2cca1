// The calling thread's call trace, as text. One OS-specific unit implements it.
#pragma once

#include <string>

namespace TandemUtils {

// Frames of the current call stack below the caller, one a line ("#N module(symbol) [addr]");
// empty when the platform cannot tell. Never raises.
std::string CaptureCallTrace() noexcept;

}  // namespace TandemUtils
