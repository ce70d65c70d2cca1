// The library's own error types.
#include "TandemUtils/platform/TandemError.h"

#include "TandemUtils/platform/CallTrace.h"

namespace TandemUtils {

TandemError::TandemError(const std::string& message)
    : std::runtime_error(message), m_callTrace(CaptureCallTrace()) {}

}  // namespace TandemUtils
