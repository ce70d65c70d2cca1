// The retriever's per-user preference operations against the stand-in host: what is stored,
// what comes back, and which host calls were and were not made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "TandemUtils/host_access/CompanyInformationRetriever.h"
#include "support/ScratchDir.h"
#include "support/TandemTest.h"

namespace {

using DataSyncUtils::CompanyInformationRetriever;
using standins::FaultKind;
using standins::FaultRule;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Stored and PutPreference address this user directly, while the retriever works for whichever
// user the host has as current. The tests rely on both being the same user at the start.
constexpr uint16_t kUser = 1;
constexpr char kMgr[] = "GetActiveFileMgr";  // taken once, when a retriever is made
// These names have two uses: they arm a fault on one host operation, and they are the entries
// expected from HostCalls, in call order.
constexpr char kKeyLength[] = "GetOrlaIdentityManagerEncryptionKeyLength";
constexpr char kKey[] = "GetOrlaIdentityManagerEncryptionKey";
constexpr char kEncrypt[] = "EncryptSensitiveData";
constexpr char kDecrypt[] = "DecryptSensitiveData";
constexpr char kSet[] = "SetUserDBPreference";
constexpr char kGet[] = "GetUserDBPreference";

// The longest plain value whose cipher text (base64 of nonce, bytes and tag) and terminator
// still fit into the 4096-byte area.
constexpr std::size_t kLongestEncryptable = 3041;

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Each test starts with a known key, an open company file and an empty journal, so the expected
// call lists can be exact. Every value passed through SecretValue is searched for in the journal
// at the end.
class PreferencesTest : public tandem_test::TandemTest {
 protected:
  // The journal is cleared last, so that no call made while setting up can show up in a test's
  // expected list.
  void SetUp() override {
    TandemTest::SetUp();
    // The key is registered like any other secret, so a journal entry that shows it fails the test
    // too.
    m_key = SecretValue("identity-manager key 0123456789");
    standins::host::SetIdentityManagerKey(Bytes(m_key));
    OpenCompanyFile();
    ClearJournal();
  }

  // No secret reaches a trace message (checked by the base) or the call journal, and these
  // operations write no trace message at all.
  void TearDown() override {
    for (const auto& entry : standins::CallJournal::Global().Entries()) {
      for (const auto& secret : m_secrets) {
        EXPECT_EQ(entry.detail.find(secret), std::string::npos)
            << "a secret reached the journal in " << entry.operation << ": " << entry.detail;
      }
    }
    EXPECT_THAT(Messages(), IsEmpty());
    TandemTest::TearDown();
  }

  // Registers the value with this class for the journal search and with the base, then hands it
  // back for use in place. The copy has to be taken before the move. The value must not be empty:
  // find locates empty text in every string, so each journal entry would then count as a leak.
  std::string SecretValue(std::string value) {
    m_secrets.push_back(value);
    return Secret(std::move(value));
  }

  // Asks the host directly and bypasses the retriever, which answers "" both for an entry holding
  // empty text and for one that does not exist. Here the second is nullopt.
  static std::optional<std::string> Stored(const std::string& name) {
    return standins::host::Preference(kUser, name);
  }

  // Writes `value` encrypted with the fixture's key and returns the stored cipher text.
  std::string StoreEncrypted(const std::string& name, const std::string& value) {
    // The write needs a usable key and no armed fault, so tests that loop over failure states
    // restore the host before they call this. Clearing the journal afterwards drops the write's
    // calls, including the kMgr of the temporary retriever.
    EXPECT_TRUE(CompanyInformationRetriever().SetUserPreferneceEncrypted(name, value));
    ClearJournal();
    return Stored(name).value_or("");
  }

