// The stand-in installer library's record file: owner-only, shared safely by several
// processes, and intact after a writer is killed in the middle of its saves.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "TandemUtils/identity_cache/CPersistentAuthToken.h"
#include "TokenStoreFixture.h"

namespace token_store_test {
namespace {

using DataSyncUtils::CPersistentAuthToken;
using standins::installer::Record;
using tandem_test::Error;
using ::testing::ElementsAre;

// Sets the process's file mode mask for a scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : m_previous(::umask(mask)) {}
  ~UmaskScope() { ::umask(m_previous); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t m_previous;
};

mode_t PermissionsOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

// Saves one record whose every credential field holds `value`.
bool SaveUniform(CPersistentAuthToken& store, const std::string& user, const std::string& value) {
  return store.SaveAuthTokenToFile("LIC", user, value, value, value, value, value);
}

Record Uniform(const std::string& value) { return {value, value, value, value, value, "ORLADESK"}; }

// Every row of the record file, checked for integrity first; empty when the check fails.
std::vector<std::pair<std::string, Record>> ReadAllRows(const std::filesystem::path& file) {
  std::vector<std::pair<std::string, Record>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  const auto text = [](sqlite3_stmt* statement, int column) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
    return bytes != nullptr ? std::string(bytes, sqlite3_column_bytes(statement, column))
                            : std::string();
  };
  sqlite3_stmt* check = nullptr;
  bool intact =
      sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
      sqlite3_step(check) == SQLITE_ROW &&
      std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok";
  sqlite3_finalize(check);
  sqlite3_stmt* scan = nullptr;
  if (intact &&
      sqlite3_prepare_v2(db, "SELECT * FROM oauth_records", -1, &scan, nullptr) == SQLITE_OK) {
    while (sqlite3_step(scan) == SQLITE_ROW) {
      rows.push_back({text(scan, 1),
                      {text(scan, 2), text(scan, 3), text(scan, 4), text(scan, 5), text(scan, 6),
                       text(scan, 7)}});
    }
  }
  sqlite3_finalize(scan);
  sqlite3_close(db);
  return rows;
}

TEST_F(TokenStoreTest, RecordFileIsOwnerOnlyWhateverTheMask) {
  UmaskScope openMask(0);
  const std::filesystem::path file = standins::installer::RecordFilePath(m_data.Path());
  {
    CPersistentAuthToken store;
    ASSERT_TRUE(store.Init());
    EXPECT_EQ(PermissionsOf(file), 0600);
  }
  // A file that someone left readable by others is set back to owner-only.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  CPersistentAuthToken store;
  ASSERT_TRUE(store.Init());
  EXPECT_EQ(PermissionsOf(file), 0600);
}

TEST_F(TokenStoreTest, SeveralProcessesSaveIntoOneFileWithoutLosingARecord) {
  constexpr int kWriters = 4;
  constexpr int kSaves = 20;
  const auto tag = [](int writer, int save) {
    return std::to_string(writer) + "-" + std::to_string(save);
  };
  std::vector<pid_t> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int save = 0; save < kSaves; ++save) {
        CPersistentAuthToken store;  // one store per save, as the identity cache does
        if (!store.Init() || !SaveUniform(store, "user-" + tag(writer, save), tag(writer, save)) ||
            !SaveUniform(store, "shared", tag(writer, save))) {
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  for (const pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer saw a failed save";
  }

  EXPECT_EQ(standins::installer::RecordCount(m_data.Path()), kWriters * kSaves + 1u);
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int save = 0; save < kSaves; ++save) {
      EXPECT_EQ(standins::installer::GetRecord(m_data.Path(), "LIC", "user-" + tag(writer, save)),
                Uniform(tag(writer, save)));
    }
  }
  // The record all writers replaced holds one writer's save as a whole.
  const auto shared = standins::installer::GetRecord(m_data.Path(), "LIC", "shared");
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(*shared, Uniform(shared->consumerKey));
}

TEST_F(TokenStoreTest, WriterKilledMidSaveLeavesEveryAcknowledgedRecordWhole) {
  int acks[2];
  ASSERT_EQ(::pipe(acks), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(acks[0]);
    CPersistentAuthToken store;
    if (!store.Init()) ::_exit(1);
    for (int generation = 0;; ++generation) {
      const std::string value = "generation-" + std::to_string(generation);
      if (!SaveUniform(store, "user-" + std::to_string(generation), value) ||
          !SaveUniform(store, "shared", value)) {
        ::_exit(2);
      }
      if (::write(acks[1], &generation, sizeof generation) != sizeof generation) ::_exit(3);
    }
  }
  ::close(acks[1]);

  // Let the writer get well under way, then kill it wherever it is.
  std::set<int> acknowledged;
  int generation = 0;
  while (acknowledged.size() < 40 && ::read(acks[0], &generation, sizeof generation) ==
                                         static_cast<ssize_t>(sizeof generation)) {
    acknowledged.insert(generation);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
  while (::read(acks[0], &generation, sizeof generation) ==
         static_cast<ssize_t>(sizeof generation)) {
    acknowledged.insert(generation);
  }
  ::close(acks[0]);
  ASSERT_GE(acknowledged.size(), 40u);

  // Opening the file again rolls back the interrupted save; what is left is whole.
  const auto rows = ReadAllRows(standins::installer::RecordFilePath(m_data.Path()));
  ASSERT_FALSE(rows.empty()) << "the record file is damaged";
  std::set<std::string> users;
  for (const auto& [user, record] : rows) {
    EXPECT_EQ(record, Uniform(record.consumerKey)) << "torn record of " << user;
    users.insert(user);
  }
  for (const int acked : acknowledged) {
    EXPECT_EQ(users.count("user-" + std::to_string(acked)), 1u) << "lost generation " << acked;
  }
}

}  // namespace
}  // namespace token_store_test
