// The stand-in installer module's entries called as a host calls them, by name from the loaded
// module: what "ReadOauthData" leaves in a record that held other bytes, and "Initialize" in a
// process without standard input.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
    ASSERT_TRUE(m_initialize != nullptr && m_save != nullptr && m_read != nullptr);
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

#if !defined(_WIN32)
TEST_F(InstallerEntriesTest, InitializeWorksWithoutStandardInputAtAnyFolderDepth) {
  // Without standard input the next descriptor opened is 0. The folder walk holds one folder
  // open while it opens the next, so which open gets 0 alternates with the depth: one of two
  // neighbouring depths gives it to the record file itself.
  const std::filesystem::path shallow = m_data.Path() / "records";
  const std::filesystem::path deep = shallow / "deeper";
  ASSERT_EQ(::mkdir(shallow.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(0);
    int failed = 0;
    int bit = 1;
    for (const std::filesystem::path& folder : {shallow, deep}) {
      OauthDetails record{};
      Put(record.UserId, "user");
      Put(record.AccessToken, "token-without-stdin");
      OauthDetails read{};
      Put(read.UserId, "user");
      if (m_initialize(folder.c_str()) == InstallerLibrary::kInitializeFailed ||
          m_save("LIC", &record) != InstallerLibrary::kDone ||
          m_read("LIC", &read, InstallerLibrary::kFillCredentials) == InstallerLibrary::kNotFound ||
          std::string(read.AccessToken) != "token-without-stdin") {
        failed |= bit;
      }
      bit <<= 1;
    }
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the folder " << shallow << " failed, 2: " << deep;
}
#endif

}  // namespace
}  // namespace token_store_test
