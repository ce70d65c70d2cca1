// Saving, loading and erasing the identity record: the preference entries, the token records of
// the installer module, the storage-mode switch and the messages of failing token-store calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "IdentityCacheFixture.h"
#include "TandemUtils/identity_cache/CredentialText.h"
#include "TandemUtils/support/TextConversion.h"

namespace identity_test {
namespace {

using tandem_test::Error;
using tandem_test::Info;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The tests here drive one cache through the same cycle: choose the storage mode, open the company
// file, put values into the cache, close and reopen. CacheSyncParameters and
// CacheSecondarySyncParameters save at once, while changes made on the record itself wait for the
// save that Close triggers; Open then loads a new record from what was stored. Results are checked
// in three places: the preference entries, which the tests read with the company file open, the
// token records, which they also read after a close, and the logged messages. The scratch folder
// lasts for a whole test, so stored data carries over from one loop round to the next unless a
// round removes it.
class PersistenceTest : public IdentityCacheTest {};

// The user information a load rebuilds: identity in three places, not verified, no external id.
void ExpectRebuiltUserInfo(const std::shared_ptr<NexaUserInfo>& info, const std::u16string& id,
                           const std::u16string& authId, const std::u16string& firstName,
                           const std::u16string& lastName) {
  // A fatal assertion leaves this helper alone, not the test that called it. It guards the
  // dereferences below; the caller carries on after a null.
  ASSERT_NE(info, nullptr);
  // The authentication id has a parameter of its own because its source differs by mode: a token
  // record brings it back, while preference mode has no entry for it and yields empty text.
  EXPECT_EQ(info->AuthId(), authId);
  // The fixture's UserInfo passes true here and "external" for ExternalAuth, so false and empty
  // text show that these two values are not carried through storage.
  EXPECT_FALSE(info->IsVerified());
  EXPECT_EQ(info->ScreenName(), id);
  EXPECT_EQ(info->EmailId(), id);
  EXPECT_EQ(info->LoginId(), id);
  EXPECT_EQ(info->LastName(), lastName);
  EXPECT_EQ(info->FirstName(), firstName);
  EXPECT_EQ(info->ExternalAuth(), u"");
}

// Round trip in preference mode: both sets are saved, the raw entries are checked first, then the
// record that the reopen built from them.
TEST_F(PersistenceTest, PreferenceModeStoresEveryEntryAndLoadsTheRecordBack) {
  UseMode(StorageMode::kPreferences);
  OrlaIdentityManagerCache cache;
  Open();
  // The values are chosen to strain the encoding. '&', '=', '%' and '+' would break the field
  // syntax if left bare, so "a&b=c%d+e" must become a%26b%3dc%25d%2be. The last value mixes
  // two-byte and three-byte characters with a surrogate pair, which must come out as the four
  // bytes %f0%9f%98%80. The second value is absent rather than empty.
  const auto primary = Credentials(u"key with spaces", std::nullopt, u"a&b=c%d+e",
                                   u"\u00e9t\u00e9 \u20ac\U0001F600");
  const auto secondary = MadeUp(u"s");
  cache.CacheSyncParameters(u"primary@example.com", primary, Secret(u"opaque one"));
  cache.SetNexaUserInfo(UserInfo(u"auth-1", u"J\u00fcrgen", u"M\u00fcller"));
  cache.CacheSecondarySyncParameters(u"second@example.com", secondary, Secret(u"opaque two"));
  // This changes the record in memory and writes nothing by itself; the Close below stores the
  // names.
  cache.GetRecord()->SecondaryUserInfo(UserInfo(u"auth-2", u"Bo", u"Ng"));
  Close();
  Open();
  EXPECT_EQ(Pref("NEXA_USER_IDENTITY"), "primary@example.com");
  EXPECT_EQ(Pref("NEXA_OPAQUE_TOKEN"), "opaque one");
  // Names are stored in the code page, UTF-8 here, so U+00FC becomes the bytes c3 bc. The hex
  // escape ends because 'r' is no hex digit; a following letter from a to f would be taken into
  // the escape.
  EXPECT_EQ(Pref("NEXA_USER_FIRST_NAME"), "J\xc3\xbcrgen");
  EXPECT_EQ(Pref("NEXA_USER_LAST_NAME"), "M\xc3\xbcller");
  EXPECT_EQ(Pref("NEXA_USER_IDENTITY_SECONDARY"), "second@example.com");
  EXPECT_EQ(Pref("NEXA_OPAQUE_TOKEN_SECONDARY"), "opaque two");
  EXPECT_EQ(Pref("NEXA_USER_FIRST_NAME_SECONDARY"), "Bo");
  EXPECT_EQ(Pref("NEXA_USER_LAST_NAME_SECONDARY"), "Ng");
  // Credential text: form-URL encoded (a space as '+'), an absent value as an empty field,
  // and stored only encrypted.
  EXPECT_EQ(DecryptedPref("OAUTH_CREDENTIALS"),
            "AccessKey=key+with+spaces&AccessKeySecret=&ConsumerKey=a%26b%3dc%25d%2be"
            "&ConsumerKeySecret=%c3%a9t%c3%a9+%e2%82%ac%f0%9f%98%80");
  EXPECT_EQ(DecryptedPref("OAUTH_CREDENTIALS_SECONDARY"),
            "AccessKey=s-ak-7Qx3&AccessKeySecret=s-as-Lm28&ConsumerKey=s-ck-Zr51"
            "&ConsumerKeySecret=s-cs-Hd94");
  // The raw entry must not show the field names of the text that DecryptedPref has just returned.
  EXPECT_THAT(*Pref("OAUTH_CREDENTIALS"), Not(testing::HasSubstr("AccessKey")));
  // RecordCount may give no number; value_or(0) counts that as no records, which is what
  // preference mode should leave.
  EXPECT_EQ(standins::installer::RecordCount(InstallerDir()).value_or(0), 0U);

  const auto record = cache.GetRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->NexaUserID(), u"primary@example.com");
  EXPECT_EQ(record->OpaqueToken(), u"opaque one");
  // The matcher tells an absent value from an empty one, so the expected set has to change before
  // it is compared with the loaded one.
  primary->AccessKeySecret(u"");  // an absent value comes back as empty text
  EXPECT_THAT(record->Credentials(), SameCredentialValues(primary));
  // "auth-1" was set before the close, yet the expected id is empty, since preference mode does
  // not store it.
  ExpectRebuiltUserInfo(record->UserInfo(), u"primary@example.com", u"", u"J\u00fcrgen",
                        u"M\u00fcller");
  EXPECT_EQ(record->SecondaryNexaUserID(), u"second@example.com");
  EXPECT_EQ(record->SecondaryOpaqueToken(), u"opaque two");
  EXPECT_THAT(record->SecondaryCredentials(), SameCredentialValues(secondary));
  ExpectRebuiltUserInfo(record->SecondaryUserInfo(), u"second@example.com", u"", u"Bo", u"Ng");

