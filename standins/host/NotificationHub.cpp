// Stand-in notification hub. A delivery reaches every object subscribed when it began, skips
// one that was unsubscribed (destroyed) meanwhile, and never reaches one subscribed during it.
// Subscriptions are told apart by a serial number, so an object built at the address of a
// destroyed one is not mistaken for it. The hub outlives every subscriber.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "HostState.h"
#include "TandemUtils/platform/CNotify.h"

namespace {

struct Subscription {
  NotificationKind kind;
  CNotificationBase* subscriber;
  uint64_t serial;
};

struct Hub {
  std::mutex mutex;
  std::vector<Subscription> subscriptions;
  uint64_t nextSerial = 1;

  bool IsLive(const Subscription& s) {
    std::lock_guard lock(mutex);
    return std::any_of(subscriptions.begin(), subscriptions.end(),
                       [&](const Subscription& live) { return live.serial == s.serial; });
  }
};

// Built when the stand-in host loads, before any subscriber can exist, and never destroyed: a
// subscriber that ends its subscription while the process exits (a single instance of another
// library, destroyed after this library's statics) always finds the hub. The call journal that
// every unsubscription writes to is made first, so it too is destroyed after every subscriber.
Hub& GetHub() {
  static Hub* const hub = [] {
    standins::CallJournal::Global();
    return new Hub;
  }();
  return *hub;
}

[[maybe_unused]] const bool kHubBuiltAtLoad = (GetHub(), true);

const char* KindName(NotificationKind kind) {
  return kind == NotificationKind::CompanyFileOpened ? "opened" : "closing";
}

}  // namespace

CNotificationBase::~CNotificationBase() = default;

void NotificationHubSubscribe(NotificationKind kind, CNotificationBase* subscriber) {
  // The hub cannot report a failure other than by raising.
  if (standins::host::detail::CallFails("NotificationHubSubscribe", KindName(kind))) {
    throw standins::InjectedError("injected fault in host.NotificationHubSubscribe");
  }
  Hub& hub = GetHub();
  std::lock_guard lock(hub.mutex);
  hub.subscriptions.push_back({kind, subscriber, hub.nextSerial++});
}

void NotificationHubUnsubscribe(NotificationKind kind, CNotificationBase* subscriber) noexcept {
  standins::host::detail::Journal("NotificationHubUnsubscribe", KindName(kind));
  Hub& hub = GetHub();
  std::lock_guard lock(hub.mutex);
  std::erase_if(hub.subscriptions, [&](const Subscription& s) {
    return s.kind == kind && s.subscriber == subscriber;
  });
}

namespace standins::host {

std::size_t SubscriberCount(NotificationKind kind) {
  Hub& hub = GetHub();
  std::lock_guard lock(hub.mutex);
  return static_cast<std::size_t>(
      std::count_if(hub.subscriptions.begin(), hub.subscriptions.end(),
                    [&](const Subscription& s) { return s.kind == kind; }));
}

void Deliver(NotificationKind kind, const void* data) { detail::DeliverNotification(kind, data); }

namespace detail {

void DeliverNotification(NotificationKind kind, const void* data) {
  Journal("Deliver", KindName(kind));
  Hub& hub = GetHub();
  std::vector<Subscription> snapshot;
  {
    std::lock_guard lock(hub.mutex);
    for (const auto& s : hub.subscriptions) {
      if (s.kind == kind) snapshot.push_back(s);
    }
  }
  for (const auto& s : snapshot) {
    if (!hub.IsLive(s)) continue;
    try {
      s.subscriber->NotifyPasser(s.subscriber, data);
    } catch (...) {
      // A subscriber must not let an error into the delivery; the journal shows it if one does.
      Journal("SubscriberRaised", KindName(kind));
      ReportSubscriberError(kind, *s.subscriber);
    }
  }
}

}  // namespace detail
}  // namespace standins::host
