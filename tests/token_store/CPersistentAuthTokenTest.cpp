// The per-machine token store: loading the installer library, the record it hands over, the
// result rules of the four entries, and the messages of every failure.
#if defined(_WIN32)
#define NOMINMAX
#include <windows.h>
#endif
#include "TandemUtils/identity_cache/CPersistentAuthToken.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string_view>
#include <vector>

#include "TokenStoreFixture.h"

namespace token_store_test {
namespace {

using DataSyncUtils::CPersistentAuthToken;
using DataSyncUtils::OauthDetails;
using tandem_test::Error;
using tandem_test::Info;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// The six outputs of a read, pre-set so that a test sees whether they were touched.
struct ReadOutputs {
  std::array<std::string, 6> values{"k?", "ks?", "t?", "ts?", "id?", "src?"};

  bool ReadWith(CPersistentAuthToken& store, const std::string& license, const std::string& user) {
    return store.ReadAuthTokenFromFile(license, user, values[0], values[1], values[2], values[3],
                                       values[4], values[5]);
  }
};

const std::array<std::string, 6> kUntouched = ReadOutputs{}.values;

TEST(OauthDetailsLayout, SevenFieldsOf256BytesInTheirOrder) {
  EXPECT_EQ(sizeof(OauthDetails), 1792u);
  EXPECT_EQ(offsetof(OauthDetails, UserId), 0u);
  EXPECT_EQ(offsetof(OauthDetails, ConsumerKey), 256u);
  EXPECT_EQ(offsetof(OauthDetails, ConsumerSecret), 512u);
  EXPECT_EQ(offsetof(OauthDetails, AccessToken), 768u);
  EXPECT_EQ(offsetof(OauthDetails, AccessSecret), 1024u);
  EXPECT_EQ(offsetof(OauthDetails, OathId), 1280u);
  EXPECT_EQ(offsetof(OauthDetails, OauthSource), 1536u);
}

TEST_F(TokenStoreTest, RecordSavedByOneStoreIsReadByTheNextAndRemoved) {
  const std::string key = Secret("consumer-key-7f3a");
  const std::string keySecret = Secret("consumer-secret-91bc");
  const std::string token = Secret("access-token-5d20");
  const std::string tokenSecret = Secret("access-secret-e4a8");
  {
    CPersistentAuthToken store;
    ASSERT_TRUE(store.Init());
    EXPECT_TRUE(
        store.SaveAuthTokenToFile("LIC-1", "user-1", key, keySecret, token, tokenSecret, "auth-1"));
  }
  {
    CPersistentAuthToken store;
    ASSERT_TRUE(store.Init());
    ReadOutputs read;
    EXPECT_TRUE(read.ReadWith(store, "LIC-1", "user-1"));
    EXPECT_THAT(read.values, ElementsAre(key, keySecret, token, tokenSecret, "auth-1", "ORLADESK"));

    // A record is addressed by licence number and user id together.
    ReadOutputs other;
    EXPECT_FALSE(other.ReadWith(store, "LIC-2", "user-1"));
    EXPECT_FALSE(other.ReadWith(store, "LIC-1", "user-2"));
    EXPECT_EQ(other.values, kUntouched);
  }
  {
    CPersistentAuthToken store;
    ASSERT_TRUE(store.Init());
    EXPECT_TRUE(store.RemoveAuthTokenFromFile("LIC-1", "user-1"));
    EXPECT_TRUE(store.RemoveAuthTokenFromFile("LIC-1", "user-1"));  // nothing left to remove
    ReadOutputs read;
    EXPECT_FALSE(read.ReadWith(store, "LIC-1", "user-1"));
    EXPECT_EQ(read.values, kUntouched);
  }
  EXPECT_THAT(Messages(),
              ElementsAre(Info(u"PAT: User data not found."), Info(u"PAT: User data not found."),
                          Info(u"PAT: User data not found.")));
  EXPECT_THAT(InstallerCalls(),
              ElementsAre("Initialize", "SaveOauthData", "Initialize", "ReadOauthData",
                          "ReadOauthData", "ReadOauthData", "Initialize", "DeleteOauthData",
                          "DeleteOauthData", "ReadOauthData"));
  // "Initialize" is given the host's directory 1; the read asks for the credentials.
  EXPECT_EQ(InstallerDetails()[0], "Initialize directory=" + m_data.Text());
  EXPECT_EQ(InstallerDetails()[3], "ReadOauthData license=LIC-1 user=user-1 flag=1");
}

// The files in `folder` whose bytes hold `text` anywhere.
std::vector<std::string> FilesHolding(const std::filesystem::path& folder,
                                      const std::string& text) {
  std::vector<std::string> holding;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    if (bytes.find(text) != std::string::npos) holding.push_back(entry.path().filename().string());
  }
  return holding;
}

TEST_F(TokenStoreTest, ARemovedRecordLeavesNoCopyInTheRecordsFolder) {
  const std::string removed = Secret("removed-access-token-2b7c9e");
  const std::string kept = Secret("kept-access-token-81d4f0");
  {
    CPersistentAuthToken store;
    ASSERT_TRUE(store.Init());
    ASSERT_TRUE(store.SaveAuthTokenToFile("LIC", "leaving", "k", "s", removed, "t", ""));
  }
  {
    CPersistentAuthToken store;
    ASSERT_TRUE(store.Init());
    ASSERT_TRUE(store.SaveAuthTokenToFile("LIC", "staying", "k", "s", kept, "t", ""));
  }
  {
    CPersistentAuthToken store;
    ASSERT_TRUE(store.Init());
    ASSERT_TRUE(store.RemoveAuthTokenFromFile("LIC", "leaving"));
  }
  // Neither in a free page of the file nor in a journal or log beside it; the record that
  // stays is found where it is, which shows the search reads what the store wrote.
  EXPECT_THAT(FilesHolding(m_data.Path(), removed), IsEmpty());
  EXPECT_THAT(FilesHolding(m_data.Path(), kept), Not(IsEmpty()));
}

TEST_F(TokenStoreTest, SavedBlockHoldsEachValueZeroPaddedAndTheSourceApplication) {
  CPersistentAuthToken store;
  ASSERT_TRUE(store.Init());
  ASSERT_TRUE(store.SaveAuthTokenToFile("", "user-1", Secret("ck"), Secret("cks"), Secret("at"),
                                        Secret("ats"), ""));
  const auto block = standins::installer::LastSavedBlock();
  ASSERT_TRUE(block.has_value());
  const std::array<std::string, 7> expected{"user-1", "ck", "cks", "at", "ats", "", "ORLADESK"};
  for (std::size_t field = 0; field < expected.size(); ++field) {
    const auto* begin = block->data() + field * OauthDetails::FIELD_SIZE;
    const std::string text(reinterpret_cast<const char*>(begin), expected[field].size());
    EXPECT_EQ(text, expected[field]) << "field " << field;
    for (std::size_t i = expected[field].size(); i < OauthDetails::FIELD_SIZE; ++i) {
      ASSERT_EQ(begin[i], 0) << "field " << field << " byte " << i;
    }
  }
  // An empty licence number reaches the library as empty text.
  EXPECT_EQ(InstallerDetails().back(), "SaveOauthData license= user=user-1");
}

TEST_F(TokenStoreTest, WithoutALoadedLibraryEachOperationReportsItsOwnNumber) {
  const struct {
    const char* operation;
    std::function<bool(CPersistentAuthToken&)> run;
    const char16_t* message;
  } cases[] = {
      {"save",
       [](CPersistentAuthToken& store) {
         return store.SaveAuthTokenToFile("LIC", "user", "k", "ks", "t", "ts", "");
       },
       u"PAT: Image was not successfully loaded 3."},
      {"read",
       [](CPersistentAuthToken& store) {
         ReadOutputs read;
         const bool found = read.ReadWith(store, "LIC", "user");
         EXPECT_EQ(read.values, kUntouched);
         return found;
       },
       u"PAT: Image was not successfully loaded 2."},
      {"remove",
       [](CPersistentAuthToken& store) { return store.RemoveAuthTokenFromFile("LIC", "user"); },
       u"PAT: Image was not successfully loaded 1."},
  };
  ScratchDir noModule;
  UseStartupDir(noModule.Text());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    standins::trace::Clear();
    CPersistentAuthToken store;
    EXPECT_FALSE(store.Init());
    EXPECT_FALSE(c.run(store));
    EXPECT_THAT(Messages(), ElementsAre(Error(u"PAT: Failed load the image."), Error(c.message)));
  }
  EXPECT_THAT(InstallerCalls(), IsEmpty());
}

