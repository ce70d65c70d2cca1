// A host component that keeps the identity of the user who works in the open company file:
// it hands the identity over after a sign-in, and reads it back after the file is opened again.
// The cache saves the record when the file closes and loads it when it opens, following the
// host's notifications by itself.
//
// Threads: the cache's operations and the host's open and close notifications must not run
// concurrently; here everything runs on the main thread, as in a host's user-interface thread.
//
// What reaches the caller: no operation reports failure (failed token-store operations write a
// trace message). What the host raises, and TandemUtils::ConversionError for a text that the
// code page of the thread's locale cannot hold, reach the caller.
#include <TandemUtils/identity_cache/OrlaIdentityManagerCache.h>
#include <TandemUtils/identity_cache/OrlaIdentityManagerRecord.h>
#include <TandemUtils/platform/TandemClientLib.h>  // OAuthCredentials, NexaUserInfo
#include <TandemUtils/support/TandemError.h>       // TandemUtils::ConversionError

#include <cstdio>
#include <exception>
#include <memory>

#include "StandinHost.h"

int main() {
  example::UseUsersLocale();  // a host runs in its user's locale
  example::StartStandinHost();
  example::MakeCompanyFile("Books.tcf", "Books Ltd");
  bool loaded = false;
  try {
    // One cache for the component; copies are handles to the same cache. The cache constructed
    // last is the one that follows the host's notifications.
    DataSyncUtils::OrlaIdentityManagerCache cache;

    example::OpenCompanyFile("Books.tcf");
    auto credentials = std::make_shared<OAuthCredentials>();  // from the sign-in; never log them
    credentials->AccessKey(u"example-access-key");
    credentials->AccessKeySecret(u"example-access-secret");
    credentials->ConsumerKey(u"example-consumer-key");
    credentials->ConsumerKeySecret(u"example-consumer-secret");
    cache.CacheSyncParameters(u"user@example.com", credentials, u"example-opaque-token");
    cache.SetNexaUserInfo(std::make_shared<NexaUserInfo>(
        u"", true, u"user", u"user@example.com", u"user@example.com", u"Smith", u"Alex", u""));
    cache.CacheUserAuthID(u"auth-77");  // completes the user information; saves nothing
    example::CloseCompanyFile();        // saved, forgotten, identity-manager key cleared
    std::printf("after close the cache is %s\n", cache.IsLoaded() ? "loaded" : "empty");

    example::OpenCompanyFile("Books.tcf");  // loaded again from the company file and store
    // The record is shared: keep the pointer only while the file is open.
    if (const std::shared_ptr<DataSyncUtils::OrlaIdentityManagerRecord> record =
            cache.GetRecord()) {
      const auto& stored = record->Credentials();
      loaded = record->NexaUserID() == u"user@example.com" && stored &&
               stored->AccessKey() == credentials->AccessKey();
      std::printf("identity loaded with its credentials: %s; user information %s\n",
                  loaded ? "yes" : "no", record->UserInfo() ? "kept" : "lost");
    }
    example::CloseCompanyFile();
  } catch (const TandemUtils::ConversionError& error) {
    std::printf("a text could not be converted: %s\n", error.what());
  } catch (const std::exception& error) {
    std::printf("the host raised: %s\n", error.what());
  }
  return example::StopStandinHost(loaded);
}
