// Random sequences of the identity cache's operations, run against the library and against the
// reference model side by side. After every command the records seen through the public classes,
// the stored preference entries, the token records and the trace messages must equal the
// model's, and three invariants hold: a loaded record, a token record and every stored entry
// hold only values that were saved for that identity; no secret reaches a trace message;
// nothing saved is lost unless an erase asked for it or a save of another identity replaced it
// (the stores equal the model's).
//
// One function runs a given sequence against both and reports the first disagreement; the
// sequences come from RapidCheck where it is built (the Linux builds), which generates and
// shrinks them, and elsewhere (the Windows builds) from a seeded generator of this file with the
// same command weights and value ranges, whose failures are shortened by greedy removal
// (Shorten.h). A failure prints the sequence it was shortened to. TANDEM_MODEL_RUNS sets the
// number of sequences (a fixed seed otherwise, for a bounded run), TANDEM_MODEL_SEED the seed;
// the seed is printed either way.
#include <gtest/gtest.h>
#if defined(TANDEM_MODEL_RAPIDCHECK)
#include <rapidcheck.h>
#endif
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "IdentityModel.h"
#include "Shorten.h"
#include "TandemUtils/host_access/CompanyInformationRetriever.h"
#include "TandemUtils/identity_cache/CPersistentAuthToken.h"
#include "TandemUtils/identity_cache/OrlaIdentityManagerCache.h"
#include "TandemUtils/identity_cache/OrlaIdentityManagerCacheNotifier.h"
#include "TandemUtils/support/TandemError.h"
#include "standins/HostControl.h"
#include "standins/InstallerControl.h"
#include "standins/Support.h"
#include "standins/TraceControl.h"
#include "support/ScratchDir.h"

