// The library's own error types.
#include "TandemUtils/support/TandemError.h"

#include "TandemUtils/support/CallTrace.h"

namespace TandemUtils {

// Never inlined, so that its return address is the point where the error is constructed.
[[gnu::noinline]] TandemError::TandemError(const std::string& message)
    : std::runtime_error(message), m_callTrace(CaptureCallTrace(__builtin_return_address(0))) {}

}  // namespace TandemUtils
