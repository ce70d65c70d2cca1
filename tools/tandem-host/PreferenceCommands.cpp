// Simulator commands for the current user's preference entries, plain and encrypted, and for
// the state of the host's identity-manager key.
//
// The simulated host keeps its identity-manager key in "identity-manager.key" in the state
// folder: made from random bytes on first use, created owner-only (0600; on Windows a protected
// DACL for the current user alone), and supplied to the host at start-up. The key is never printed;
// decrypted values are masked unless the script said `reveal on`.
#if defined(_WIN32)
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Simulator.h"
#include "TandemUtils/host_access/CompanyInformationRetriever.h"
#include "TandemUtils/platform/HostSecurity.h"
#include "TandemUtils/support/TandemError.h"
#include "TandemUtils/support/TextConversion.h"
#include "standins/HostControl.h"
#include "standins/Support.h"
#include "standins/UserOnlyAccess.h"

namespace tandem_host {
namespace {

using DataSyncUtils::CompanyInformationRetriever;

constexpr char kKeyFileName[] = "identity-manager.key";
constexpr std::size_t kKeySize = 32;

// Key bytes that are wiped when they go out of scope.
class KeyBytes {
 public:
  KeyBytes() = default;
  ~KeyBytes() { Wipe(); }
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  std::vector<unsigned char>& bytes() { return m_bytes; }
  // Hands a copy to the host, which keeps its own.
  void SupplyToHost() {
    standins::host::SetKeyLengthOverride(std::nullopt);
    standins::host::SetIdentityManagerKey(m_bytes);
  }

 private:
  void Wipe() {
#if defined(_WIN32)
    if (!m_bytes.empty()) SecureZeroMemory(m_bytes.data(), m_bytes.size());
#else
    if (!m_bytes.empty()) explicit_bzero(m_bytes.data(), m_bytes.size());
#endif
  }
  std::vector<unsigned char> m_bytes;
};

[[noreturn]] void KeyFileError(const std::filesystem::path& path, const std::string& what,
                               int error = 0) {
  std::string message = "identity-manager key file " + Utf8Of(path) + ": " + what;
  if (error != 0) message += " (" + std::system_category().message(error) + ")";
  throw ScriptError(message);
}

#if defined(_WIN32)
// The key file on Windows: owned by the current user, with a protected DACL that gives access
// to the current user alone; written to a private temporary file and moved into place.
class Handle {
 public:
  explicit Handle(HANDLE handle) : m_handle(handle) {}
  ~Handle() {
    if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return m_handle; }

 private:
  HANDLE m_handle;
};

int LastError() { return static_cast<int>(GetLastError()); }

// The current user's SID, kept in `buffer`; raises ScriptError when it cannot be read.
PSID CurrentUser(std::vector<unsigned char>& buffer) {
  PSID user = standins::CurrentUserSid(buffer);
  if (user == nullptr) throw ScriptError("the current user cannot be determined");
  return user;
}

// Reads the key file, which must be a regular file of this user that nobody else may reach.
void ReadKeyFile(const std::filesystem::path& path, KeyBytes& key) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) KeyFileError(path, "cannot be opened", LastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) {
    KeyFileError(path, "cannot be examined", LastError());
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    KeyFileError(path, "is not a regular file");
  }
  std::vector<unsigned char> userBuffer;
  PSID user = CurrentUser(userBuffer);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file.get(), SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    KeyFileError(path, "cannot be examined", LastError());
  }
  const bool ownedByUser = owner != nullptr && EqualSid(owner, user);
  const bool userOnly = standins::DaclAdmitsOnly(dacl, user);
  LocalFree(descriptor);
  if (!ownedByUser) KeyFileError(path, "belongs to another user");
  if (!userOnly) KeyFileError(path, "may be read or written by others; allow its owner only");
  if (info.nFileSizeHigh != 0 || info.nFileSizeLow != kKeySize) {
    KeyFileError(path, "does not hold a key");
  }
  key.bytes().assign(kKeySize, 0);
  DWORD read = 0;
  if (!ReadFile(file.get(), key.bytes().data(), kKeySize, &read, nullptr) || read != kKeySize) {
    KeyFileError(path, "cannot be read", LastError());
  }
}

// Writes a new random key to a private temporary file (owner-only from its creation) and moves
// it into place, so the key file is either absent or complete. A key file that another process
// put there first wins.
void CreateKeyFile(const std::filesystem::path& path) {
  KeyBytes key;
  key.bytes().assign(kKeySize, 0);
  RandomBytes(key.bytes(), "a new identity-manager key");

  std::vector<unsigned char> userBuffer;
  PSID user = CurrentUser(userBuffer);
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = static_cast<LPWSTR>(user);
  PACL acl = nullptr;
  if (SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) {
    KeyFileError(path, "cannot be created");
  }
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
  SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};

  const std::filesystem::path temporary =
      path.wstring() + L".new-" + std::to_wstring(GetCurrentProcessId());
  DeleteFileW(temporary.c_str());
  {
    Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    LocalFree(acl);
    if (file.get() == INVALID_HANDLE_VALUE) {
      KeyFileError(temporary, "cannot be created", LastError());
    }
    DWORD written = 0;
    if (!WriteFile(file.get(), key.bytes().data(), kKeySize, &written, nullptr) ||
        written != kKeySize || !FlushFileBuffers(file.get())) {
      const int error = LastError();
      DeleteFileW(temporary.c_str());
      KeyFileError(temporary, "cannot be written", error);
    }
  }
  // Without MOVEFILE_REPLACE_EXISTING an existing key file stays.
  const bool moved = MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH);
  const int moveError = LastError();
  DeleteFileW(temporary.c_str());
  if (!moved && moveError != ERROR_ALREADY_EXISTS && moveError != ERROR_FILE_EXISTS) {
    KeyFileError(path, "cannot be created", moveError);
  }
}