namespace identity_model {
namespace {

// A disagreement between the library and the model, in words; it ends the sequence's run.
struct Mismatch {
  std::string what;
};
#define MODEL_EXPECT(condition, what)   \
  do {                                  \
    if (!(condition)) {                 \
      std::ostringstream model_what;    \
      model_what << what;               \
      throw Mismatch{model_what.str()}; \
    }                                   \
  } while (false)

using DataSyncUtils::OrlaIdentityManagerCache;
using DataSyncUtils::OrlaIdentityManagerCacheNotifier;
using DataSyncUtils::OrlaIdentityManagerRecord;

// --- commands -----------------------------------------------------------------------------------

enum class Kind {
  kOpen,
  // Switches the storage mode to the other one and opens the file last opened again, as the
  // same user with the same licence: what one mode stored meets the other.
  kReopenInTheOtherMode,
  kClose,
  kCacheSyncParameters,
  kCacheSecondarySyncParameters,
  kSetNexaUserInfo,
  kSetSecondaryUserInfo,
  kCacheUserAuthID,
  kCacheSecondaryUserAuthID,
  kDeleteOAuthTokens,
  kDeleteOAuthTokensSecondary,
  kDeleteNexaUserID,
  kLoad,
  kResetCache,
  kNewCache,
  kSwitch,
};

// One command: its kind, three small arguments whose meaning depends on the kind, the cache it
// goes to (0 the newest, 1 the one before) and the fault in force while it runs.
struct Command {
  Kind kind;
  // Each is drawn from 0 to 2 and used as an index, reduced modulo 2 where a table has two
  // entries. For kOpen they are file, user and licence, so a = 2 opens file 0 again.
  int a, b, c;
  // While just one cache exists, 1 falls back to the newest, in the model and in the library
  // alike.
  int cache;
  Fault fault;
};

// Index 0 stands for passing no user info; the pairs hold the first name, then the last.
const std::array<std::optional<std::pair<std::string, std::string>>, 3> kNames = {
    std::nullopt, std::pair<std::string, std::string>{"Annika", "Lindqvist"},
    std::pair<std::string, std::string>{"Roberto", "Esposito"}};
const std::array<std::string, 3> kAuthIds = {"", "auth-Ax71", "auth-Bz72"};

// Whether a fault can change what the command does; others draw none, so that a shrunk
// sequence names only faults that matter.
bool MeetsTheStores(Kind kind) {
  switch (kind) {
    case Kind::kOpen:
    case Kind::kReopenInTheOtherMode:
    case Kind::kClose:
    case Kind::kCacheSyncParameters:
    case Kind::kCacheSecondarySyncParameters:
    case Kind::kDeleteOAuthTokens:
    case Kind::kDeleteOAuthTokensSecondary:
    case Kind::kDeleteNexaUserID:
    case Kind::kLoad:
    case Kind::kResetCache:
      return true;
    default:
      return false;
  }
}

void showValue(const Command& command, std::ostream& os) {
  const auto id = [](int i) { return "'" + kIdentities[static_cast<std::size_t>(i)] + "'"; };
  const auto target = command.cache == 1 ? std::string(" [previous cache]") : std::string();
  switch (command.kind) {
    case Kind::kOpen:
      os << "open " << kFiles[static_cast<std::size_t>(command.a % 2)] << " as user "
         << kUsers[static_cast<std::size_t>(command.b % 2)] << ", licence '"
         << kLicences[static_cast<std::size_t>(command.c)] << "'";
      break;
    case Kind::kReopenInTheOtherMode:
      os << "switch to the other storage mode and reopen the file last opened";
      break;
    case Kind::kClose:
      os << "close";
      break;
    case Kind::kCacheSyncParameters:
    case Kind::kCacheSecondarySyncParameters:
      os << (command.kind == Kind::kCacheSyncParameters ? "CacheSyncParameters("
                                                        : "CacheSecondarySyncParameters(")
         << id(command.a) << ", "
         << (command.b == 0 ? std::string("no credentials")
                            : "credential set " + std::to_string(command.b + command.c / 2))
         << ", opaque token " << command.c % 3 << ")" << target;
      break;
    case Kind::kSetNexaUserInfo:
    case Kind::kSetSecondaryUserInfo:
      os << (command.kind == Kind::kSetNexaUserInfo ? "SetNexaUserInfo("
                                                    : "GetRecord()->SecondaryUserInfo(");
      if (!kNames[static_cast<std::size_t>(command.a)]) {
        os << "none)";
      } else {
        os << "'" << kNames[static_cast<std::size_t>(command.a)]->first << "', auth '"
           << kAuthIds[static_cast<std::size_t>(command.b)] << "')";
      }
      os << target;
      break;
    case Kind::kCacheUserAuthID:
    case Kind::kCacheSecondaryUserAuthID:
      os << (command.kind == Kind::kCacheUserAuthID ? "CacheUserAuthID('"
                                                    : "CacheSecondaryUserAuthID('")
         << kAuthIds[static_cast<std::size_t>(command.a)] << "')" << target;
      break;
    case Kind::kDeleteOAuthTokens:
      os << "DeleteOAuthTokensForthisUser()" << target;
      break;
    case Kind::kDeleteOAuthTokensSecondary:
      os << "DeleteOAuthTokensForthisUserSecondary()" << target;
      break;
    case Kind::kDeleteNexaUserID:
      os << "DeleteNexaUserIDForthisUser()" << target;
      break;
    case Kind::kLoad:
      os << "LoadRecordFromDB()" << target;
      break;
    case Kind::kResetCache:
      os << "ResetCache()" << target;
      break;
    case Kind::kNewCache:
      os << "new cache";
      break;
    case Kind::kSwitch:
      os << "storage-mode switch "
         << (command.a < 2        ? std::to_string(command.a)
             : command.b % 2 == 0 ? "missing"
                                  : "unreadable (a folder)");
      break;
  }
  if (command.fault != Fault::kNone) os << "  with fault: " << FaultName(command.fault);
}

// The values a command is drawn from: its kind (by kKindWeights), three arguments in
// [0, kArgumentRange), a target in [0, kTargetRange) and a fault draw in [0, kFaultDraws).
constexpr int kArgumentRange = 3;
constexpr int kTargetRange = 4;
constexpr int kFaultDraws = 5 * (kFaultCount - 1);
// Every sequence has up to this many commands.
constexpr int kMaxCommands = 40;

// How often each kind is drawn. Opening, closing and caching come most often: they move
// records between the stores.
constexpr std::array<std::pair<std::size_t, Kind>, 16> kKindWeights = {{
    {6, Kind::kOpen},
    {6, Kind::kReopenInTheOtherMode},
    {4, Kind::kClose},
    {5, Kind::kCacheSyncParameters},
    {3, Kind::kCacheSecondarySyncParameters},
    {2, Kind::kSetNexaUserInfo},
    {2, Kind::kSetSecondaryUserInfo},
    {1, Kind::kCacheUserAuthID},
    {1, Kind::kCacheSecondaryUserAuthID},
    {3, Kind::kDeleteOAuthTokens},
    {2, Kind::kDeleteOAuthTokensSecondary},
    {1, Kind::kDeleteNexaUserID},
    {3, Kind::kLoad},
    {2, Kind::kResetCache},
    {2, Kind::kNewCache},
    {4, Kind::kSwitch},
}};

// The command the drawn values make.
Command MakeCommand(Kind k, int a, int b, int c, int target, int fault) {
  // One command in four goes to the previous cache, which no longer follows the company file.
  const int cache = target == 3 ? 1 : 0;
  // Four in five commands of those that meet the stores go without a fault.
  Fault f = MeetsTheStores(k) && fault >= 4 * (kFaultCount - 1)
                ? static_cast<Fault>(fault - 4 * (kFaultCount - 1) + 1)
                : Fault::kNone;
  // A credential erase meets only the installer library and preference writes. One in four
  // fails its removal: what the erase keeps then (the preference entries the other mode stored)
  // lasts only until the next successful erase or another identity's save, so a rarer failure
  // would seldom meet it. One in four meets another of those faults.
  if (k == Kind::kDeleteOAuthTokens || k == Kind::kDeleteOAuthTokensSecondary) {
    static constexpr Fault kEraseFaults[] = {Fault::kInstallerMissing, Fault::kInitializeFails,
                                             Fault::kPreferenceWriteFails,
                                             Fault::kPreferenceWriteRaises};
    f = fault % 4 == 0 ? Fault::kDeleteFails
        : fault % 4 == 1
            ? kEraseFaults[static_cast<std::size_t>(fault / 4) % std::size(kEraseFaults)]
            : Fault::kNone;
  }
  return Command{k, a, b, c, cache, f};
}

#if defined(TANDEM_MODEL_RAPIDCHECK)
template <std::size_t... I>
rc::Gen<Kind> WeightedKind(std::index_sequence<I...>) {
  return rc::gen::weightedElement<Kind>({kKindWeights[I]...});
}

rc::Gen<Command> ArbitraryCommand() {
  // The size of a run grows the sequences, not the arguments: every argument and fault is
  // drawn from its whole range at every size.
  return rc::gen::resize(
      rc::kNominalSize,
      rc::gen::apply(MakeCommand, WeightedKind(std::make_index_sequence<kKindWeights.size()>()),
                     rc::gen::inRange(0, kArgumentRange), rc::gen::inRange(0, kArgumentRange),
                     rc::gen::inRange(0, kArgumentRange), rc::gen::inRange(0, kTargetRange),
                     rc::gen::inRange(0, kFaultDraws)));
}
#else
// The seeded generator: every value uniform over its range (a remainder of the engine's 32-bit
// output, the same on every standard library), kinds by their weights, and every length from 0
// to kMaxCommands alike, as RapidCheck draws them above at the sizes the test gives it.
int Draw(std::mt19937& random, int range) {
  return static_cast<int>(random() % static_cast<std::uint32_t>(range));
}

Command DrawCommand(std::mt19937& random) {
  std::size_t total = 0;
  for (const auto& [weight, kind] : kKindWeights) total += weight;
  std::size_t pick = static_cast<std::size_t>(Draw(random, static_cast<int>(total)));
  Kind kind = kKindWeights.front().second;
  for (const auto& [weight, candidate] : kKindWeights) {
    if (pick < weight) {
      kind = candidate;
      break;
    }
    pick -= weight;
  }
  const int a = Draw(random, kArgumentRange);
  const int b = Draw(random, kArgumentRange);
  const int c = Draw(random, kArgumentRange);
  const int target = Draw(random, kTargetRange);
  const int fault = Draw(random, kFaultDraws);
  return MakeCommand(kind, a, b, c, target, fault);
}

std::vector<Command> DrawSequence(std::mt19937& random) {
  std::vector<Command> commands(static_cast<std::size_t>(Draw(random, kMaxCommands + 1)));
  for (Command& command : commands) command = DrawCommand(random);
  return commands;
}
#endif

// The opaque token of a cache command: one of the pool, or one no code page holds.
const std::string& OpaqueTokenOf(const Command& command) {
  if (command.fault == Fault::kTokenNotInCodePage) return kUnconvertibleToken;
  return kOpaqueTokens[static_cast<std::size_t>(command.c)];
}

std::optional<Credentials> CredentialsOf(const Command& command) {
  // b: none or set 1/2; c picks set 3 (the one without AccessKeySecret) from set 2 as well.
  if (command.b == 0) return std::nullopt;
  // With b = 2, c = 2 picks 2 + 1 = 3; with b = 1, c = 2 gives set 2. The sum never exceeds 3, so
  // a nonzero b always yields a set.
  return CredentialsFromPool(command.b + command.c / 2);
}

// --- the library, driven through its public classes and the stand-ins' controls ---------------

// The opaque token no code page holds, as the library gets it.
const std::u16string kUnpairedSurrogateToken = u"opaque-" + std::u16string(1, u'\xD800');

std::string Utf8(const std::u16string& text) {
  if (text == kUnpairedSurrogateToken) return kUnconvertibleToken;
  return standins::trace::ToUtf8(text);
}
std::u16string Utf16(const std::string& text) {
  if (text == kUnconvertibleToken) return kUnpairedSurrogateToken;
  return {text.begin(), text.end()};
}

// The Seen overloads turn library objects into the model's plain values, so both sides compare
// with ==. A null pointer becomes an absent set, and an absent value stays apart from an empty
// one.
std::optional<Credentials> Seen(const std::shared_ptr<OAuthCredentials>& credentials) {
  if (credentials == nullptr) return std::nullopt;
  const auto value = [](const std::optional<std::u16string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return Utf8(*v);
  };
  return Credentials{value(credentials->AccessKey()), value(credentials->AccessKeySecret()),
                     value(credentials->ConsumerKey()), value(credentials->ConsumerKeySecret())};
}

std::optional<UserInfo> Seen(const std::shared_ptr<NexaUserInfo>& info) {
  if (info == nullptr) return std::nullopt;
  // The positions follow the member order of UserInfo, with the last name before the first.
  // Swapping two of these strings would still compile and show up as a mismatch in Compare.
  return UserInfo{Utf8(info->AuthId()),    info->IsVerified(),        Utf8(info->ScreenName()),
                  Utf8(info->EmailId()),   Utf8(info->LoginId()),     Utf8(info->LastName()),
                  Utf8(info->FirstName()), Utf8(info->ExternalAuth())};
}

std::optional<Record> Seen(const OrlaIdentityManagerCache& cache) {
  const std::shared_ptr<OrlaIdentityManagerRecord> r = cache.GetRecord();
  if (r == nullptr) return std::nullopt;
  return Record{Seen(r->Credentials()),          Utf8(r->OpaqueToken()),
                Utf8(r->NexaUserID()),           Seen(r->UserInfo()),
                Seen(r->SecondaryCredentials()), Utf8(r->SecondaryOpaqueToken()),
                Utf8(r->SecondaryNexaUserID()),  Seen(r->SecondaryUserInfo())};
}

// The reverse of Seen. Each call makes a new object, so no two commands share credentials through
// one pointer.
std::shared_ptr<OAuthCredentials> Made(const std::optional<Credentials>& credentials) {
  if (!credentials) return nullptr;
  const auto value = [](const std::optional<std::string>& v) -> std::optional<std::u16string> {
    if (!v) return std::nullopt;
    return Utf16(*v);
  };
  auto made = std::make_shared<OAuthCredentials>();
  made->AccessKey(value(credentials->accessKey));
  made->AccessKeySecret(value(credentials->accessKeySecret));
  made->ConsumerKey(value(credentials->consumerKey));
  made->ConsumerKeySecret(value(credentials->consumerKeySecret));
  return made;
}

// The ten entry names, and which of them are encrypted.
const std::array<std::pair<const char*, bool>, 10> kEntries = {{
    {"NEXA_USER_IDENTITY", false},
    {"NEXA_OPAQUE_TOKEN", false},
    {"OAUTH_CREDENTIALS", true},
    {"NEXA_USER_FIRST_NAME", false},
    {"NEXA_USER_LAST_NAME", false},
    {"NEXA_USER_IDENTITY_SECONDARY", false},
    {"NEXA_OPAQUE_TOKEN_SECONDARY", false},
    {"OAUTH_CREDENTIALS_SECONDARY", true},
    {"NEXA_USER_FIRST_NAME_SECONDARY", false},
    {"NEXA_USER_LAST_NAME_SECONDARY", false},
}};

const std::vector<unsigned char> kKey(32, 0x5A);

// One run of a sequence: a fresh scratch folder, stand-ins put back to their defaults, and one
// cache built with no company file open, as the model starts.
class Library {
 public:
  Library() {
    standins::host::Reset();
    standins::installer::Reset();
    standins::trace::Clear();
    standins::trace::ClearSecretLeaks();
    standins::trace::SetSink({});
    standins::CallJournal::Global().Clear();
    standins::host::SetStartupDir(std::string(MODEL_INSTALLER_DIR) + "/");
    standins::host::SetDirectory(BaseDirectory::MachineSettings, m_dir.Text() + "/");
    standins::host::SetDirectory(BaseDirectory::InstallerData, InstallerDir().string());
    standins::host::SetIdentityManagerKey(kKey);
    // The notifier outlives every sequence: credentials left waiting by the last one go with
    // an opened notification while no file is open, and a cache built now follows from here.
    if (OrlaIdentityManagerCacheNotifier::Instance().HasUnassociatedTokens()) {
      standins::host::Deliver(NotificationKind::CompanyFileOpened, nullptr);
    }
    // The cache is built after the notification, so it starts empty, like the one in Model's
    // constructor.
    m_caches.emplace_back();
    // Whatever the setup wrote to the trace is dropped, so the first command is compared with its
    // own messages alone.
    standins::trace::Clear();
  }
  ~Library() {
    standins::host::Reset();
    standins::installer::Reset();
  }
  // Copying is ruled out because the destructor resets global state that the other copy would
  // still be using.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  std::filesystem::path InstallerDir() const { return m_dir / "installer"; }