  // Without the identity-manager key the credentials cannot be read; the rest still loads.
  standins::host::SetIdentityManagerKey({});
  // Loading directly avoids a Close, whose save would run without the key and could change the
  // entries this step wants to read.
  cache.LoadRecordFromDB();
  // A load installs a new record object, so the null credentials below come from this load and are
  // not the old record after a change.
  ASSERT_NE(cache.GetRecord(), record);
  EXPECT_EQ(cache.GetRecord()->Credentials(), nullptr);
  EXPECT_EQ(cache.GetRecord()->SecondaryCredentials(), nullptr);
  EXPECT_EQ(cache.GetRecord()->OpaqueToken(), u"opaque one");
  // Credentials that cannot be decrypted leave a null set and no message.
  EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(PersistenceTest, TheSwitchIsReadThroughTheProfileReaderWithTheCallersName) {
  UseMode(StorageMode::kPreferences);
  OrlaIdentityManagerCache cache;
  Open();
  // Drops the entries that building the cache and opening the file left in the journal, so that
  // the list below belongs to one save.
  ClearJournal();
  cache.CacheSyncParameters(u"user", nullptr, u"");
  std::vector<std::string> reads;
  for (const auto& entry : standins::CallJournal::Global().Entries()) {
    if (entry.operation == "_UtilGetPrivateProfileInt") reads.push_back(entry.detail);
  }
  // ElementsAre with a single matcher also demands exactly one read for the save. default=1 is
  // what selects file mode when the settings file or its key is absent. StartsWith leaves the line
  // number open, so moving code inside the cache does not break the test.
  EXPECT_THAT(reads, ElementsAre(StartsWith("section=MISC key=AUTH_TOKENS_FROM_FILE default=1 "
                                            "source=OrlaIdentityManagerCache line=")));
}

TEST_F(PersistenceTest, ASaveWithoutUserInfoKeepsTheStoredNames) {
  UseMode(StorageMode::kPreferences);
  OrlaIdentityManagerCache cache;
  Open();
  // This save stores the identity without names. SetNexaUserInfo then changes just the record, and
  // the next CacheSyncParameters replaces that record, so Ann Lee is lost before any save could
  // write her.
  cache.CacheSyncParameters(u"user", nullptr, u"");
  cache.SetNexaUserInfo(UserInfo(u"", u"Ann", u"Lee"));
  cache.CacheSyncParameters(u"user", nullptr, u"");  // a new record without user information
  EXPECT_EQ(Pref("NEXA_USER_FIRST_NAME").value_or(""), "");  // never saved with user information

  // This time Close follows directly, so its save does write the names.
  cache.GetRecord()->UserInfo(UserInfo(u"", u"Ann", u"Lee"));
  Close();
  Open();
  // The identity equals the stored one, so missing user information means "leave the names alone".
  // For a different identity the names would be cleared, as NewIdentityTest shows.
  cache.CacheSyncParameters(u"user", nullptr, u"");
  EXPECT_EQ(Pref("NEXA_USER_FIRST_NAME"), "Ann");
  EXPECT_EQ(Pref("NEXA_USER_LAST_NAME"), "Lee");
  // This close saves the record without user information once more; the names must survive that
  // save too.
  Close();
  Open();
  ExpectRebuiltUserInfo(cache.GetRecord()->UserInfo(), u"user", u"", u"Ann", u"Lee");
}

// The first save into a file writes the identity last, after every entry holds its value or
// was cleared; a write that failed (here the opaque token's) is cleared.
TEST_F(PersistenceTest, AFailedPreferenceWriteDoesNotStopTheSave) {
  UseMode(StorageMode::kPreferences);
  OrlaIdentityManagerCache cache;
  Open();
  // With no further arguments the fault hits the first write and lets later ones pass. A new file
  // has no stored identity to empty beforehand, so that first write is the opaque token.
  standins::host::Faults().Arm({"SetUserDBPreference", standins::FaultKind::kFail});
  cache.CacheSyncParameters(u"user", MadeUp(u"p"), Secret(u"opaque-Fe72"));
  // The identity is written although an earlier entry failed. That is sound because the failed
  // entry was cleared and so holds nothing of another identity.
  EXPECT_EQ(Pref("NEXA_USER_IDENTITY"), "user");
  EXPECT_EQ(Pref("NEXA_OPAQUE_TOKEN"), "");  // the write that failed
  EXPECT_THAT(DecryptedPref("OAUTH_CREDENTIALS"), Not(IsEmpty()));
  // With no secondary set saved, its identity entry reads as empty text rather than as missing.
  EXPECT_EQ(Pref("NEXA_USER_IDENTITY_SECONDARY"), "");
  EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(PersistenceTest, AnEmptyIdentityMeansNothingIsStored) {
  UseMode(StorageMode::kPreferences);
  OrlaIdentityManagerCache cache;
  Open();
  // Both saves go through, but the primary identity they store is empty.
  cache.CacheSyncParameters(u"", MadeUp(u"p"), Secret(u"opaque-Jc85"));
  cache.CacheSecondarySyncParameters(u"second", MadeUp(u"s"), u"");
  Close();
  Open();
  // The primary identity entry decides whether a load yields a record at all. The secondary set is
  // stored under "second", as checked below, and still does not load by itself.
  EXPECT_FALSE(cache.IsLoaded());
  EXPECT_EQ(Pref("NEXA_USER_IDENTITY"), "");
  // The credentials were written even without an identity; their presence does not make the file
  // count as loaded.
  EXPECT_THAT(DecryptedPref("OAUTH_CREDENTIALS"), Not(IsEmpty()));
  EXPECT_EQ(Pref("NEXA_USER_IDENTITY_SECONDARY"), "second");
}

// In file mode credentials are saved only under an identity: an empty one, primary or
// secondary, gets no token record.
TEST_F(PersistenceTest, FileModeSavesNoTokenRecordForAnEmptyIdentity) {
  for (const bool emptyPrimary : {true, false}) {
    SCOPED_TRACE(emptyPrimary ? "empty primary identity" : "empty secondary identity");
    OrlaIdentityManagerCache cache;
    Open();
    // Round one saves "" and "secondary", round two "primary" and "". Without a settings file both
    // rounds run in file mode.
    cache.CacheSyncParameters(emptyPrimary ? u"" : u"primary", MadeUp(u"p"), u"");
    cache.CacheSecondarySyncParameters(emptyPrimary ? u"secondary" : u"", MadeUp(u"s"), u"");
    Close();

    EXPECT_EQ(TokenRecord(""), std::nullopt);
    const std::string named = emptyPrimary ? "secondary" : "primary";
    // MadeUp builds equal values from an equal tag, so a second call can stand for the saved set.
    // The authentication id is empty because no user information was set.
    EXPECT_EQ(TokenRecord(named), ExpectedToken(*MadeUp(emptyPrimary ? u"s" : u"p"), ""));
    EXPECT_EQ(standins::installer::RecordCount(InstallerDir()), 1u);
    // Both rounds share the installer folder. Without this erase the second round would count two
    // records instead of one.
    EXPECT_TRUE(standins::installer::EraseRecord(InstallerDir(), kLicence, named));
    EXPECT_THAT(Messages(), IsEmpty());
  }
}

TEST_F(PersistenceTest, FileModeKeepsCredentialsAndAuthIdsInTheTokenStore) {
  // No settings file: file mode is the default.
  OrlaIdentityManagerCache cache;
  Open();
  // The absent fourth value is written to the token record as empty text, which is why the
  // expected set is changed to match after the load.
  const auto primary = Credentials(u"p-ak-7Qx3", u"p-as-Lm28", u"p-ck-Zr51", std::nullopt);
  const auto secondary = MadeUp(u"s");
  cache.CacheSyncParameters(u"primary", primary, Secret(u"opaque one"));
  // The record is there before any close, because CacheSyncParameters saves at once. Its
  // authentication id is still empty; the close's save fills in "auth-primary".
  EXPECT_EQ(TokenRecord("primary"), ExpectedToken(*primary, ""));
  cache.SetNexaUserInfo(UserInfo(u"auth-primary", u"Ann", u"Lee"));
  cache.CacheSecondarySyncParameters(u"secondary", secondary, Secret(u"opaque two"));
  cache.GetRecord()->SecondaryUserInfo(UserInfo(u"auth-secondary", u"Bo", u"Ng"));
  Close();

  EXPECT_EQ(TokenRecord("primary"), ExpectedToken(*primary, "auth-primary"));
  EXPECT_EQ(TokenRecord("secondary"), ExpectedToken(*secondary, "auth-secondary"));
  Open();
  // In file mode credentials and opaque tokens must stay out of the preferences. An entry never
  // written and one that was cleared are both accepted.
  for (const char* name : {"NEXA_OPAQUE_TOKEN", "OAUTH_CREDENTIALS", "NEXA_OPAQUE_TOKEN_SECONDARY",
                           "OAUTH_CREDENTIALS_SECONDARY"}) {
    EXPECT_EQ(Pref(name).value_or(""), "") << name;
  }
  // Names remain preference entries in file mode as well; the token record has no field for them.
  EXPECT_EQ(Pref("NEXA_USER_FIRST_NAME_SECONDARY"), "Bo");

  const auto record = cache.GetRecord();
  ASSERT_NE(record, nullptr);
  // "opaque one" was passed to the save but stored in neither place, so it does not come back.
  EXPECT_EQ(record->OpaqueToken(), u"");
  EXPECT_EQ(record->SecondaryOpaqueToken(), u"");
  primary->ConsumerKeySecret(u"");
  EXPECT_THAT(record->Credentials(), SameCredentialValues(primary));
  EXPECT_THAT(record->SecondaryCredentials(), SameCredentialValues(secondary));
  ExpectRebuiltUserInfo(record->UserInfo(), u"primary", u"auth-primary", u"Ann", u"Lee");
  ExpectRebuiltUserInfo(record->SecondaryUserInfo(), u"secondary", u"auth-secondary", u"Bo", u"Ng");
  EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(PersistenceTest, AFileModeLoadMovesPreferenceCredentialsIntoTheTokenStore) {
  UseMode(StorageMode::kPreferences);
  OrlaIdentityManagerCache cache;
  Open();
  // Kept apart for the checks after the move; the secondary set needs no such variable because it
  // is expected to be missing.
  const auto primary = MadeUp(u"p");
  cache.CacheSyncParameters(u"primary", primary, u"");
  cache.CacheSecondarySyncParameters(u"secondary", MadeUp(u"s"), u"");
  Close();

  // The switch changes while the file is closed, so the stored entries date from preference mode
  // and the next load runs in file mode.
  WriteSwitch(2);  // any value but 0 selects file mode
  Open();
  ASSERT_TRUE(cache.IsLoaded());
  EXPECT_THAT(cache.GetRecord()->Credentials(), SameCredentialValues(primary));
  EXPECT_EQ(cache.GetRecord()->SecondaryCredentials(), nullptr);  // no migration for it
  EXPECT_EQ(cache.GetRecord()->UserInfo()->AuthId(), u"");
  // The load itself wrote this record, from the text in OAUTH_CREDENTIALS; no save has run since
  // the switch changed.
  EXPECT_EQ(TokenRecord("primary"), ExpectedToken(*primary, ""));
  EXPECT_EQ(TokenRecord("secondary"), std::nullopt);
  EXPECT_THAT(DecryptedPref("OAUTH_CREDENTIALS"), Not(IsEmpty()));  // left as it was
  // Each identity is looked up once and misses. The primary miss is made good from the
  // preferences, while the secondary one has no such fallback and ends in the third message.
  // ElementsAre fixes the order as well as the texts.
  EXPECT_THAT(Messages(),
              ElementsAre(Info(u"PAT: User data not found."), Info(u"PAT: User data not found."),
                          Info(u"Could not read user data.")));

  // The next load reads the token record, not the preference.
  const auto moved = MadeUp(u"m");
  // The token record now holds the "m" set while the preference still holds "p", so the loaded
  // values tell which source was used.
  ASSERT_TRUE(standins::installer::PutRecord(InstallerDir(), kLicence, "primary",
                                             ExpectedToken(*moved, "")));
  cache.LoadRecordFromDB();
  EXPECT_THAT(cache.GetRecord()->Credentials(), SameCredentialValues(moved));
  EXPECT_EQ(cache.GetRecord()->UserInfo()->AuthId(), u"");
}

TEST_F(PersistenceTest, APreferenceModeLoadDoesNotFindCredentialsSavedInFileMode) {
  UseMode(StorageMode::kTokenStore);
  OrlaIdentityManagerCache cache;
  Open();
  cache.CacheSyncParameters(u"user", MadeUp(u"p"), Secret(u"opaque-Rb33"));
  Close();
  // Proves that the credentials really were stored; otherwise the null set below would show
  // nothing.
  ASSERT_TRUE(TokenRecord("user").has_value());

  UseMode(StorageMode::kPreferences);
  Open();
  ASSERT_TRUE(cache.IsLoaded());
  // The move works in one direction: a file-mode load falls back to the preferences, a
  // preference-mode load does not look into the token store.
  EXPECT_EQ(cache.GetRecord()->Credentials(), nullptr);
  EXPECT_EQ(cache.GetRecord()->OpaqueToken(), u"");
}

TEST_F(PersistenceTest, FailingTokenStoreCallsAreLoggedAndTheSaveGoesOn) {
  OrlaIdentityManagerCache cache;
  Open();
  // Saved without credentials first. The sets are then put into the record directly, so the first
  // attempt to store them is the save made by Close, after the fault is armed.
  cache.CacheSyncParameters(u"primary", nullptr, u"");
  cache.GetRecord()->Credentials(MadeUp(u"p"));
  cache.GetRecord()->SecondaryNexaUserID(u"secondary");
  cache.GetRecord()->SecondaryCredentials(MadeUp(u"s"));
  cache.GetRecord()->SecondaryUserInfo(UserInfo(u"", u"Bo", u"Ng"));
  // Skips no call and keeps failing, so the primary and the secondary token save both hit it.
  standins::installer::Faults().Arm({"SaveOauthData", standins::FaultKind::kFail, 0, true});

  Close();
  // Each failing place has its own text: "2" marks an ordinary primary save, while "1" marks the
  // move during a load.
  EXPECT_THAT(Messages(), ElementsAre(Error(u"Failed to save user data 2."),
                                      Error(u"Failed save secondary user data.")));
  EXPECT_EQ(standins::installer::RecordCount(InstallerDir()).value_or(0), 0U);
  Open();
  // The preference entries of the secondary set are written although its token save failed.
  EXPECT_EQ(Pref("NEXA_USER_IDENTITY_SECONDARY"), "secondary");
  EXPECT_EQ(Pref("NEXA_USER_LAST_NAME_SECONDARY"), "Ng");
}

TEST_F(PersistenceTest, ATokenStoreThatCannotStartIsSkippedWithoutMessagesOfTheCache) {
  OrlaIdentityManagerCache cache;
  Open();
  // Armed after Open, so the messages counted below start with the first save.
  standins::installer::Faults().Arm({"Initialize", standins::FaultKind::kFail, 0, true});
  cache.CacheSyncParameters(u"primary", MadeUp(u"p"), u"");
  cache.CacheSecondarySyncParameters(u"secondary", MadeUp(u"s"), u"");
  EXPECT_EQ(Pref("NEXA_USER_IDENTITY_SECONDARY"), "secondary");
  cache.LoadRecordFromDB();
  // The load replaced the record, so the sets given to the two saves are gone from memory too;
  // nothing had stored them.
  EXPECT_EQ(cache.GetRecord()->Credentials(), nullptr);
  EXPECT_EQ(cache.GetRecord()->SecondaryCredentials(), nullptr);
  // Only the token store's own message, once per save and per load attempt.
  EXPECT_THAT(Messages(), testing::Each(Error(u"PAT: Failed initialize.")));
  // The exact count matters: a retry or a needless attempt to start the store would raise it above
  // five.
  EXPECT_THAT(Messages(), testing::SizeIs(5));
  EXPECT_EQ(standins::installer::RecordCount(InstallerDir()).value_or(0), 0U);
}

TEST_F(PersistenceTest, AFailedMigrationIsLoggedAndTheCredentialsStayInTheRecord) {
  UseMode(StorageMode::kPreferences);
  OrlaIdentityManagerCache cache;
  Open();
  const auto primary = MadeUp(u"p");
  cache.CacheSyncParameters(u"primary", primary, u"");
  // The mode changes with the file still open. The switch is read when a load or save runs, so the
  // next load already acts in file mode.
  UseMode(StorageMode::kTokenStore);
  standins::installer::Faults().Arm({"SaveOauthData", standins::FaultKind::kFail, 0, true});

  cache.LoadRecordFromDB();
  // The set read from the preferences is kept in the record even though its token record could not
  // be written.
  EXPECT_THAT(cache.GetRecord()->Credentials(), SameCredentialValues(primary));
  EXPECT_THAT(Messages(), ElementsAre(Info(u"PAT: User data not found."),
                                      Error(u"Failed to save user data 1.")));
}

// --- Erasing ---

TEST_F(PersistenceTest, ErasingWithoutARecordTouchesNothing) {
  OrlaIdentityManagerCache cache;
  Open();
  // Clears the calls made by opening, so that an empty list below means the erases made none. Not
  // even the switch is read when there is no record.
  ClearJournal();
  cache.DeleteOAuthTokensForthisUser();
  cache.DeleteOAuthTokensForthisUserSecondary();
  cache.DeleteNexaUserIDForthisUser();
  EXPECT_FALSE(cache.IsLoaded());
  EXPECT_THAT(HostCalls(), IsEmpty());
}

TEST_F(PersistenceTest, PreferenceModeErasesClearTheCredentialEntriesOfAnOpenFile) {
  UseMode(StorageMode::kPreferences);
  OrlaIdentityManagerCache cache;
  Open();
  cache.CacheSyncParameters(u"primary", MadeUp(u"p"), Secret(u"opaque-Yt61"));
  cache.CacheSecondarySyncParameters(u"secondary", MadeUp(u"s"), Secret(u"opaque-Wq07"));
  // Held so the checks can show that an erase changes the current record in place.
  const auto record = cache.GetRecord();

  ClearJournal();
  cache.DeleteOAuthTokensForthisUser();
  // The switch is read before the test for an open company file.
  EXPECT_THAT(HostCalls(),
              ElementsAre("GetDirectoryFromId", "_UtilGetPrivateProfileInt", "GetActiveFileMgr",
                          "SetUserDBPreference", "SetUserDBPreference"));
  EXPECT_EQ(record->Credentials(), nullptr);
  EXPECT_EQ(record->OpaqueToken(), u"");
  EXPECT_EQ(Pref("OAUTH_CREDENTIALS"), "");
  EXPECT_EQ(Pref("NEXA_OPAQUE_TOKEN"), "");
  // Each erase is limited to its own set; the secondary one is untouched until its own call.
  EXPECT_NE(record->SecondaryCredentials(), nullptr);
  EXPECT_EQ(Pref("NEXA_OPAQUE_TOKEN_SECONDARY"), "opaque-Wq07");

  cache.DeleteOAuthTokensForthisUserSecondary();
  EXPECT_EQ(record->SecondaryCredentials(), nullptr);
  EXPECT_EQ(record->SecondaryOpaqueToken(), u"");
  EXPECT_EQ(Pref("OAUTH_CREDENTIALS_SECONDARY"), "");
  EXPECT_EQ(Pref("NEXA_OPAQUE_TOKEN_SECONDARY"), "");

  // A save of the same identity without credentials keeps what is stored. The reopened file is
  // therefore free of them because the erases cleared the entries themselves, not because of this
  // close.
  Close();
  Open();
  EXPECT_EQ(cache.GetRecord()->Credentials(), nullptr);
  EXPECT_EQ(cache.GetRecord()->SecondaryCredentials(), nullptr);
}

TEST_F(PersistenceTest, FileModeErasesRemoveTokenRecordsAndOnlyThePrimaryClearsPreferences) {
  UseMode(StorageMode::kTokenStore);
  OrlaIdentityManagerCache cache;
  Open();
  cache.CacheSyncParameters(u"primary", MadeUp(u"p"), u"");
  cache.CacheSecondarySyncParameters(u"secondary", MadeUp(u"s"), u"");
  // A file-mode save writes none of these values, so they are planted by hand to stand for
  // leftovers.
  for (const char* name : {"OAUTH_CREDENTIALS", "NEXA_OPAQUE_TOKEN", "OAUTH_CREDENTIALS_SECONDARY",
                           "NEXA_OPAQUE_TOKEN_SECONDARY"}) {
    PutPref(name, "left from preference mode");
  }

  cache.DeleteOAuthTokensForthisUser();
  EXPECT_EQ(TokenRecord("primary"), std::nullopt);
  // Clearing matters for the primary set because a file-mode load falls back to this entry when
  // the token record is missing; a readable leftover would bring the erased credentials back.
  EXPECT_EQ(Pref("OAUTH_CREDENTIALS"), "");
  EXPECT_EQ(Pref("NEXA_OPAQUE_TOKEN"), "");

  cache.DeleteOAuthTokensForthisUserSecondary();
  EXPECT_EQ(TokenRecord("secondary"), std::nullopt);
  // The secondary entries stay. File mode has no fallback to them, so they cannot refill the set
  // while that mode is in use.
  EXPECT_EQ(Pref("OAUTH_CREDENTIALS_SECONDARY"), "left from preference mode");
  EXPECT_EQ(Pref("NEXA_OPAQUE_TOKEN_SECONDARY"), "left from preference mode");
  EXPECT_EQ(cache.GetRecord()->SecondaryCredentials(), nullptr);
  EXPECT_THAT(Messages(), IsEmpty());

  Close();
  Open();
  EXPECT_EQ(cache.GetRecord()->Credentials(), nullptr);
}

TEST_F(PersistenceTest, FailedTokenRemovalsAreLoggedAndKeepThePreferences) {
  UseMode(StorageMode::kTokenStore);
  OrlaIdentityManagerCache cache;
  Open();
  cache.CacheSyncParameters(u"primary", MadeUp(u"p"), u"");
  cache.CacheSecondarySyncParameters(u"secondary", MadeUp(u"s"), u"");
  PutPref("OAUTH_CREDENTIALS", "left from preference mode");
  // Makes every removal fail, the primary and the secondary one alike.
  standins::installer::Faults().Arm({"DeleteOauthData", standins::FaultKind::kFail, 0, true});

  cache.DeleteOAuthTokensForthisUser();
  cache.DeleteOAuthTokensForthisUserSecondary();
  EXPECT_THAT(Messages(), ElementsAre(Error(u"Failed to remove user data from user file."),
                                      Error(u"Failed to remove secondary user data.")));
  // The preferences are cleared only after the token record was removed; a failed removal leaves
  // both as they were.
  EXPECT_EQ(Pref("OAUTH_CREDENTIALS"), "left from preference mode");
  EXPECT_TRUE(TokenRecord("primary").has_value());
  EXPECT_EQ(cache.GetRecord()->Credentials(), nullptr);  // the record changes anyway
  EXPECT_EQ(cache.GetRecord()->SecondaryCredentials(), nullptr);
}

TEST_F(PersistenceTest, ErasesWithNoFileOpenChangeTheRecordAndTheTokenStoreOnly) {
  for (const auto mode : {StorageMode::kPreferences, StorageMode::kTokenStore}) {
    SCOPED_TRACE(mode == StorageMode::kPreferences ? "preference mode" : "file mode");
    UseMode(mode);
    OrlaIdentityManagerCache first;
    Open();
    // These calls save at once, so everything is stored before the follower takes over and the
    // file closes.
    first.CacheSyncParameters(u"primary", MadeUp(u"p"), u"opaque-Np40");
    first.CacheSecondarySyncParameters(u"secondary", MadeUp(u"s"), u"");
    const OrlaIdentityManagerCache follower;  // takes the notifications: first keeps its record
    Close();

    ClearJournal();
    first.DeleteOAuthTokensForthisUser();
    first.DeleteOAuthTokensForthisUserSecondary();
    // The identity goes last: token records are filed under it, and this call empties it in the
    // record.
    first.DeleteNexaUserIDForthisUser();
    EXPECT_THAT(HostCalls(), Not(Contains("SetUserDBPreference")));
    EXPECT_EQ(first.GetRecord()->Credentials(), nullptr);
    EXPECT_EQ(first.GetRecord()->SecondaryCredentials(), nullptr);
    EXPECT_EQ(first.GetRecord()->NexaUserID(), u"");
    const bool fileMode = mode == StorageMode::kTokenStore;
    // In preference mode there was no record to remove, so these checks carry weight in file mode.
    // They stand before Open because a file-mode load may move credentials from the preferences
    // into a token record again.
    EXPECT_EQ(TokenRecord("primary"), std::nullopt);
    EXPECT_EQ(TokenRecord("secondary"), std::nullopt);

    Open();  // the follower loads what is still stored
    // With no file open the erase could not reach the entry, so the stored identity is still there
    // although the first cache's record has lost it.
    EXPECT_EQ(Pref("NEXA_USER_IDENTITY"), "primary");
    // File mode does not write credentials to this entry, so the check is limited to the round
    // that does.
    if (!fileMode) {
      EXPECT_THAT(DecryptedPref("OAUTH_CREDENTIALS"), Not(IsEmpty()));
    }
    Close();
  }
}

TEST_F(PersistenceTest, AfterDeletingTheIdentityAReopenedFileLoadsNothing) {
  UseMode(StorageMode::kPreferences);
  OrlaIdentityManagerCache cache;
  Open();
  cache.CacheSyncParameters(u"primary", MadeUp(u"p"), u"");
  cache.SetNexaUserInfo(UserInfo(u"", u"Ann", u"Lee"));
  cache.CacheSecondarySyncParameters(u"secondary", MadeUp(u"s"), u"");

  // Only the identity is emptied, in the record and in its entry. Credentials, names and the
  // secondary set stay where they are, and the close's save must not bring the identity back.
  cache.DeleteNexaUserIDForthisUser();
  EXPECT_EQ(cache.GetRecord()->NexaUserID(), u"");
  EXPECT_NE(cache.GetRecord()->Credentials(), nullptr);
  EXPECT_EQ(Pref("NEXA_USER_IDENTITY"), "");
  Close();
  Open();
  EXPECT_FALSE(cache.IsLoaded());
  EXPECT_THAT(DecryptedPref("OAUTH_CREDENTIALS"), Not(IsEmpty()));
  // Leftovers like this one are why a later save under another identity has to clear what it does
  // not write.
  EXPECT_EQ(Pref("NEXA_USER_FIRST_NAME"), "Ann");
  EXPECT_EQ(Pref("NEXA_USER_IDENTITY_SECONDARY"), "secondary");
}

// --- Another identity, no licence number, no settings path ---

class NewIdentityTest : public PersistenceTest, public ::testing::WithParamInterface<StorageMode> {
 protected:
  static void PutEncrypted(const std::string& name, const OAuthCredentials& credentials) {
    DataSyncUtils::CompanyInformationRetriever retriever;
    // Builds the entry in the form a save gives it: encoded as credential text, converted to the
    // code page, then encrypted. A plain PutPref would leave text that does not decrypt to
    // credentials.
    ASSERT_TRUE(retriever.SetUserPreferneceEncrypted(
        name, TandemUtils::ToMultiByte(DataSyncUtils::CredentialText::Encode(credentials))));
  }
};

TEST_P(NewIdentityTest, ASaveOfAnotherIdentityClearsWhatTheStoredOneLeftBehind) {
  const bool fileMode = GetParam() == StorageMode::kTokenStore;
  UseMode(GetParam());
  OrlaIdentityManagerCache cache;
  Open();
  const auto alice = MadeUp(u"alice");
  const auto aliceSecond = MadeUp(u"alice2");
  cache.CacheSyncParameters(u"alice@x", alice, Secret(u"opaque-alice"));
  cache.SetNexaUserInfo(UserInfo(u"", u"Alice", u"Smith"));
  cache.CacheSecondarySyncParameters(u"alice-2@x", aliceSecond, Secret(u"opaque-alice2"));
  cache.GetRecord()->SecondaryUserInfo(UserInfo(u"", u"Al", u"Second"));
  // A file-mode save writes neither of these entries, so without planting them the later check
  // that they are cleared would prove nothing in that mode.
  if (fileMode) {
    // What a preference-mode past left behind: credential text and an opaque token.
    PutEncrypted("OAUTH_CREDENTIALS", *alice);
    PutPref("NEXA_OPAQUE_TOKEN", "opaque-alice");
  }
  Close();

  // The same identities saved without credentials or names keep what is stored.
  Open();
  ASSERT_TRUE(cache.IsLoaded());
  // The loaded record is emptied in place and its identities are kept, so the close's save sees
  // the same owners with nothing to write.
  const auto same = cache.GetRecord();
  same->Credentials(nullptr);
  same->UserInfo(nullptr);
  same->SecondaryCredentials(nullptr);
  same->SecondaryUserInfo(nullptr);
  Close();
  Open();
  ASSERT_TRUE(cache.IsLoaded());
  // The source depends on the mode: the decrypted preference entry in one, the token record in the
  // other. A missing set must erase neither.
  EXPECT_THAT(cache.GetRecord()->Credentials(), SameCredentialValues(alice));
  EXPECT_EQ(cache.GetRecord()->UserInfo()->FirstName(), u"Alice");
  EXPECT_THAT(cache.GetRecord()->SecondaryCredentials(), SameCredentialValues(aliceSecond));
  EXPECT_EQ(cache.GetRecord()->SecondaryUserInfo()->LastName(), u"Second");

  // Another identity without credentials inherits nothing, nor does a new secondary one.
  cache.CacheSyncParameters(u"bob@x", nullptr, u"");
  // The primary and the secondary identity change in separate open periods, so each change is
  // tested as a save over entries already stored.
  Close();
  Open();
  ASSERT_TRUE(cache.IsLoaded());
  cache.CacheSecondarySyncParameters(u"bob-2@x", nullptr, u"");
  Close();
  Open();
  ASSERT_TRUE(cache.IsLoaded());
  const auto bob = cache.GetRecord();
  EXPECT_EQ(bob->NexaUserID(), u"bob@x");
  EXPECT_EQ(bob->Credentials(), nullptr);
  EXPECT_EQ(bob->OpaqueToken(), u"");
  // User information is still rebuilt for bob, with his identity in it and empty names; a name
  // left from Alice would show here.
  ExpectRebuiltUserInfo(bob->UserInfo(), u"bob@x", u"", u"", u"");
  EXPECT_EQ(bob->SecondaryNexaUserID(), u"bob-2@x");
  EXPECT_EQ(bob->SecondaryCredentials(), nullptr);
  ExpectRebuiltUserInfo(bob->SecondaryUserInfo(), u"bob-2@x", u"", u"", u"");
  // In file mode a leftover OAUTH_CREDENTIALS would do more than linger: the next load would find
  // no token record for bob@x and move Alice's credentials into one.
  for (const char* cleared : {"OAUTH_CREDENTIALS", "NEXA_OPAQUE_TOKEN", "NEXA_USER_FIRST_NAME",
                              "NEXA_USER_LAST_NAME", "OAUTH_CREDENTIALS_SECONDARY",
                              "NEXA_USER_FIRST_NAME_SECONDARY", "NEXA_USER_LAST_NAME_SECONDARY"}) {
    EXPECT_EQ(Pref(cleared).value_or(""), "") << cleared;
  }
  // Token records belong to their identity: alice's stay hers, and bob got none of them.
  EXPECT_EQ(TokenRecord("bob@x"), std::nullopt);
  EXPECT_EQ(TokenRecord("bob-2@x"), std::nullopt);
  if (fileMode) {
    // A save under a new identity leaves the earlier identity's token record alone, so Alice would
    // find her credentials again.
    EXPECT_EQ(TokenRecord("alice@x"), ExpectedToken(*alice, ""));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, NewIdentityTest,
                         ::testing::Values(StorageMode::kPreferences, StorageMode::kTokenStore),
                         [](const auto& testInfo) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the "token store" text of PrintTo, with its space, could
                           // not be used.
                           return testInfo.param == StorageMode::kPreferences ? "Preferences"
                                                                              : "TokenStore";
                         });

TEST_F(PersistenceTest, WithoutALicenceNumberNoTokenRecordIsReadWrittenOrRemoved) {
  UseMode(StorageMode::kTokenStore);
  OrlaIdentityManagerCache cache;
  Open();
  const auto current = MadeUp(u"current");
  const auto second = MadeUp(u"second");
  cache.CacheSyncParameters(u"user", current, u"");
  cache.CacheSecondarySyncParameters(u"second", second, u"");
  // Credentials from before file mode still wait in the preferences.
  {
    DataSyncUtils::CompanyInformationRetriever retriever;
    // The "old" set differs from "current", so a load that took it from the preferences would be
    // noticed.
    ASSERT_TRUE(retriever.SetUserPreferneceEncrypted(
        "OAUTH_CREDENTIALS",
        TandemUtils::ToMultiByte(DataSyncUtils::CredentialText::Encode(*MadeUp(u"old")))));
  }
  Close();

  // The host cannot tell the licence number: the token store is not used, and nothing is moved.
  standins::host::SetLicense("", "PRO-27-US");
  ClearJournal();
  Open();
  ASSERT_TRUE(cache.IsLoaded());
  // Two sources hold credentials for this identity, the token record and the old preference entry,
  // and neither may be used while the licence number is unknown.
  EXPECT_EQ(cache.GetRecord()->Credentials(), nullptr);
  EXPECT_EQ(cache.GetRecord()->SecondaryCredentials(), nullptr);
  // This save must not replace the "second" token record with "other". The erase that follows must
  // not remove that record either, but it does empty the set in memory.
  cache.CacheSecondarySyncParameters(u"second", MadeUp(u"other"), u"");
  cache.DeleteOAuthTokensForthisUserSecondary();
  EXPECT_THAT(Messages(), IsEmpty());
  for (const auto& entry : standins::CallJournal::Global().Entries()) {
    if (entry.source == "installer") {
      // Starting the store is allowed; any call that reads, writes or removes a record is not.
      EXPECT_EQ(entry.operation, "Initialize");
    }
  }

  // The host recovers before the file closes: the close's save carries nothing over the record.
  standins::host::SetLicense(kLicence, "PRO-27-US");
  Close();
  // Both sets in memory are null by now, so the close's save writes no credentials even though the
  // licence number is back. Had "other" still been in the record, it would have replaced the
  // stored "second" set.
  EXPECT_EQ(TokenRecord("user"), ExpectedToken(*current, ""));
  EXPECT_EQ(TokenRecord("second"), ExpectedToken(*second, ""));
  EXPECT_EQ(standins::installer::RecordCount(InstallerDir()).value_or(0), 2U);
}

TEST_F(PersistenceTest, WithoutAFullSettingsPathTheSwitchIsNotAsked) {
  // Settings files that would select preference mode, where a relative path would find them.
  tandem_test::ScratchDir planted("tandem-planted");
  std::filesystem::create_directory(planted / "relative");
  // An empty settings directory would lead to the current folder and "relative/" to the one below
  // it, so each gets a file that the matching round could wrongly pick up.
  for (const auto& dir : {planted.Path(), planted / "relative"}) {
    // On POSIX the backslashes are part of one file name, so the file lies directly in the folder.
    std::ofstream(dir / "components\\Services\\PersistentAuthSettings.dat")
        << "[MISC]\nAUTH_TOKENS_FROM_FILE=0\n";
  }
  // Declared after the scratch folder and so destroyed before it, which ends the stay in that
  // folder before the folder's own cleanup.
  const tandem_test::CurrentDirectoryScope inPlantedDirectory(planted.Path());
  for (const char* settingsDir : {"", "relative/"}) {
    SCOPED_TRACE(std::string("settings directory \"") + settingsDir + "\"");
    standins::host::SetDirectory(BaseDirectory::MachineSettings, settingsDir);
    OrlaIdentityManagerCache cache;
    Open();
    ClearJournal();
    const auto credentials = MadeUp(u"p");
    cache.CacheSyncParameters(u"user", credentials, u"");
    // File mode, the default, without asking the profile reader.
    EXPECT_EQ(TokenRecord("user"), ExpectedToken(*credentials, ""));
    // Had the planted file been read, its 0 would have selected preference mode and the
    // credentials would be here.
    EXPECT_EQ(Pref("OAUTH_CREDENTIALS").value_or(""), "");
    EXPECT_THAT(HostCalls(), Not(Contains("_UtilGetPrivateProfileInt")));
    // A read of the switch that discards the path says so; nothing else is said but the
    // store's note of a record it does not hold yet.
    const auto notFull = tandem_test::Warning(
        u"Settings file not read: its path is not a full path (no full settings directory); "
        u"credentials are kept in the token store");
    EXPECT_THAT(Messages(), Contains(notFull));
    // The store's note can appear in the second round: the company file still names "user", but
    // the first round erased its token record, so Open looks for a record that is gone.
    EXPECT_THAT(Messages(),
                testing::Each(testing::AnyOf(notFull, Info(u"PAT: User data not found."))));
    Close();
    // Erased after Close, since the close saves the record again and would write the token record
    // back. Without the erase the second round could pass on the first round's record.
    ASSERT_TRUE(standins::installer::EraseRecord(InstallerDir(), kLicence, "user"));
  }
}

}  // namespace
}  // namespace identity_test
