// What the stand-in hub does with an error a subscriber let into a delivery: it hands the
// subscriber's type and the error's description to the handler the driver set.
#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "HostState.h"

namespace standins::host {
namespace {

struct Handler {
  std::mutex mutex;
  DeliveryErrorHandler handler;
};

Handler& GetHandler() {
  static Handler handler;
  return handler;
}

std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// The error being handled: its dynamic type and its text.
std::string DescribeHandledError() {
  try {
    throw;
  } catch (const std::exception& error) {
    return TypeName(typeid(error)) + ": " + error.what();
  } catch (...) {
    return "an error that is not a std::exception";
  }
}

}  // namespace

void SetDeliveryErrorHandler(DeliveryErrorHandler handler) {
  std::lock_guard lock(GetHandler().mutex);
  GetHandler().handler = std::move(handler);
}

namespace detail {

void ReportSubscriberError(NotificationKind kind, CNotificationBase& subscriber) noexcept {
  try {
    DeliveryErrorHandler handler;
    {
      std::lock_guard lock(GetHandler().mutex);
      handler = GetHandler().handler;
    }
    if (!handler) return;
    const std::string what = DescribeHandledError();
    handler(TypeName(typeid(subscriber)) + " (" +
                (kind == NotificationKind::CompanyFileOpened ? "opened" : "closing") + ")",
            what);
  } catch (...) {
    // A handler that fails leaves the delivery as it was.
  }
}

}  // namespace detail
}  // namespace standins::host
