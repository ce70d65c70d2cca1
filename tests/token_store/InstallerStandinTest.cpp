// The stand-in installer library's record file: refused where another user could have planted
// something, owner-only where it is made, shared safely by several processes, and intact after
// a writer is killed in the middle of its saves.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#endif

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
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
  // umask() installs the new mask and returns the old one, so a single call both sets and saves.
  // The mask belongs to the whole process, not to this object or thread.
  explicit UmaskScope(mode_t mask) : m_previous(::umask(mask)) {}
  ~UmaskScope() { ::umask(m_previous); }
  // A copy would restore the mask a second time, possibly after other code had changed it.
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t m_previous;
};

// Follows symbolic links. When stat fails the result is 07777, which matches neither of the modes
// the tests expect, so a missing entry fails the comparison instead of passing unnoticed.
mode_t PermissionsOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

std::string Octal(mode_t mode) {
  // Callers mask with 07777, so four digits and the terminator fit: 0700 becomes "0700".
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// Saves one record whose every credential field holds `value`.
bool SaveUniform(CPersistentAuthToken& store, const std::string& user, const std::string& value) {
  return store.SaveAuthTokenToFile("LIC", user, value, value, value, value, value);
}

// The record expected after SaveUniform with the same value. Since the five credential fields are
// equal, a record mixed from two saves shows up as a mismatch.
Record Uniform(const std::string& value) { return {value, value, value, value, value, "ORLADESK"}; }

// Every row of the record file, checked for integrity first; empty when the check fails.
std::vector<std::pair<std::string, Record>> ReadAllRows(const std::filesystem::path& file) {
  std::vector<std::pair<std::string, Record>> rows;
  sqlite3* db = nullptr;
  // Without the create flag a missing file gives an empty result rather than a new database. Write
  // access matters too, because SQLite must be able to roll back a journal left by an interrupted
  // writer.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it still has to be closed.
    sqlite3_close(db);
    return rows;
  }
  const auto text = [](sqlite3_stmt* statement, int column) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
    // SQLite returns a null pointer for a zero-length blob, which must not reach the string
    // constructor. Passing the length keeps any zero bytes inside the value.
    return bytes != nullptr ? std::string(bytes, sqlite3_column_bytes(statement, column))
                            : std::string();
  };
  sqlite3_stmt* check = nullptr;
  bool intact =
      sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
      sqlite3_step(check) == SQLITE_ROW &&
      std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok";
  // Finalizing a null statement does nothing, so this also holds when prepare failed.
  sqlite3_finalize(check);
  sqlite3_stmt* scan = nullptr;
  if (intact &&
      sqlite3_prepare_v2(db, "SELECT * FROM oauth_records", -1, &scan, nullptr) == SQLITE_OK) {
    // Relies on the column order of the table: column 0, the license number, is skipped, 1 is the
    // user and 2 to 7 fill the Record in order.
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

// --- What another user of the machine may plant where the records are kept ---

namespace fs = std::filesystem;

// The owner, mode and content of an entry, to show that a refusal left it alone.
struct EntryState {
  bool exists = false;
  uid_t owner = 0;
  mode_t mode = 0;
  std::string content;
  // Compares all four fields, so a change of owner, mode or content alone is enough to fail the
  // test.
  bool operator==(const EntryState&) const = default;
};

// Found by GoogleTest when a comparison fails. It prints the size of the content rather than the
// content itself.
void PrintTo(const EntryState& state, std::ostream* os) {
  if (!state.exists) {
    *os << "missing";
    return;
  }
  *os << "owner " << state.owner << ", mode " << Octal(state.mode) << ", " << state.content.size()
      << " bytes";
}

EntryState StateOf(const fs::path& path) {
  struct stat info {};
  EntryState state;
  // lstat describes a link itself, not its target. A missing entry returns the default state,
  // whose exists is false.
  if (::lstat(path.c_str(), &info) != 0) return state;
  state = {true, info.st_uid, info.st_mode & 07777, {}};
  if (S_ISREG(info.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    state.content.assign(std::istreambuf_iterator<char>(in), {});
  } else if (S_ISDIR(info.st_mode)) {
    for (const auto& entry : fs::directory_iterator(path)) {
      // A folder's content is the list of its direct entry names, so a file created in it changes
      // the state, while a change inside an existing file does not.
      state.content += entry.path().filename().string() + "\n";
    }
  }
  return state;
}

void WriteText(const fs::path& path, const std::string& content, mode_t mode) {
  std::ofstream(path, std::ios::binary) << content;
  // The stream above is a temporary, already flushed and closed here. chmod then sets the exact
  // mode, whatever the mask was at creation.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void MakeFolder(const fs::path& path, mode_t mode) {
  fs::create_directories(path);
  // Only the last folder gets the mode; parents that create_directories had to make keep their
  // default.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The second user of the cases that need one: nobody, when the test runs as root and can give
// it what it "planted"; nullopt otherwise.
std::optional<uid_t> SecondUser() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* other = ::getpwnam("nobody");
  return other != nullptr ? std::optional<uid_t>(other->pw_uid) : std::nullopt;
}

void GiveToSecondUser(const fs::path& path) {
  // Requires SecondUser() to have a value, which PlantedTest checks before planting. lchown
  // changes a link rather than its target, and a group of -1 leaves the group as it is.
  ASSERT_EQ(::lchown(path.c_str(), *SecondUser(), static_cast<gid_t>(-1)), 0) << path;
}

constexpr char kTable[] =
    "CREATE TABLE oauth_records(license_number BLOB NOT NULL, user_id BLOB NOT NULL,"
    " consumer_key BLOB NOT NULL, consumer_secret BLOB NOT NULL, access_token BLOB NOT NULL,"
    " access_secret BLOB NOT NULL, oath_id BLOB NOT NULL, oauth_source BLOB NOT NULL,"
    " PRIMARY KEY (license_number, user_id))";

// SQLite's own file access, except that a commit's rollback journal is never removed: the
// journal is left hot, as by a process killed just before it would have removed it.
int KeepEveryJournal(sqlite3_vfs*, const char*, int) { return SQLITE_OK; }
const char* JournalKeepingVfs() {
  // Static because SQLite keeps the pointer after registration. It is a copy of the default VFS in
  // which just the name and the delete operation differ.
  static sqlite3_vfs keeping = [] {
    sqlite3_vfs vfs = *sqlite3_vfs_find(nullptr);
    vfs.zName = "tandem-keep-journal";
    vfs.xDelete = KeepEveryJournal;
    return vfs;
  }();
  // Registered once, on first use. The 0 keeps it from becoming the default, so connections that
  // don't ask for it by name still remove their journals.
  static const int registered = sqlite3_vfs_register(&keeping, 0);
  return registered == SQLITE_OK ? keeping.zName : nullptr;
}

void Exec(const fs::path& file, const char* vfs, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs),
            SQLITE_OK);
  // EXPECT rather than ASSERT, so that a failing statement still reaches the close below.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The victim's record file in `folder` holding `committed` for (LIC, victim), beside a hot
// journal that would turn it back into `planted`.
void PlantHotJournal(const fs::path& folder, const std::string& committed,
                     const std::string& planted) {
  const fs::path file = standins::installer::RecordFilePath(folder);
  // Five credentials and the source, which together with the license and user make up the eight
  // columns of kTable.
  const auto values = [](const std::string& v) {
    return "'" + v + "', '" + v + "', '" + v + "', '" + v + "', '" + v + "', 'ORLADESK'";
  };
  // The planted values are committed first, through the normal VFS, so that they are the old
  // content the next transaction saves in its journal.
  Exec(file, nullptr,
       std::string(kTable) + "; INSERT INTO oauth_records VALUES ('LIC', 'victim', " +
           values(planted) + ")");
  // The update writes the committed values to the file, but the journal holding the previous pages
  // stays behind. To SQLite this looks like an interrupted transaction, and the next ordinary open
  // that reads the file would restore the planted values.
  Exec(file, JournalKeepingVfs(),
       "UPDATE oauth_records SET consumer_key = '" + committed + "', consumer_secret = '" +
           committed + "', access_token = '" + committed + "', access_secret = '" + committed +
           "', oath_id = '" + committed + "'");
  // Without the journal the case would merely test an ordinary file.
  ASSERT_TRUE(fs::exists(file.string() + "-journal"));
  // Keeps the record file's own mode from being a ground for refusal.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
}

// One case: what is planted under the scratch folder `root`, the records folder the store is
// given, and what the refusal must name on standard error ("" for the control case, which
// must work).
struct PlantedCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  bool needsSecondUser;
  std::string refusal;
  std::function<void(const fs::path& root)> plant;
  fs::path records = "records";     // below `root`
  std::vector<fs::path> untouched;  // below `root`: must be as planted after the refusal
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

const std::vector<PlantedCase>& PlantedCases() {
  static const std::vector<PlantedCase> cases = {
      {"FreshFolder", false, "", [](const fs::path&) {}, "home/records", {}},
      {"DanglingLinkAtTheRecordFile",
       false,
       "records/OauthRecords.db is a symbolic link",
       [](const fs::path& root) {
         MakeFolder(root / "records", 0700);
         MakeFolder(root / "elsewhere", 0700);
         fs::create_symlink(root / "elsewhere/chosen.db", root / "records/OauthRecords.db");
       },
       "records",
       {"elsewhere"}},
      {"LinkToAnotherOfTheVictimsFiles",
       false,
       "records/OauthRecords.db is a symbolic link",
       [](const fs::path& root) {
         MakeFolder(root / "records", 0700);
         WriteText(root / "notes.txt", "the victim's notes", 0640);
         fs::create_symlink(root / "notes.txt", root / "records/OauthRecords.db");
       },
       "records",
       {"notes.txt"}},
      {"LinkToAnotherUsersFile",
       true,
       "records/OauthRecords.db is a symbolic link",
       [](const fs::path& root) {
         MakeFolder(root / "records", 0700);
         WriteText(root / "theirs.txt", "another user's file", 0644);
         GiveToSecondUser(root / "theirs.txt");
         fs::create_symlink(root / "theirs.txt", root / "records/OauthRecords.db");
       },
       "records",
       {"theirs.txt"}},
      {"RecordsFolderIsALinkToAnotherUsersOpenFolder",
       true,
       "records is a symbolic link",
       [](const fs::path& root) {
         MakeFolder(root / "theirs", 0777);
         GiveToSecondUser(root / "theirs");
         fs::create_symlink(root / "theirs", root / "records");
       },
       "records",
       {"theirs"}},
      {"ParentOfTheRecordsFolderWritableByOthers",
       false,
       "/open is writable by others",
       [](const fs::path& root) {
         MakeFolder(root / "open", 0777);
         MakeFolder(root / "open/records", 0700);
       },
       "open/records",
       {"open/records"}},
      {"RecordFilePlantedByAnotherUser",
       true,
       "records/OauthRecords.db is owned by another user",
       [](const fs::path& root) {
         MakeFolder(root / "records", 0700);
         WriteText(root / "records/OauthRecords.db", "", 0666);
         GiveToSecondUser(root / "records/OauthRecords.db");
       },
       "records",
       {"records/OauthRecords.db"}},
      {"HotJournalInAFolderOthersMayWriteTo",
       false,
       "records is writable by others",
       [](const fs::path& root) {
         MakeFolder(root / "records", 0700);
         PlantHotJournal(root / "records", "the-victims-own", "the-attackers");
         ASSERT_EQ(::chmod((root / "records").c_str(), 0777), 0);
       },
       "records",
       {"records/OauthRecords.db", "records/OauthRecords.db-journal"}},
      {"FileInThePlaceOfTheRecordsFolder",
       false,
       "records cannot be opened: Not a directory",
       [](const fs::path& root) { WriteText(root / "records", "a file of the victim's", 0600); },
       "records",
       {"records"}},
      {"FolderOfAnotherUserOnTheWay",
       true,
       "theirs is owned by another user",
       [](const fs::path& root) {
         MakeFolder(root / "theirs/records", 0700);
         ASSERT_EQ(::chmod((root / "theirs").c_str(), 0755), 0);
         GiveToSecondUser(root / "theirs");
       },
       "theirs/records",
       {"theirs/records"}},
      {"OwnRecordFileOpenToOthers",
       false,
       "records/OauthRecords.db is open to group or others",
       [](const fs::path& root) {
         MakeFolder(root / "records", 0700);
         WriteText(root / "records/OauthRecords.db", "", 0644);
       },
       "records",
       {"records/OauthRecords.db"}},
  };
  return cases;
}

class PlantedTest : public TokenStoreTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedTest, IsRefusedAndLeftAsItWas) {
  const PlantedCase& planted = GetParam();
  if (planted.needsSecondUser && !SecondUser()) {
    GTEST_SKIP() << "needs a second user: runs as root, giving what it plants to nobody";
  }
  UmaskScope openMask(0);  // no mode may come from the mask
  const fs::path root = m_data.Path();
  ASSERT_NO_FATAL_FAILURE(planted.plant(root));
  std::vector<EntryState> before;
  for (const auto& path : planted.untouched) before.push_back(StateOf(root / path));
  standins::host::SetDirectory(BaseDirectory::InstallerData, (root / planted.records).string());