  // Runs the command with its fault in force; the outcome in the model's terms.
  Outcome Run(const Command& command) {
    Outcome outcome;
    Arm(command.fault);
    try {
      outcome.result = Apply(command);
    } catch (const std::exception& error) {
      const char* kind =
          typeid(error) == typeid(standins::InjectedError)        ? "standins::InjectedError: "
          : typeid(error) == typeid(TandemUtils::ConversionError) ? "TandemUtils::ConversionError: "
                                                                  : "other error: ";
      outcome.raised = kind + std::string(error.what());
    }
    Disarm();
    outcome.messages = standins::trace::Captured();
    standins::trace::Clear();
    return outcome;
  }

  const std::vector<OrlaIdentityManagerCache>& Caches() const { return m_caches; }

  // The stored entries of one user of the open file; encrypted ones decrypted (and checked to
  // be stored only encrypted).
  std::vector<std::pair<std::string, std::string>> StoredEntries(int user) {
    std::vector<std::pair<std::string, std::string>> entries;
    const auto current = m_user;
    // Decryption goes through CompanyInformationRetriever, which works for the host's current
    // user, so that user is switched for the loop and put back at the end. Otherwise the next
    // command would run as the wrong user.
    standins::host::SetCurrentUser(static_cast<uint16_t>(user));
    for (const auto& [name, encrypted] : kEntries) {
      std::string value =
          standins::host::Preference(static_cast<uint16_t>(user), name).value_or("");
      if (encrypted && !value.empty()) {
        const std::string stored = value;
        DataSyncUtils::CompanyInformationRetriever retriever;
        value = retriever.GetUserPreferenceDecrypted(name);
        // An entry that cannot be decrypted, or whose stored form contains the clear text, gets a
        // marker that no model value equals, so the comparison fails without printing the secret.
        if (value.empty() || stored.find(value) != std::string::npos) value = "<not encrypted>";
      }
      entries.emplace_back(name, value);
    }
    standins::host::SetCurrentUser(static_cast<uint16_t>(current));
    return entries;
  }

