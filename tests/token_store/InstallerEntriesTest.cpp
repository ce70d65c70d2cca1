// The stand-in installer module's entries called as a host calls them, by name from the loaded
// module: what "ReadOauthData" leaves in a record that held other bytes, and "Initialize" in a
// process without standard input.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "TandemUtils/platform/InstallerLibrary.h"
#include "TokenStoreFixture.h"

namespace token_store_test {
namespace {

using DataSyncUtils::OauthDetails;

// The module loaded from the installer's folder, with its entries looked up by name.
class InstallerEntriesTest : public TokenStoreTest {
 protected:
  void SetUp() override {
    TokenStoreTest::SetUp();
    std::string error;
    m_module = tandem_test::LoadModule(ModulePath(kInstallerDir), &error);
    ASSERT_NE(m_module, nullptr) << error;
    m_initialize = reinterpret_cast<InstallerLibrary::InitializeEntry*>(
        tandem_test::ModuleEntry(m_module, InstallerLibrary::kInitializeName));
    m_save = reinterpret_cast<InstallerLibrary::SaveOauthDataEntry*>(
        tandem_test::ModuleEntry(m_module, InstallerLibrary::kSaveOauthDataName));
    m_read = reinterpret_cast<InstallerLibrary::ReadOauthDataEntry*>(
        tandem_test::ModuleEntry(m_module, InstallerLibrary::kReadOauthDataName));
    m_delete = reinterpret_cast<InstallerLibrary::DeleteOauthDataEntry*>(
        tandem_test::ModuleEntry(m_module, InstallerLibrary::kDeleteOauthDataName));
    ASSERT_TRUE(m_initialize != nullptr && m_save != nullptr && m_read != nullptr &&
                m_delete != nullptr);
  }
  void TearDown() override {
    if (m_module != nullptr) tandem_test::UnloadModule(m_module);
    TokenStoreTest::TearDown();
  }

  static void Put(char (&field)[OauthDetails::FIELD_SIZE], const std::string& text) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, text.data(), text.size());
  }

  void* m_module = nullptr;
  InstallerLibrary::InitializeEntry* m_initialize = nullptr;
  InstallerLibrary::SaveOauthDataEntry* m_save = nullptr;
  InstallerLibrary::ReadOauthDataEntry* m_read = nullptr;
  InstallerLibrary::DeleteOauthDataEntry* m_delete = nullptr;
};

TEST_F(InstallerEntriesTest, ReadWritesEachCredentialFieldWholeOverWhatTheRecordHeld) {
  // A caller may hand over a record it used before: each field read must be the stored text
  // and zeros to its end, with nothing of the old bytes after the text.
  ASSERT_NE(m_initialize(m_data.Text().c_str()), InstallerLibrary::kInitializeFailed);
  OauthDetails stored{};
  Put(stored.UserId, "user");
  Put(stored.ConsumerKey, "ck-entries-1");
  Put(stored.ConsumerSecret, "cs-entries-2");
  Put(stored.AccessToken, "at-entries-3");
  Put(stored.AccessSecret, "as-entries-4");
  Put(stored.OathId, "oid-entries-5");
  Put(stored.OauthSource, "src-entries-6");
  ASSERT_EQ(m_save("LIC", &stored), InstallerLibrary::kDone);

  OauthDetails read;
  std::memset(&read, 'x', sizeof read);
  Put(read.UserId, "user");
  ASSERT_NE(m_read("LIC", &read, InstallerLibrary::kFillCredentials), InstallerLibrary::kNotFound);
  const struct {
    const char* name;
    const char (&field)[OauthDetails::FIELD_SIZE];
    const char* text;
  } fields[] = {{"ConsumerKey", read.ConsumerKey, "ck-entries-1"},
                {"ConsumerSecret", read.ConsumerSecret, "cs-entries-2"},
                {"AccessToken", read.AccessToken, "at-entries-3"},
                {"AccessSecret", read.AccessSecret, "as-entries-4"},
                {"OathId", read.OathId, "oid-entries-5"},
                {"OauthSource", read.OauthSource, "src-entries-6"}};
  for (const auto& f : fields) {
    std::string expected(f.text);
    expected.resize(OauthDetails::FIELD_SIZE, '\0');
    EXPECT_EQ(std::string(f.field, sizeof f.field), expected) << f.name;
  }
}

TEST_F(InstallerEntriesTest, SaveRegistersEachCredentialForMasking) {
  // Every credential a host hands over is registered, so that the suites' leak checks know it;
  // the address fields (licence, user) and the two descriptive fields are not secrets.
  // Values no earlier run of this test in the process has registered.
  static int run = 0;
  const std::string tag = "-masked-entries-" + std::to_string(++run);
  const std::string credentials[] = {"ck" + tag, "cs" + tag, "at" + tag, "as" + tag};
  auto& secrets = standins::SecretRegistry::Global();
  for (const auto& value : credentials) ASSERT_FALSE(secrets.ContainsAny(value)) << value;
  ASSERT_NE(m_initialize(m_data.Text().c_str()), InstallerLibrary::kInitializeFailed);
  OauthDetails record{};
  Put(record.UserId, "user");
  Put(record.ConsumerKey, credentials[0]);
  Put(record.ConsumerSecret, credentials[1]);
  Put(record.AccessToken, credentials[2]);
  Put(record.AccessSecret, credentials[3]);
  ASSERT_EQ(m_save("LIC", &record), InstallerLibrary::kDone);
  for (const auto& value : credentials) EXPECT_TRUE(secrets.ContainsAny(value)) << value;
}

