// One identity never loads what another one saved: not after the stored identity was erased,
// not when a save of the new identity cannot encrypt, convert or write a value, and not when
// the host fails to read the stored identity once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "IdentityCacheFixture.h"
#include "TandemUtils/support/TandemError.h"

namespace identity_test {
namespace {

using tandem_test::Error;
using ::testing::Contains;
using ::testing::IsEmpty;

constexpr char16_t kNotEncrypted[] =
    u"User data not saved: the credentials could not be encrypted.";
constexpr char16_t kSecondaryNotEncrypted[] =
    u"Secondary user data not saved: the credentials could not be encrypted.";

class OwnershipTest : public IdentityCacheTest {
 protected:
  // Each case has a company file of its own, named here.
  void Open() { OpenCompanyFile((InstallerDir().parent_path() / m_file).string()); }
  void UseFile(const std::string& name) {
    Close();
    m_file = name;
  }

  // Alice's primary and secondary sets, saved in the preferences with names and opaque tokens.
  void SaveAlice(OrlaIdentityManagerCache& cache) {
    cache.CacheSyncParameters(u"alice@x", m_alice, Secret(u"opaque-alice-7Fq"));
    cache.SetNexaUserInfo(UserInfo(u"", u"Alice", u"Smith"));
    cache.CacheSecondarySyncParameters(u"alice-2@x", m_aliceSecond, Secret(u"opaque-alice2-Kd4"));
    cache.GetRecord()->SecondaryUserInfo(UserInfo(u"", u"Al", u"Second"));
    Close();
    Open();
    ASSERT_TRUE(cache.IsLoaded());
  }

  // Whatever record the cache holds, none of its sets holds a value of Alice's under another
  // identity.
  void ExpectNothingOfAliceUnderAnotherIdentity(const OrlaIdentityManagerCache& cache) {
    const auto record = cache.GetRecord();
    if (record == nullptr) return;
    const auto isAlices = [](const std::shared_ptr<OAuthCredentials>& seen,
                             const std::shared_ptr<OAuthCredentials>& alice) {
      return seen != nullptr && seen->AccessKey() == alice->AccessKey();
    };
    if (record->NexaUserID() != u"alice@x") {
      SCOPED_TRACE("primary set of another identity");
      EXPECT_FALSE(isAlices(record->Credentials(), m_alice));
      EXPECT_NE(record->OpaqueToken(), u"opaque-alice-7Fq");
      if (record->UserInfo()) {
        EXPECT_NE(record->UserInfo()->FirstName(), u"Alice");
        EXPECT_NE(record->UserInfo()->LastName(), u"Smith");
      }
    }
    if (record->SecondaryNexaUserID() != u"alice-2@x") {
      SCOPED_TRACE("secondary set of another identity");
      EXPECT_FALSE(isAlices(record->SecondaryCredentials(), m_aliceSecond));
      EXPECT_NE(record->SecondaryOpaqueToken(), u"opaque-alice2-Kd4");
      if (record->SecondaryUserInfo()) {
        EXPECT_NE(record->SecondaryUserInfo()->FirstName(), u"Al");
        EXPECT_NE(record->SecondaryUserInfo()->LastName(), u"Second");
      }
    }
  }

  // The entries as the save left them, before the close saves the record once more (a host
  // that ends first never does): an identity stored in place of Alice's has none of her values
  // beside it.
  void ExpectNothingOfAliceStoredUnderAnotherIdentity() {
    const struct {
      std::string suffix, identity, opaqueToken, firstName, lastName;
      std::u16string accessKey;
    } sets[] = {
        {"", "alice@x", "opaque-alice-7Fq", "Alice", "Smith", *m_alice->AccessKey()},
        {"_SECONDARY", "alice-2@x", "opaque-alice2-Kd4", "Al", "Second",
         *m_aliceSecond->AccessKey()},
    };
    for (const auto& set : sets) {
      const std::string identity = Pref("NEXA_USER_IDENTITY" + set.suffix).value_or("");
      if (identity.empty() || identity == set.identity) continue;
      SCOPED_TRACE("stored under " + identity);
      EXPECT_NE(Pref("NEXA_OPAQUE_TOKEN" + set.suffix), set.opaqueToken);
      EXPECT_NE(Pref("NEXA_USER_FIRST_NAME" + set.suffix), set.firstName);
      EXPECT_NE(Pref("NEXA_USER_LAST_NAME" + set.suffix), set.lastName);
      const std::string accessKey(set.accessKey.begin(), set.accessKey.end());  // ASCII
      EXPECT_EQ(DecryptedPref("OAUTH_CREDENTIALS" + set.suffix).find(accessKey), std::string::npos);
    }
  }