 private:
  OrlaIdentityManagerCache& Target(int cache) {
    // The same fallback as Model::CacheIndex. If the two disagreed, a command for the previous
    // cache would go to different caches on the two sides.
    return m_caches[cache < static_cast<int>(m_caches.size()) ? static_cast<std::size_t>(cache)
                                                              : 0];
  }

  std::optional<bool> Apply(const Command& command) {
    OrlaIdentityManagerCache& cache = Target(command.cache);
    switch (command.kind) {
      case Kind::kOpen:
      case Kind::kReopenInTheOtherMode:  // made a switch and an open by RunSequence
        standins::host::CloseCompanyFile();
        m_user = kUsers[static_cast<std::size_t>(command.b % 2)];
        standins::host::SetCurrentUser(static_cast<uint16_t>(m_user));
        standins::host::SetLicense(kLicences[static_cast<std::size_t>(command.c)], "PRO-27-US");
        standins::host::OpenCompanyFile(
            (m_dir / kFiles[static_cast<std::size_t>(command.a % 2)]).string());
        break;
      case Kind::kClose:
        standins::host::CloseCompanyFile();
        break;
      case Kind::kCacheSyncParameters:
      case Kind::kCacheSecondarySyncParameters: {
        const std::u16string id = Utf16(kIdentities[static_cast<std::size_t>(command.a)]);
        const std::u16string opaque = Utf16(OpaqueTokenOf(command));
        if (command.kind == Kind::kCacheSyncParameters) {
          cache.CacheSyncParameters(id, Made(CredentialsOf(command)), opaque);
        } else {
          cache.CacheSecondarySyncParameters(id, Made(CredentialsOf(command)), opaque);
        }
        break;
      }
      case Kind::kSetNexaUserInfo:
      case Kind::kSetSecondaryUserInfo: {
        std::shared_ptr<NexaUserInfo> info;
        if (const auto& names = kNames[static_cast<std::size_t>(command.a)]) {
          info = std::make_shared<NexaUserInfo>(
              Utf16(kAuthIds[static_cast<std::size_t>(command.b)]), true, u"screen-name",
              u"mail@example.com", u"login-name", Utf16(names->second), Utf16(names->first),
              u"external-id");
        }
        if (command.kind == Kind::kSetNexaUserInfo) {
          cache.SetNexaUserInfo(info);
        } else if (const auto record = cache.GetRecord()) {
          record->SecondaryUserInfo(info);
        }
        break;
      }
      case Kind::kCacheUserAuthID:
        return cache.CacheUserAuthID(Utf16(kAuthIds[static_cast<std::size_t>(command.a)]));
      case Kind::kCacheSecondaryUserAuthID:
        return cache.CacheSecondaryUserAuthID(Utf16(kAuthIds[static_cast<std::size_t>(command.a)]));
      case Kind::kDeleteOAuthTokens:
        cache.DeleteOAuthTokensForthisUser();
        break;
      case Kind::kDeleteOAuthTokensSecondary:
        cache.DeleteOAuthTokensForthisUserSecondary();
        break;
      case Kind::kDeleteNexaUserID:
        cache.DeleteNexaUserIDForthisUser();
        break;
      case Kind::kLoad:
        cache.LoadRecordFromDB();
        break;
      case Kind::kResetCache:
        cache.ResetCache();
        break;
      case Kind::kNewCache:
        m_caches.insert(m_caches.begin(), OrlaIdentityManagerCache());
        if (m_caches.size() > 2) m_caches.pop_back();
        break;
      case Kind::kSwitch:
        WriteSwitch(command);
        break;
    }
    return std::nullopt;
  }

