// What the identity cache suites share: a scratch folder holding the company file, the
// per-machine settings file and the installer module's records; the storage-mode switch; and
// readers of the stored preference entries and token records.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TandemUtils/host_access/CompanyInformationRetriever.h"
#include "TandemUtils/identity_cache/CPersistentAuthToken.h"
#include "TandemUtils/identity_cache/OrlaIdentityManagerCache.h"
#include "TandemUtils/identity_cache/OrlaIdentityManagerCacheNotifier.h"
#include "standins/HostControl.h"
#include "standins/InstallerControl.h"
#include "standins/TraceControl.h"
#include "support/ScratchDir.h"
#include "support/TandemTest.h"

namespace identity_test {

using DataSyncUtils::OrlaIdentityManagerCache;
using DataSyncUtils::OrlaIdentityManagerCacheNotifier;
using DataSyncUtils::OrlaIdentityManagerRecord;
using Text = std::optional<std::u16string>;

inline constexpr char kLicence[] = "4410-2218-3305";
inline constexpr uint16_t kUser = 1;  // the stand-in host's current user

enum class StorageMode { kPreferences, kTokenStore };
inline void PrintTo(StorageMode mode, std::ostream* os) {
  *os << (mode == StorageMode::kPreferences ? "preferences" : "token store");
}

class IdentityCacheTest : public tandem_test::TandemTest {
 protected:
  void SetUp() override {
    TandemTest::SetUp();

    // Record texts with non-ASCII characters need a code page that holds them. (The Windows
    // test programs run in UTF-8 as their process code page.)
#if !defined(_WIN32)
    m_utf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    ASSERT_NE(m_utf8, static_cast<locale_t>(nullptr));
    m_previousLocale = ::uselocale(m_utf8);
#endif

    standins::host::SetStartupDir(std::string(IDENTITY_INSTALLER_DIR) + "/");
    standins::host::SetDirectory(BaseDirectory::MachineSettings, m_dir.Text() + "/");
    standins::host::SetDirectory(BaseDirectory::InstallerData, InstallerDir().string());
    standins::host::SetLicense(kLicence, "PRO-27-US");
    standins::host::SetIdentityManagerKey(std::vector<unsigned char>(32, 0x5A));

    // The notifier outlives every test. Put it back to a known state: an opened notification
    // with no company file open clears credentials left waiting by an earlier test (saving
    // nothing), and a cache built with no file open replaces the earlier test's cache.
    if (OrlaIdentityManagerCacheNotifier::Instance().HasUnassociatedTokens()) {
      standins::host::Deliver(NotificationKind::CompanyFileOpened, nullptr);
    }
    { const OrlaIdentityManagerCache neutral; }
    ASSERT_FALSE(OrlaIdentityManagerCacheNotifier::Instance().HasUnassociatedTokens());
    standins::trace::Clear();
    ClearJournal();
  }

  void TearDown() override {
    TandemTest::TearDown();
#if !defined(_WIN32)
    ::uselocale(m_previousLocale);
    ::freelocale(m_utf8);
#endif
  }

  static OrlaIdentityManagerCacheNotifier& Notifier() {
    return OrlaIdentityManagerCacheNotifier::Instance();
  }

  std::filesystem::path InstallerDir() const { return m_dir / "installer"; }

  // Writes the per-machine settings file with AUTH_TOKENS_FROM_FILE = `value`.
  void WriteSwitch(int value) {
    // The path names sub-folders on Windows (one file name with backslashes on POSIX).
    const std::filesystem::path path = DataSyncUtils::GetOCDableINIPath();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::trunc);
    out << "[MISC]\nAUTH_TOKENS_FROM_FILE=" << value << "\n";
    ASSERT_TRUE(out.good());
  }
  void UseMode(StorageMode mode) { WriteSwitch(mode == StorageMode::kPreferences ? 0 : 1); }

  // The company file of the test lives in the scratch folder, so it survives a close.
  void Open() { OpenCompanyFile((m_dir / "company.tcf").string()); }
  static void Close() { standins::host::CloseCompanyFile(); }

  // A stored preference entry of the current user, as the host holds it.
  static std::optional<std::string> Pref(const std::string& name) {
    return standins::host::Preference(kUser, name);
  }
  // The plain text of an encrypted preference entry.
  static std::string DecryptedPref(const std::string& name) {
    DataSyncUtils::CompanyInformationRetriever retriever;
    return retriever.GetUserPreferenceDecrypted(name);
  }
  static void PutPref(const std::string& name, const std::string& value) {
    standins::host::PutPreference(kUser, name, value);
  }

  std::optional<standins::installer::Record> TokenRecord(const std::string& userId) const {
    return standins::installer::GetRecord(InstallerDir(), kLicence, userId);
  }

  // A credential set whose values are registered as secrets of the test.
  std::shared_ptr<OAuthCredentials> Credentials(Text accessKey, Text accessKeySecret,
                                                Text consumerKey, Text consumerKeySecret) {
    for (const Text* value : {&accessKey, &accessKeySecret, &consumerKey, &consumerKeySecret}) {
      if (*value) Secret(**value);
    }
    auto credentials = std::make_shared<OAuthCredentials>();
    credentials->AccessKey(std::move(accessKey));
    credentials->AccessKeySecret(std::move(accessKeySecret));
    credentials->ConsumerKey(std::move(consumerKey));
    credentials->ConsumerKeySecret(std::move(consumerKeySecret));
    return credentials;
  }

  // A made-up credential set, its values told apart by `tag` and registered as secrets.
  std::shared_ptr<OAuthCredentials> MadeUp(const std::u16string& tag) {
    return Credentials(tag + u"-ak-7Qx3", tag + u"-as-Lm28", tag + u"-ck-Zr51", tag + u"-cs-Hd94");
  }

  static std::shared_ptr<NexaUserInfo> UserInfo(std::u16string authId, std::u16string firstName,
                                                std::u16string lastName) {
    return std::make_shared<NexaUserInfo>(std::move(authId), true, u"screen", u"mail@example.com",
                                          u"login", std::move(lastName), std::move(firstName),
                                          u"external");
  }

  // The token record a save writes for `credentials` and `authId`.
  static standins::installer::Record ExpectedToken(const OAuthCredentials& credentials,
                                                   const std::string& authId) {
    const auto text = [](const Text& value) {
      return value ? standins::trace::ToUtf8(*value) : std::string();
    };
    return {text(credentials.ConsumerKey()),
            text(credentials.ConsumerKeySecret()),
            text(credentials.AccessKey()),
            text(credentials.AccessKeySecret()),
            authId,
            "ORLADESK"};
  }

 private:
  tandem_test::ScratchDir m_dir{"tandem-identity"};
#if !defined(_WIN32)
  locale_t m_utf8 = static_cast<locale_t>(nullptr);
  locale_t m_previousLocale = static_cast<locale_t>(nullptr);
#endif
};

// Compares the four values of two credential sets (absent stays apart from empty).
MATCHER_P(SameCredentialValues, expected, "") {
  if (arg == nullptr) {
    *result_listener << "no credentials";
    return false;
  }
  return arg->AccessKey() == expected->AccessKey() &&
         arg->AccessKeySecret() == expected->AccessKeySecret() &&
         arg->ConsumerKey() == expected->ConsumerKey() &&
         arg->ConsumerKeySecret() == expected->ConsumerKeySecret();
}

}  // namespace identity_test