TEST_F(TokenStoreTest, LoadsTheLibraryOnlyFromTheStartupDirectory) {
  // The current directory holds a module of the same name that would fail "Initialize".
  CurrentDirectoryScope planted(kInitializeFailsDir);
  const std::optional<std::string> untrusted[] = {
      std::nullopt,
      "",
      "./",
      ".",
      "../" + std::filesystem::path(kInitializeFailsDir).filename().string() + "/",
  };
  for (const auto& startupDir : untrusted) {
    SCOPED_TRACE(startupDir.value_or("(null)"));
    standins::trace::Clear();
    standins::host::SetStartupDir(startupDir);
    CPersistentAuthToken store;
    EXPECT_FALSE(store.Init());
    EXPECT_THAT(Messages(), ElementsAre(Error(u"PAT: Failed load the image.")));
  }
  EXPECT_THAT(InstallerCalls(), IsEmpty());

  // The trusted directory is used whatever lies in the current directory, also when the host
  // leaves out the final separator.
  for (const std::string& startupDir : {kInstallerDir + "/", kInstallerDir}) {
    SCOPED_TRACE(startupDir);
    standins::trace::Clear();
    standins::CallJournal::Global().Clear();
    standins::host::SetStartupDir(startupDir);
    CPersistentAuthToken store;
    EXPECT_TRUE(store.Init());
    EXPECT_THAT(Messages(), IsEmpty());
    EXPECT_THAT(InstallerCalls(), ElementsAre("Initialize"));
  }
}