  void WriteSwitch(const Command& command) {
    // The path names sub-folders on Windows, made here as an installation has them (one file
    // name with backslashes on POSIX). A switch that cannot be written ends the run: the model
    // would go on with a mode the library never sees.
    const std::filesystem::path path = DataSyncUtils::GetOCDableINIPath();
    std::filesystem::remove_all(path);
    if (command.a < 2) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream file(path);
      file << "[MISC]\nAUTH_TOKENS_FROM_FILE=" << command.a << "\n";
      file.close();
      if (!file) throw std::runtime_error("the storage-mode switch could not be written");
    } else if (command.b % 2 == 1) {
      std::filesystem::create_directories(path);  // a folder where the file should be
    }
  }

  void Arm(Fault fault) {
    using standins::FaultKind;
    const auto host = [](const char* operation, FaultKind kind) {
      standins::host::Faults().Arm({operation, kind, 0, true});
    };
    const auto answer = [](const char* entry, int value) {
      standins::installer::SetAnswer({entry, value, 0, true});
    };
    switch (fault) {
      case Fault::kNone:
        break;
      case Fault::kInstallerMissing:
        standins::host::SetStartupDir(m_dir.Text() + "/");  // no installer library there
        break;
      case Fault::kInitializeFails:
        answer("Initialize", 0);
        break;
      case Fault::kReadAnswers0:
        answer("ReadOauthData", 0);
        break;
      case Fault::kReadAnswers2:
        answer("ReadOauthData", 2);
        break;
      case Fault::kSaveFails:
        answer("SaveOauthData", 0);
        break;
      case Fault::kDeleteFails:
        answer("DeleteOauthData", 0);
        break;
      case Fault::kPreferenceWriteFails:
        host("SetUserDBPreference", FaultKind::kFail);
        break;
      case Fault::kDecryptionFails:
        host("DecryptSensitiveData", FaultKind::kFail);
        break;
      case Fault::kKeyMissing:
        standins::host::SetKeyLengthOverride(0);
        break;
      case Fault::kPreferenceWriteRaises:
        host("SetUserDBPreference", FaultKind::kRaise);
        break;
      case Fault::kPreferenceReadRaises:
        host("GetUserDBPreference", FaultKind::kRaise);
        break;
      case Fault::kPreferenceReadFailsOnce:
        standins::host::Faults().Arm({"GetUserDBPreference", FaultKind::kFail, 0, false});
        break;
      case Fault::kPreferenceReadFails:
        host("GetUserDBPreference", FaultKind::kFail);
        break;
      case Fault::kEncryptionFails:
        host("EncryptSensitiveData", FaultKind::kFail);
        break;
      case Fault::kTokenNotInCodePage:
        break;  // the command passes the token (OpaqueTokenOf)
    }
  }

  void Disarm() {
    // Everything Arm can change is put back, whichever fault was set, so Disarm needs no argument
    // and does no harm when nothing was armed.
    standins::host::Faults().Reset();
    standins::installer::Reset();
    standins::host::SetKeyLengthOverride(std::nullopt);
    standins::host::SetStartupDir(std::string(MODEL_INSTALLER_DIR) + "/");
  }