  std::string m_key;
  std::vector<std::string> m_secrets;
};

TEST_F(PreferencesTest, PlainEntriesBelongToTheCurrentUserAndEmptyTextIsAValue) {
  CompanyInformationRetriever retriever;
  EXPECT_TRUE(retriever.SetUserPrefernece("Colour", "blue"));
  EXPECT_TRUE(retriever.SetUserPrefernece("Cleared", ""));

  EXPECT_EQ(retriever.GetUserPreference("Colour"), "blue");
  // Only this look into the host shows that the empty text was really written; the next two reads
  // give the same answer for a cleared and a missing entry.
  EXPECT_EQ(Stored("Cleared"), std::optional<std::string>(""));
  EXPECT_EQ(retriever.GetUserPreference("Cleared"), "");
  EXPECT_EQ(retriever.GetUserPreference("NeverWritten"), "");

  // The same retriever is kept across the switch, which shows that the user is determined at each
  // call and not when the retriever is made.
  standins::host::SetCurrentUser(2);
  EXPECT_EQ(retriever.GetUserPreference("Colour"), "");
  EXPECT_TRUE(retriever.SetUserPrefernece("Colour", "green"));
  standins::host::SetCurrentUser(kUser);
  EXPECT_EQ(retriever.GetUserPreference("Colour"), "blue");
}

TEST_F(PreferencesTest, PlainOperationsReportHostFailuresInTheirResult) {
  standins::host::PutPreference(kUser, "Colour", "blue");
  CompanyInformationRetriever retriever;

  standins::host::Faults().Arm({kSet});
  EXPECT_FALSE(retriever.SetUserPrefernece("Colour", "red"));
  EXPECT_EQ(Stored("Colour"), std::optional<std::string>("blue"));

  standins::host::Faults().Arm({kGet});
  EXPECT_EQ(retriever.GetUserPreference("Colour"), "");
  EXPECT_EQ(retriever.GetUserPreference("Colour"), "blue");  // the fault fired once

  // A failed read also empties what the caller's text held before.
  std::string value = "earlier";
  standins::host::Faults().Arm({kGet});
  EXPECT_FALSE(retriever.ReadUserPreference("Colour", value));
  EXPECT_EQ(value, "");

  // What a failing host leaves in the value is not the value.
  standins::host::Faults().Arm({kGet, FaultKind::kFailWithJunk, 0, false, "leftover"});
  EXPECT_EQ(retriever.GetUserPreference("Colour"), "");
}

TEST_F(PreferencesTest, EncryptedValuesRoundTripAndAreNotStoredInTheClear) {
  // The last value is the boundary case. With nonce and tag it comes to 3041 + 28 = 3069 bytes,
  // which base64 turns into 4092 characters, so text and terminator take 4093 of the 4096 bytes.
  const std::vector<std::string> values = {
      SecretValue("access-key-secret"),
      SecretValue("8-bit text \xC3\xA9\xC3\xBC with blanks"),
      SecretValue(std::string(kLongestEncryptable, 'k')),
  };
  for (const auto& value : values) {
    // The size tells the cases apart in a failure message without printing the secret.
    SCOPED_TRACE(value.size());
    CompanyInformationRetriever retriever;
    ASSERT_TRUE(retriever.SetUserPreferneceEncrypted("Secret", value));
    const std::string stored = Stored("Secret").value_or("");
    // Checked first because empty stored text would pass the search below without proving
    // anything.
    EXPECT_THAT(stored, Not(IsEmpty()));
    EXPECT_EQ(stored.find(value), std::string::npos);
    EXPECT_EQ(retriever.GetUserPreferenceDecrypted("Secret"), value);
  }
}

TEST_F(PreferencesTest, EncryptedWriteAndReadAskTheHostForTheKeyEveryTime) {
  CompanyInformationRetriever retriever;
  const std::string value = SecretValue("tok-3f9a");
  ASSERT_TRUE(retriever.SetUserPreferneceEncrypted("Token", value));
  ASSERT_TRUE(retriever.SetUserPreferneceEncrypted("Token", value));
  // The second write asks for length and key again, so nothing of the key is kept between calls.
  // Only kMgr is not repeated, as it belongs to making the retriever.
  EXPECT_THAT(HostCalls(), ElementsAre(kMgr, kKeyLength, kKey, kEncrypt, kSet,  //
                                       kKeyLength, kKey, kEncrypt, kSet));
  ClearJournal();

  EXPECT_EQ(retriever.GetUserPreferenceDecrypted("Token"), value);
  // A read asks for the key before it fetches the entry. kMgr is absent because the retriever was
  // made before the journal was cleared.
  EXPECT_THAT(HostCalls(), ElementsAre(kKeyLength, kKey, kGet, kDecrypt));

  // A key changed between two calls takes effect at the next call.
  standins::host::SetIdentityManagerKey(Bytes(SecretValue("another key")));
  EXPECT_EQ(retriever.GetUserPreferenceDecrypted("Token"), "");
  standins::host::SetIdentityManagerKey(Bytes(m_key));
  // The failed read has not touched the stored text, so the first key still recovers it.
  EXPECT_EQ(retriever.GetUserPreferenceDecrypted("Token"), value);
}

TEST_F(PreferencesTest, AKeyOfOneByteIsAKey) {
  standins::host::SetIdentityManagerKey(Bytes(SecretValue("\x07")));  // a byte no text holds
  CompanyInformationRetriever retriever;
  const std::string value = SecretValue("tok-one-byte-key");
  ASSERT_TRUE(retriever.SetUserPreferneceEncrypted("Token", value));
  EXPECT_EQ(retriever.GetUserPreferenceDecrypted("Token"), value);
}

TEST_F(PreferencesTest, EmptyPlainValueIsStillEncrypted) {
  CompanyInformationRetriever retriever;
  ASSERT_TRUE(retriever.SetUserPreferneceEncrypted("Token", ""));
  const auto entries = standins::CallJournal::Global().Entries();
  const auto encrypt = std::find_if(entries.begin(), entries.end(),
                                    [](const auto& entry) { return entry.operation == kEncrypt; });
  // Must end the test when the call was not made, since the next line dereferences the iterator.
  ASSERT_NE(encrypt, entries.end());
  EXPECT_THAT(encrypt->detail, ::testing::HasSubstr("inputLength=0 "));
  // Nonce and tag are there even for no input, so the cipher text is not empty. That is why the
  // read below does reach kDecrypt, unlike the read of an entry that was cleared with plain empty
  // text.
  EXPECT_THAT(Stored("Token").value_or(""), Not(IsEmpty()));

  ClearJournal();
  EXPECT_EQ(retriever.GetUserPreferenceDecrypted("Token"), "");
  EXPECT_THAT(HostCalls(), ElementsAre(kKeyLength, kKey, kGet, kDecrypt));
}

TEST_F(PreferencesTest, EmptyOrMissingEntryReadsEmptyWithoutDecryption) {
  StoreEncrypted("Token", SecretValue("tok-3f9a"));
  CompanyInformationRetriever retriever;
  ASSERT_TRUE(retriever.SetUserPrefernece("Token", ""));  // how callers clear an entry
  ClearJournal();

  EXPECT_EQ(retriever.GetUserPreferenceDecrypted("Token"), "");
  EXPECT_EQ(retriever.GetUserPreferenceDecrypted("NeverWritten"), "");
  // Both reads stop after kGet. The key is still asked for each time, because that happens before
  // the entry is known to be empty.
  EXPECT_THAT(HostCalls(), ElementsAre(kKeyLength, kKey, kGet, kKeyLength, kKey, kGet));
}

TEST_F(PreferencesTest, WithoutAKeyNothingIsEncryptedWrittenOrRead) {
  const std::vector<std::pair<const char*, std::function<void()>>> noKeyStates = {
      {"length 0", [] { standins::host::SetKeyLengthOverride(0); }},
      {"negative length", [] { standins::host::SetKeyLengthOverride(-1); }},
      {"empty key", [] { standins::host::SetIdentityManagerKey({}); }},
      {"keys cleared", [] { CompanyInformationRetriever().ClearOIMKeys(); }},
  };
  for (const auto& [state, enter] : noKeyStates) {
    SCOPED_TRACE(state);
    standins::host::SetKeyLengthOverride(std::nullopt);
    standins::host::SetIdentityManagerKey(Bytes(m_key));
    const std::string stored = StoreEncrypted("Token", SecretValue("tok-3f9a"));
    enter();
    ClearJournal();

    CompanyInformationRetriever retriever;
    EXPECT_FALSE(retriever.SetUserPreferneceEncrypted("Token", "replacement"));
    EXPECT_EQ(retriever.GetUserPreferenceDecrypted("Token"), "");
    std::string cipherText = "earlier cipher text";
    EXPECT_FALSE(retriever.EncryptUserPreferenceValue("replacement", cipherText));
    EXPECT_EQ(cipherText, "");
    EXPECT_THAT(HostCalls(), ElementsAre(kMgr, kKeyLength, kKeyLength, kKeyLength));
    EXPECT_EQ(Stored("Token"), std::optional<std::string>(stored));
  }
}

TEST_F(PreferencesTest, ClearOIMKeysOnlyAsksTheHostToForgetTheKey) {
  const std::string value = SecretValue("tok-3f9a");
  StoreEncrypted("Token", value);

  CompanyInformationRetriever().ClearOIMKeys();
  EXPECT_THAT(HostCalls(), ElementsAre(kMgr, "ClearKeysOfOrlaIdentityManager"));
  EXPECT_TRUE(standins::host::IdentityManagerKeyCleared());
  EXPECT_EQ(CompanyInformationRetriever().GetUserPreferenceDecrypted("Token"), "");

  // The host supplies its key again when a company file opens. (A folder of the test's own: a
  // fixed name in the shared temporary folder meets the same test of a run beside this one.)
  const tandem_test::ScratchDir scratch("prefs-reopen");
  const std::string path = scratch.Text() + "/prefs_reopen.cf";
  standins::host::CloseCompanyFile();
  OpenCompanyFile(path);
  StoreEncrypted("Token", value);
  CompanyInformationRetriever().ClearOIMKeys();
  standins::host::CloseCompanyFile();
  OpenCompanyFile(path);
  EXPECT_EQ(CompanyInformationRetriever().GetUserPreferenceDecrypted("Token"), value);
  standins::host::CloseCompanyFile();
}

// One host call that fails during an encrypted write: the result is false and the stored
// entry keeps its earlier value.
TEST_F(PreferencesTest, EncryptedWriteFailsAndKeepsTheEntryWhenTheHostFails) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string value;
    // The exact host calls expected, ending with the one that fails or whose result is refused. A
    // list without kSet therefore proves that no attempt to store was made.
    std::vector<std::string> calls;
  };
  // The row whose text does not fit needs no fault, only one byte more than the limit: 3042 + 28 =
  // 3070 bytes take 1024 base64 groups, or 4096 characters, which leaves no room for the
  // terminator.
  const std::vector<Case> cases = {
      {"encryption fails",
       [] { standins::host::Faults().Arm({kEncrypt}); },
       "tok-5d2e",
       {kMgr, kKeyLength, kKey, kEncrypt}},
      {"cipher text does not fit",
       [] {},
       std::string(kLongestEncryptable + 1, 'k'),
       {kMgr, kKeyLength, kKey, kEncrypt}},
      {"storing fails",
       [] { standins::host::Faults().Arm({kSet}); },
       "tok-5d2e",
       {kMgr, kKeyLength, kKey, kEncrypt, kSet}},
      {"no terminator in the area",
       [] { standins::host::SetCryptoFillsWholeArea(true); },
       "tok-5d2e",
       {kMgr, kKeyLength, kKey, kEncrypt}},
      {"encryption writes into the area, then fails",
       [] {
         // The area holds plausible text when the call fails, so the write has to go by the call's
         // result and not by what it finds there.
         standins::host::Faults().Arm({kEncrypt, FaultKind::kFailWithJunk, 0, false, "QUJD"});
       },
       "tok-5d2e",
       {kMgr, kKeyLength, kKey, kEncrypt}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // The order matters: the previous row's fault and setting are removed before the earlier value
    // is stored, and the new ones are arranged after it. Otherwise that preparatory write would
    // fail or use up the fault.
    standins::host::Faults().Reset();
    standins::host::SetCryptoFillsWholeArea(false);
    const std::string earlier = StoreEncrypted("Token", SecretValue("earlier"));
    testCase.arrange();

    EXPECT_FALSE(CompanyInformationRetriever().SetUserPreferneceEncrypted(
        "Token", SecretValue(testCase.value)));
    // The temporary retriever is made after StoreEncrypted has cleared the journal, so each list
    // begins with kMgr.
    EXPECT_EQ(HostCalls(), testCase.calls);
    EXPECT_EQ(Stored("Token"), std::optional<std::string>(earlier));
  }
}

