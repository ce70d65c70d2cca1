// The reference model's operations: each one follows the cache's documented steps on plain
// values, with the fault of the command applied where the stores meet it.
#include "IdentityModel.h"

#include <algorithm>
#include <functional>

namespace identity_model {

namespace {

using standins::trace::Level;
using standins::trace::Message;

Message Error(const char16_t* text) { return {Level::kError, text}; }
Message Info(const char16_t* text) { return {Level::kInfo, text}; }

const std::string kPrimaryId = "NEXA_USER_IDENTITY";
const std::string kPrimaryToken = "NEXA_OPAQUE_TOKEN";
const std::string kPrimaryCredentials = "OAUTH_CREDENTIALS";
const std::string kPrimaryFirst = "NEXA_USER_FIRST_NAME";
const std::string kPrimaryLast = "NEXA_USER_LAST_NAME";
const std::string kSecondaryId = "NEXA_USER_IDENTITY_SECONDARY";
const std::string kSecondaryToken = "NEXA_OPAQUE_TOKEN_SECONDARY";
const std::string kSecondaryCredentials = "OAUTH_CREDENTIALS_SECONDARY";
const std::string kSecondaryFirst = "NEXA_USER_FIRST_NAME_SECONDARY";
const std::string kSecondaryLast = "NEXA_USER_LAST_NAME_SECONDARY";

// The entry names of one identity set.
struct Keys {
  const std::string& id;
  const std::string& token;
  const std::string& credentials;
  const std::string& first;
  const std::string& last;
};
// Keys holds references rather than copies, so these tables point at the strings above, which have
// static storage and are constructed first because they are defined earlier in the same file.
const Keys kPrimary{kPrimaryId, kPrimaryToken, kPrimaryCredentials, kPrimaryFirst, kPrimaryLast};
const Keys kSecondary{kSecondaryId, kSecondaryToken, kSecondaryCredentials, kSecondaryFirst,
                      kSecondaryLast};

// Pool values hold only letters, digits and '-', which the credential text keeps as they are.
Credentials FromText(const Credentials& written) {
  // The text form writes an absent value as an empty one, so a set that has been through it comes
  // back with "" where it had nothing. Set 3 returns with AccessKeySecret "" and no longer equals
  // its pool entry.
  return {written.accessKey.value_or(""), written.accessKeySecret.value_or(""),
          written.consumerKey.value_or(""), written.consumerKeySecret.value_or("")};
}

// Reads a credential text back: fields split at '&', name and value at the first '='; a name
// that is missing gives an absent value. (Pool values need no decoding.)
Credentials TextToCredentials(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  // With "AccessKey=a&ConsumerKey=" (24 characters) the first field ends at 11 and the second
  // starts at 12. The next search finds no '&', so the end is clamped to 24 and start becomes 25,
  // which stops the loop. ConsumerKey is then present but empty, and the two names not in the text
  // are absent.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('&', start), text.size());
    const std::string field = text.substr(start, end - start);
    const std::size_t equals = field.find('=');
    // A field without '=' is skipped, and a repeated name keeps its last value.
    if (equals != std::string::npos) fields[field.substr(0, equals)] = field.substr(equals + 1);
    start = end + 1;
  }
  const auto value = [&](const char* name) -> std::optional<std::string> {
    const auto found = fields.find(name);
    if (found == fields.end()) return std::nullopt;
    return found->second;
  };
  return {value("AccessKey"), value("AccessKeySecret"), value("ConsumerKey"),
          value("ConsumerKeySecret")};
}

UserInfo Rebuilt(const std::string& authId, const std::string& id, const std::string& last,
                 const std::string& first) {
  // The stores keep no screen name, mail or login, so the identity fills these three, and the
  // verified flag and external id fall back to false and "". The order follows UserInfo, where the
  // last name comes before the first.
  return {authId, false, id, id, id, last, first, ""};
}

std::string PoolName(const std::optional<Credentials>& credentials) {
  if (!credentials) return "none";
  for (int i = 1; i <= 3; ++i) {
    // The exact match is tried before the form that went through the text. The two differ just for
    // set 3, which prints as "set 3" when its AccessKeySecret is absent and as "set 3'" when it is
    // empty.
    if (CredentialsFromPool(i) == credentials) return "set " + std::to_string(i);
    if (FromText(*CredentialsFromPool(i)) == *credentials) return "set " + std::to_string(i) + "'";
  }
  if (*credentials == Credentials{"", "", "", ""}) return "all empty";
  return "other";
}

}  // namespace

