// A receiver still armed when the library unloads is never reached afterwards.

#include <gtest/gtest.h>

#include "standins/HostControl.h"
#include "standins/SyncClientControl.h"
#include "support/ModuleProbe.h"

namespace {

TEST(LibraryUnload, ArmedReceiverIsNeverReachedOnceTheLibraryIsGone) {
  standins::host::Reset();
  standins::sync_client::Reset();
  standins::host::SetLicense("LICENCE-TO-CONVERT", "SERIAL");
  std::string error;
  void* module = tandem_test::LoadModule(HOOK_MODULE_PATH, &error);
  ASSERT_NE(module, nullptr) << error;
  auto arm =
      reinterpret_cast<void (*)()>(tandem_test::ModuleEntry(module, "ArmSyncSetupForNextOpen"));
  ASSERT_NE(arm, nullptr);
  arm();
  EXPECT_EQ(standins::host::SubscriberCount(NotificationKind::CompanyFileOpened), 1u);
  EXPECT_EQ(standins::host::SubscriberCount(NotificationKind::CompanyFileClosing), 1u);

  ASSERT_TRUE(tandem_test::UnloadModule(module));
  // The library's code is unmapped now, not merely released by the module.
  EXPECT_FALSE(tandem_test::IsModuleLoaded(TANDEM_LIBRARY_SONAME));
  EXPECT_EQ(standins::host::SubscriberCount(NotificationKind::CompanyFileOpened), 0u);
  EXPECT_EQ(standins::host::SubscriberCount(NotificationKind::CompanyFileClosing), 0u);

  // Both notifications: a subscriber left behind would be called into unmapped code.
  standins::host::OpenCompanyFile(":memory:");
  standins::host::CloseCompanyFile();
  EXPECT_EQ(standins::sync_client::Constructions(), 0u);
}

}  // namespace
