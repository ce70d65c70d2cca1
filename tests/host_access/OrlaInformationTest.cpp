// OrlaInformation: each call answers for the company file open at that moment.
#include "TandemUtils/host_access/OrlaInformation.h"

#include <locale.h>

#include <gmock/gmock.h>

#include "support/TandemTest.h"

namespace {

using DataSyncUtils::OrlaInformation;
using standins::FaultKind;
using standins::FaultRule;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace tandem_test;

// The calls are static and hold no company file between them, so these tests can open a file
// midway and see the answers change. The layer under test converts between UTF-16 and the current
// locale's byte encoding, refuses empty writes and decides which errors reach the caller. Licence
// and product ID turn errors into empty text, while the other operations let conversion errors
// through.
class OrlaInformationTest : public TandemTest {};

const Message kEmptyRealm =
    Warning(u"SetRealmToBeUsedForSetup: cannot save a empty string for RealmToBeUsedForSetup");
const Message kEmptyCoreId =
    Warning(u"SetVovuVedaDOCoreCompanyID: cannot save a empty string for VovuVedaDOCoreCompanyID");

TEST_F(OrlaInformationTest, AnswersForTheFileOpenAtEachCall) {
  standins::host::SetLicense("LIC-7", "SERIAL-7");
  EXPECT_EQ(OrlaInformation::GetCurrentCompanyName(), u"");
  EXPECT_EQ(OrlaInformation::GetRealmToBeUsedForSetup(), u"");
  EXPECT_EQ(OrlaInformation::GetLicenseKey(), u"LIC-7");
  EXPECT_EQ(OrlaInformation::GetProductId(), u"SERIAL-7");
  EXPECT_FALSE(OrlaInformation::SetRealmToBeUsedForSetup(u"realm"));
  EXPECT_FALSE(OrlaInformation::SetVovuVedaDOCoreCompanyID(u"core"));
  // Without an open file this does nothing and logs nothing, so the list below holds only the two
  // setter warnings.
  OrlaInformation::SetUpgradeFlow(true);
  EXPECT_THAT(Messages(),
              ElementsAre(Warning(u"Can't store RealmToBeUsedForSetup because company file is "
                                  u"not open yet (active file manager is null)."),
                          Warning(u"Can't store VovuVedaDOCoreCompanyID because company file is "
                                  u"not open yet (active file manager is null).")));

  // Clearing here makes the final empty-list check speak for the open-file half alone.
  standins::trace::Clear();
  OpenCompanyFile();
  standins::host::PutSysEntry(SysInfoTag::CompanyFileName, "Acme");
  EXPECT_EQ(OrlaInformation::GetCurrentCompanyName(), u"Acme");
  const std::u16string realm = Secret(std::u16string(u"realm-\u00e9"));
  // The "C" locale cannot encode the accented letter, so the round trip needs UTF-8. The setting
  // is process-wide and is put back right after, because other tests count on "C" rejecting such
  // bytes.
  setlocale(LC_ALL, "C.UTF-8");
  EXPECT_TRUE(OrlaInformation::SetRealmToBeUsedForSetup(realm));
  EXPECT_EQ(OrlaInformation::GetRealmToBeUsedForSetup(), realm);
  setlocale(LC_ALL, "C");
  EXPECT_TRUE(OrlaInformation::SetVovuVedaDOCoreCompanyID(u"CORE-1"));
  EXPECT_EQ(standins::host::SysEntry(SysInfoTag::VovuVedaDOCoreCompanyID), "CORE-1");
  OrlaInformation::SetUpgradeFlow(true);
  EXPECT_EQ(standins::host::SysEntry(SysInfoTag::FileUpgraded), "Y");
  OrlaInformation::SetUpgradeFlow(false);
  EXPECT_EQ(standins::host::SysEntry(SysInfoTag::FileUpgraded), "N");
  EXPECT_THAT(Messages(), IsEmpty());
}

// An absent value and an empty one are treated alike, and the check comes before any contact with
// the host. The journal is cleared first because opening the file may leave calls of its own.
TEST_F(OrlaInformationTest, EmptyOrAbsentWritesWarnAndNeverReachTheHost) {
  OpenCompanyFile();
  ClearJournal();
  for (const auto& value : {std::optional<std::u16string>(), std::optional<std::u16string>(u"")}) {
    EXPECT_FALSE(OrlaInformation::SetRealmToBeUsedForSetup(value));
    EXPECT_FALSE(OrlaInformation::SetVovuVedaDOCoreCompanyID(value));
  }
  EXPECT_THAT(HostCalls(), IsEmpty());
  EXPECT_EQ(Messages(),
            (std::vector<Message>{kEmptyRealm, kEmptyCoreId, kEmptyRealm, kEmptyCoreId}));
}

TEST_F(OrlaInformationTest, WritersReportAFailedStore) {
  OpenCompanyFile();
  // This one rule has to fail both stores below, one per setter, each with one message.
  standins::host::Faults().Arm(FaultRule{"SetSysEntry", FaultKind::kFail, 0, true});
  EXPECT_FALSE(OrlaInformation::SetRealmToBeUsedForSetup(u"realm"));
  EXPECT_FALSE(OrlaInformation::SetVovuVedaDOCoreCompanyID(u"core"));
  EXPECT_EQ(Messages().size(), 2u);
}

// Covers three sources of error in turn: text that cannot be converted, a raising licence or
// serial query, and a raising file manager lookup. None of them leaves a message.
TEST_F(OrlaInformationTest, LicenceAndProductIdSwallowEveryError) {
  standins::host::SetLicense("LIC-\xE9", "SER-\xE9");  // not valid in the "C" code page
  EXPECT_EQ(OrlaInformation::GetLicenseKey(), u"");
  EXPECT_EQ(OrlaInformation::GetProductId(), u"");
  // Plain ASCII values convert without trouble, so the empty results below come from the raised
  // faults.
  standins::host::SetLicense("LIC", "SER");
  standins::host::Faults().Arm(FaultRule{"GetLicenseNumber", FaultKind::kRaise});
  standins::host::Faults().Arm(FaultRule{"GetSerialNo", FaultKind::kRaise});
  EXPECT_EQ(OrlaInformation::GetLicenseKey(), u"");
  EXPECT_EQ(OrlaInformation::GetProductId(), u"");
  // Removes the earlier rules, leaving the file manager lookup as the only thing that can raise.
  standins::host::Faults().Reset();
  standins::host::Faults().Arm(FaultRule{"GetActiveFileMgr", FaultKind::kRaise, 0, true});
  EXPECT_EQ(OrlaInformation::GetLicenseKey(), u"");
  EXPECT_THAT(Messages(), IsEmpty());
}

// A failed read is logged by the retriever and becomes empty text here; only a failed conversion
// throws.
TEST_F(OrlaInformationTest, UnreadableCompanyNameGivesEmptyTextNotAnError) {
  OpenCompanyFile();
  standins::host::PutSysEntry(SysInfoTag::CompanyFileName, "Acme");
  standins::host::Faults().Arm(FaultRule{"GetSysEntry", FaultKind::kFail});
  EXPECT_EQ(OrlaInformation::GetCurrentCompanyName(), u"");
  EXPECT_THAT(Messages(), ElementsAre(Error(u"GetCompanyInformation error: Failed to retrieve "
                                            u"Company Name from CF_SYSINFO")));
}

TEST_F(OrlaInformationTest, ConversionErrorsOfOtherOperationsReachTheCaller) {
  OpenCompanyFile();
  standins::host::PutSysEntry(SysInfoTag::CompanyFileName, "Caf\xE9");  // not ASCII
  EXPECT_ANY_THROW(OrlaInformation::GetCurrentCompanyName());
  // An unpaired surrogate is text in no code page.
  EXPECT_ANY_THROW(OrlaInformation::SetRealmToBeUsedForSetup(u"r" + std::u16string(1, u'\xD800')));
  // The conversion failed before the host was asked to store anything.
  EXPECT_FALSE(standins::host::SysEntry(SysInfoTag::RealmToBeUsedForSetup));
}

TEST_F(OrlaInformationTest, AValueCutInsideACharacterStaysReadable) {
#if !defined(_WIN32)  // Windows test programs run in the UTF-8 code page already
  // Only the character type category is needed for the conversion, and uselocale changes it for
  // this thread alone.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  ASSERT_NE(utf8, static_cast<locale_t>(nullptr));
  const locale_t previous = uselocale(utf8);
#endif
  OpenCompanyFile();
  const std::u16string kept(254, u'a');
  // 256 bytes: the cut at 255 goes through the last character.
  standins::host::PutSysEntry(SysInfoTag::CompanyFileName, std::string(254, 'a') + "\xC3\xA9");
  // The write succeeds at full length; the cut happens when the value is read back.
  ASSERT_TRUE(OrlaInformation::SetRealmToBeUsedForSetup(kept + u"\u00e9"));
  for (bool fillsWholeArea : {false, true}) {
    SCOPED_TRACE(fillsWholeArea ? "host fills the whole area" : "host terminates the value");
    standins::host::SetSysEntryFillsWholeArea(fillsWholeArea);
    EXPECT_EQ(OrlaInformation::GetCurrentCompanyName(), kept);
    EXPECT_EQ(OrlaInformation::GetRealmToBeUsedForSetup(), kept);
  }
  // Only a cut character goes: invalid bytes elsewhere, or a short value that ends inside a
  // character, still fail.
  standins::host::SetSysEntryFillsWholeArea(false);
  // The first name is 1 + 253 + 2 = 256 bytes, so its cut tail is forgiven, but the leading \xFF
  // still fails. The second is only 3 bytes, so nothing was cut and its unfinished character is an
  // error.
  for (const std::string& name :
       {"\xFF" + std::string(253, 'a') + "\xC3\xA9", std::string("ab\xC3")}) {
    standins::host::PutSysEntry(SysInfoTag::CompanyFileName, name);
    EXPECT_ANY_THROW(OrlaInformation::GetCurrentCompanyName());
  }
#if !defined(_WIN32)
  // The previous locale goes back first, since freeing one that is still in use is undefined.
  uselocale(previous);
  freelocale(utf8);
#endif
}

}  // namespace
