// The identity cache's record operations and how the record follows company-file open and close
// through the notifier.
#if defined(_WIN32)
#define NOMINMAX
#include <windows.h>
#endif
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "IdentityCacheFixture.h"
#include "TandemUtils/sync_setup/CompanyFileSyncStarter.h"
#include "standins/SyncClientControl.h"

namespace identity_test {
namespace {

using ::testing::IsEmpty;
using ::testing::Not;

// Runs each test below with preferences as the storage mode, so values the cache saves can be read
// back with Pref and DecryptedPref.
class CacheTest : public IdentityCacheTest {
 protected:
  void SetUp() override {
    IdentityCacheTest::SetUp();
    UseMode(StorageMode::kPreferences);
  }
};

// The notifier follows the cache built last. The first cache drops out of open and close handling,
// but its record stays usable by whoever holds it.
TEST_F(CacheTest, SecondCacheTakesOverNotificationsWhileTheFirstKeepsItsRecord) {
  OrlaIdentityManagerCache first;
  Open();
  first.CacheSyncParameters(u"first-user", MadeUp(u"p"), u"token");
  EXPECT_TRUE(*Notifier().FollowingCache() == first);
  OrlaIdentityManagerCache second;  // loads what the first one saved
  EXPECT_TRUE(*Notifier().FollowingCache() == second);
  ASSERT_TRUE(second.IsLoaded());
  EXPECT_EQ(second.GetRecord()->NexaUserID(), u"first-user");
  const auto firstRecord = first.GetRecord();
  // Compares pointers, not contents. The two caches must hold separate records, or the edit to the
  // first one below would also show in the second.
  EXPECT_NE(second.GetRecord(), firstRecord);

  // This edit exists only in memory. Had closing saved the first cache, the preference read after
  // reopening would be "changed-in-first" instead of "first-user".
  firstRecord->NexaUserID(u"changed-in-first");
  Close();
  EXPECT_FALSE(second.IsLoaded());
  EXPECT_EQ(first.GetRecord(), firstRecord);  // neither saved nor forgotten

  Open();
  EXPECT_EQ(Pref("NEXA_USER_IDENTITY"), "first-user");
  ASSERT_TRUE(second.IsLoaded());
  EXPECT_EQ(second.GetRecord()->NexaUserID(), u"first-user");
  EXPECT_EQ(first.GetRecord(), firstRecord);  // not reloaded
}

TEST_F(CacheTest, CredentialsCachedWithNoFileOpenAreWrittenIntoTheNextFileOpened) {
  // Declared outside the inner scope so that the record can still be compared by pointer after the
  // cache object that made it is destroyed.
  std::shared_ptr<OrlaIdentityManagerRecord> cached;
  {
    OrlaIdentityManagerCache cache;
    Open();
    // Gives the file an identity of its own. The next opening then has something it could load,
    // and the checks can tell whether the waiting credentials won over it.
    cache.CacheSyncParameters(u"stored-user", MadeUp(u"old"), u"");
    Close();

    cache.CacheSyncParameters(u"cached-user", MadeUp(u"p"), Secret(u"opaque-Kz19"));
    EXPECT_TRUE(Notifier().HasUnassociatedTokens());
    cached = cache.GetRecord();
  }  // the caller's cache object is gone; the notifier still follows its cache

  Open();
  EXPECT_FALSE(Notifier().HasUnassociatedTokens());
  // Loading would have built another record holding "stored-user". The same pointer shows that the
  // waiting record was kept and written out.
  EXPECT_EQ(Notifier().FollowingCache()->GetRecord(), cached);  // nothing was loaded
  EXPECT_EQ(Pref("NEXA_USER_IDENTITY"), "cached-user");
  EXPECT_EQ(Pref("NEXA_OPAQUE_TOKEN"), "opaque-Kz19");
  // The four values carry the "p" given to MadeUp for the waiting record. A leftover of the
  // earlier set would show "old" in its place.
  EXPECT_EQ(DecryptedPref("OAUTH_CREDENTIALS"),
            "AccessKey=p-ak-7Qx3&AccessKeySecret=p-as-Lm28&ConsumerKey=p-ck-Zr51"
            "&ConsumerKeySecret=p-cs-Hd94");
}

TEST_F(CacheTest, CacheSyncParametersStartsAFreshRecordAndTheSecondarySetKeepsThePrimary) {
  OrlaIdentityManagerCache cache;
  cache.SetNexaUserInfo(UserInfo(u"", u"Ann", u"Lee"));  // no record: ignored
  EXPECT_FALSE(cache.IsLoaded());

  cache.CacheSyncParameters(u"user-1", MadeUp(u"one"), u"t1");
  // The secondary set, both user information objects and status 7 give the record something to
  // lose. Without them, the null, empty and zero checks after the next CacheSyncParameters would
  // prove nothing.
  cache.CacheSecondarySyncParameters(u"second-1", MadeUp(u"s"), u"s1");
  const auto info = UserInfo(u"auth", u"Ann", u"Lee");
  cache.SetNexaUserInfo(info);
  EXPECT_EQ(cache.GetRecord()->UserInfo(), info);  // the object itself, not a copy
  cache.GetRecord()->SecondaryUserInfo(UserInfo(u"", u"Bo", u"Ng"));
  cache.GetRecord()->conditionStatus(7);
  // Holding this pointer keeps the old record alive, so a new record cannot be given the same
  // address and the comparison below is reliable.
  const auto before = cache.GetRecord();

  const auto credentials = MadeUp(u"three");
  cache.CacheSyncParameters(u"user-2", credentials, u"t2");
  const auto record = cache.GetRecord();
  ASSERT_NE(record, before);
  EXPECT_EQ(record->Credentials(), credentials);
  EXPECT_EQ(record->OpaqueToken(), u"t2");
  EXPECT_EQ(record->NexaUserID(), u"user-2");
  EXPECT_EQ(record->UserInfo(), nullptr);
  EXPECT_EQ(record->SecondaryCredentials(), nullptr);
  EXPECT_EQ(record->SecondaryOpaqueToken(), u"");
  EXPECT_EQ(record->SecondaryNexaUserID(), u"");
  EXPECT_EQ(record->SecondaryUserInfo(), nullptr);
  EXPECT_EQ(record->conditionStatus(), 0);

  const auto secondary = MadeUp(u"four");
  // Unlike the primary call, this one fills the existing record in place: the pointer, the primary
  // credentials and the primary user stay as they were.
  cache.CacheSecondarySyncParameters(u"second-2", secondary, u"s2");
  EXPECT_EQ(cache.GetRecord(), record);
  EXPECT_EQ(record->Credentials(), credentials);
  EXPECT_EQ(record->NexaUserID(), u"user-2");
  EXPECT_EQ(record->SecondaryCredentials(), secondary);
  EXPECT_EQ(record->SecondaryOpaqueToken(), u"s2");
  EXPECT_EQ(record->SecondaryNexaUserID(), u"second-2");
}

TEST_F(CacheTest, CacheSecondarySyncParametersWithoutARecordChangesNothing) {
  for (const bool fileOpen : {false, true}) {
    SCOPED_TRACE(fileOpen ? "company file open" : "no company file open");
    OrlaIdentityManagerCache cache;
    if (fileOpen) Open();  // nothing stored: the cache stays empty
    // Drops the host calls made while opening, so the SetUserDBPreference check covers just the
    // secondary call.
    ClearJournal();

    cache.CacheSecondarySyncParameters(u"second", MadeUp(u"s"), u"s");
    EXPECT_FALSE(cache.IsLoaded());
    EXPECT_FALSE(Notifier().HasUnassociatedTokens());
    EXPECT_THAT(HostCalls(), Not(testing::Contains("SetUserDBPreference")));
    if (fileOpen) {
      EXPECT_EQ(Pref("NEXA_USER_IDENTITY_SECONDARY"), std::nullopt);
      EXPECT_EQ(Pref("NEXA_USER_IDENTITY"), std::nullopt);
      Close();
    }
  }
}

// CacheUserAuthID and its secondary twin, on the user information they complete.
struct AuthIdTwin {
  const char* name;
  bool (OrlaIdentityManagerCache::*cacheAuthId)(const std::u16string&);
  // UserInfo and SecondaryUserInfo are each overloaded as setter and getter. The table names the
  // same function twice, and the type of each member pointer picks the overload.
  void (OrlaIdentityManagerRecord::*setInfo)(std::shared_ptr<NexaUserInfo>);
  const std::shared_ptr<NexaUserInfo>& (OrlaIdentityManagerRecord::*info)() const;
};

// The returned flag tells whether there was user information to work on, not whether the
// identifier was written: with "old-id" present the call returns true and changes nothing.
TEST_F(CacheTest, CacheUserAuthIdCompletesOnlyAnEmptyIdentifier) {
  const AuthIdTwin twins[] = {
      {"primary", &OrlaIdentityManagerCache::CacheUserAuthID, &OrlaIdentityManagerRecord::UserInfo,
       &OrlaIdentityManagerRecord::UserInfo},
      {"secondary", &OrlaIdentityManagerCache::CacheSecondaryUserAuthID,
       &OrlaIdentityManagerRecord::SecondaryUserInfo,
       &OrlaIdentityManagerRecord::SecondaryUserInfo},
  };
  for (const auto& twin : twins) {
    SCOPED_TRACE(twin.name);
    OrlaIdentityManagerCache cache;
    // The inner parentheses are required, because a function call binds tighter than the .*
    // operator.
    EXPECT_FALSE((cache.*twin.cacheAuthId)(u"new-id"));  // no record
    EXPECT_FALSE(cache.IsLoaded());

    // Null credentials and an empty token are enough to create a record, which separates the case
    // of missing user information from that of a missing record.
    cache.CacheSyncParameters(u"user", nullptr, u"");
    const auto record = cache.GetRecord();
    EXPECT_FALSE((cache.*twin.cacheAuthId)(u"new-id"));  // no user information
    EXPECT_EQ(((*record).*twin.info)(), nullptr);

    const auto withId = std::make_shared<NexaUserInfo>(u"old-id", true, u"scr", u"mail", u"login",
                                                       u"Last", u"First", u"ext");
    ((*record).*twin.setInfo)(withId);
    EXPECT_TRUE((cache.*twin.cacheAuthId)(u"new-id"));
    EXPECT_EQ(((*record).*twin.info)(), withId);
    EXPECT_EQ(withId->AuthId(), u"old-id");

    // The text fields all differ, so two values swapped while the information is completed would
    // fail a check below.
    const auto withoutId = std::make_shared<NexaUserInfo>(u"", true, u"scr", u"mail", u"login",
                                                          u"Last", u"First", u"ext");
    ((*record).*twin.setInfo)(withoutId);
    EXPECT_TRUE((cache.*twin.cacheAuthId)(u"new-id"));
    // Read back through the record rather than through withoutId, so the checks hold whether the
    // object was completed in place or replaced.
    const auto completed = ((*record).*twin.info)();
    ASSERT_NE(completed, nullptr);
    EXPECT_EQ(completed->AuthId(), u"new-id");
    EXPECT_TRUE(completed->IsVerified());
    EXPECT_EQ(completed->ScreenName(), u"scr");
    EXPECT_EQ(completed->EmailId(), u"mail");
    EXPECT_EQ(completed->LoginId(), u"login");
    EXPECT_EQ(completed->LastName(), u"Last");
    EXPECT_EQ(completed->FirstName(), u"First");
    EXPECT_EQ(completed->ExternalAuth(), u"ext");
  }
}

TEST_F(CacheTest, ResetCacheForgetsTheRecordOnlyWithoutAnOpenFile) {
  OrlaIdentityManagerCache cache;
  Open();
  cache.CacheSyncParameters(u"user", nullptr, u"");
  cache.ResetCache();
  EXPECT_TRUE(cache.IsLoaded());
  Close();

  // Closing made the cache forget its record, so a new one is cached here to give the second reset
  // something to remove.
  cache.CacheSyncParameters(u"user", nullptr, u"");
  ASSERT_TRUE(cache.IsLoaded());
  cache.ResetCache();
  EXPECT_FALSE(cache.IsLoaded());
}

TEST_F(CacheTest, AnOpenedNotificationKeepsTheRecordOfALoadedCache) {
  OrlaIdentityManagerCache cache;
  Open();
  cache.CacheSyncParameters(u"user", nullptr, u"stored");
  const auto record = cache.GetRecord();
  // Changed behind the cache's back and not saved. If the repeated notification loaded the file
  // again, the token would return to "stored".
  record->OpaqueToken(u"changed in memory");

  standins::host::Deliver(NotificationKind::CompanyFileOpened, nullptr);
  EXPECT_EQ(cache.GetRecord(), record);
  EXPECT_EQ(record->OpaqueToken(), u"changed in memory");
}

TEST_F(CacheTest, ClosingSavesChangesMadeThroughTheRecordThenForgetsItAndClearsTheKeys) {
  OrlaIdentityManagerCache cache;
  Open();
  const auto credentials = MadeUp(u"p");
  cache.CacheSyncParameters(u"user", credentials, u"");
  cache.SetNexaUserInfo(UserInfo(u"", u"Ann", u"Lee"));
  // No cache method is called after this change, so the save done at closing is what must carry it
  // into the file.
  credentials->AccessKey(Secret(u"changed-by-caller"));  // the record shares this object

  Close();
  EXPECT_FALSE(cache.IsLoaded());
  EXPECT_TRUE(standins::host::IdentityManagerKeyCleared());

  Open();
  ASSERT_TRUE(cache.IsLoaded());
  EXPECT_EQ(cache.GetRecord()->Credentials()->AccessKey(), Text(u"changed-by-caller"));
  EXPECT_EQ(cache.GetRecord()->UserInfo()->FirstName(), u"Ann");
  // The notifier logs errors instead of letting them out, so the log must be empty to show that
  // saving and loading raised none.
  EXPECT_THAT(Messages(), IsEmpty());
}

// A record waits for a file only as long as the followed cache holds it. Resetting that cache or
// building a newer one ends the wait, and the file's own identity must survive.
TEST_F(CacheTest, CredentialsWaitingForAFileGoWithTheRecordThatHeldThem) {
  {
    OrlaIdentityManagerCache cache;
    Open();
    cache.CacheSyncParameters(u"stored-user", MadeUp(u"st"), u"");
    Close();
  }
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "the cache is reset" : "a new cache is built");
    OrlaIdentityManagerCache waiting;
    waiting.CacheSyncParameters(u"waiting-user", MadeUp(u"w"), u"");
    ASSERT_TRUE(Notifier().HasUnassociatedTokens());
    // Optional, so that a second cache is built in one round only, yet lives past the opening
    // below.
    std::optional<OrlaIdentityManagerCache> newer;
    if (reset) {
      waiting.ResetCache();
    } else {
      newer.emplace();
    }

