// CompanyFileEventsReceiver: while the setup is armed, runs a setup attempt when the host reports
// an opened company file, and has the starter clear the setup when the file closes. Subscribed
// by constructing its two host bases; unsubscribed by destroying them.
#pragma once

#include "TandemUtils/platform/CNotify.h"

namespace DataSyncUtils {

class CompanyFileEventsReceiver : public CNotify<CNotifyDataOpenSystem>,
                                  public CNotify<CNotifyDataCloseSystem> {
 public:
  // Subscribes to the opened notification, then to the closing one. An error raised while
  // subscribing reaches the caller; a base already built is destroyed again.
  CompanyFileEventsReceiver() = default;
  ~CompanyFileEventsReceiver() override = default;

  // Runs CompanyFileSyncStarter::Instance().StartSetupForCompanyFileNow(); logs and swallows
  // any error it lets through. `pNotify` is not read.
  void OnNotify(const CNotifyDataOpenSystem* pNotify) override;
  // Runs CompanyFileSyncStarter::Instance().ClearSyncSetupInformation(), which destroys this
  // receiver; logs and swallows any error. `pNotify` is not read.
  void OnNotify(const CNotifyDataCloseSystem* pNotify) override;
};

}  // namespace DataSyncUtils
