// A host component in a module of its own: arms the sync setup through the shared library.
#if defined(_WIN32)
#define MODULE_ENTRY extern "C" __declspec(dllexport)
#else
#define MODULE_ENTRY extern "C" __attribute__((visibility("default")))
#endif

#include "TandemUtils/host_access/OrlaInformation.h"
#include "TandemUtils/sync_setup/CompanyFileSyncStarter.h"

MODULE_ENTRY void ArmSyncSetupForNextOpen() {
  auto credentials = std::make_shared<OAuthCredentials>();
  credentials->AccessKey(u"module-access-key");
  auto& starter = DataSyncUtils::CompanyFileSyncStarter::Instance();
  starter.SetSyncParameters(credentials, u"module-realm");
  starter.StartSetupForCompanyFileAtFileOpen();
  // Converts text on the calling thread, which must not keep the library loaded afterwards.
  DataSyncUtils::OrlaInformation::GetLicenseKey();
}