// A module that cannot be bound completely is refused when it is loaded, not in a later call.
TEST_F(TokenStoreTest, ModuleWithAnUnresolvedSymbolFailsToLoad) {
#if !defined(TOKEN_STORE_UNRESOLVED_SYMBOL_DIR)
  GTEST_SKIP() << "a Windows module names the DLL of every import, so one with an unresolved "
                  "symbol cannot be built";
#else
  UseStartupDir(kUnresolvedSymbolDir);
  CPersistentAuthToken store;
  EXPECT_FALSE(store.Init());
  EXPECT_THAT(Messages(), ElementsAre(Error(u"PAT: Failed load the image.")));
#endif
}

TEST_F(TokenStoreTest, MissingEntriesAreReportedByNumberWhileTheLibraryStaysLoaded) {
  UseStartupDir(kNoEntriesDir);
  CPersistentAuthToken store;
  EXPECT_FALSE(store.Init());
  EXPECT_FALSE(store.SaveAuthTokenToFile("LIC", "user", "k", "ks", "t", "ts", ""));
  ReadOutputs read;
  EXPECT_FALSE(read.ReadWith(store, "LIC", "user"));
  EXPECT_EQ(read.values, kUntouched);
  EXPECT_FALSE(store.RemoveAuthTokenFromFile("LIC", "user"));
  EXPECT_THAT(Messages(), ElementsAre(Error(u"PAT: Failed lookup required image entry 1."),
                                      Error(u"PAT: Failed lookup required image entry 4."),
                                      Error(u"PAT: Failed lookup required image entry 3."),
                                      Error(u"PAT: Failed lookup required image entry 2.")));
}