std::optional<Credentials> CredentialsFromPool(int index) {
  switch (index) {
    case 1:
      return Credentials{"ak-one-Q4x8", "as-one-R2m5", "ck-one-T7v1", "cs-one-W3n6"};
    case 2:
      return Credentials{"ak-two-B8k3", "as-two-C1j9", "ck-two-D6h2", "cs-two-F5g7"};
    case 3:
      return Credentials{"ak-three-H4f1", std::nullopt, "ck-three-J9d8", "cs-three-L2s3"};
    // An index outside 1 to 3 gives no set, so callers that dereference the result must stay
    // within that range.
    default:
      return std::nullopt;
  }
}

std::string CredentialText(const Credentials& c) {
  // Absent and empty values give the same text. CheckOwnership in the test relies on this: a set
  // saved with an absent value and loaded back with an empty one still compares equal as text.
  return "AccessKey=" + c.accessKey.value_or("") +
         "&AccessKeySecret=" + c.accessKeySecret.value_or("") +
         "&ConsumerKey=" + c.consumerKey.value_or("") +
         "&ConsumerKeySecret=" + c.consumerKeySecret.value_or("");
}

void PrintRecord(const std::optional<Record>& record, std::ostream& os) {
  if (!record) {
    os << "no record";
    return;
  }
  const auto info = [](const std::optional<UserInfo>& i) {
    if (!i) return std::string("none");
    return "{auth '" + i->authId + "', " + (i->isVerified ? "verified" : "not verified") +
           ", screen '" + i->screenName + "', mail '" + i->emailId + "', login '" + i->loginId +
           "', '" + i->firstName + " " + i->lastName + "', external '" + i->externalAuth + "'}";
  };
  const auto token = [](const std::string& t) {
    // The pool starts with the empty token, so a record without an opaque token prints as "token
    // 0".
    for (std::size_t i = 0; i < kOpaqueTokens.size(); ++i) {
      if (kOpaqueTokens[i] == t) return "token " + std::to_string(i);
    }
    return std::string("other token");
  };
  os << "primary '" << record->nexaUserId << "' credentials " << PoolName(record->credentials)
     << ", " << token(record->opaqueToken) << ", info " << info(record->userInfo) << "; secondary '"
     << record->secondaryNexaUserId << "' credentials " << PoolName(record->secondaryCredentials)
     << ", " << token(record->secondaryOpaqueToken) << ", info " << info(record->secondaryUserInfo);
}

const char* FaultName(Fault fault) {
  static const char* const names[] = {"",
                                      "installer cannot load",
                                      "Initialize fails",
                                      "read answers 0",
                                      "read answers 2",
                                      "save fails",
                                      "delete fails",
                                      "preference write fails",
                                      "decryption fails",
                                      "key missing",
                                      "preference write raises",
                                      "preference read raises",
                                      "first preference read fails",
                                      "every preference read fails",
                                      "encryption fails",
                                      "opaque token not in the code page"};
  return names[static_cast<int>(fault)];
}

struct Model::Step {
  // One Step lives for one Run. The fault stays the same throughout, so it meets each store access
  // of the operation, not just the first.
  Fault fault;
  Outcome outcome;
  void Log(Message message) { outcome.messages.push_back(std::move(message)); }
};

Model::Model() { m_caches.emplace_back(); }

Outcome Model::Run(Fault fault, const std::function<void(Step&)>& body) {
  Step step{fault, {}};
  try {
    // A Raise ends the body where it is thrown. What was logged and changed before that point
    // stays, as it would after an exception that left a library call half way.
    body(step);
  } catch (const Raise& raise) {
    step.outcome.raised = raise.description;
  }
  return step.outcome;
}

// --- the stores, as the open file's current user and this machine's installer hold them ----

bool Model::Write(Step& step, const std::string& name, const std::string& value) {
  if (!m_openFile) return false;  // the host has no file to write into
  if (step.fault == Fault::kPreferenceWriteRaises) {
    throw Raise{"standins::InjectedError: injected fault in host.SetUserDBPreference"};
  }
  if (step.fault == Fault::kPreferenceWriteFails) return false;
  m_preferences[{*m_openFile, m_user}][name] = value;
  return true;
}