  // Declared before the caches, so it is destroyed after them and the folder outlasts whatever
  // they do on destruction.
  tandem_test::ScratchDir m_dir{"tandem-model"};
  std::vector<OrlaIdentityManagerCache> m_caches;  // newest first, at most two
  // Starts at 1 like the model's user, and is kept here so that StoredEntries can restore it.
  int m_user = 1;
};

// --- the comparison ---------------------------------------------------------------------------

std::string Show(const Outcome& outcome) {
  std::ostringstream os;
  // A description's call trace (after its first line) depends on the build, not on the flow.
  for (const auto& message : outcome.messages) {
    const std::string text = standins::trace::Format(message);
    os << text.substr(0, text.find('\n')) << "; ";
  }
  if (outcome.raised) os << "raised " << *outcome.raised << "; ";
  if (outcome.result) os << "answered " << (*outcome.result ? "true" : "false");
  return os.str();
}

std::string ShowRecord(const std::optional<Record>& record) {
  std::ostringstream os;
  PrintRecord(record, os);
  return os.str();
}

// A stored value for failure output: secrets by the pool entry they equal, never themselves.
std::string Describe(const std::string& value) {
  for (int i = 1; i <= 3; ++i) {
    if (value == CredentialText(*CredentialsFromPool(i))) {
      return "the credential text of set " + std::to_string(i);
    }
  }
  // Starts at 1 because entry 0 is the empty token, and an empty value should print as '' rather
  // than as a token.
  for (std::size_t i = 1; i < kOpaqueTokens.size(); ++i) {
    if (value == kOpaqueTokens[i]) return "opaque token " + std::to_string(i);
  }
  // Catches credential texts that match no pool set, such as one with a value lost or changed, so
  // these are not printed either.
  if (value.find("AccessKey=") != std::string::npos) return "another credential text";
  return "'" + value + "'";
}

// Values that a secret of the sequence may take; none may reach a trace message.
std::vector<std::string> Secrets() {
  // The empty token at index 0 is skipped: an empty string is found in every text, so it would
  // make each message look like a leak.
  std::vector<std::string> secrets(kOpaqueTokens.begin() + 1, kOpaqueTokens.end());
  for (int i = 1; i <= 3; ++i) {
    const Credentials c = *CredentialsFromPool(i);
    for (const auto* value :
         {&c.accessKey, &c.accessKeySecret, &c.consumerKey, &c.consumerKeySecret}) {
      // Set 3 has no AccessKeySecret and adds three values. With the two tokens and four values
      // each from sets 1 and 2, the list has 13 entries.
      if (*value) secrets.push_back(**value);
    }
  }
  return secrets;
}

// True when `value` is nothing, or a value that a save of `id` handed to the stores.
bool SavedFor(const Provenance& given, const std::string& id, const std::string& value) {
  if (value.empty() || value == CredentialText({"", "", "", ""})) return true;
  const auto found = given.find(id);
  return found != given.end() && found->second.count(value) != 0;
}

// The invariant on the stored entries: under a stored identity, every entry of its set holds
// only values saved for it (an empty stored identity loads nothing, and its entries go to no
// one).
void CheckStoredOwnership(
    const Model& model,
    const std::map<int, std::vector<std::pair<std::string, std::string>>>& storedByUser) {
  if (model.OpenFile()) {
    for (const int user : kUsers) {
      std::map<std::string, std::string> entries;
      for (const auto& [name, value] : storedByUser.at(user)) entries[name] = value;
      for (const char* suffix : {"", "_SECONDARY"}) {
        const std::string id = entries[std::string("NEXA_USER_IDENTITY") + suffix];
        if (id.empty()) continue;
        for (const char* entry : {"NEXA_OPAQUE_TOKEN", "OAUTH_CREDENTIALS", "NEXA_USER_FIRST_NAME",
                                  "NEXA_USER_LAST_NAME"}) {
          const std::string name = entry + std::string(suffix);
          MODEL_EXPECT(SavedFor(model.Given(), id, entries[name]),
                       "user " << user << ", entry " << name << " holds " << Describe(entries[name])
                               << ", not saved for '" << id << "'");
        }
      }
    }
  }
}

// The invariant on a token record: it holds only credentials saved for its identity.
void CheckTokenOwnership(const standins::installer::Record& stored, const std::string& licence,
                         const std::string& id, const Provenance& given) {
  const std::string text = CredentialText(
      {stored.accessToken, stored.accessSecret, stored.consumerKey, stored.consumerSecret});
  MODEL_EXPECT(SavedFor(given, id, text), "the token record of licence '"
                                              << licence << "', identity '" << id
                                              << "' holds credentials not saved for it");
}

// The invariant on a record just loaded for an identity: it holds only values that a save of
// that identity handed to the stores.
void CheckOwnership(const std::optional<Record>& record, const Provenance& given) {
  if (!record) return;
  const std::string nothing = CredentialText({"", "", "", ""});  // what a bare record gives
  const auto owned = [&](const std::string& id, const std::string& value, const char* what) {
    if (id.empty() || value.empty() || value == nothing) return;
    const auto owners = [&](const std::string& owner) {
      const auto found = given.find(owner);
      return found != given.end() && found->second.count(value) != 0;
    };
    MODEL_EXPECT(owners(id), "identity '" << id << "' sees " << what << " not saved for it");
  };
  if (record->credentials)
    owned(record->nexaUserId, CredentialText(*record->credentials), "credentials");
  owned(record->nexaUserId, record->opaqueToken, "an opaque token");
  if (record->userInfo) {
    owned(record->nexaUserId, record->userInfo->firstName, "a first name");
    owned(record->nexaUserId, record->userInfo->lastName, "a last name");
  }
  if (record->secondaryCredentials) {
    owned(record->secondaryNexaUserId, CredentialText(*record->secondaryCredentials),
          "credentials");
  }
  owned(record->secondaryNexaUserId, record->secondaryOpaqueToken, "an opaque token");
  if (record->secondaryUserInfo) {
    owned(record->secondaryNexaUserId, record->secondaryUserInfo->firstName, "a first name");
    owned(record->secondaryNexaUserId, record->secondaryUserInfo->lastName, "a last name");
  }
}

void Compare(Model& model, Library& library, const Command& command, const Outcome& expected,
             const Outcome& seen) {
  // Only a load by hand goes to another cache than the newest.
  const std::size_t loadedInto =
      command.kind == Kind::kLoad ? static_cast<std::size_t>(model.CacheIndex(command.cache)) : 0;
  // Secrets first, so that a message holding one is never printed.
  MODEL_EXPECT(standins::trace::SecretLeaks().empty(), "a secret reached a trace message");
  for (const auto& message : seen.messages) {
    for (const auto& secret : Secrets()) {
      MODEL_EXPECT(Utf8(message.text).find(secret) == std::string::npos,
                   "a secret reached the trace (text withheld)");
    }
  }
  MODEL_EXPECT(Show(seen) == Show(expected),
               "library: " << Show(seen) << "\nmodel:   " << Show(expected));
  MODEL_EXPECT(
      OrlaIdentityManagerCacheNotifier::Instance().HasUnassociatedTokens() == model.Unassociated(),
      "credentials waiting for a company file: library "
          << OrlaIdentityManagerCacheNotifier::Instance().HasUnassociatedTokens() << ", model "
          << model.Unassociated());
  MODEL_EXPECT(standins::host::IdentityManagerKeyCleared() == model.KeysCleared(),
               "identity-manager keys cleared: library "
                   << standins::host::IdentityManagerKeyCleared() << ", model "
                   << model.KeysCleared());
  MODEL_EXPECT(
      library.Caches().size() == model.Caches().size(),
      "caches: library " << library.Caches().size() << ", model " << model.Caches().size());
  for (std::size_t i = 0; i < model.Caches().size(); ++i) {
    const auto record = Seen(library.Caches()[i]);
    MODEL_EXPECT(record == model.Caches()[i],
                 "cache " << i << "\nlibrary: " << ShowRecord(record)
                          << "\nmodel:   " << ShowRecord(model.Caches()[i]));
    if (expected.loaded && i == loadedInto) CheckOwnership(record, model.Given());
  }
  MODEL_EXPECT(standins::host::IsCompanyFileOpen() == model.OpenFile().has_value(),
               "a company file open: library " << standins::host::IsCompanyFileOpen() << ", model "
                                               << model.OpenFile().has_value());
  // The stored entries of each user of the open file, read once for both checks.
  std::map<int, std::vector<std::pair<std::string, std::string>>> storedByUser;
  if (model.OpenFile()) {
    for (const int user : kUsers) storedByUser[user] = library.StoredEntries(user);
  }
  CheckStoredOwnership(model, storedByUser);
  if (model.OpenFile()) {
    for (const int user : kUsers) {
      const Model::Preferences& expectedEntries = model.PreferencesOf(*model.OpenFile(), user);
      for (const auto& [name, value] : storedByUser.at(user)) {
        const auto found = expectedEntries.find(name);
        const std::string want = found == expectedEntries.end() ? "" : found->second;
        MODEL_EXPECT(value == want, "user " << user << ", entry " << name << ": stored "
                                            << Describe(value) << ", model " << Describe(want));
      }
    }
  }
  // One connection for all the token records' reads: each connection checks the file's place
  // first, which costs much more than the reads under Wine.
  const auto records = standins::installer::RecordFile::Open(library.InstallerDir());
  std::size_t count = 0;
  for (const auto& licence : kLicences) {
    for (const auto& id : kIdentities) {
      const auto stored = records ? records->Get(licence, id) : std::nullopt;
      if (stored) CheckTokenOwnership(*stored, licence, id, model.Given());
      const auto found = model.Tokens().find({licence, id});
      const auto want = found == model.Tokens().end() ? std::optional<standins::installer::Record>()
                                                      : found->second;
      MODEL_EXPECT(stored == want, "token record of licence '"
                                       << licence << "', identity '" << id << "': stored "
                                       << (stored ? "one" : "none") << ", model "
                                       << (want ? "one" : "none"));
      count += stored ? 1 : 0;
    }
  }
  MODEL_EXPECT((records ? records->Count() : std::nullopt).value_or(0) == count,
               "token records under other addresses than a licence and identity of the sequence");
}

Outcome Apply(Model& model, const Command& command) {
  model.BeginCommand();
  const int cache = command.cache;
  const Fault fault = command.fault;
  const bool secondary = command.kind == Kind::kCacheSecondarySyncParameters ||
                         command.kind == Kind::kSetSecondaryUserInfo ||
                         command.kind == Kind::kCacheSecondaryUserAuthID ||
                         command.kind == Kind::kDeleteOAuthTokensSecondary;
  switch (command.kind) {
    case Kind::kOpen:
    case Kind::kReopenInTheOtherMode:  // made a switch and an open by RunSequence
      return model.Open(command.a % 2, command.b % 2, command.c, fault);
    case Kind::kClose:
      return model.Close(fault);
    case Kind::kCacheSyncParameters:
    case Kind::kCacheSecondarySyncParameters:
      return model.CacheSyncParameters(cache, secondary,
                                       kIdentities[static_cast<std::size_t>(command.a)],
                                       CredentialsOf(command), OpaqueTokenOf(command), fault);
    case Kind::kSetNexaUserInfo:
    case Kind::kSetSecondaryUserInfo: {
      std::optional<UserInfo> info;
      if (const auto& names = kNames[static_cast<std::size_t>(command.a)]) {
        info = UserInfo{kAuthIds[static_cast<std::size_t>(command.b)],
                        true,
                        "screen-name",
                        "mail@example.com",
                        "login-name",
                        names->second,
                        names->first,
                        "external-id"};
      }
      return model.SetUserInfo(cache, secondary, info);
    }
    case Kind::kCacheUserAuthID:
    case Kind::kCacheSecondaryUserAuthID:
      return model.CacheUserAuthID(cache, secondary, kAuthIds[static_cast<std::size_t>(command.a)]);
    case Kind::kDeleteOAuthTokens:
    case Kind::kDeleteOAuthTokensSecondary:
      return model.DeleteOAuthTokens(cache, secondary, fault);
    case Kind::kDeleteNexaUserID:
      return model.DeleteNexaUserID(cache, fault);
    case Kind::kLoad:
      return model.Load(cache, fault);
    case Kind::kResetCache:
      return model.ResetCache(cache, fault);
    case Kind::kNewCache:
      return model.NewCache();
    case Kind::kSwitch:
      model.SetSwitch(command.a < 2 ? std::optional<int>(command.a) : std::nullopt);
      return {};
  }
  return {};
}

// Where a sequence first disagrees with the model: the command's index and what differed.
struct Disagreement {
  std::size_t command;
  std::string what;
};

// Runs one command on the model and the library and compares them (a Mismatch when they
// differ).
void Compared(Model& model, Library& library, const Command& command) {
  const Outcome expected = Apply(model, command);
  const Outcome seen = library.Run(command);
  Compare(model, library, command, expected, seen);
}

// Runs the commands on a fresh model and library, comparing after each; nothing when they agree
// throughout. A reopen in the other mode runs as a switch and an open.
std::optional<Disagreement> RunSequence(const std::vector<Command>& commands) {
  Model model;
  Library library;
  // What a reopen needs: the mode in force (file mode without a settings file) and the last
  // open (north.tcf, user 1 and the first licence before any).
  bool fileMode = true;
  Command lastOpen{Kind::kOpen, 0, 0, 0, 0, Fault::kNone};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Command& command = commands[i];
    try {
      if (command.kind == Kind::kSwitch) fileMode = command.a != 0;
      if (command.kind == Kind::kOpen) lastOpen = command;
      if (command.kind == Kind::kReopenInTheOtherMode) {
        fileMode = !fileMode;
        Compared(model, library, Command{Kind::kSwitch, fileMode ? 1 : 0, 0, 0, 0, Fault::kNone});
        Compared(model, library,
                 Command{Kind::kOpen, lastOpen.a, lastOpen.b, lastOpen.c, 0, command.fault});
        continue;
      }
      Compared(model, library, command);
    } catch (const Mismatch& mismatch) {
      return Disagreement{i, mismatch.what};
    }
  }
  return std::nullopt;
}

