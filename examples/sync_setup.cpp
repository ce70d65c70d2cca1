// A host component that starts the sync setup of the company file the user works in: once at
// once, and once armed for the next company-file open. Every outcome of an attempt goes to the
// host's trace logger; the caller learns nothing from a return value.
//
// Threads: the starter's operations are called one at a time (here all from the main thread).
// An attempt runs on the calling thread until the service has the request; an armed attempt
// runs on the host's thread that delivers the opened notification, inside that delivery.
#include <TandemUtils/platform/TandemClientLib.h>  // OAuthCredentials
#include <TandemUtils/sync_setup/CompanyFileSyncStarter.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "StandinHost.h"

int main() {
  example::StartStandinHost();
  example::MakeCompanyFile("Books.tcf", "Books Ltd");
  example::MakeCompanyFile("Ledger.tcf", "Ledger Ltd");

  // readme-snippet: begin (README.md shows the lines up to its end; tools/check-docs compares them)
  // The credentials and realm come from the host's sign-in to the online platform; the starter
  // keeps the object itself, so fill it before handing it over. Never log them.
  auto credentials = std::make_shared<OAuthCredentials>();
  credentials->AccessKey(u"example-access-key");
  credentials->AccessKeySecret(u"example-access-secret");
  credentials->ConsumerKey(u"example-consumer-key");
  credentials->ConsumerKeySecret(u"example-consumer-secret");
  auto& starter = DataSyncUtils::CompanyFileSyncStarter::Instance();
  starter.SetSyncParameters(credentials, u"example-realm");

  // At once, for the open file. The attempt catches and logs its own errors; only an error
  // raised while the sync client is disposed reaches the caller.
  example::OpenCompanyFile("Books.tcf");
  try {
    starter.StartSetupForCompanyFileNow();
  } catch (const std::exception& error) {
    std::printf("the sync client could not be disposed: %s\n", error.what());
  }
  example::CloseCompanyFile();

  // Armed for the next open. An error raised while subscribing reaches the caller and leaves
  // nothing armed.
  try {
    starter.StartSetupForCompanyFileAtFileOpen();
  } catch (const std::exception& error) {
    std::printf("the setup could not be armed: %s\n", error.what());
    return 1;
  }
  // readme-snippet: end
  std::printf("armed for the next open: %s\n", starter.IsArmedForFileOpen() ? "yes" : "no");
  example::OpenCompanyFile("Ledger.tcf");  // the attempt runs inside this notification
  example::CloseCompanyFile();

  // Done: forget the credentials and end the subscriptions.
  starter.ClearSyncSetupInformation();
  const std::size_t requests = standins::sync_client::SetupRequests().size();
  std::printf("setup requests the service received: %zu\n", requests);
  return example::StopStandinHost(requests == 2);
}
