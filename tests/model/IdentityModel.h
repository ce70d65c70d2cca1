// A reference model of the identity cache, its two stores and its messages, written from what
// the cache promises and knowing nothing of how it is built: per company file and host user the
// ten preference entries, per machine the token records by licence number and identity, the
// storage-mode switch, the current record of each cache, the flag of credentials waiting for a
// company file, and the messages each operation writes.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "standins/InstallerControl.h"
#include "standins/TraceControl.h"

namespace identity_model {

// The small value sets the commands draw from, so that identities, licences and users collide.
inline const std::array<std::string, 3> kIdentities = {"ann@x", "bob@x", ""};
inline const std::array<std::string, 3> kLicences = {"4410-2218-3305", "7702-1184-9001", ""};
inline const std::array<int, 2> kUsers = {1, 2};
inline const std::array<std::string, 2> kFiles = {"north.tcf", "south.tcf"};

// One credential set; an absent value stays apart from an empty one.
struct Credentials {
  std::optional<std::string> accessKey, accessKeySecret, consumerKey, consumerKeySecret;
  bool operator==(const Credentials&) const = default;
};
// The credential sets a command may pass: none, or one of three (the third without
// AccessKeySecret). Every value is long enough for the suites' secret-leak check.
std::optional<Credentials> CredentialsFromPool(int index);
inline const std::array<std::string, 3> kOpaqueTokens = {"", "opaque-K7w2", "opaque-P9d4"};
// The opaque token a command passes under Fault::kTokenNotInCodePage: the library gets it with an
// unpaired surrogate, which no code page holds.
inline const std::string kUnconvertibleToken = "opaque-<unpaired surrogate>";

struct UserInfo {
  std::string authId;
  bool isVerified = false;
  std::string screenName, emailId, loginId, lastName, firstName, externalAuth;
  bool operator==(const UserInfo&) const = default;
};

struct Record {
  std::optional<Credentials> credentials;
  std::string opaqueToken, nexaUserId;
  std::optional<UserInfo> userInfo;
  std::optional<Credentials> secondaryCredentials;
  std::string secondaryOpaqueToken, secondaryNexaUserId;
  std::optional<UserInfo> secondaryUserInfo;
  bool operator==(const Record&) const = default;
};

// The credential text of a set, as the preferences hold it in clear before encryption.
std::string CredentialText(const Credentials& credentials);
// Printing for failure output: values of secrets are never shown, only which pool entry
// they equal.
void PrintRecord(const std::optional<Record>& record, std::ostream& os);

enum class Fault {
  kNone,
  kInstallerMissing,  // the installer library cannot be loaded
  kInitializeFails,   // its "Initialize" answers 0
  kReadAnswers0,      // "ReadOauthData" answers 0: no such record
  kReadAnswers2,      // "ReadOauthData" answers 2 without filling the record
  kSaveFails,         // "SaveOauthData" answers 0
  kDeleteFails,       // "DeleteOauthData" answers 0
  kPreferenceWriteFails,
  kDecryptionFails,
  kKeyMissing,
  kPreferenceWriteRaises,
  kPreferenceReadRaises,
  kPreferenceReadFailsOnce,  // the command's first preference read fails, later ones go through
  kPreferenceReadFails,      // every preference read fails
  kEncryptionFails,          // the host cannot encrypt
  kTokenNotInCodePage,       // the opaque token cached holds a character no code page holds
};
inline constexpr int kFaultCount = 16;
const char* FaultName(Fault fault);

// What the model says a command leaves besides its state.
struct Outcome {
  std::vector<standins::trace::Message> messages;
  std::optional<std::string> raised;  // the description of an error that reached the caller
  std::optional<bool> result;         // the answer of an operation that answers
  bool loaded = false;                // a record was loaded from the stores (not compared)
};

// The values each identity's saves handed to the stores, whether or not the stores took them.
// The invariant checks against it that a loaded record, a token record and every stored entry
// hold only values that were saved for that identity.
using Provenance = std::map<std::string, std::set<std::string>>;

class Model {
 public:
  using Preferences = std::map<std::string, std::string>;  // an absent entry reads as ""