bool Model::CanEncrypt(Step& step) const {
  return step.fault != Fault::kKeyMissing && step.fault != Fault::kEncryptionFails;
}

std::optional<std::string> Model::TryRead(Step& step, const std::string& name) {
  if (!m_openFile) return std::nullopt;
  if (step.fault == Fault::kPreferenceReadRaises) {
    throw Raise{"standins::InjectedError: injected fault in host.GetUserDBPreference"};
  }
  if (step.fault == Fault::kPreferenceReadFails) return std::nullopt;
  if (step.fault == Fault::kPreferenceReadFailsOnce && !m_readFaultSpent) {
    m_readFaultSpent = true;
    return std::nullopt;
  }
  const auto& entries = m_preferences[{*m_openFile, m_user}];
  const auto found = entries.find(name);
  if (found == entries.end()) return std::nullopt;
  return found->second;
}

std::string Model::ReadDecrypted(Step& step, const std::string& name) {
  // A missing key and a failed decryption both give "", which LoadInto takes for no stored
  // credentials. The load then goes on without them and without a message.
  if (step.fault == Fault::kKeyMissing) return "";
  std::string text = Read(step, name);
  if (step.fault == Fault::kDecryptionFails) return "";
  return text;
}

bool Model::TokenStore(Step& step) {
  // The order is that of the steps: load the library, initialise it, then address a record. Save
  // and LoadInto call this once for each identity set they handle, so one fault can log its
  // message twice in a single operation.
  if (step.fault == Fault::kInstallerMissing) {
    step.Log(Error(u"PAT: Failed load the image."));
    return false;
  }
  if (step.fault == Fault::kInitializeFails) {
    step.Log(Error(u"PAT: Failed initialize."));
    return false;
  }
  // Without a licence number no token record can be addressed: the store counts as one whose
  // initialisation failed, and the cache says nothing of it.
  return !m_licence.empty();
}

bool Model::SaveToken(Step& step, const std::string& id, const Credentials& c,
                      const std::string& authId) {
  if (step.fault == Fault::kSaveFails) return false;
  // The licence and identity together are the key, so saving again for the same pair replaces the
  // record. The consumer pair comes before the access pair here, the reverse of Credentials, and
  // absent values are stored as "".
  m_tokens[{m_licence, id}] = {c.consumerKey.value_or(""),
                               c.consumerKeySecret.value_or(""),
                               c.accessKey.value_or(""),
                               c.accessKeySecret.value_or(""),
                               authId,
                               "ORLADESK"};
  return true;
}

std::optional<standins::installer::Record> Model::ReadToken(Step& step, const std::string& id) {
  // This answer counts as a successful read with an unfilled record, not as a missing one.
  // LoadInto therefore does not fall back to the preference entry and takes the default record's
  // values.
  if (step.fault == Fault::kReadAnswers2) return standins::installer::Record{};
  const auto found = m_tokens.find({m_licence, id});
  if (step.fault == Fault::kReadAnswers0 || found == m_tokens.end()) {
    step.Log(Info(u"PAT: User data not found."));
    return std::nullopt;
  }
  return found->second;
}

bool Model::RemoveToken(Step& step, const std::string& id) {
  if (step.fault == Fault::kDeleteFails) return false;
  // Erasing a record that does not exist still counts as success, so DeleteOAuthTokens goes on to
  // clear the preference entries.
  m_tokens.erase({m_licence, id});
  return true;
}

// --- save and load ----------------------------------------------------------------------------

