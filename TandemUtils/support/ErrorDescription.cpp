// Full descriptions of caught errors for the trace log.
#include "TandemUtils/support/ErrorDescription.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "TandemUtils/support/TandemError.h"
#include "TandemUtils/support/Utf8.h"

namespace TandemUtils {
namespace {

// The demangler allocates its result with malloc, hence std::free as the deleter. A name it
// rejects is returned unchanged; "St13runtime_error" becomes "std::runtime_error".
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

}  // namespace

std::u16string DescribeCurrentError() noexcept {
  try {
    // Null when no exception is being handled. This has to be ruled out before the bare throw
    // below, which would otherwise end the process through std::terminate.
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return u"(no error)";
    std::string message;
    std::string trace;
    try {
      // Rethrown only to sort the error by type. TandemError derives from std::exception, so its
      // handler must stay first or the trace would be lost.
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
    // Messages are not guaranteed to be valid text; a description must never fail.
    return Utf8ToUtf16Lenient(text);
  } catch (...) {
    return u"(the error could not be described)";
  }
}

std::u16string DescribeError(const std::exception_ptr& error) noexcept {
  if (!error) return u"(no error)";
  try {
    // Makes the error current, which DescribeCurrentError relies on; a null pointer must not get
    // this far.
    std::rethrow_exception(error);
  } catch (...) {
    return DescribeCurrentError();
  }
}

}  // namespace TandemUtils