#else
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return m_fd; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// Reads the key file, which must be a regular file of this user that nobody else may read.
void ReadKeyFile(const std::filesystem::path& path, KeyBytes& key) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) KeyFileError(path, "cannot be opened", errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) KeyFileError(path, "cannot be examined", errno);
  if (!S_ISREG(info.st_mode)) KeyFileError(path, "is not a regular file");
  if (info.st_uid != ::geteuid()) KeyFileError(path, "belongs to another user");
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    KeyFileError(path, "may be read or written by others; allow its owner only (chmod 600)");
  }
  if (info.st_size != static_cast<off_t>(kKeySize)) KeyFileError(path, "does not hold a key");
  key.bytes().assign(kKeySize, 0);
  std::size_t done = 0;
  while (done < kKeySize) {
    const ssize_t n = ::read(fd.get(), key.bytes().data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) KeyFileError(path, "cannot be read", n < 0 ? errno : 0);
    done += static_cast<std::size_t>(n);
  }
}

// Writes a new random key to a private temporary file (owner-only from its creation) and
// links it into place, so the key file is either absent or complete. A key file that another
// process put there first wins.
void CreateKeyFile(const std::filesystem::path& path) {
  KeyBytes key;
  key.bytes().assign(kKeySize, 0);
  RandomBytes(key.bytes(), "a new identity-manager key");

  const std::filesystem::path temporary =
      path.string() + ".new-" + std::to_string(static_cast<long>(::getpid()));
  ::unlink(temporary.c_str());
  FileDescriptor fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) KeyFileError(temporary, "cannot be created", errno);
  std::size_t done = 0;
  while (done < kKeySize) {
    const ssize_t n = ::write(fd.get(), key.bytes().data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      KeyFileError(temporary, "cannot be written", error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    KeyFileError(temporary, "cannot be written", error);
  }
  const int linked = ::link(temporary.c_str(), path.c_str());
  const int linkError = errno;
  ::unlink(temporary.c_str());
  if (linked != 0 && linkError != EEXIST) KeyFileError(path, "cannot be created", linkError);
}

#endif

std::filesystem::path KeyFilePath(const Session& session) {
  return session.StateDir() / kKeyFileName;
}

// Loads the state folder's key, making one first when there is none, and supplies it.
void SupplyStateFolderKey(const Session& session) {
  const std::filesystem::path path = KeyFilePath(session);
#if defined(_WIN32)
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
    if (error && error != std::errc::no_such_file_or_directory) {
      KeyFileError(path, "cannot be examined", error.value());
    }
    CreateKeyFile(path);
  }
#else
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) KeyFileError(path, "cannot be examined", errno);
    CreateKeyFile(path);
  }
#endif
  KeyBytes key;
  ReadKeyFile(path, key);
  key.SupplyToHost();
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::size_t HostCallCount(const char* operation) {
  return standins::CallJournal::Global().Count("host", operation);
}

void PrefSet(Session& session, const Args& args) {
  const std::string name = HostText(args[0]);
  const std::string value = HostText(args[1]);
  const std::string what = "pref-set " + args[0].text;
  ReportCallerErrors(session, what, [&] {
    const bool stored = CompanyInformationRetriever().SetUserPrefernece(name, value);
    session.Print(what + ": " + (stored ? "stored" : "not stored"));
  });
}

void PrefGet(Session& session, const Args& args) {
  const std::string name = HostText(args[0]);
  const std::string what = "pref-get " + args[0].text;
  ReportCallerErrors(session, what, [&] {
    const std::string value = CompanyInformationRetriever().GetUserPreference(name);
    session.Print(what + " = " + Quoted(Printable(value)));
  });
}

void PrefSetEncrypted(Session& session, const Args& args) {
  const std::string name = HostText(args[0]);
  const std::string value = HostText(args[1]);
  const std::string what = "pref-set-encrypted " + args[0].text;
  ReportCallerErrors(session, what, [&] {
    const bool stored = CompanyInformationRetriever().SetUserPreferneceEncrypted(name, value);
    session.Print(what + ": " + (stored ? "encrypted and stored" : "not stored"));
  });
}