void Model::Save(Step& step, const std::optional<Record>& record) {
  if (!record || !m_openFile) return;
  const bool fileMode = FileMode();

  struct Set {
    const Keys& keys;
    const std::string& id;
    const std::optional<Credentials>& credentials;
    const std::string& opaque;
    const std::optional<UserInfo>& info;
    const char16_t* saveFailed;
    const char16_t* notEncrypted;
  };
  const Set sets[] = {
      {kPrimary, record->nexaUserId, record->credentials, record->opaqueToken, record->userInfo,
       u"Failed to save user data 2.",
       u"User data not saved: the credentials could not be encrypted."},
      {kSecondary, record->secondaryNexaUserId, record->secondaryCredentials,
       record->secondaryOpaqueToken, record->secondaryUserInfo, u"Failed save secondary user data.",
       u"Secondary user data not saved: the credentials could not be encrypted."},
  };
  for (const Set& set : sets) {
    // What a save hands to an identity, whether or not the stores take it.
    if (set.credentials) Give(set.id, CredentialText(*set.credentials));
    Give(set.id, set.opaque);
    if (set.info) {
      Give(set.id, set.info->firstName);
      Give(set.id, set.info->lastName);
    }
    // The stored identity owns the stored entries. A read that fails is tried once more; a
    // second failure is what an entry never written gives, and counts as no identity.
    std::optional<std::string> stored = TryRead(step, set.keys.id);
    if (!stored) stored = TryRead(step, set.keys.id);
    const std::string storedId = stored.value_or("");
    const bool another = storedId != set.id;

    // Everything the save writes is ready before its first write.
    std::vector<std::pair<const std::string*, std::string>> values;
    std::vector<const std::string*> left;
    bool prepared = true;
    if (!fileMode) {
      if (set.opaque == kUnconvertibleToken) {
        throw Raise{
            "TandemUtils::ConversionError: Conversion from WideChar to MultiByte failed.  Please "
            "check the content of the string and/or locale settings."};
      }
      values.emplace_back(&set.keys.token, set.opaque);
      if (!set.credentials) {
        left.push_back(&set.keys.credentials);
      } else if (CanEncrypt(step)) {
        values.emplace_back(&set.keys.credentials, CredentialText(*set.credentials));
      } else {
        step.Log(Error(set.notEncrypted));
        prepared = false;
      }
    } else {
      left.push_back(&set.keys.token);
      left.push_back(&set.keys.credentials);
    }
    if (!prepared) continue;
    if (set.info) {
      values.emplace_back(&set.keys.first, set.info->firstName);
      values.emplace_back(&set.keys.last, set.info->lastName);
    } else {
      left.push_back(&set.keys.first);
      left.push_back(&set.keys.last);
    }

    if (!another) {
      Write(step, set.keys.id, set.id);
      for (const auto& [name, value] : values) Write(step, *name, value);
    } else if (storedId.empty() || Write(step, set.keys.id, "")) {
      // Over another identity's entries: each one ends with this save's value or cleared, and
      // only then is the identity stored.
      bool clean = true;
      for (const auto& [name, value] : values) {
        if (!Write(step, *name, value)) clean = Write(step, *name, "") && clean;
      }
      for (const std::string* name : left) clean = Write(step, *name, "") && clean;
      if (clean) Write(step, set.keys.id, set.id);
    }

    if (fileMode && set.credentials && !set.id.empty() && TokenStore(step) &&
        !SaveToken(step, set.id, *set.credentials, set.info ? set.info->authId : "")) {
      step.Log(Error(set.saveFailed));
    }
  }
}