  const Attempt attempt = TryStore();

  if (planted.refusal.empty()) {
    ExpectWorked(attempt);
    EXPECT_EQ(Octal(PermissionsOf(root / "home")), "0700");
    EXPECT_EQ(Octal(PermissionsOf(root / planted.records)), "0700");
    for (const auto& entry : fs::directory_iterator(root / planted.records)) {
      EXPECT_EQ(Octal(PermissionsOf(entry.path())), "0600") << entry.path();
    }
    return;
  }
  ExpectRefused(attempt, planted.refusal);
  // The reason names the entry by its full path, so that an operator finds it.
  EXPECT_THAT(attempt.said, ::testing::HasSubstr("refused: " + root.string() + "/"));
  for (std::size_t i = 0; i < planted.untouched.size(); ++i) {
    EXPECT_EQ(StateOf(root / planted.untouched[i]), before[i]) << planted.untouched[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Planted, PlantedTest, ::testing::ValuesIn(PlantedCases()),
                         [](const auto& row) { return std::string(row.param.name); });

// --- The folder rules as an unprivileged user meets them ---

// Root owns the folders that every user's path goes through (/, /tmp), and a sticky folder that
// everyone may write to (/tmp) lets no one rename or remove what he does not own: both may lie
// on the way. Neither may be the records folder itself, nor may any folder on the way be
// writable by a group without the sticky bit. A test run as root never meets these rules (root
// owns everything it plants), so each case runs in a child process as the user nobody, below a
// scratch folder of root's that nobody may search.
struct UserCase {
  const char* name;
  std::string refusal;  // "" when the store must work
  std::function<void(const fs::path& root, uid_t user, gid_t group)> plant;
  fs::path records;  // below the scratch folder
};

void PrintTo(const UserCase& c, std::ostream* os) { *os << c.name; }

void MakeOwnedFolder(const fs::path& path, mode_t mode, uid_t owner, gid_t group) {
  MakeFolder(path, mode);
  ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;  // chown drops the sticky bit on some systems
}

const std::vector<UserCase>& UserCases() {
  static const std::vector<UserCase> cases = {
      {"OwnFolderBelowFoldersOfRoot", "",
       [](const fs::path& root, uid_t user, gid_t group) {
         MakeOwnedFolder(root / "home", 0700, user, group);
       },
       "home/records"},
      {"RecordsFolderOwnedByRoot", "records is owned by another user",
       [](const fs::path& root, uid_t, gid_t) { MakeOwnedFolder(root / "records", 0755, 0, 0); },
       "records"},
      {"StickyFolderOpenToAllOnTheWay", "",
       [](const fs::path& root, uid_t, gid_t) { MakeOwnedFolder(root / "shared", 01777, 0, 0); },
       "shared/records"},
      {"StickyFolderOpenToAllAsTheRecordsFolder", "records is writable by others",
       [](const fs::path& root, uid_t user, gid_t group) {
         MakeOwnedFolder(root / "records", 01777, user, group);
       },
       "records"},
      {"RecordsFolderCannotBeMadeInAFolderOfRoot",
       "roots/records cannot be opened: Permission denied",
       [](const fs::path& root, uid_t, gid_t) { MakeOwnedFolder(root / "roots", 0755, 0, 0); },
       "roots/records"},
      {"GroupWritableFolderOnTheWay", "team is writable by others",
       [](const fs::path& root, uid_t user, gid_t group) {
         MakeOwnedFolder(root / "team", 0770, 0, group);
         MakeOwnedFolder(root / "team/records", 0700, user, group);
       },
       "team/records"},
  };
  return cases;
}

class AsAnotherUserTest : public TokenStoreTest, public ::testing::WithParamInterface<UserCase> {};

TEST_P(AsAnotherUserTest, FolderRulesHold) {
  const UserCase& c = GetParam();
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) {
    GTEST_SKIP() << "needs root, to plant folders owned by root and run the store as nobody";
  }
  const uid_t user = nobody->pw_uid;
  const gid_t group = nobody->pw_gid;
  UmaskScope openMask(0);
  const fs::path root = m_data.Path();
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);  // root's, searchable by nobody
  ASSERT_NO_FATAL_FAILURE(c.plant(root, user, group));
  standins::host::SetDirectory(BaseDirectory::InstallerData, (root / c.records).string());

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0) _exit(3);
    const Attempt attempt = TryStore();
    const std::string report = std::string(attempt.started ? "1" : "0") +
                               (attempt.saved ? "1" : "0") + (attempt.read ? "1" : "0") +
                               (attempt.readBack == "the-victims-new-token" ? "1" : "0") +
                               attempt.said;
    const bool written =
        ::write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    _exit(written ? 0 : 2);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, got);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_GE(report.size(), 4u);
  const std::string said = report.substr(4);
  if (c.refusal.empty()) {
    EXPECT_EQ(report.substr(0, 4), "1111") << said;
    EXPECT_EQ(said, "");
    struct stat info {};
    ASSERT_EQ(::stat((root / c.records).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user);
    EXPECT_EQ(Octal(info.st_mode & 07777), "0700");
  } else {
    EXPECT_EQ(report.substr(0, 3), "000") << said;
    EXPECT_THAT(said, ::testing::HasSubstr(c.refusal));
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, AsAnotherUserTest, ::testing::ValuesIn(UserCases()),
                         [](const auto& row) { return std::string(row.param.name); });

// --- A creation the system refuses ---

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
// Makes the system call `number` fail with `error` in this process from now on: every call,
// or with `flags` >= 0 only a call whose third argument (openat's flags) is `flags`. A seccomp
// filter, so that the stand-in meets the failure the system seldom gives where it makes its
// folders and its file. False where the system gives no such filter.
bool FailSystemCall(long number, int error, long flags = -1) {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#else
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif
  const auto word = [](std::size_t offset) {
    return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offset));
  };
  const sock_filter fail =
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA));
  const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  std::vector<sock_filter> program = {
      word(offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      allow,
      word(offsetof(seccomp_data, nr)),
  };
  if (flags < 0) {
    program.insert(
        program.end(),
        {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1), fail, allow});
  } else {
    // The argument's low 32 bits (both processors are little-endian).
    program.insert(
        program.end(),
        {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 3),
         word(offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t)),
         BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(flags), 0, 1), fail, allow});
  }
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