TEST_F(TokenStoreTest, AnswerZeroFailsEveryEntry) {
  // Each entry of the real module made to answer 0 through its fault point.
  const struct {
    const char* entry;
    std::function<bool(CPersistentAuthToken&)> run;
    std::vector<tandem_test::Message> messages;
  } cases[] = {
      {"Initialize",
       [](CPersistentAuthToken& store) { return store.Init(); },
       {Error(u"PAT: Failed initialize.")}},
      {"SaveOauthData",
       [](CPersistentAuthToken& store) {
         return store.SaveAuthTokenToFile("LIC", "user", "k", "ks", "t", "ts", "");
       },
       {}},
      {"ReadOauthData",
       [](CPersistentAuthToken& store) {
         ReadOutputs read;
         const bool found = read.ReadWith(store, "LIC", "user");
         EXPECT_EQ(read.values, kUntouched);
         return found;
       },
       {Info(u"PAT: User data not found.")}},
      {"DeleteOauthData",
       [](CPersistentAuthToken& store) { return store.RemoveAuthTokenFromFile("LIC", "user"); },
       {}},
  };
  // A record the read and the removal would otherwise find.
  ASSERT_TRUE(standins::installer::PutRecord(m_data.Path(), "LIC", "user",
                                             {"k", "ks", "t", "ts", "", "ORLADESK"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    CPersistentAuthToken store;
    ASSERT_TRUE(store.Init());
    standins::trace::Clear();
    standins::installer::Faults().Arm({c.entry});
    EXPECT_FALSE(c.run(store));
    EXPECT_EQ(Messages(), c.messages);
    EXPECT_EQ(standins::installer::Faults().FaultsFired(), 1);
    standins::installer::Reset();
  }
  EXPECT_TRUE(standins::installer::GetRecord(m_data.Path(), "LIC", "user").has_value());
}

TEST_F(TokenStoreTest, FailedInitializeLeavesTheLibraryLoadedForTheOtherEntries) {
  UseStartupDir(kInitializeFailsDir);
  CPersistentAuthToken store;
  EXPECT_FALSE(store.Init());
  EXPECT_TRUE(store.SaveAuthTokenToFile("LIC", "user", "k", "ks", "t", "ts", ""));
  EXPECT_TRUE(store.RemoveAuthTokenFromFile("LIC", "user"));
  EXPECT_THAT(Messages(), ElementsAre(Error(u"PAT: Failed initialize.")));
}

TEST_F(TokenStoreTest, AnswerTwoIsSuccessForInitializeAndReadOnly) {
  UseStartupDir(kAnswersTwoDir);
  CPersistentAuthToken store;
  EXPECT_TRUE(store.Init());
  EXPECT_FALSE(store.SaveAuthTokenToFile("LIC", "user", "k", "ks", "t", "ts", ""));
  ReadOutputs read;
  EXPECT_TRUE(read.ReadWith(store, "LIC", "user"));
  EXPECT_THAT(read.values, ElementsAre("field1", "field2", "field3", "field4", "field5", "field6"));
  EXPECT_FALSE(store.RemoveAuthTokenFromFile("LIC", "user"));
  EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(TokenStoreTest, FieldsWithoutAZeroByteAreReadToTheirEndOnly) {
  UseStartupDir(kUnterminatedFieldsDir);
  CPersistentAuthToken store;
  ASSERT_TRUE(store.Init());
  ReadOutputs read;
  ASSERT_TRUE(read.ReadWith(store, "LIC", "user"));
  // Field 0 (the user id, filled with 'a') is not read back; each output is its own field.
  for (std::size_t i = 0; i < read.values.size(); ++i) {
    EXPECT_EQ(read.values[i], std::string(256, static_cast<char>('b' + i))) << "output " << i;
  }
}

using RecordBytes = std::array<char, sizeof(OauthDetails)>;

// The bytes of the record that the module received last, read where the store kept it once the
// call is over (the call's stack frame, no longer in use). Nothing is allocated on the way, so
// no deeper call runs over that place before it is read.
void ReadRecordLeftBehind(const char* const* lastRecord, RecordBytes& bytes) {
  const volatile char* record = *lastRecord;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = record[i];
}

// The record as a save fills it: each value at the start of its 256-byte field.
RecordBytes FilledRecord(const std::array<std::string, 7>& fields) {
  RecordBytes bytes{};
  for (std::size_t field = 0; field < fields.size(); ++field) {
    std::copy(fields[field].begin(), fields[field].end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(field * OauthDetails::FIELD_SIZE));
  }
  return bytes;
}

TEST_F(TokenStoreTest, TheRecordIsWipedAfterEverySaveAndReadAlsoWhenTheModuleRaises) {
  UseStartupDir(kKeepsRecordAddressDir);
  CPersistentAuthToken store;
  ASSERT_TRUE(store.Init());
  void* module = tandem_test::LoadModule(ModulePath(kKeepsRecordAddressDir));
  ASSERT_NE(module, nullptr);
  const auto* lastRecord =
      static_cast<const char* const*>(tandem_test::ModuleEntry(module, "OddInstallerLastRecord"));
  auto* raises = static_cast<int*>(tandem_test::ModuleEntry(module, "OddInstallerRaises"));
  ASSERT_NE(lastRecord, nullptr);
  ASSERT_NE(raises, nullptr);
  const std::string secret = Secret("consumer-secret-of-the-save");
  // Every byte the save put into the record is wiped, the user id and the source too, not only
  // the secrets.
  const RecordBytes saved =
      FilledRecord({"user", "key", secret, "token", "token-secret", "id", "ORLADESK"});
  RecordBytes left{};
  const auto text = [&left] { return std::string_view(left.data(), left.size()); };
  // The first pass binds every function these calls reach: the dynamic linker's lazy binding
  // saves the vector registers, which may still hold bytes the record was filled from, on the
  // stack where the record was, and a dead stack frame is what this test reads. Only the second
  // pass, which binds nothing, is checked.
  for (const bool checked : {false, true}) {
    for (int raise : {0, 1}) {
      SCOPED_TRACE(raise != 0 ? "the module raises" : "the module answers");
      *raises = raise;
      try {
        store.SaveAuthTokenToFile("LIC", "user", "key", secret, "token", "token-secret", "id");
      } catch (const std::runtime_error&) {
      }
      ReadRecordLeftBehind(lastRecord, left);
      if (checked) {
        EXPECT_EQ(text().find(secret), std::string_view::npos) << "after the save";
      }
      // Once an error was caught, the catch's own calls have run over the place; after an
      // answer, nothing has.
      if (checked && raise == 0) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < saved.size(); ++i) {
          if (saved[i] != '\0' && left[i] == saved[i]) ++kept;
        }
        EXPECT_EQ(kept, 0u) << "bytes of the saved record left where they were";
      }
      try {
        ReadOutputs read;
        read.ReadWith(store, "LIC", "user");
      } catch (const std::runtime_error&) {
      }
      ReadRecordLeftBehind(lastRecord, left);
      if (checked) {
        EXPECT_EQ(text().find("secret"), std::string_view::npos) << "after the read";
      }
    }
  }
  *raises = 0;
  tandem_test::UnloadModule(module);
}

TEST_F(TokenStoreTest, AFieldCutInsideACharacterLosesThatCharacter) {
  UseStartupDir(kCutCharacterFieldsDir);
  CPersistentAuthToken store;
  ASSERT_TRUE(store.Init());
  // In UTF-8 the last byte of each field begins a character that the field has no room for; in
  // ASCII it is a byte that is not text at all, which stays so that converting it still fails.
  // (On Windows: the test program's UTF-8 code page, then 1252, where that byte is a letter.)
  for (const char* localeName : {"C.UTF-8", "C"}) {
    SCOPED_TRACE(localeName);
    ReadOutputs read;
#if defined(_WIN32)
    const LCID previous = GetThreadLocale();
    if (std::string_view(localeName) == "C") {
      SetThreadLocale(MAKELCID(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), SORT_DEFAULT));
    }
    EXPECT_TRUE(read.ReadWith(store, "LIC", "user"));
    SetThreadLocale(previous);
#else
    locale_t locale = newlocale(LC_CTYPE_MASK, localeName, static_cast<locale_t>(nullptr));
    ASSERT_NE(locale, static_cast<locale_t>(nullptr));
    const locale_t previous = uselocale(locale);
    EXPECT_TRUE(read.ReadWith(store, "LIC", "user"));
    uselocale(previous);
    freelocale(locale);
#endif
    const bool utf8 = std::string_view(localeName) == "C.UTF-8";
    for (std::size_t i = 0; i < read.values.size(); ++i) {
      const std::string letters(255, static_cast<char>('b' + i));
      EXPECT_EQ(read.values[i], utf8 ? letters : letters + "\xC3") << "output " << i;
    }
  }
}