void Model::LoadInto(Step& step, std::optional<Record>& current) {
  if (!m_openFile) return;
  const std::string id = Read(step, kPrimaryId);
  // The primary identity is the gate for the whole load: without it a stored secondary set is not
  // looked at, and the current record is left as it was.
  if (id.empty()) return;
  Record record;
  record.nexaUserId = id;
  std::string authId;
  if (!FileMode()) {
    record.opaqueToken = Read(step, kPrimaryToken);
    const std::string text = ReadDecrypted(step, kPrimaryCredentials);
    if (!text.empty()) record.credentials = TextToCredentials(text);
  } else if (TokenStore(step)) {
    if (const auto token = ReadToken(step, id)) {
      // Each of the four values is present after a read from the token store, so set 3 comes back
      // with an empty AccessKeySecret instead of an absent one.
      record.credentials = Credentials{token->accessToken, token->accessSecret, token->consumerKey,
                                       token->consumerSecret};
      authId = token->oathId;
    } else if (const std::string text = ReadDecrypted(step, kPrimaryCredentials); !text.empty()) {
      // Credentials left in the preferences are moved into the token store on first load, with no
      // auth id because the text carries none. The record keeps them even when that save fails.
      record.credentials = TextToCredentials(text);
      if (!SaveToken(step, id, *record.credentials, "")) {
        step.Log(Error(u"Failed to save user data 1."));
      }
    }
  }
  const std::string first = Read(step, kPrimaryFirst);
  const std::string last = Read(step, kPrimaryLast);
  record.userInfo = Rebuilt(authId, id, last, first);

  // The secondary set has no fallback to the preference text. A missing token record therefore
  // leaves its credentials absent and logs two messages, one from ReadToken and one here.
  if (const std::string secondary = Read(step, kSecondaryId); !secondary.empty()) {
    record.secondaryNexaUserId = secondary;
    std::string secondaryAuthId;
    if (!FileMode()) {
      record.secondaryOpaqueToken = Read(step, kSecondaryToken);
      const std::string text = ReadDecrypted(step, kSecondaryCredentials);
      if (!text.empty()) record.secondaryCredentials = TextToCredentials(text);
    } else if (TokenStore(step)) {
      if (const auto token = ReadToken(step, secondary)) {
        record.secondaryCredentials = Credentials{token->accessToken, token->accessSecret,
                                                  token->consumerKey, token->consumerSecret};
        secondaryAuthId = token->oathId;
      } else {
        step.Log(Info(u"Could not read user data."));
      }
    }
    const std::string secondaryFirst = Read(step, kSecondaryFirst);
    const std::string secondaryLast = Read(step, kSecondaryLast);
    record.secondaryUserInfo = Rebuilt(secondaryAuthId, secondary, secondaryLast, secondaryFirst);
  }
  // The record is built apart and assigned last, so a read that raises leaves the cache's old
  // record intact. The loaded flag tells the test to check whose values the record holds.
  current = std::move(record);
  step.outcome.loaded = true;
}

// --- the commands -------------------------------------------------------------------------------

Outcome Model::Open(int file, int user, int licence, Fault fault) {
  // The same fault applies to the implied close and to the opening. The close must come before the
  // user and licence change, or its save would land under the new ones.
  Outcome closing = Close(fault);  // the host has one company file open at a time
  m_openFile = file;
  m_keysCleared = false;
  m_user = kUsers[static_cast<std::size_t>(user)];
  m_licence = kLicences[static_cast<std::size_t>(licence)];
  Outcome outcome = Run(fault, [&](Step& step) {
    std::optional<Record>& cache = Following();
    // Only the newest cache follows the file. The waiting flag is dropped before the save, so a
    // save that raises is not tried again at the next open.
    if (m_unassociated && cache) {
      m_unassociated = false;
      Save(step, cache);  // credentials cached with no file open go into this one
      return;
    }
    m_unassociated = false;  // nothing waits without a record: the file loads as usual
    if (!cache) LoadInto(step, cache);
  });
  // Errors during a notification do not reach the caller but become a trace message, so the raised
  // text is moved into the messages. Copying it byte by byte into UTF-16 works because it is
  // ASCII.
  if (outcome.raised) {
    outcome.messages.push_back(
        {Level::kError, u"Error while CompanyFileOpened. Exception: " +
                            std::u16string(outcome.raised->begin(), outcome.raised->end())});
    outcome.raised.reset();
  }
  closing.messages.insert(closing.messages.end(), outcome.messages.begin(), outcome.messages.end());
  return closing;
}

Outcome Model::Close(Fault fault) {
  // Closing with no file open changes nothing, which lets Open call this unconditionally.
  if (!m_openFile) return {};
  Outcome outcome = Run(fault, [&](Step& step) { Save(step, Following()); });
  Following().reset();  // forgotten whether or not the save went through
  m_keysCleared = true;
  if (outcome.raised) {
    outcome.messages.push_back(
        {Level::kError, u"Error while CompanyFileClosed. Exception: " +
                            std::u16string(outcome.raised->begin(), outcome.raised->end())});
    outcome.raised.reset();
  }
  // The file number goes last because the save above still writes under it. The licence stays, so
  // token records can be addressed after the close.
  m_openFile.reset();
  return outcome;
}

void Model::Give(const std::string& id, const std::string& value) {
  if (!value.empty()) m_given[id].insert(value);
}

