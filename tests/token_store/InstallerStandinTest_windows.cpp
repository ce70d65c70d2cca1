// The stand-in installer library's record file on Windows: protected to the current user by its
// security descriptor, shared safely by several processes, and intact after a writer is
// terminated in the middle of its saves. The other processes are this test program itself,
// started again on one test with the writer's part named in its environment.
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "TandemUtils/identity_cache/CPersistentAuthToken.h"
#include "TokenStoreFixture.h"
#include "support/WindowsAccess.h"

namespace token_store_test {
namespace {

using DataSyncUtils::CPersistentAuthToken;
using standins::installer::Record;

constexpr char kRoleVariable[] = "TANDEM_TEST_WRITER";      // "<writer>" or "endless"
constexpr char kRecordsVariable[] = "TANDEM_TEST_RECORDS";  // the record directory
constexpr char kAcksVariable[] = "TANDEM_TEST_ACKS";        // the endless writer's ack file

bool SaveUniform(CPersistentAuthToken& store, const std::string& user, const std::string& value) {
  return store.SaveAuthTokenToFile("LIC", user, value, value, value, value, value);
}

Record Uniform(const std::string& value) { return {value, value, value, value, value, "ORLADESK"}; }

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// This program again, running only `test`, with `variables` added to its environment.
PROCESS_INFORMATION StartSelf(const std::string& test,
                              const std::vector<std::pair<std::string, std::string>>& variables) {
  char program[MAX_PATH];
  GetModuleFileNameA(nullptr, program, MAX_PATH);
  std::string commandLine = std::string("\"") + program + "\" --gtest_filter=" + test;
  for (const auto& [name, value] : variables) SetEnvironmentVariableA(name.c_str(), value.c_str());
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessA(program, commandLine.data(), nullptr, nullptr, FALSE, 0,
                                      nullptr, nullptr, &startup, &process);
  for (const auto& [name, value] : variables) SetEnvironmentVariableA(name.c_str(), nullptr);
  if (!started) ADD_FAILURE() << "CreateProcess failed: " << GetLastError();
  return process;
}

DWORD WaitForExit(const PROCESS_INFORMATION& process) {
  WaitForSingleObject(process.hProcess, 60000);
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

// Empty when the file is owned by the current user and its DACL lets in nobody else (the
// system's own account aside); otherwise what is wrong.
std::string WhoElseMayAccess(const std::filesystem::path& path) {
  return tandem_test::WhoElseMayAccess(path).value_or("no such file");
}

// Gives everyone read access to the file, as a careless copy would.
void LetEveryoneRead(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_READ;
  access.grfAccessMode = GRANT_ACCESS;
  access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  access.Trustee.ptstrName = const_cast<LPWSTR>(L"EVERYONE");
  PACL wider = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &access, dacl, &wider), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, wider, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(wider);
  LocalFree(descriptor);
}

// Every row of the record file, checked for integrity first; empty when the check fails.
std::vector<std::pair<std::string, Record>> ReadAllRows(const std::filesystem::path& file) {
  std::vector<std::pair<std::string, Record>> rows;
  sqlite3* db = nullptr;
  const std::u8string name = file.u8string();
  if (sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db, SQLITE_OPEN_READWRITE,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  const auto text = [](sqlite3_stmt* statement, int column) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
    return bytes != nullptr ? std::string(bytes, sqlite3_column_bytes(statement, column))
                            : std::string();
  };
  sqlite3_stmt* check = nullptr;
  const bool intact =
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

// Wine answers success to a changed DACL of an existing file but does not apply it.
using tandem_test::RunsUnderWine;

// --- What another account of the machine may plant where the records are kept ---

namespace fs = std::filesystem;

// The content and security descriptor (owner and DACL, in SDDL) of an entry, to show that a
// refusal left it alone; "missing" when there is none.
std::string StateOf(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "missing";
  }
  LPSTR text = nullptr;
  std::string state;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &text, nullptr)) {
    state = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  std::error_code error;
  if (fs::is_directory(path, error)) {
    for (const auto& entry : fs::directory_iterator(path))
      state += " " + entry.path().filename().string();
  } else {
    std::ifstream in(path, std::ios::binary);
    state += " " + std::string(std::istreambuf_iterator<char>(in), {});
  }
  return state;
}

// What a case needs that this system may not offer: the reason to skip it, or "".
using Plant = std::function<std::string(const fs::path& root)>;

std::string Link(const fs::path& link, const fs::path& target, bool folder) {
  const DWORD flags =
      (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
    return "no symbolic link can be made here (error " + std::to_string(GetLastError()) + ")";
  }
  // Wine answers success and makes nothing.
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return "CreateSymbolicLinkW answered success but made no link (as under Wine)";
  }
  return "";
}