struct RefusedCreationCase {
  const char* name;
  long call;
  int error;
  long flags;           // -1: every call
  bool folderExists;    // the records folder is there: only the file is made
  std::string refusal;  // below the scratch folder
};

void PrintTo(const RefusedCreationCase& c, std::ostream* os) { *os << c.name; }

class RefusedCreationTest : public TokenStoreTest,
                            public ::testing::WithParamInterface<RefusedCreationCase> {};

TEST_P(RefusedCreationTest, IsRefusedWithTheSystemsReason) {
  // In a child process, which the filter must not outlive. Its answer: "1" when the file was
  // prepared, then what the stand-in wrote to standard error.
  const RefusedCreationCase& c = GetParam();
  const fs::path records = m_data.Path() / "records";
  if (c.folderExists) MakeFolder(records, 0700);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 2);
    if (!FailSystemCall(c.call, c.error, c.flags)) _exit(77);
    const bool prepared = standins::installer::PrepareRecordFile(records);
    const char answer = prepared ? '1' : '0';
    _exit(::write(fds[1], &answer, 1) == 1 ? 0 : 2);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, got);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter on this system";
  ASSERT_EQ(WEXITSTATUS(status), 0) << report;
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.back(), '0') << "prepared although the system refused: " << report;
  EXPECT_THAT(report, ::testing::HasSubstr("refused: " + (m_data.Path() / c.refusal).string()));
}

