// Turns a caught error into its full description: kind (demangled type), message and call trace.
#pragma once

#include <exception>
#include <string>

namespace TandemUtils {

// "<kind>: <message>" followed, when the error carries a call trace, by a newline and the
// trace. Works for any thrown type, not only std::exception. Never raises.
std::u16string DescribeError(const std::exception_ptr& error) noexcept;

// The description of the error being handled; call it inside a catch block.
std::u16string DescribeCurrentError() noexcept;

}  // namespace TandemUtils