  std::string m_file = "company.tcf";
  std::shared_ptr<OAuthCredentials> m_alice = MadeUp(u"alice");
  std::shared_ptr<OAuthCredentials> m_aliceSecond = MadeUp(u"alice2");
};

// Alice erases her identity; what she left stored goes to no one who saves after her.
TEST_F(OwnershipTest, AfterAnErasedIdentityAnotherOneInheritsNothing) {
  for (const StorageMode mode : {StorageMode::kPreferences, StorageMode::kTokenStore}) {
    SCOPED_TRACE(mode == StorageMode::kPreferences ? "preference mode" : "file mode");
    UseFile(mode == StorageMode::kPreferences ? "erase-pref.tcf" : "erase-file.tcf");

    // Alice's sets are saved in the preferences; in file mode they stay there from a time
    // when the switch said so.
    UseMode(StorageMode::kPreferences);
    OrlaIdentityManagerCache cache;
    Open();
    SaveAlice(cache);
    UseMode(mode);
    Close();
    Open();
    ASSERT_TRUE(cache.IsLoaded());
    cache.DeleteNexaUserIDForthisUser();
    Close();

    Open();
    EXPECT_FALSE(cache.IsLoaded());
    cache.CacheSyncParameters(u"bob@x", nullptr, u"");
    Close();
    Open();
    ASSERT_TRUE(cache.IsLoaded());
    EXPECT_EQ(cache.GetRecord()->NexaUserID(), u"bob@x");
    EXPECT_EQ(cache.GetRecord()->Credentials(), nullptr);
    ExpectNothingOfAliceUnderAnotherIdentity(cache);
    EXPECT_EQ(TokenRecord("bob@x"), std::nullopt);  // no migration of Alice's text
    Close();
  }
}

// Bob's save over Alice's stored sets cannot encrypt his credentials, or the host fails some
// of its writes (every write after the first; a value's write and then its clearing; the
// clearing of an entry Bob does not write): Bob loads nothing of Alice's, and a save that could
// not encrypt says so.
TEST_F(OwnershipTest, AFailedWriteOfAnotherIdentityLeavesItNothingOfTheStoredOne) {
  struct Case {
    const char* name;
    bool secondary;
    bool longAccessKey;  // a cipher text that does not fit the host's area
    bool noKey;
    const char* failingOperation;  // nullptr: none
    int skipCalls;
    int failingCalls;  // how many calls fail after the skipped ones; 0: every one
    bool saysNotEncrypted;
    bool withoutCredentials = false;  // Bob saves no credentials, so Alice's entry is cleared
  };
  // Bob's writes in order: Alice's identity emptied, his opaque token, his credential text
  // (or the clearing of Alice's), ..., his identity.
  const Case cases[] = {
      {"cipher text too long", false, true, false, nullptr, 0, 0, true},
      {"no identity-manager key", false, false, true, nullptr, 0, 0, true},
      {"encryption fails", false, false, false, "EncryptSensitiveData", 0, 0, true},
      {"secondary, encryption fails", true, false, false, "EncryptSensitiveData", 0, 0, true},
      {"every write but the first fails", false, false, false, "SetUserDBPreference", 1, 0, false},
      {"a value's write and its clearing fail", false, false, false, "SetUserDBPreference", 1, 2,
       false},
      {"the clearing of an entry not written fails", false, false, false, "SetUserDBPreference", 2,
       1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseFile(std::string(c.name) + ".tcf");
    UseMode(StorageMode::kPreferences);
    OrlaIdentityManagerCache cache;
    Open();
    SaveAlice(cache);
    standins::trace::Clear();

    const auto bob = c.withoutCredentials ? nullptr
                     : c.longAccessKey    ? Credentials(std::u16string(3100, u'k'), u"bob-as-Lm28",
                                                        u"bob-ck-Zr51", u"bob-cs-Hd94")
                                          : MadeUp(u"bob");
    if (c.noKey) standins::host::SetKeyLengthOverride(0);
    if (c.failingOperation && c.failingCalls == 0) {
      standins::host::Faults().Arm(
          {c.failingOperation, standins::FaultKind::kFail, c.skipCalls, true});
    }
    for (int call = 0; c.failingOperation && call < c.failingCalls; ++call) {
      standins::host::Faults().Arm(
          {c.failingOperation, standins::FaultKind::kFail, c.skipCalls + call, false});
    }
    if (c.secondary) {
      cache.CacheSecondarySyncParameters(u"bob-2@x", bob, u"");
    } else {
      cache.CacheSyncParameters(u"bob@x", bob, u"");
    }
    if (c.saysNotEncrypted) {
      EXPECT_THAT(Messages(),
                  Contains(Error(c.secondary ? kSecondaryNotEncrypted : kNotEncrypted)));
    }
    ExpectNothingOfAliceStoredUnderAnotherIdentity();
    Close();
    standins::host::Faults().Reset();
    standins::host::SetKeyLengthOverride(std::nullopt);

    Open();
    ExpectNothingOfAliceUnderAnotherIdentity(cache);
    Close();
  }
}

// A save of Bob's that stops at a value the code page cannot hold writes nothing, so his retry
// is still a save over Alice's sets; one failed read of the stored identity neither hands
// Alice's sets to Bob nor erases what Alice keeps.
TEST_F(OwnershipTest, AHalfDoneSaveOrAFailedReadOfTheStoredIdentityHandsNothingOver) {
  {
    SCOPED_TRACE("conversion error, then a retry");
    UseMode(StorageMode::kPreferences);
    OrlaIdentityManagerCache cache;
    Open();
    SaveAlice(cache);
    EXPECT_THROW(
        cache.CacheSyncParameters(u"bob@x", nullptr, u"opaque-" + std::u16string(1, u'\xD800')),
        TandemUtils::ConversionError);
    EXPECT_EQ(Pref("NEXA_USER_IDENTITY"), "alice@x");  // nothing of the set was written
    cache.CacheSyncParameters(u"bob@x", nullptr, u"");
    Close();
    Open();
    ASSERT_TRUE(cache.IsLoaded());
    EXPECT_EQ(cache.GetRecord()->NexaUserID(), u"bob@x");
    ExpectNothingOfAliceUnderAnotherIdentity(cache);
    Close();
  }
  for (const bool alice : {false, true}) {
    SCOPED_TRACE(alice ? "failed read, Alice saves again" : "failed read, Bob saves");
    UseFile(alice ? "read-alice.tcf" : "read-bob.tcf");
    OrlaIdentityManagerCache cache;
    Open();
    SaveAlice(cache);
    standins::host::Faults().Arm({"GetUserDBPreference", standins::FaultKind::kFail});
    if (alice) {
      cache.GetRecord()->Credentials(nullptr);
      cache.GetRecord()->UserInfo(nullptr);
      cache.CompleteCacheForUnassociatedTokens();  // saves the record as it is
    } else {
      cache.CacheSyncParameters(u"bob@x", nullptr, u"");
    }
    Close();
    Open();
    ASSERT_TRUE(cache.IsLoaded());
    ExpectNothingOfAliceUnderAnotherIdentity(cache);
    if (alice) {
      EXPECT_THAT(cache.GetRecord()->Credentials(), SameCredentialValues(m_alice));
      EXPECT_EQ(cache.GetRecord()->UserInfo()->FirstName(), u"Alice");
    }
    Close();
  }
}

}  // namespace
}  // namespace identity_test