TEST_F(TokenStoreTest, ValuesThatDoNotFitAFieldAreRefusedNotCut) {
  CPersistentAuthToken store;
  ASSERT_TRUE(store.Init());
  const std::string longest(255, 'x');
  const std::string tooLong(256, 'x');
  const std::string withZero("abc\0def", 7);
  // Field i of the record gets the odd value; the others are plain.
  for (const std::string& odd : {tooLong, withZero}) {
    for (int field = 0; field < 6; ++field) {
      SCOPED_TRACE("field " + std::to_string(field) + ", " + std::to_string(odd.size()) + " bytes");
      std::array<std::string, 6> values{"user", "k", "ks", "t", "ts", "auth"};
      values[field] = odd;
      EXPECT_FALSE(store.SaveAuthTokenToFile("LIC", values[0], values[1], values[2], values[3],
                                             values[4], values[5]));
    }
  }
  EXPECT_FALSE(store.SaveAuthTokenToFile(withZero, "user", "k", "ks", "t", "ts", ""));
  EXPECT_THAT(InstallerCalls(), ElementsAre("Initialize"));
  EXPECT_EQ(standins::installer::RecordCount(m_data.Path()), 0u);

  // A user id that cannot be written whole addresses nobody: no read, outputs as they were.
  ReadOutputs read;
  EXPECT_FALSE(read.ReadWith(store, "LIC", tooLong));
  EXPECT_EQ(read.values, kUntouched);
  EXPECT_THAT(InstallerCalls(), ElementsAre("Initialize"));
  EXPECT_THAT(Messages(), IsEmpty());

  // A licence number or user id with a zero byte removes nothing either: cut at that byte, it
  // would remove another record.
  ASSERT_TRUE(store.SaveAuthTokenToFile("abc", "user", "k", "ks", "t", "ts", ""));
  ASSERT_TRUE(store.SaveAuthTokenToFile("LIC", "abc", "k", "ks", "t", "ts", ""));
  EXPECT_FALSE(store.RemoveAuthTokenFromFile(withZero, "user"));
  EXPECT_FALSE(store.RemoveAuthTokenFromFile("LIC", withZero));
  EXPECT_TRUE(standins::installer::GetRecord(m_data.Path(), "abc", "user").has_value());
  EXPECT_TRUE(standins::installer::GetRecord(m_data.Path(), "LIC", "abc").has_value());

  // 255 bytes fit, with the zero byte after them.
  ASSERT_TRUE(
      store.SaveAuthTokenToFile("LIC", longest, longest, longest, longest, longest, longest));
  EXPECT_TRUE(read.ReadWith(store, "LIC", longest));
  EXPECT_THAT(read.values, ElementsAre(longest, longest, longest, longest, longest, "ORLADESK"));
}