    Open();  // nothing is waiting any more: the file's identity loads as at any opening
    EXPECT_FALSE(Notifier().HasUnassociatedTokens());
    // Asked through the notifier because the followed cache differs by round: the reset one, or
    // the newer one.
    ASSERT_TRUE(Notifier().FollowingCache()->IsLoaded());
    EXPECT_EQ(Notifier().FollowingCache()->GetRecord()->NexaUserID(), u"stored-user");
    // Still "stored-user" in the file. A record that was still waiting would have overwritten it
    // with "waiting-user".
    EXPECT_EQ(Pref("NEXA_USER_IDENTITY"), "stored-user");
    Close();
  }
}

// --- The notifier lets no error into the host's delivery ---

// Makes the calling thread use a code page without "ö" until destroyed: ASCII on POSIX systems,
// 1251 (Russian) on Windows.
class AsciiThread {
 public:
#if defined(_WIN32)
  AsciiThread() : m_previous(GetThreadLocale()) {
    SetThreadLocale(MAKELCID(MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT), SORT_DEFAULT));
  }
  ~AsciiThread() { SetThreadLocale(m_previous); }
#else
  // uselocale installs the new locale for this thread alone and returns the one it replaces, which
  // is kept for the destructor.
  AsciiThread()
      : m_locale(::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr))),
        m_previous(::uselocale(m_locale)) {}
  // The previous locale goes back first, because a locale must not be freed while a thread is
  // using it.
  ~AsciiThread() {
    ::uselocale(m_previous);
    ::freelocale(m_locale);
  }