TEST_F(InstallerEntriesTest, EntriesAnswerFailureForAMissingArgument) {
  // With a connection open, so that only the missing argument can make the entry fail.
  ASSERT_NE(m_initialize(m_data.Text().c_str()), InstallerLibrary::kInitializeFailed);
  OauthDetails record{};
  Put(record.UserId, "user");
  Put(record.AccessToken, "token");
  ASSERT_EQ(m_save("LIC", &record), InstallerLibrary::kDone);
  const struct {
    const char* name;
    int answer;
  } calls[] = {
      {"SaveOauthData without a record", m_save("LIC", nullptr)},
      {"SaveOauthData without a licence", m_save(nullptr, &record)},
      {"ReadOauthData without a record",
       m_read("LIC", nullptr, InstallerLibrary::kFillCredentials)},
      {"ReadOauthData without a licence",
       m_read(nullptr, &record, InstallerLibrary::kFillCredentials)},
      {"DeleteOauthData without a licence", m_delete(nullptr, "user")},
      {"DeleteOauthData without a user", m_delete("LIC", nullptr)},
      {"Initialize without a folder", m_initialize(nullptr)},
  };
  for (const auto& call : calls) EXPECT_EQ(call.answer, 0) << call.name;
}

TEST_F(InstallerEntriesTest, AFailedInitializeLeavesNoConnectionOfAnEarlierOne) {
  // A host that points the module at another folder must not go on writing into the first
  // when the second is refused.
  ASSERT_NE(m_initialize(m_data.Text().c_str()), InstallerLibrary::kInitializeFailed);
  OauthDetails record{};
  Put(record.UserId, "user");
  Put(record.AccessToken, "token");
  for (const char* refused : {"", static_cast<const char*>(nullptr)}) {
    ASSERT_EQ(m_initialize(refused), InstallerLibrary::kInitializeFailed);
    EXPECT_EQ(m_save("LIC", &record), 0)
        << "saved after Initialize(" << (refused ? "\"\"" : "null") << ")";
    EXPECT_EQ(m_read("LIC", &record, InstallerLibrary::kFillCredentials), 0);
    EXPECT_EQ(m_delete("LIC", "user"), 0);
  }
  EXPECT_EQ(standins::installer::RecordCount(m_data.Path()), 0u);
}

#if !defined(_WIN32)
TEST_F(InstallerEntriesTest, AForkedChildDoesNotUseTheConnectionItInherited) {
  // SQLite's connection must not be carried across fork: the child's entries answer failure
  // until it calls "Initialize" itself, and the parent's connection is unharmed.
  ASSERT_NE(m_initialize(m_data.Text().c_str()), InstallerLibrary::kInitializeFailed);
  OauthDetails record{};
  Put(record.UserId, "user");
  Put(record.AccessToken, "parent-token");
  ASSERT_EQ(m_save("LIC", &record), InstallerLibrary::kDone);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    OauthDetails other{};
    Put(other.UserId, "child");
    Put(other.AccessToken, "child-token");
    OauthDetails read{};
    Put(read.UserId, "user");
    int used = 0;
    if (m_save("LIC", &other) != 0) used |= 1;
    if (m_read("LIC", &read, InstallerLibrary::kFillCredentials) != 0) used |= 2;
    if (m_delete("LIC", "user") != 0) used |= 4;
    // Its own connection works.
    if (m_initialize(m_data.Text().c_str()) == InstallerLibrary::kInitializeFailed ||
        m_read("LIC", &read, InstallerLibrary::kFillCredentials) == InstallerLibrary::kNotFound) {
      used |= 8;
    }
    ::_exit(used);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "the inherited connection was used by 1: Save, 2: Read, 4: Delete; 8: its own failed";
  OauthDetails read{};
  Put(read.UserId, "user");
  ASSERT_NE(m_read("LIC", &read, InstallerLibrary::kFillCredentials), InstallerLibrary::kNotFound);
  EXPECT_EQ(std::string(read.AccessToken), "parent-token");
  EXPECT_EQ(standins::installer::RecordCount(m_data.Path()), 1u);
}

// How many descriptors of this process refer to a folder.
int OpenFolderCount() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) ++count;
  }
  return count;
}

TEST_F(InstallerEntriesTest, InitializeWorksWithoutStandardInputAtAnyFolderDepth) {
  // Without standard input the next descriptor opened is 0. The folder walk holds one folder
  // open while it opens the next, so which open gets 0 alternates with the depth: of two
  // neighbouring depths, one gives it to the record file, and where the folders are missing,
  // one gives it to a folder the walk makes. Each folder is tried in a process of its own, as
  // SQLite keeps descriptor 0 taken once it has opened a file. No folder is left open.
  const std::filesystem::path shallow = m_data.Path() / "records";
  const std::filesystem::path deep = shallow / "deeper";
  ASSERT_EQ(::mkdir(shallow.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  const std::filesystem::path made = m_data.Path() / "made";
  const std::filesystem::path madeDeep = m_data.Path() / "made-too" / "deeper";
  for (const std::filesystem::path& folder : {shallow, deep, made, madeDeep}) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(0);
      const int foldersBefore = OpenFolderCount();
      OauthDetails record{};
      Put(record.UserId, "user");
      Put(record.AccessToken, "token-without-stdin");
      OauthDetails read{};
      Put(read.UserId, "user");
      int failed = 0;
      if (m_initialize(folder.c_str()) == InstallerLibrary::kInitializeFailed ||
          m_save("LIC", &record) != InstallerLibrary::kDone ||
          m_read("LIC", &read, InstallerLibrary::kFillCredentials) == InstallerLibrary::kNotFound ||
          std::string(read.AccessToken) != "token-without-stdin") {
        failed |= 1;
      }
      if (OpenFolderCount() != foldersBefore) failed |= 2;
      ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << folder << ": 1: the record was not stored and read, 2: a folder was left open";
  }
}
#endif

}  // namespace
}  // namespace token_store_test
