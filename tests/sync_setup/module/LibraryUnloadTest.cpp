// A receiver still armed when the library unloads is never reached afterwards.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "standins/HostControl.h"
#include "standins/SyncClientControl.h"

namespace {

TEST(LibraryUnload, ArmedReceiverIsNeverReachedOnceTheLibraryIsGone) {
  standins::host::Reset();
  standins::sync_client::Reset();
  standins::host::SetLicense("LICENCE-TO-CONVERT", "SERIAL");
  void* module = dlopen(HOOK_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto arm = reinterpret_cast<void (*)()>(dlsym(module, "ArmSyncSetupForNextOpen"));
  ASSERT_NE(arm, nullptr) << dlerror();
  arm();
  EXPECT_EQ(standins::host::SubscriberCount(NotificationKind::CompanyFileOpened), 1u);
  EXPECT_EQ(standins::host::SubscriberCount(NotificationKind::CompanyFileClosing), 1u);

  ASSERT_EQ(dlclose(module), 0);
  // The library's code is unmapped now, not merely released by the module.
  EXPECT_EQ(dlopen(TANDEM_LIBRARY_SONAME, RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(standins::host::SubscriberCount(NotificationKind::CompanyFileOpened), 0u);
  EXPECT_EQ(standins::host::SubscriberCount(NotificationKind::CompanyFileClosing), 0u);

  // Both notifications: a subscriber left behind would be called into unmapped code.
  standins::host::OpenCompanyFile(":memory:");
  standins::host::CloseCompanyFile();
  EXPECT_EQ(standins::sync_client::Constructions(), 0u);
}

}  // namespace