// A value longer than the host's 32-bit length is refused, not cut to that length's low bits.
// It takes 4 GiB of memory, more than the suite may take beside other work, so it runs only
// when TANDEM_LARGE_MEMORY_TESTS is set.
TEST_F(PreferencesTest, AValueBeyondTheHostsLengthIsRefusedNotCut) {
  if (sizeof(std::size_t) <= sizeof(uint32_t)) GTEST_SKIP() << "no text is that long here";
  if (std::getenv("TANDEM_LARGE_MEMORY_TESTS") == nullptr) {
    GTEST_SKIP() << "takes 4 GiB of memory: set TANDEM_LARGE_MEMORY_TESTS=1 to run it";
  }
  // Five bytes beyond what 32 bits count: cut, it would be five letters. The encryption is asked
  // directly: an encrypted write takes its value by copy, which would take 4 GiB more.
  const std::string value(static_cast<std::size_t>(std::numeric_limits<uint32_t>::max()) + 6, 'k');
  std::string cipherText;
  EXPECT_FALSE(CompanyInformationRetriever().EncryptUserPreferenceValue(value, cipherText));
  EXPECT_EQ(cipherText, "");
}

// Every way the stored text can fail to give the plain value back ends in empty text.
TEST_F(PreferencesTest, EncryptedReadGivesEmptyTextWhenTheValueCannotBeRecovered) {
  struct Case {
    const char* name;
    std::function<void(const std::string& stored)> arrange;
    // Tells where the read stopped, which the result cannot show, as it is empty text in every
    // row.
    bool decryptCalled;
  };
  // Puts damaged text straight into the host, past the retriever's encryption.
  const auto restore = [](const std::string& text) {
    standins::host::PutPreference(kUser, "Token", text);
  };
  // The value has 14 bytes, so the cipher text is 14 + 28 = 42 bytes or 56 characters. Cutting
  // four characters leaves 52, still whole base64 groups but three bytes short; cutting one leaves
  // 55, which is not a whole number of groups.
  const std::vector<Case> cases = {
      {"wrong key",
       [](const std::string&) { standins::host::SetIdentityManagerKey(Bytes("other key")); }, true},
      {"one byte changed",
       [&](const std::string& stored) {
         std::string changed = stored;
         char& c = changed[changed.size() / 2];
         // The replacement always differs from the old character and is itself a base64 letter.
         // The text therefore still decodes, and the change has to be noticed by the decryption.
         c = c == 'Q' ? 'R' : 'Q';
         restore(changed);
       },
       true},
      {"last block cut off",
       [&](const std::string& stored) { restore(stored.substr(0, stored.size() - 4)); }, true},
      {"one character cut off",
       [&](const std::string& stored) { restore(stored.substr(0, stored.size() - 1)); }, true},
      {"plain text where cipher text belongs", [&](const std::string&) { restore("hello"); }, true},
      {"decryption fails", [](const std::string&) { standins::host::Faults().Arm({kDecrypt}); },
       true},
      {"entry cannot be read", [](const std::string&) { standins::host::Faults().Arm({kGet}); },
       false},
      {"no terminator in the area",
       [](const std::string&) { standins::host::SetCryptoFillsWholeArea(true); }, true},
      {"decryption writes into the area, then fails",
       [](const std::string&) {
         // Text left by a failed decryption must not be returned as the value.
         standins::host::Faults().Arm({kDecrypt, FaultKind::kFailWithJunk, 0, false, "leftover"});
       },
       true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // StoreEncrypted needs a host that works with the right key, so whatever the previous row
    // arranged is undone before it runs.
    standins::host::Faults().Reset();
    standins::host::SetCryptoFillsWholeArea(false);
    standins::host::SetIdentityManagerKey(Bytes(m_key));
    const std::string stored = StoreEncrypted("Token", SecretValue("tok-77c1 value"));
    testCase.arrange(stored);
    ClearJournal();

    EXPECT_EQ(CompanyInformationRetriever().GetUserPreferenceDecrypted("Token"), "");
    EXPECT_EQ(standins::CallJournal::Global().Count("host", kDecrypt),
              testCase.decryptCalled ? 1u : 0u);
  }
}

TEST_F(PreferencesTest, BothCryptoAreasArriveZeroedAtEveryCall) {
  // Each area reaches the host all zero; a host that answers success without writing into it
  // leaves an empty cipher text or value, never what the stack held before.
  CompanyInformationRetriever retriever;
  // Without this an area that nobody cleared could happen to lie on zero bytes and pass. It is
  // repeated before each call because the calls in between use the same stack.
  tandem_test::FillStackWithJunk();
  ASSERT_TRUE(retriever.SetUserPreferneceEncrypted("Token", "value"));
  EXPECT_EQ(standins::host::OutputAreasNotZeroOnArrival(), 0u) << "encryption";
  tandem_test::FillStackWithJunk();
  EXPECT_EQ(retriever.GetUserPreferenceDecrypted("Token"), "value");
  EXPECT_EQ(standins::host::OutputAreasNotZeroOnArrival(), 0u) << "decryption";

  standins::host::SetOutputAreasLeftUnwritten(true);
  tandem_test::FillStackWithJunk();
  // The read has to come before the write below: that write leaves an empty entry, and an empty
  // entry is never passed to decryption.
  EXPECT_EQ(retriever.GetUserPreferenceDecrypted("Token"), "");
  tandem_test::FillStackWithJunk();
  // The host reported success, so the write counts as done and the empty cipher text replaces the
  // earlier entry.
  EXPECT_TRUE(retriever.SetUserPreferneceEncrypted("Token", "other"));
  EXPECT_EQ(standins::host::Preference(kUser, "Token"), "");
  EXPECT_EQ(standins::host::OutputAreasNotZeroOnArrival(), 0u);
}

TEST_F(PreferencesTest, ErrorsRaisedByTheHostReachTheCaller) {
  // The decryption row needs a stored value, since a read of a missing entry ends before kDecrypt.
  StoreEncrypted("Token", SecretValue("tok-3f9a"));
  // kSet and kGet appear twice, once for the plain and once for the encrypted operation. An error
  // raised by the host must pass through both and not become false or empty text.
  const std::vector<std::pair<const char*, std::function<void(CompanyInformationRetriever&)>>>
      cases = {
          {kSet, [](auto& r) { r.SetUserPrefernece("Colour", "blue"); }},
          {kGet, [](auto& r) { r.GetUserPreference("Colour"); }},
          {kKeyLength, [](auto& r) { r.SetUserPreferneceEncrypted("Token", "token"); }},
          {kKey, [](auto& r) { r.GetUserPreferenceDecrypted("Token"); }},
          {kEncrypt, [](auto& r) { r.SetUserPreferneceEncrypted("Token", "token"); }},
          {kSet, [](auto& r) { r.SetUserPreferneceEncrypted("Token", "token"); }},
          {kGet, [](auto& r) { r.GetUserPreferenceDecrypted("Token"); }},
          {kDecrypt, [](auto& r) { r.GetUserPreferenceDecrypted("Token"); }},
          {"ClearKeysOfOrlaIdentityManager", [](auto& r) { r.ClearOIMKeys(); }},
      };
  for (const auto& [operation, call] : cases) {
    SCOPED_TRACE(operation);
    // Also starts the count of fired faults again, which is expected to be 1 in every row.
    standins::host::Faults().Reset();
    // Arming before the retriever is made does no harm: making one calls only kMgr, which no row
    // arms, so the fault waits for the operation under test.
    standins::host::Faults().Arm({operation, FaultKind::kRaise});
    CompanyInformationRetriever retriever;
    EXPECT_THROW(call(retriever), standins::InjectedError);
    // Confirms that the error came from the armed operation and that it was not tried a second
    // time after raising.
    EXPECT_EQ(standins::host::Faults().FaultsFired(), 1);
  }
}

}  // namespace