TEST_F(TokenStoreTest, DisposeAndDestructionReleaseTheLibrary) {
  UseStartupDir(kAnswersTwoDir);
  const std::string module = ModulePath(kAnswersTwoDir);
  const auto isLoaded = [&] { return tandem_test::IsModuleLoaded(module); };
  {
    CPersistentAuthToken store;
    ASSERT_TRUE(store.Init());
    ASSERT_TRUE(isLoaded());
    store.Dispose();
    EXPECT_FALSE(isLoaded());
    store.Dispose();
    EXPECT_FALSE(store.SaveAuthTokenToFile("LIC", "user", "k", "ks", "t", "ts", ""));
    EXPECT_THAT(Messages(), ElementsAre(Error(u"PAT: Image was not successfully loaded 3.")));
  }
  {
    CPersistentAuthToken store;
    ASSERT_TRUE(store.Init());
  }
  EXPECT_FALSE(isLoaded());
}

TEST_F(TokenStoreTest, SettingsFilePathFollowsDirectoryZeroDirectly) {
  const struct {
    const char* directory;
    const char* path;
  } cases[] = {
      {"/var/lib/orla/", "/var/lib/orla/components\\Services\\PersistentAuthSettings.dat"},
      {"C:\\ProgramData\\Orla\\",
       "C:\\ProgramData\\Orla\\components\\Services\\PersistentAuthSettings.dat"},
      {"/no-separator", "/no-separatorcomponents\\Services\\PersistentAuthSettings.dat"},
      {"", "components\\Services\\PersistentAuthSettings.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    standins::host::SetDirectory(BaseDirectory::MachineSettings, c.directory);
    EXPECT_EQ(DataSyncUtils::GetOCDableINIPath(), c.path);
    EXPECT_STREQ(DataSyncUtils::GetDirectoryFromId(BaseDirectory::MachineSettings).c_str(),
                 c.directory);
  }
  EXPECT_STREQ(DataSyncUtils::GetDirectoryFromId(BaseDirectory::InstallerData).c_str(),
               m_data.Text().c_str());
}

TEST_F(TokenStoreTest, InitializeFailsWithoutAUsableDirectory) {
  ScratchDir scratch;
  const std::string underAFile = scratch.Text() + "/plain-file";
  std::FILE* file = std::fopen(underAFile.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  for (const std::string& directory : {std::string(), underAFile + "/records"}) {
    SCOPED_TRACE(directory);
    standins::trace::Clear();
    standins::host::SetDirectory(BaseDirectory::InstallerData, directory);
    CPersistentAuthToken store;
    EXPECT_FALSE(store.Init());
    // Without a record directory nothing can be saved either.
    EXPECT_FALSE(store.SaveAuthTokenToFile("LIC", "user", "v", "v", "v", "v", "v"));
    EXPECT_THAT(Messages(), ElementsAre(Error(u"PAT: Failed initialize.")));
  }
}

}  // namespace
}  // namespace token_store_test