  Model();

  // The commands. An open while a file is open closes that one first. `cache` is 0 for the newest
  // cache, 1 for the one before (when there is one).
  Outcome Open(int file, int user, int licence, Fault fault);
  Outcome Close(Fault fault);
  Outcome CacheSyncParameters(int cache, bool secondary, const std::string& id,
                              std::optional<Credentials> credentials, const std::string& opaque,
                              Fault fault);
  Outcome SetUserInfo(int cache, bool secondary, std::optional<UserInfo> info);
  Outcome CacheUserAuthID(int cache, bool secondary, const std::string& authId);
  Outcome DeleteOAuthTokens(int cache, bool secondary, Fault fault);
  Outcome DeleteNexaUserID(int cache, Fault fault);
  Outcome Load(int cache, Fault fault);
  Outcome ResetCache(int cache, Fault fault);
  Outcome NewCache();
  void SetSwitch(std::optional<int> value);  // nullopt: missing or unreadable, both give 1
  // Called before every command: a fault that fires once fires at the command's first call.
  void BeginCommand() { m_readFaultSpent = false; }

  // What the comparison reads.
  const std::vector<std::optional<Record>>& Caches() const { return m_caches; }  // newest first
  bool Unassociated() const { return m_unassociated; }
  // The host was asked to clear its identity-manager keys (at a close; an open supplies them).
  bool KeysCleared() const { return m_keysCleared; }
  std::optional<int> OpenFile() const { return m_openFile; }
  int User() const { return m_user; }
  const std::string& Licence() const { return m_licence; }
  const Preferences& PreferencesOf(int file, int user) { return m_preferences[{file, user}]; }
  const std::map<std::pair<std::string, std::string>, standins::installer::Record>& Tokens() const {
    return m_tokens;
  }
  const Provenance& Given() const { return m_given; }
  int CacheIndex(int cache) const { return cache < static_cast<int>(m_caches.size()) ? cache : 0; }

 private:
  struct Raise {
    std::string description;
  };
  struct Step;  // the context of one operation: its fault and the messages it writes

  bool FileMode() const { return m_switch != 0; }
  std::optional<Record>& Following() { return m_caches.front(); }

  // Preference access of the open file's current user, with the fault of the operation.
  // False when the host did not store the value.
  bool Write(Step& step, const std::string& name, const std::string& value);
  // False when the value cannot be encrypted (no key, the host fails).
  bool CanEncrypt(Step& step) const;
  // The stored value; nullopt when the host fails the read or holds no such entry.
  std::optional<std::string> TryRead(Step& step, const std::string& name);
  std::string Read(Step& step, const std::string& name) { return TryRead(step, name).value_or(""); }
  std::string ReadDecrypted(Step& step, const std::string& name);
  // A token store for one use: false when it cannot be used (with the store's own message).
  bool TokenStore(Step& step);
  bool SaveToken(Step& step, const std::string& id, const Credentials& credentials,
                 const std::string& authId);
  std::optional<standins::installer::Record> ReadToken(Step& step, const std::string& id);
  bool RemoveToken(Step& step, const std::string& id);

  void Save(Step& step, const std::optional<Record>& record);
  void LoadInto(Step& step, std::optional<Record>& record);
  void Give(const std::string& id, const std::string& value);
  Outcome Run(Fault fault, const std::function<void(Step&)>& body);

  std::map<std::pair<int, int>, Preferences> m_preferences;  // by (file, user)
  std::map<std::pair<std::string, std::string>, standins::installer::Record> m_tokens;
  int m_switch = 1;
  std::vector<std::optional<Record>> m_caches;  // newest first, at most two
  bool m_unassociated = false;
  bool m_keysCleared = false;
  std::optional<int> m_openFile;
  int m_user = 1;
  std::string m_licence;
  Provenance m_given;
  bool m_readFaultSpent = false;
};

}  // namespace identity_model