// Gives `path` the local system account as owner, as if that account had made it.
std::string GiveToAnotherAccount(const fs::path& path) {
  std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, sid.data(), &size)) return "no SID";
  const DWORD set =
      SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION, sid.data(), nullptr, nullptr, nullptr);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool given = false;
  if (set == ERROR_SUCCESS &&
      GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS) {
    given = owner != nullptr && EqualSid(owner, sid.data());
    LocalFree(descriptor);
  }
  return given ? "" : "needs a second account: no entry can be given another owner here";
}

void MakeFolder(const fs::path& path) { fs::create_directories(path); }

void WriteText(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

struct PlantedCase {
  const char* name;
  std::string refusal;  // "" for the control case, which must work
  Plant plant;
  fs::path records = "records";     // below the scratch folder
  std::vector<fs::path> untouched;  // must be as planted after the refusal
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

const std::vector<PlantedCase>& PlantedCases() {
  static const std::vector<PlantedCase> cases = {
      {"FreshFolder", "", [](const fs::path&) { return std::string(); }, "home/records", {}},
      {"DanglingLinkAtTheRecordFile",
       "OauthRecords.db is a reparse point",
       [](const fs::path& root) {
         MakeFolder(root / "records");
         MakeFolder(root / "elsewhere");
         return Link(root / "records/OauthRecords.db", root / "elsewhere/chosen.db", false);
       },
       "records",
       {"elsewhere"}},
      {"LinkToAnotherOfTheVictimsFiles",
       "OauthRecords.db is a reparse point",
       [](const fs::path& root) {
         MakeFolder(root / "records");
         WriteText(root / "notes.txt", "the victim's notes");
         return Link(root / "records/OauthRecords.db", root / "notes.txt", false);
       },
       "records",
       {"notes.txt"}},
      {"RecordsFolderIsALinkToAnotherFolder",
       "records is a reparse point",
       [](const fs::path& root) {
         MakeFolder(root / "theirs");
         return Link(root / "records", root / "theirs", true);
       },
       "records",
       {"theirs"}},
      {"RecordFileOwnedByAnotherAccount",
       "OauthRecords.db is owned by another account",
       [](const fs::path& root) {
         MakeFolder(root / "records");
         WriteText(root / "records/OauthRecords.db", "");
         return GiveToAnotherAccount(root / "records/OauthRecords.db");
       },
       "records",
       {"records/OauthRecords.db"}},
      // Also what a user who may write to the parent folder leaves after renaming the records
      // folder and making his own in its place, hot journal or not.
      {"RecordsFolderOwnedByAnotherAccount",
       "records is owned by another account",
       [](const fs::path& root) {
         MakeFolder(root / "records");
         return GiveToAnotherAccount(root / "records");
       },
       "records",
       {"records"}},
      {"OwnRecordFileOpenToOthers",
       "OauthRecords.db is open to other accounts",
       [](const fs::path& root) {
         MakeFolder(root / "records");
         const fs::path file = root / "records/OauthRecords.db";
         WriteText(file, "");
         if (RunsUnderWine()) return std::string("Wine does not apply a changed DACL");
         LetEveryoneRead(file);
         return WhoElseMayAccess(file).empty() ? std::string("the DACL was not widened")
                                               : std::string();
       },
       "records",
       {"records/OauthRecords.db"}},
  };
  return cases;
}

class PlantedTest : public TokenStoreTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedTest, IsRefusedAndLeftAsItWas) {
  const PlantedCase& planted = GetParam();
  const fs::path root = m_data.Path();
  if (const std::string missing = planted.plant(root); !missing.empty()) GTEST_SKIP() << missing;
  std::vector<std::string> before;
  for (const auto& path : planted.untouched) before.push_back(StateOf(root / path));
  standins::host::SetDirectory(BaseDirectory::InstallerData, (root / planted.records).string());

  const Attempt attempt = TryStore();

  if (planted.refusal.empty()) {
    ExpectWorked(attempt);
    EXPECT_EQ(WhoElseMayAccess(root / "home"), "");
    EXPECT_EQ(WhoElseMayAccess(root / planted.records), "");
    EXPECT_EQ(WhoElseMayAccess(standins::installer::RecordFilePath(root / planted.records)), "");
    return;
  }
  ExpectRefused(attempt, planted.refusal);
  for (std::size_t i = 0; i < planted.untouched.size(); ++i) {
    EXPECT_EQ(StateOf(root / planted.untouched[i]), before[i]) << planted.untouched[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Planted, PlantedTest, ::testing::ValuesIn(PlantedCases()),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(TokenStoreTest, SeveralProcessesSaveIntoOneFileWithoutLosingARecord) {
  constexpr int kWriters = 4;
  constexpr int kSaves = 20;
  const auto tag = [](int writer, int save) {
    return std::to_string(writer) + "-" + std::to_string(save);
  };
  if (const std::string role = Environment(kRoleVariable); !role.empty()) {
    // A writer: saves into the parent's record directory and answers how many saves failed.
    standins::host::SetDirectory(BaseDirectory::InstallerData, Environment(kRecordsVariable));
    const int writer = std::stoi(role);
    int failures = 0;
    for (int save = 0; save < kSaves; ++save) {
      CPersistentAuthToken store;  // one store per save, as the identity cache does
      if (!store.Init() || !SaveUniform(store, "user-" + tag(writer, save), tag(writer, save)) ||
          !SaveUniform(store, "shared", tag(writer, save))) {
        ++failures;
      }
    }
    ExitProcess(static_cast<UINT>(failures));
  }

  std::vector<PROCESS_INFORMATION> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.push_back(
        StartSelf("TokenStoreTest.SeveralProcessesSaveIntoOneFileWithoutLosingARecord",
                  {{kRoleVariable, std::to_string(writer)}, {kRecordsVariable, m_data.Text()}}));
  }
  for (const auto& writer : writers) {
    EXPECT_EQ(WaitForExit(writer), 0u) << "a writer saw a failed save";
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

// The generations the writer acknowledged, one a line in the ack file.
std::set<int> Acknowledged(const std::filesystem::path& acks) {
  std::set<int> generations;
  std::ifstream in(acks);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '.') generations.insert(std::stoi(line));
  }
  return generations;
}

TEST_F(TokenStoreTest, WriterTerminatedMidSaveLeavesEveryAcknowledgedRecordWhole) {
  if (Environment(kRoleVariable) == "endless") {
    // The writer: saves generation after generation, acknowledging each, until terminated.
    standins::host::SetDirectory(BaseDirectory::InstallerData, Environment(kRecordsVariable));
    HANDLE acks = CreateFileA(Environment(kAcksVariable).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    CPersistentAuthToken store;
    if (acks == INVALID_HANDLE_VALUE || !store.Init()) ExitProcess(1);
    for (int generation = 0;; ++generation) {
      const std::string value = "generation-" + std::to_string(generation);
      if (!SaveUniform(store, "user-" + std::to_string(generation), value) ||
          !SaveUniform(store, "shared", value)) {
        ExitProcess(2);
      }
      const std::string line = std::to_string(generation) + ".\n";
      DWORD written = 0;
      if (!WriteFile(acks, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
        ExitProcess(3);
      }
    }
  }

  const std::filesystem::path acks = m_data.Path() / "acks.txt";
  const PROCESS_INFORMATION writer =
      StartSelf("TokenStoreTest.WriterTerminatedMidSaveLeavesEveryAcknowledgedRecordWhole",
                {{kRoleVariable, "endless"},
                 {kRecordsVariable, m_data.Text()},
                 {kAcksVariable, acks.string()}});
  // Let the writer get well under way, then terminate it wherever it is.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Acknowledged(acks).size() < 40 && std::chrono::steady_clock::now() < deadline &&
         WaitForSingleObject(writer.hProcess, 0) == WAIT_TIMEOUT) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const bool terminated = TerminateProcess(writer.hProcess, 9) != 0;
  EXPECT_EQ(WaitForExit(writer), 9u) << "the writer stopped by itself";
  ASSERT_TRUE(terminated);
  const std::set<int> acknowledged = Acknowledged(acks);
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
