// The library's own error types. Each captures the call trace where it is constructed.
#pragma once

#include <stdexcept>
#include <string>

namespace TandemUtils {

class TandemError : public std::runtime_error {
 public:
  explicit TandemError(const std::string& message);
  // Call trace at construction, one frame a line; empty when the platform cannot tell.
  const std::string& CallTrace() const noexcept { return m_callTrace; }

 private:
  std::string m_callTrace;
};

// A text conversion that cannot represent the text, or bytes that are not valid text.
class ConversionError : public TandemError {
 public:
  using TandemError::TandemError;
};

}  // namespace TandemUtils