INSTANTIATE_TEST_SUITE_P(
    Creation, RefusedCreationTest,
    ::testing::Values(RefusedCreationCase{"FolderMadeButNotOpened", SYS_openat, EMFILE,
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, false,
                                          "records cannot be opened: Too many open files"},
                      RefusedCreationCase{"FolderModeNotSet", SYS_fchmod, EPERM, -1, false,
                                          "records cannot be opened: Operation not permitted"},
                      RefusedCreationCase{
                          "FileModeNotSet", SYS_fchmod, EPERM, -1, true,
                          "records/OauthRecords.db cannot be opened: Operation not permitted"}),
    [](const auto& row) { return std::string(row.param.name); });
#endif

// --- The control of the stand-in ---

TEST_F(TokenStoreTest, ResetForgetsTheLastBlockAndEveryAnswer) {
  CPersistentAuthToken store;
  ASSERT_TRUE(store.Init());
  ASSERT_TRUE(SaveUniform(store, "user", "value"));
  ASSERT_TRUE(standins::installer::LastSavedBlock().has_value());
  standins::installer::SetAnswer({"SaveOauthData", 0, 0, true});
  standins::installer::Reset();
  EXPECT_FALSE(standins::installer::LastSavedBlock().has_value());
  EXPECT_TRUE(SaveUniform(store, "user", "value")) << "the answer outlived Reset";
}

