// CompanyFileEventsReceiver: the armed hook's two notification handlers.
#include "TandemUtils/sync_setup/CompanyFileEventsReceiver.h"

#include "TandemUtils/platform/TraceMessage.h"
#include "TandemUtils/support/ErrorDescription.h"
#include "TandemUtils/sync_setup/CompanyFileSyncStarter.h"

namespace DataSyncUtils {

void CompanyFileEventsReceiver::OnNotify(const CNotifyDataOpenSystem* /*pNotify*/) {
  try {
    CompanyFileSyncStarter::Instance().StartSetupForCompanyFileNow();
  } catch (...) {
    TraceMessage::Error(u"Error while StartSetupForCompanyFileNow. Exception: " +
                        TandemUtils::DescribeCurrentError());
  }
}

void CompanyFileEventsReceiver::OnNotify(const CNotifyDataCloseSystem* /*pNotify*/) {
  // ClearSyncSetupInformation destroys this object: nothing of it may be touched afterwards,
  // and the handler below uses only static functions.
  try {
    CompanyFileSyncStarter::Instance().ClearSyncSetupInformation();
  } catch (...) {
    TraceMessage::Error(u"Error while ClearSyncSetupInformation. Exception: " +
                        TandemUtils::DescribeCurrentError());
  }
}

}  // namespace DataSyncUtils
