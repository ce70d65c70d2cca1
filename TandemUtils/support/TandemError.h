// The library's own error types. Each captures the call trace where it is constructed.
#pragma once

#include <stdexcept>
#include <string>

namespace TandemUtils {

/// \brief The base of the library's own errors: a message, and the call trace of the thread that
/// constructed the error.
class TandemError : public std::runtime_error {
 public:
  /// Keeps `message` and captures the calling thread's call trace.
  explicit TandemError(const std::string& message);
  /// Call trace at construction, one frame a line; empty when the platform cannot tell.
  const std::string& CallTrace() const noexcept { return m_callTrace; }

 private:
  std::string m_callTrace;
};

/// \brief A text conversion that cannot represent the text, or bytes that are not valid text.
///
/// Raised by the calls whose documentation says so, when a text cannot be converted between
/// UTF-16 and the code page of the calling thread's locale; no character is ever replaced.
/// Catch it by this type (or as TandemError or std::exception); what() names the direction.
class ConversionError : public TandemError {
 public:
  /// Keeps `message` and captures the calling thread's call trace.
  using TandemError::TandemError;
};

}  // namespace TandemUtils