TEST_F(TokenStoreTest, PrepareRecordFileMakesTheFileOrSaysWhyNot) {
  const fs::path root = m_data.Path();
  const fs::path junk = root / "junk";
  MakeFolder(junk, 0700);
  WriteText(standins::installer::RecordFilePath(junk), std::string(4096, 'x'), 0600);
  MakeFolder(root / "open", 0777);
  const struct {
    const char* name;
    std::string directory;
    bool prepared;
  } cases[] = {
      {"a new folder", (root / "new").string(), true},
      {"a folder named with a separator at its end", (root / "slash").string() + "/", true},
      {"a file that is not a database", junk.string(), false},
      {"a refused place", (root / "open").string(), false},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const bool prepared = standins::installer::PrepareRecordFile(c.directory);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(prepared, c.prepared) << c.name << ": " << said;
    if (!c.prepared) continue;
    // The table is there: the file counts its records.
    EXPECT_EQ(standins::installer::RecordCount(c.directory), 0u) << c.name;
    EXPECT_EQ(Octal(PermissionsOf(standins::installer::RecordFilePath(c.directory))), "0600")
        << c.name;
  }
}

TEST_F(TokenStoreTest, EveryValueLengthIsStoredByteForByte) {
  // The shortest values: one byte, and none.
  const Record record{"k", "", "t", std::string(256, 's'), "\x01", "ORLADESK"};
  ASSERT_TRUE(standins::installer::PutRecord(m_data.Path(), "LIC", "u", record));
  EXPECT_EQ(standins::installer::GetRecord(m_data.Path(), "LIC", "u"), record);
}