Outcome Model::CacheSyncParameters(int cache, bool secondary, const std::string& id,
                                   std::optional<Credentials> credentials,
                                   const std::string& opaque, Fault fault) {
  std::optional<Record>& record = m_caches[CacheIndex(cache)];
  if (secondary && !record) return {};  // no record to complete
  if (!secondary) {
    // A primary call starts a new record, which drops the user info and the whole secondary set.
    // The secondary call completes the record that is there.
    record = Record{};
    record->credentials = std::move(credentials);
    record->opaqueToken = opaque;
    record->nexaUserId = id;
  } else {
    record->secondaryCredentials = std::move(credentials);
    record->secondaryOpaqueToken = opaque;
    record->secondaryNexaUserId = id;
  }
  return Run(fault, [&](Step& step) {
    if (m_openFile) {
      Save(step, record);
    } else {
      // The flag does not say which cache was written; Open later looks at the newest one's
      // record. The record itself was set before Run, so it stays even if a save raises.
      m_unassociated = true;
    }
  });
}

Outcome Model::SetUserInfo(int cache, bool secondary, std::optional<UserInfo> info) {
  std::optional<Record>& record = m_caches[CacheIndex(cache)];
  if (!record) return {};
  (secondary ? record->secondaryUserInfo : record->userInfo) = std::move(info);
  return {};
}

Outcome Model::CacheUserAuthID(int cache, bool secondary, const std::string& authId) {
  std::optional<Record>& record = m_caches[CacheIndex(cache)];
  Outcome outcome;
  outcome.result = false;
  if (!record) return outcome;
  std::optional<UserInfo>& info = secondary ? record->secondaryUserInfo : record->userInfo;
  if (!info) return outcome;
  outcome.result = true;
  // An existing auth id is kept and the answer is still true: with "auth-Ax71" in place, passing
  // "auth-Bz72" changes nothing.
  if (info->authId.empty()) info->authId = authId;
  return outcome;
}

Outcome Model::DeleteOAuthTokens(int cache, bool secondary, Fault fault) {
  std::optional<Record>& record = m_caches[CacheIndex(cache)];
  if (!record) return {};
  return Run(fault, [&](Step& step) {
    const Keys& keys = secondary ? kSecondary : kPrimary;
    (secondary ? record->secondaryCredentials : record->credentials).reset();
    (secondary ? record->secondaryOpaqueToken : record->opaqueToken).clear();
    const std::string& id = secondary ? record->secondaryNexaUserId : record->nexaUserId;
    if (FileMode()) {
      // Returning here leaves the preference entries untouched, although the record in memory has
      // already lost its credentials and token.
      if (id.empty() || !TokenStore(step)) return;
      if (!RemoveToken(step, id)) {
        step.Log(Error(secondary ? u"Failed to remove secondary user data."
                                 : u"Failed to remove user data from user file."));
        return;
      }
      if (secondary) return;  // the secondary preference entries stay
    }
    // In file mode a primary erase reaches this after the token record is gone. Without it, the
    // fallback in LoadInto would bring the erased credentials back from the preferences.
    Write(step, keys.credentials, "");
    Write(step, keys.token, "");
  });
}

Outcome Model::DeleteNexaUserID(int cache, Fault fault) {
  std::optional<Record>& record = m_caches[CacheIndex(cache)];
  if (!record) return {};
  record->nexaUserId.clear();
  return Run(fault, [&](Step& step) {
    // The erased identity's other entries stay, under an empty stored identity: the next save
    // of any identity clears what it does not overwrite.
    if (m_openFile) Write(step, kPrimaryId, "");
  });
}

Outcome Model::Load(int cache, Fault fault) {
  return Run(fault, [&](Step& step) { LoadInto(step, m_caches[CacheIndex(cache)]); });
}

Outcome Model::ResetCache(int cache, Fault /*fault*/) {
  // With a file open the record stays. The waiting flag is not touched here, which is why Open
  // also checks that a record exists.
  if (!m_openFile) m_caches[CacheIndex(cache)].reset();
  return {};
}

Outcome Model::NewCache() {
  // Inserting at the front makes the new cache the one that follows the file. It loads at once,
  // which finds nothing unless a file is open.
  m_caches.insert(m_caches.begin(), std::nullopt);
  if (m_caches.size() > 2) m_caches.pop_back();
  return Run(Fault::kNone, [&](Step& step) { LoadInto(step, m_caches.front()); });
}

// Zero selects the preferences, and every other value the token store.
void Model::SetSwitch(std::optional<int> value) { m_switch = value.value_or(1); }

}  // namespace identity_model
