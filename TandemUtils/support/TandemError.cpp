// The library's own error types.
#include "TandemUtils/support/TandemError.h"

#include "TandemUtils/support/CallTrace.h"

namespace TandemUtils {

TandemError::TandemError(const std::string& message)
    : std::runtime_error(message), m_callTrace(CaptureCallTrace()) {}

}  // namespace TandemUtils
