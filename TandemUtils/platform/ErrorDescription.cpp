// Full descriptions of caught errors for the trace log.
#include "TandemUtils/platform/ErrorDescription.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "TandemUtils/platform/TandemError.h"

namespace TandemUtils {
namespace {

// Falls back to the mangled name when demangling fails. __cxa_demangle allocates its result with
// malloc, hence std::free as the deleter.
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// UTF-8 to UTF-16 that never fails: each byte that does not start a valid sequence becomes
// U+FFFD. Error messages are not guaranteed to be valid text.
std::u16string FromUtf8Lenient(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b = byte(i);
    char32_t c = 0;
    std::size_t length = 0;
    if (b < 0x80) {
      c = b, length = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1F, length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0F, length = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07, length = 4;
    }
    // Lead bytes 0x80 to 0xC1 and above 0xF4 left length at 0 and fail here. The bounds check must
    // precede the loop, which reads the continuation bytes.
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (byte(i + k) & 0xC0) == 0x80;
      c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF: E0 80 80 has well-formed
    // continuation bytes but decodes to 0, below 0x800.
    if (valid && ((length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
                  (length == 4 && (c < 0x10000 || c > 0x10FFFF)))) {
      valid = false;
    }
    if (!valid) {
      out += u'\uFFFD';
      // Skips one byte only, so text after a broken sequence survives: E2 41 gives U+FFFD, then
      // "A".
      ++i;
      continue;
    }
    // Splits into a surrogate pair: U+1F600 leaves 0xF600, giving D83D and DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += length;
  }
  return out;
}

}  // namespace

std::u16string DescribeCurrentError() noexcept {
  try {
    const std::type_info* type = abi::__cxa_current_exception_type();
    // Must come before the bare throw below, which would terminate the process if no exception
    // were being handled.
    if (type == nullptr) return u"(no error)";
    std::string message;
    std::string trace;
    try {
      throw;
    } catch (const TandemError& error) {
      message = error.what();
      trace = error.CallTrace();
    } catch (const std::exception& error) {
      message = error.what();
    } catch (...) {
      message = "(no message)";
    }
    std::string text = Demangle(type->name()) + ": " + message;
    if (!trace.empty()) text += "\n" + trace;
    return FromUtf8Lenient(text);
  } catch (...) {
    return u"(the error could not be described)";
  }
}

// Rethrowing makes the stored error the current one, which DescribeCurrentError needs. Null is
// answered first because std::rethrow_exception requires a non-null pointer.
std::u16string DescribeError(const std::exception_ptr& error) noexcept {
  if (!error) return u"(no error)";
  try {
    std::rethrow_exception(error);
  } catch (...) {
    return DescribeCurrentError();
  }
}

}  // namespace TandemUtils