#endif
  // A copy would restore the locale a second time and, on POSIX, free the same handle twice.
  AsciiThread(const AsciiThread&) = delete;
  AsciiThread& operator=(const AsciiThread&) = delete;

 private:
#if defined(_WIN32)
  LCID m_previous;
#else
  // Must stay declared before m_previous: members are initialized in declaration order, and the
  // initializer of m_previous passes this handle to uselocale.
  locale_t m_locale;
  locale_t m_previous;
#endif
};

// Crosses two events with two causes of failure. In each case the error must be logged once, must
// not reach the host, and must not stop the setup hook subscribed to the same event.
TEST_F(CacheTest, NotifierErrorsAreLoggedAndTheSetupHookOnTheSameDeliveryStillRuns) {
  constexpr char16_t kOpened[] = u"Error while CompanyFileOpened. Exception: ";
  constexpr char16_t kClosed[] = u"Error while CompanyFileClosed. Exception: ";
  const std::u16string raisedRead =
      u"standins::InjectedError: injected fault in host.GetUserDBPreference";
  const std::u16string raisedWrite =
      u"standins::InjectedError: injected fault in host.SetUserDBPreference";
  const std::u16string notInTheCodePage =
      u"TandemUtils::ConversionError: Conversion from WideChar to MultiByte failed.";
  struct Case {
    const char* name;
    bool closing;
    bool unconvertible;  // else the host raises
    std::u16string expected;
  };
  const Case cases[] = {
      {"opened, host raising", false, false, kOpened + raisedRead},
      {"opened, identity not in the code page", false, true, kOpened + notInTheCodePage},
      {"closing, host raising", true, false, kClosed + raisedWrite},
      {"closing, identity not in the code page", true, true, kClosed + notInTheCodePage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A single shared instance, so its setup would carry over into the next case if it were not
    // cleared at the end of the round.
    auto& starter = DataSyncUtils::CompanyFileSyncStarter::Instance();
    OrlaIdentityManagerCache cache;
    // Filled only after the preparation, so that "jörg" is cached, and in the closing case saved,
    // under the normal code page and fails first during the tested delivery.
    std::optional<AsciiThread> ascii;
    if (c.closing) {
      Open();
      cache.CacheSyncParameters(c.unconvertible ? u"j\u00f6rg" : u"user", MadeUp(u"p"), u"");
    } else if (c.unconvertible) {
      // Opening writes a waiting record, which is what forces the conversion. The host-raising
      // case caches nothing, so opening reads the file instead and meets the fault on
      // GetUserDBPreference.
      cache.CacheSyncParameters(u"j\u00f6rg", MadeUp(u"p"), u"");  // waits for the next file
    }
    starter.SetSyncParameters(MadeUp(u"hook"), u"realm-hook");
    starter.StartSetupForCompanyFileAtFileOpen();
    // Counted with the hook already subscribed, so one fewer after closing means that the hook's
    // own handler ran and unsubscribed.
    const std::size_t armed = standins::host::SubscriberCount(NotificationKind::CompanyFileOpened);
    if (c.unconvertible) {
      ascii.emplace();
    } else {
      // Armed last, because CacheSyncParameters with a file open saves at once and would otherwise
      // meet the SetUserDBPreference fault itself.
      standins::host::Faults().Arm(
          {c.closing ? "SetUserDBPreference" : "GetUserDBPreference", standins::FaultKind::kRaise});
    }
    // Discards what the preparation left behind, so the messages, journal entries and
    // constructions counted below belong to the delivery under test.
    standins::trace::Clear();
    ClearJournal();
    standins::sync_client::Reset();

    if (c.closing) {
      Close();
      // A failed save must not keep the identity in memory: the record is forgotten and the key
      // cleared all the same.
      EXPECT_FALSE(cache.IsLoaded());
      EXPECT_TRUE(standins::host::IdentityManagerKeyCleared());
      // The hook's closing handler cleared the setup.
      EXPECT_EQ(standins::host::SubscriberCount(NotificationKind::CompanyFileOpened), armed - 1);
    } else {
      Open();
      // The hook's opened handler ran its setup attempt.
      EXPECT_EQ(standins::sync_client::Constructions(), 1U);
    }
    ascii.reset();
    // Zero means that no exception got out of a subscriber into the host's delivery.
    EXPECT_EQ(standins::CallJournal::Global().Count("host", "SubscriberRaised"), 0U);
    const auto messages = Messages();
    const auto reported = std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
      return m.text.starts_with(c.closing ? kClosed : kOpened);
    });
    EXPECT_EQ(reported, 1);
    // Other messages may be in the log too, so level and text are checked just for the notifier's.
    // Matching the start of the text leaves room for details after the exception message.
    for (const auto& message : messages) {
      if (message.text.starts_with(c.closing ? kClosed : kOpened)) {
        EXPECT_EQ(message.level, tandem_test::Level::kError);
        EXPECT_TRUE(message.text.starts_with(c.expected)) << standins::trace::ToUtf8(message.text);
      }
    }
    // The fault goes before the final Close, which may save a record and would raise again.
    standins::host::Faults().Reset();
    starter.ClearSyncSetupInformation();
    Close();
  }
}

}  // namespace
}  // namespace identity_test