// Says why a read came back empty, from the host calls it made.
void PrefGetDecrypted(Session& session, const Args& args) {
  const std::string name = HostText(args[0]);
  const std::string what = "pref-get-decrypted " + args[0].text;
  ReportCallerErrors(session, what, [&] {
    const std::size_t readsBefore = HostCallCount("GetUserDBPreference");
    const std::size_t decryptionsBefore = HostCallCount("DecryptSensitiveData");
    const std::string value = CompanyInformationRetriever().GetUserPreferenceDecrypted(name);
    const std::string prefix = what + ": ";
    if (!value.empty()) {
      session.Print(prefix + "decrypted " + session.Shown(Printable(value)));
    } else if (HostCallCount("GetUserDBPreference") == readsBefore) {
      session.Print(prefix + "empty (no identity-manager key; the entry was not read)");
    } else if (HostCallCount("DecryptSensitiveData") == decryptionsBefore) {
      session.Print(prefix + "empty (the entry is empty or cannot be read)");
    } else {
      session.Print(prefix + "empty (not decrypted, or the value is empty)");
    }
  });
}

// What the host reports now, asked the way the library asks.
void PrintKeyState(Session& session) {
  ReportCallerErrors(session, "oim-key", [&] {
    if (standins::host::IdentityManagerKeyCleared()) {
      session.Print("oim-key: cleared (supplied again when a company file opens)");
    } else if (GetOrlaIdentityManagerEncryptionKeyLength() <= 0) {
      session.Print("oim-key: none");
    } else {
      session.Print("oim-key: set");
    }
  });
}

void OimKey(Session& session, const Args& args) {
  if (args.empty()) {
    PrintKeyState(session);
    return;
  }
  const std::string& state = args[0].text;
  if (state == "none") {
    const int64_t length = args.size() > 1 ? ParseInt(args[1], INT32_MIN, 0) : 0;
    standins::host::SetKeyLengthOverride(static_cast<int32_t>(length));
  } else if (state == "set") {
    if (args.size() == 1) {
      SupplyStateFolderKey(session);
    } else {
      if (!args[1].secret || args[1].text.empty()) {
        throw ScriptError("oim-key set takes a non-empty $SECRET as its key");
      }
      KeyBytes key;
      key.bytes().assign(args[1].text.begin(), args[1].text.end());
      key.SupplyToHost();
    }
  } else if (state == "cleared") {
    if (args.size() > 1) throw ScriptError("oim-key cleared takes no further argument");
    ReportCallerErrors(session, "oim-key cleared",
                       [] { CompanyInformationRetriever().ClearOIMKeys(); });
  } else {
    throw ScriptError("oim-key expects none, set or cleared, not " +
                      (args[0].secret ? Mention(args[0]) : Quoted(state)));
  }
  PrintKeyState(session);
}

[[maybe_unused]] const bool kStartupHookRegistered = [] {
  // A key file that cannot be used leaves the host without a key; the session goes on.
  RegisterStartupHook([](Session& session) {
    try {
      SupplyStateFolderKey(session);
    } catch (const ScriptError& error) {
      session.Print(std::string("host: no identity-manager key: ") + error.what());
    }
  });
  return true;
}();

const CommandRegistrar kRegistrar(
    40, "Per-user preferences, plain and encrypted",
    "Shows: plain and encrypted preference entries, and each reason an encrypted read comes back "
    "empty; no trace error is expected.",
    R"(open PreferencesDemo.tcf
pref-set Colour blue
pref-get Colour
pref-get NeverWritten
# Encrypted with the host's identity-manager key (kept in the state folder, never shown).
secret TOKEN random
pref-set-encrypted Token $TOKEN
pref-get-decrypted Token
# `reveal on` shows the values of the script's own secrets, nothing else.
secret GREETING "hello, encrypted"
pref-set-encrypted Greeting $GREETING
pref-get Greeting
reveal on
pref-get-decrypted Greeting
reveal off
# Callers clear an entry with empty text; nothing is decrypted then.
pref-set Token ""
pref-get-decrypted Token
pref-set-encrypted Token $TOKEN
# Without a key nothing is read, encrypted or written.
oim-key none
pref-set-encrypted Token "replacement"
pref-get-decrypted Token
# Another key cannot decrypt it.
secret OTHER_KEY random
oim-key set $OTHER_KEY
pref-get-decrypted Token
oim-key set
pref-get-decrypted Token
# Cleared keys come back when a company file opens.
oim-key cleared
pref-get-decrypted Token
close
open PreferencesDemo.tcf
oim-key
pref-get-decrypted Token
close
)",
    {
        {"pref-set", "pref-set NAME VALUE", "write a plain preference entry of the current user", 2,
         2, PrefSet},
        {"pref-get", "pref-get NAME", "read a plain preference entry of the current user", 1, 1,
         PrefGet},
        {"pref-set-encrypted", "pref-set-encrypted NAME VALUE",
         "encrypt VALUE with the identity-manager key and store it", 2, 2, PrefSetEncrypted},
        {"pref-get-decrypted", "pref-get-decrypted NAME",
         "read and decrypt an encrypted entry (masked unless `reveal on`)", 1, 1, PrefGetDecrypted},
        {"oim-key", "oim-key [none [LENGTH] | set [$SECRET] | cleared]",
         "show or choose the identity-manager key state", 0, 2, OimKey},
    });

}  // namespace
}  // namespace tandem_host