TEST_F(TokenStoreTest, ASaveGivesUpOnALockHeldLongerThanItWaits) {
  // Another process that keeps the file locked must make a save fail, not wait for ever.
  const fs::path file = standins::installer::RecordFilePath(m_data.Path());
  ASSERT_TRUE(standins::installer::PrepareRecordFile(m_data.Path()));
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool saved =
        standins::installer::PutRecord(m_data.Path(), "LIC", "user", Uniform("waiting"));
    ::_exit(saved ? 1 : 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_EQ(ended, pid) << "the save still waited after 60 s";
  ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "saved through another process's lock";
}

TEST_F(TokenStoreTest, WorksInAProcessWhoseStandardInputIsClosed) {
  // A desktop host may run without standard input: its next open gives descriptor 0, which is
  // a descriptor like any other to the folder walk and the record file. (Nothing here captures
  // standard error, which would take descriptor 0 for its copy.)
  const std::string value = Secret("the-token-without-stdin");
  std::string key, keySecret, token, tokenSecret, oathId, source;
  bool started = false, saved = false, read = false, readAgain = false;
  const int saved0 = ::dup(0);
  ASSERT_GE(saved0, 0);
  ::close(0);
  {
    CPersistentAuthToken store;
    started = store.Init();
    saved = store.SaveAuthTokenToFile("LIC", "user", value, value, value, value, value);
    read = store.ReadAuthTokenFromFile("LIC", "user", key, keySecret, token, tokenSecret, oathId,
                                       source);
  }
  {
    CPersistentAuthToken store;
    readAgain = store.Init() && store.ReadAuthTokenFromFile("LIC", "user", key, keySecret, token,
                                                            tokenSecret, oathId, source);
  }
  ::dup2(saved0, 0);
  ::close(saved0);
  EXPECT_TRUE(started);
  EXPECT_TRUE(saved);
  EXPECT_TRUE(read);
  EXPECT_TRUE(readAgain);
  EXPECT_EQ(token, value);
}

TEST_F(TokenStoreTest, SeveralProcessesSaveIntoOneFileWithoutLosingARecord) {
  constexpr int kWriters = 4;
  constexpr int kSaves = 20;
  // Writer 2 in save 7 gives "2-7", which serves both as the credential value and as the ending of
  // the user name, so no two saves share a value.
  const auto tag = [](int writer, int save) {
    return std::to_string(writer) + "-" + std::to_string(save);
  };
  std::vector<pid_t> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child has to leave through _exit. Returning from the test body would run the fixture's
    // teardown and the remaining tests in a second process.
    if (pid == 0) {
      int failures = 0;
      for (int save = 0; save < kSaves; ++save) {
        CPersistentAuthToken store;  // one store per save, as the identity cache does
        if (!store.Init() || !SaveUniform(store, "user-" + tag(writer, save), tag(writer, save)) ||
            !SaveUniform(store, "shared", tag(writer, save))) {
          // Counted rather than ending the loop, so the writer keeps competing for the file and
          // reports the failure through its exit status.
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    // Waiting starts only after the last fork, so that the writers overlap.
    writers.push_back(pid);
  }
  for (const pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer saw a failed save";
  }

  // 4 writers times 20 saves make 80 separate users, plus the one shared record: 81.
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
  // Which writer came last is unknown, so the expected value is taken from the record itself.
  // Fields from two different saves could not all match it.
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
    // Runs until the process is killed. Each generation adds a new user and overwrites the shared
    // record, so the kill may interrupt an insert or a replacement.
    for (int generation = 0;; ++generation) {
      const std::string value = "generation-" + std::to_string(generation);
      if (!SaveUniform(store, "user-" + std::to_string(generation), value) ||
          !SaveUniform(store, "shared", value)) {
        ::_exit(2);
      }
      // Sent only after both saves have returned, so a number in the pipe stands for records the
      // store has reported as saved. A write this small enters a pipe whole, so the reader never
      // gets part of a number.
      if (::write(acks[1], &generation, sizeof generation) != sizeof generation) ::_exit(3);
    }
  }
  ::close(acks[1]);

  // Let the writer get well under way, then kill it wherever it is.
  std::set<int> acknowledged;
  int generation = 0;
  // The size is tested first, so no read is made after the 40th number. If the writer exits early,
  // read returns 0, since the parent has closed its own write end, and the loop ends instead of
  // hanging.
  while (acknowledged.size() < 40 && ::read(acks[0], &generation, sizeof generation) ==
                                         static_cast<ssize_t>(sizeof generation)) {
    acknowledged.insert(generation);
  }
  // A short pause lets the writer move on into a later save, so the kill is not tied to the moment
  // of an acknowledgement.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // False if the writer had already ended through one of its _exit calls, whose status 1, 2 or 3
  // tells which step failed.
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
  // Numbers written between the 40th read and the kill are still in the pipe and count as
  // acknowledged too. With the writer gone, the read ends at 0 once the pipe is empty.
  while (::read(acks[0], &generation, sizeof generation) ==
         static_cast<ssize_t>(sizeof generation)) {
    acknowledged.insert(generation);
  }
  ::close(acks[0]);
  ASSERT_GE(acknowledged.size(), 40u);

  // Opening the file again rolls back the interrupted save; what is left is whole.
  const auto rows = ReadAllRows(standins::installer::RecordFilePath(m_data.Path()));
  // At least 40 generations were saved, so no rows means that opening, checking or reading the
  // file failed.
  ASSERT_FALSE(rows.empty()) << "the record file is damaged";
  std::set<std::string> users;
  for (const auto& [user, record] : rows) {
    EXPECT_EQ(record, Uniform(record.consumerKey)) << "torn record of " << user;
    users.insert(user);
  }
  // Checked in this direction only: a generation may have been saved just before the kill without
  // being acknowledged, so extra users are allowed.
  for (const int acked : acknowledged) {
    EXPECT_EQ(users.count("user-" + std::to_string(acked)), 1u) << "lost generation " << acked;
  }
}

}  // namespace
}  // namespace token_store_test
