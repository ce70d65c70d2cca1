// The notifier keeps the cache constructed last alive for as long as the library is loaded, and
// ends both subscriptions when the library unloads, the closing one first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "standins/HostControl.h"
#include "standins/Support.h"
#include "standins/SyncClientControl.h"
#include "support/ModuleProbe.h"

namespace {

std::vector<std::string> Subscriptions() {
  std::vector<std::string> calls;
  for (const auto& entry : standins::CallJournal::Global().Entries()) {
    if (entry.operation.rfind("NotificationHub", 0) == 0) {
      calls.push_back(entry.operation + " " + entry.detail);
    }
  }
  return calls;
}

TEST(IdentityCacheUnload, TheLastCacheOutlivesItsCallerAndTheSubscriptionsEndAtUnload) {
  standins::host::Reset();
  standins::sync_client::Reset();
  standins::CallJournal::Global().Clear();
  std::string error;
  void* module = tandem_test::LoadModule(CACHE_MODULE_PATH, &error);
  ASSERT_NE(module, nullptr) << error;
  auto cacheIdentity = reinterpret_cast<void (*)()>(
      tandem_test::ModuleEntry(module, "CacheIdentityAndDropTheCache"));
  ASSERT_NE(cacheIdentity, nullptr);
  // The library's text conversion keeps per-thread state whose destructor holds the library
  // loaded until the thread ends, so everything that converts text runs on a thread of its own.
  std::thread host([&] {
    cacheIdentity();
    EXPECT_THAT(Subscriptions(), ::testing::ElementsAre("NotificationHubSubscribe opened",
                                                        "NotificationHubSubscribe closing"));

    // The caller's cache is gone; the one the notifier holds writes the identity into the file.
    standins::host::OpenCompanyFile(":memory:");
    EXPECT_EQ(standins::host::Preference(1, "NEXA_USER_IDENTITY"), "module-user");
    standins::host::CloseCompanyFile();
  });
  host.join();

  standins::CallJournal::Global().Clear();
  ASSERT_TRUE(tandem_test::UnloadModule(module));
  EXPECT_FALSE(tandem_test::IsModuleLoaded(TANDEM_LIBRARY_SONAME));
  EXPECT_THAT(Subscriptions(), ::testing::ElementsAre("NotificationHubUnsubscribe closing",
                                                      "NotificationHubUnsubscribe opened"));

  // Nothing of the unloaded library is reached by later notifications.
  standins::CallJournal::Global().Clear();
  standins::host::OpenCompanyFile(":memory:");
  standins::host::CloseCompanyFile();
  EXPECT_EQ(standins::CallJournal::Global().Count("host", "GetUserDBPreference"), 0u);
  EXPECT_EQ(standins::CallJournal::Global().Count("host", "SetUserDBPreference"), 0u);
}

}  // namespace
