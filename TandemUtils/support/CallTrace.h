// The calling thread's call trace, as text. One OS-specific unit implements it.
#pragma once

#include <string>

namespace TandemUtils {

// Frames of the current call stack, one a line, starting at the frame that `returnAddress`
// returns into (what __builtin_return_address(0) answers in the function that asks for the
// trace): so the trace starts where that function was called, whatever frames the capture
// itself and the C library's walk put in between. When no frame of the walk returns there,
// the trace starts below this function and its caller. On POSIX systems each line is
// "  #N MODULE(+0xOFFSET)", the offset counted in the module's file (what addr2line takes),
// followed by " SYMBOL+0xDELTA" when an exported symbol precedes the address; on Windows
// "  #N module.dll(+0xOFFSET) [0xADDRESS]", the offset counted from the module's load address
// (addr2line takes the module's image base plus it), ending at the first null return address.
// Empty when the platform cannot tell. Never raises.
std::string CaptureCallTrace(const void* returnAddress) noexcept;

}  // namespace TandemUtils