#if !defined(TANDEM_MODEL_RAPIDCHECK)
// A sequence for the seeded run's failure report, one numbered command a line.
std::string ShowSequence(const std::vector<Command>& commands) {
  std::ostringstream os;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    os << "  " << i + 1 << ". ";
    showValue(commands[i], os);
    os << "\n";
  }
  return os.str();
}
#endif

#if !defined(TANDEM_MODEL_BOUNDED_RUNS)
#define TANDEM_MODEL_BOUNDED_RUNS 300
#endif

TEST(IdentityModel, RandomSequencesOfTheIdentityFlowsMatchTheModel) {
  // The bounded run of every suite: a fixed number of sequences (tests.cmake) from a fixed
  // seed. A longer run draws its seed unless one is given.
  int runs = TANDEM_MODEL_BOUNDED_RUNS;
  std::uint64_t seed = 20261224;
  if (const char* value = std::getenv("TANDEM_MODEL_RUNS")) {
    runs = std::atoi(value);
    seed = std::random_device{}();
  }
  if (const char* value = std::getenv("TANDEM_MODEL_SEED"))
    seed = std::strtoull(value, nullptr, 10);
  std::cout << "sequences: " << runs << ", seed: " << seed << " (TANDEM_MODEL_SEED=" << seed
            << " replays it)" << std::endl;
#if defined(TANDEM_MODEL_RAPIDCHECK)
  // RapidCheck reads its parameters once, from RC_PARAMS, and prints them.
  const std::string parameters = "seed=" + std::to_string(seed) +
                                 " max_success=" + std::to_string(runs) +
                                 " max_size=" + std::to_string(kMaxCommands);
  ::setenv("RC_PARAMS", parameters.c_str(), 1);

  const auto result = rc::detail::checkProperty(
      rc::detail::toProperty([] {
        // Every sequence may be up to kMaxCommands long, whatever the size of the run.
        const auto commands = *rc::gen::resize(
            kMaxCommands, rc::gen::container<std::vector<Command>>(ArbitraryCommand()));
        if (const auto disagreement = RunSequence(commands)) {
          RC_FAIL("at command " + std::to_string(disagreement->command + 1) + ": " +
                  disagreement->what);
        }
      }),
      rc::detail::TestMetadata{}, rc::detail::configuration().testParams);
  std::ostringstream report;
  rc::detail::printResultMessage(result, report);
  if (!result.template is<rc::detail::SuccessResult>()) {
    FAIL() << report.str() << "\nseed: " << seed;
  }
#else
  std::cout << "generator: seeded std::mt19937, failures shortened by greedy removal" << std::endl;
  std::seed_seq seeds{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)};
  std::mt19937 random(seeds);
  const auto fails = [](const std::vector<Command>& commands) {
    return RunSequence(commands).has_value();
  };
  // A command gets simpler by running without its fault.
  const auto withoutFault = [](const Command& command) -> std::optional<Command> {
    if (command.fault == Fault::kNone) return std::nullopt;
    Command plain = command;
    plain.fault = Fault::kNone;
    return plain;
  };
  for (int run = 1; run <= runs; ++run) {
    std::vector<Command> commands = DrawSequence(random);
    const auto disagreement = RunSequence(commands);
    if (!disagreement) continue;
    std::ostringstream report;
    report << "sequence " << run << " of " << runs << " (seed " << seed
           << ") disagrees with the model at its command " << disagreement->command + 1 << ": "
           << disagreement->what << "\n"
           << ShowSequence(commands);
    // The commands after the disagreement play no part in it.
    commands.resize(disagreement->command + 1);
    if (!fails(commands)) {
      FAIL() << report.str()
             << "Run alone, the sequence up to that command agrees with the model: an earlier "
                "sequence left state behind.";
    }
    commands = Shorten(std::move(commands), fails, withoutFault);
    const auto shortest = RunSequence(commands);
    if (!shortest) {
      FAIL() << report.str() << "Its shortened form agreed with the model when run again:\n"
             << ShowSequence(commands) << "seed: " << seed;
    }
    FAIL() << report.str() << "Shortened to " << commands.size()
           << " commands, which disagree with the model at command " << shortest->command + 1
           << ": " << shortest->what << "\n"
           << ShowSequence(commands) << "seed: " << seed;
  }
  std::cout << "OK, passed " << runs << " sequences" << std::endl;
#endif
}

}  // namespace
}  // namespace identity_model
