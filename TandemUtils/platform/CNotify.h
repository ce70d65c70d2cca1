// The host's notification subscriber bases. Constructing a CNotify<T> subscribes the object to
// notifications of type T; destroying it ends the subscription.
#pragma once

#include <cstdint>

#include "TandemUtils/support/Export.h"

enum class NotificationKind : int32_t {
  CompanyFileOpened = 1,
  CompanyFileClosing = 2,
};

// Delivered after a company file has been opened.
struct CNotifyDataOpenSystem {
  static constexpr NotificationKind kKind = NotificationKind::CompanyFileOpened;
  const char* companyFilePath = nullptr;
};

// Delivered while the company file is being closed (it is still open).
struct CNotifyDataCloseSystem {
  static constexpr NotificationKind kKind = NotificationKind::CompanyFileClosing;
  const char* companyFilePath = nullptr;
};

// What the host's notification hub holds and calls.
class TANDEM_HOST_API CNotificationBase {
 public:
  virtual ~CNotificationBase();
  // Hands one notification to `target` (this object); `data` points to the notification's data.
  virtual void NotifyPasser(CNotificationBase* target, const void* data) = 0;

 protected:
  CNotificationBase() = default;
  CNotificationBase(const CNotificationBase&) = delete;
  CNotificationBase& operator=(const CNotificationBase&) = delete;
};

// Subscribes `subscriber` to `kind`. May raise; the subscriber is then not subscribed.
TANDEM_HOST_API void NotificationHubSubscribe(NotificationKind kind, CNotificationBase* subscriber);
// Ends the subscription of `subscriber` to `kind`; does nothing when it is not subscribed.
TANDEM_HOST_API void NotificationHubUnsubscribe(NotificationKind kind,
                                                CNotificationBase* subscriber) noexcept;

template <class T>
class CNotify : public CNotificationBase {
 public:
  CNotify() { NotificationHubSubscribe(T::kKind, this); }
  ~CNotify() override { NotificationHubUnsubscribe(T::kKind, this); }

  void NotifyPasser(CNotificationBase* target, const void* data) override {
    static_cast<CNotify<T>*>(target)->OnNotify(static_cast<const T*>(data));
  }
  // Called by the host for each notification of type T.
  virtual void OnNotify(const T* pNotify) = 0;
};
