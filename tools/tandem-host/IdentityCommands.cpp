// Script commands of the identity cache: constructing caches, caching primary and secondary
// identities, user information and authentication identifiers, loading, resetting and erasing,
// the storage-mode switch, and views of the record, of the notifier and of the stored entries.
// Credentials and opaque tokens are shown masked unless the script said `reveal on`.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Simulator.h"
#include "TandemUtils/host_access/CompanyInformationRetriever.h"
#include "TandemUtils/identity_cache/CPersistentAuthToken.h"
#include "TandemUtils/identity_cache/OrlaIdentityManagerCache.h"
#include "TandemUtils/identity_cache/OrlaIdentityManagerCacheNotifier.h"
#include "TandemUtils/support/FileSystemPath.h"
#include "TandemUtils/support/TextConversion.h"
#include "standins/HostControl.h"

namespace tandem_host {
namespace {

using DataSyncUtils::OrlaIdentityManagerCache;
using DataSyncUtils::OrlaIdentityManagerCacheNotifier;
using DataSyncUtils::OrlaIdentityManagerRecord;

// The caches the script constructed, by number (from 1); a dropped one is null.
struct ScriptCaches {
  // A slot is never removed, only emptied. Erasing an element would shift the caches behind it and
  // change the numbers that the script already uses.
  std::vector<std::shared_ptr<OrlaIdentityManagerCache>> caches;
  // One more than the index into the vector, so every access subtracts 1. Zero has to be tested
  // first, since 0 - 1 wraps to a huge index.
  std::size_t current = 0;  // number of the cache the commands act on; 0 for none
};

// The one shared state of these commands. It is built at first use and lasts until the process
// ends, so caches and the selection carry over from one script command to the next.
ScriptCaches& Caches() {
  static ScriptCaches caches;
  return caches;
}

// Gives the selected cache or stops the command with a script error. The reference stays valid
// only while something owns the cache, so don't keep it beyond a command: `identity-drop` gives up
// the script's share.
OrlaIdentityManagerCache& Current() {
  ScriptCaches& c = Caches();
  if (c.current == 0 || !c.caches[c.current - 1]) {
    throw ScriptError("no identity cache selected (identity-new, identity-use N)");
  }
  return *c.caches[c.current - 1];
}

std::string Quoted(const std::u16string& text) { return "\"" + Utf8(text) + "\""; }
std::string YesNo(bool value) { return value ? "yes" : "no"; }

// An absent text is told apart from an empty one: only a present text, even an empty one, goes
// through Shown, which decides about masking.
std::string Secret(Session& s, const std::optional<std::u16string>& text) {
  return text ? s.Shown(Utf8(*text)) : "(absent)";
}

// A null pointer means that there is no credentials object at all and prints a single (absent). An
// object with unset fields prints all four names, each with its own (absent).
void PrintCredentials(Session& s, const std::string& label,
                      const std::shared_ptr<OAuthCredentials>& credentials) {
  if (!credentials) {
    s.Print(label + "(absent)");
    return;
  }
  s.Print(label + "AccessKey " + Secret(s, credentials->AccessKey()) + ", AccessKeySecret " +
          Secret(s, credentials->AccessKeySecret()) + ", ConsumerKey " +
          Secret(s, credentials->ConsumerKey()) + ", ConsumerKeySecret " +
          Secret(s, credentials->ConsumerKeySecret()));
}

void PrintUserInfo(Session& s, const std::string& label,
                   const std::shared_ptr<NexaUserInfo>& info) {
  if (!info) {
    s.Print(label + "(absent)");
    return;
  }
  s.Print(label + "AuthId " + Quoted(info->AuthId()) + ", IsVerified " + YesNo(info->IsVerified()) +
          ", ScreenName " + Quoted(info->ScreenName()) + ", EmailId " + Quoted(info->EmailId()) +
          ", LoginId " + Quoted(info->LoginId()));
  // The second line is indented by the label's width. PrintRecord's labels are all 24 characters
  // wide, so both lines of a user's details start in the same column.
  s.Print(std::string(label.size(), ' ') + "LastName " + Quoted(info->LastName()) + ", FirstName " +
          Quoted(info->FirstName()) + ", ExternalAuth " + Quoted(info->ExternalAuth()));
}

// Tokens and credentials pass through Shown, while identities and user information are printed in
// clear. A new field that holds a credential must take the first way.
void PrintRecord(Session& s, const OrlaIdentityManagerRecord& r) {
  s.Print("  NexaUserID:           " + Quoted(r.NexaUserID()));
  s.Print("  OpaqueToken:          " + s.Shown(Utf8(r.OpaqueToken())));
  PrintCredentials(s, "  Credentials:          ", r.Credentials());
  PrintUserInfo(s, "  UserInfo:             ", r.UserInfo());
  s.Print("  SecondaryNexaUserID:  " + Quoted(r.SecondaryNexaUserID()));
  s.Print("  SecondaryOpaqueToken: " + s.Shown(Utf8(r.SecondaryOpaqueToken())));
  PrintCredentials(s, "  SecondaryCredentials: ", r.SecondaryCredentials());
  PrintUserInfo(s, "  SecondaryUserInfo:    ", r.SecondaryUserInfo());
  s.Print("  conditionStatus:      " + std::to_string(r.conditionStatus()));
}

// Reads the current number each time, so it must be called while the cache is still selected.
// After a drop it would give "cache #0".
std::string CacheName() { return "cache #" + std::to_string(Caches().current); }

// Asks the cache again after the operation, so the line shows the resulting state and not the
// intended one. It goes through Current and therefore throws when no cache is selected.
void PrintLoaded(Session& s, const std::string& command) {
  s.Print(command + ": " + CacheName() + (Current().IsLoaded() ? " is loaded" : " is empty"));
}

// "identity-cache ID ACCESS_KEY ACCESS_SECRET CONSUMER_KEY CONSUMER_SECRET TOKEN", or
// "identity-cache ID @none TOKEN" for no credentials.
std::shared_ptr<OAuthCredentials> CredentialsFrom(const Args& a, const std::string& name) {
  // The command table lets three to six arguments through, but only three and six make sense. The
  // three-argument form needs @none in the middle; four and five end in a usage error below.
  if (a.size() == 3) {
    if (!a[1].absent) {
      UsageError(name);
    }
    // Null stands for "no credentials" and is passed on as such. It is not the same as an object
    // whose four fields are absent.
    return nullptr;
  }
  if (a.size() != 6) {
    UsageError(name);
  }
  auto credentials = std::make_shared<OAuthCredentials>();
  // Each field is converted by itself as an optional text, because the credentials can tell a
  // field that is absent from one that is empty.
  credentials->AccessKey(OptionalUtf16(a[1]));
  credentials->AccessKeySecret(OptionalUtf16(a[2]));
  credentials->ConsumerKey(OptionalUtf16(a[3]));
  credentials->ConsumerKeySecret(OptionalUtf16(a[4]));
  return credentials;
}

// Both forms: four credential values, or @none for no credentials.
constexpr char kCacheUsage[] =
    "identity-cache ID (ACCESS_KEY ACCESS_SECRET CONSUMER_KEY CONSUMER_SECRET | @none) "
    "OPAQUE_TOKEN";
constexpr char kSecondaryUsage[] =
    "identity-cache-secondary ID (ACCESS_KEY ACCESS_SECRET CONSUMER_KEY CONSUMER_SECRET | @none) "
    "OPAQUE_TOKEN";

// Arguments are parsed and the cache is looked up before ReportCallerErrors starts, so that
// wrapper surrounds the library call alone and script mistakes are raised outside it.
void CacheParameters(Session& s, const Args& a, bool secondary) {
  const std::string command = secondary ? "identity-cache-secondary" : "identity-cache";
  auto credentials = CredentialsFrom(a, command);
  const std::u16string id = Utf16(a[0]);
  // The token is the last argument in both forms: index 2 without credentials, index 5 with them.
  // A fixed index would be wrong for one of the two.
  const std::u16string token = Utf16(a.back());
  OrlaIdentityManagerCache& cache = Current();
  ReportCallerErrors(s, command, [&] {
    if (secondary) {
      cache.CacheSecondarySyncParameters(id, credentials, token);
    } else {
      cache.CacheSyncParameters(id, credentials, token);
    }
  });
  // The wording is "handed to" because this line does not depend on the outcome of the call. The
  // state follows from PrintLoaded. The unassociated flag belongs to the process-wide notifier,
  // not to the selected cache.
  s.Print(command + ": " + Quoted(id) +
          (credentials ? " with credentials" : " without credentials") + " handed to " +
          CacheName() + "; unassociated credentials: " +
          YesNo(OrlaIdentityManagerCacheNotifier::Instance().HasUnassociatedTokens()));
  PrintLoaded(s, command);
}

// Accepts one argument, which must be @none and yields a null pointer, or all eight fields. The
// table's range of 1 to 8 also admits the counts between, which are refused here.
void SetUserInfo(Session& s, const Args& a) {
  std::shared_ptr<NexaUserInfo> info;
  if (a.size() == 1) {
    if (!a[0].absent) {
      UsageError("identity-userinfo");
    }
  } else if (a.size() == 8) {
    // The constructor takes its values in the order of the usage text: last name before first
    // name, and the verified flag second. The texts share one type, so the compiler does not
    // notice if two are swapped.
    info = std::make_shared<NexaUserInfo>(Utf16(a[0]), ParseBool(a[1]), Utf16(a[2]), Utf16(a[3]),
                                          Utf16(a[4]), Utf16(a[5]), Utf16(a[6]), Utf16(a[7]));
  } else {
    UsageError("identity-userinfo");
  }
  OrlaIdentityManagerCache& cache = Current();
  // Taken before the call, since SetNexaUserInfo has an effect only on an existing record and the
  // message must say which case applied.
  const bool hadRecord = cache.IsLoaded();
  ReportCallerErrors(s, "identity-userinfo", [&] { cache.SetNexaUserInfo(info); });
  s.Print(std::string("identity-userinfo: ") +
          (hadRecord ? "set on the record of " + CacheName()
                     : "ignored, " + CacheName() + " has no record"));
  PrintLoaded(s, "identity-userinfo");
}

void CacheAuthId(Session& s, const Args& a, bool secondary) {
  const std::string command = secondary ? "identity-authid-secondary" : "identity-authid";
  OrlaIdentityManagerCache& cache = Current();
  const std::u16string id = Utf16(a[0]);
  ReportCallerErrors(s, command, [&] {
    // The answer is printed inside the wrapper, so a call that throws prints no true or false.
    const bool result = secondary ? cache.CacheSecondaryUserAuthID(id) : cache.CacheUserAuthID(id);
    s.Print(command + ": " + (result ? "true" : "false"));
  });
  PrintLoaded(s, command);
}

// A cache operation without arguments, followed by whether the cache is loaded.
Command Operation(const std::string& name, std::string summary,
                  void (OrlaIdentityManagerCache::*operation)()) {
  // The lambda captures the name and the member pointer by value, because it lives on in the
  // command table after this function has returned. The name serves as usage text too, as these
  // commands take no arguments.
  return {name, name, std::move(summary), 0, 0, [name, operation](Session& s, const Args&) {
            OrlaIdentityManagerCache& cache = Current();
            ReportCallerErrors(s, name, [&] { (cache.*operation)(); });
            PrintLoaded(s, name);
          }};
}

void New(Session& s, const Args&) {
  ScriptCaches& c = Caches();
  // Tells after the wrapper whether construction succeeded. Without it a failed `identity-new`
  // would go on to report on the previously selected cache as if it were the new one.
  bool constructed = false;
  ReportCallerErrors(s, "identity-new", [&] {
    // The cache is constructed before the vector changes. If the constructor throws, no slot is
    // added and the earlier selection remains.
    c.caches.push_back(std::make_shared<OrlaIdentityManagerCache>());
    c.current = c.caches.size();
    constructed = true;
  });
  if (constructed) {
    PrintLoaded(s, "identity-new");
  }
}

void Use(Session& s, const Args& a) {
  ScriptCaches& c = Caches();
  const auto number =
      static_cast<std::size_t>(ParseInt(a[0], 1, static_cast<int64_t>(c.caches.size())));
  if (!c.caches[number - 1]) {
    throw ScriptError("cache #" + (a[0].secret ? Mention(a[0]) : a[0].text) + " was dropped");
  }
  c.current = number;
  PrintLoaded(s, "identity-use");
}

void Drop(Session& s, const Args&) {
  Current();  // one must be selected
  ScriptCaches& c = Caches();
  // Releases the script's share only. If the notifier still holds the cache, the object lives on
  // and keeps receiving company-file notifications, which `identity-state` then shows.
  c.caches[c.current - 1].reset();
  // Must come before the selection is cleared, because CacheName reads the current number.
  s.Print("identity-drop: the script let go of " + CacheName());
  c.current = 0;
}

void Show(Session& s, const Args&) {
  // A cache without a record gives null here, which is a normal state after a reset and not an
  // error.
  const auto record = Current().GetRecord();
  if (!record) {
    s.Print("identity-show: " + CacheName() + " has no record");
    return;
  }
  s.Print("identity-show: record of " + CacheName());
  PrintRecord(s, *record);
}

// Works without a selected cache, unlike most of the other views, so a script can look at the
// notifier after `identity-drop`.
void State(Session& s, const Args&) {
  const auto& notifier = OrlaIdentityManagerCacheNotifier::Instance();
  std::string followed = "no cache";
  if (const auto& cache = notifier.FollowingCache()) {
    // Assumed until a match is found among the script's caches, so it remains when the notifier's
    // cache has been dropped by the script.
    followed = "a cache the script no longer holds";
    const auto& caches = Caches().caches;
    for (std::size_t i = 0; i < caches.size(); ++i) {
      // Empty slots are skipped before the comparison, which uses the caches' own equality and not
      // their addresses. The loop doesn't stop at a match, so if several are equal the highest
      // number is printed.
      if (caches[i] && *caches[i] == *cache) {
        followed = "cache #" + std::to_string(i + 1);
      }
    }
    followed += cache->IsLoaded() ? " (loaded)" : " (empty)";
  }
  s.Print("identity-state: notifications go to " + followed +
          "; unassociated credentials: " + YesNo(notifier.HasUnassociatedTokens()));
}

void Mode(Session& s, const Args& a) {
  ReportCallerErrors(s, "identity-mode", [&] {
    // The library's settings path is host text; the file system's path is made from it.
    const std::filesystem::path path =
        TandemUtils::FileSystemPathOf(DataSyncUtils::GetOCDableINIPath());
    const std::string& mode = a[0].text;
    if (mode == "default") {
      // With the error_code form a file that is not there counts as success, so `identity-mode
      // default` can be given repeatedly.
      std::error_code error;
      std::filesystem::remove(path, error);
      s.Print("identity-mode: no settings file, so the token store holds the credentials");
      // Leaves the lambda, so that neither the settings file nor its folder is created again
      // below.
      return;
    }
    int value = 0;
    if (mode == "preferences") {
      value = 0;
    } else if (mode == "file") {
      value = 1;
    } else {
      // Any other word is read as a number and written unchanged. `identity-mode 5` writes
      // AUTH_TOKENS_FROM_FILE=5, and the message then names the token store, as for every value
      // except 0.
      value = static_cast<int>(ParseInt(a[0], INT32_MIN, INT32_MAX));
    }
    // The folder has to exist before the file can be written, and on a fresh machine it may not.
    CreatePrivateDirectories(path.parent_path());
    WritePrivateFile(path, "[MISC]\nAUTH_TOKENS_FROM_FILE=" + std::to_string(value) + "\n");
    s.Print("identity-mode: AUTH_TOKENS_FROM_FILE=" + std::to_string(value) + ", so " +
            (value == 0 ? "the company file's preferences hold the credentials, encrypted"
                        : "the token store holds the credentials"));
  });
}

// The identity entries of the current user, read the way the cache reads them.
void Stored(Session& s, const Args&) {
  // Checked before the wrapper starts, so a script that forgot `open` gets a script error and no
  // partial listing.
  if (!standins::host::IsCompanyFileOpen()) {
    throw ScriptError("no company file is open");
  }
  struct Entry {
    const char* name;
    // The two flags are independent: secret decides how a value is printed, encrypted how it is
    // read. The opaque tokens are secret but stored without encryption.
    bool secret;
    bool encrypted;
  };
  static const Entry kEntries[] = {
      {"NEXA_USER_IDENTITY", false, false},
      {"NEXA_OPAQUE_TOKEN", true, false},
      {"OAUTH_CREDENTIALS", true, true},
      {"NEXA_USER_FIRST_NAME", false, false},
      {"NEXA_USER_LAST_NAME", false, false},
      {"NEXA_USER_IDENTITY_SECONDARY", false, false},
      {"NEXA_OPAQUE_TOKEN_SECONDARY", true, false},
      {"OAUTH_CREDENTIALS_SECONDARY", true, true},
      {"NEXA_USER_FIRST_NAME_SECONDARY", false, false},
      {"NEXA_USER_LAST_NAME_SECONDARY", false, false},
  };
  ReportCallerErrors(s, "identity-stored", [&] {
    DataSyncUtils::CompanyInformationRetriever retriever;
    s.Print("identity-stored: entries of the current user");
    for (const auto& entry : kEntries) {
      // Encrypted entries need the decrypting call. Read through the plain one, they would show
      // the stored cipher text.
      const std::string value = entry.encrypted ? retriever.GetUserPreferenceDecrypted(entry.name)
                                                : retriever.GetUserPreference(entry.name);
      std::string shown;
      // An empty value prints as "" even for a secret entry, so the listing shows that nothing is
      // there instead of passing an empty text to Shown.
      if (value.empty()) {
        shown = "\"\"";
      } else if (entry.secret) {
        shown = s.Shown(value);
      } else {
        // Preferences arrive as host text, so the value is converted to UTF-16 first and Quoted
        // then makes UTF-8 of it for the output.
        shown = Quoted(TandemUtils::ToWideChar(value));
      }
      s.Print("  " + std::string(entry.name) + (entry.encrypted ? " (decrypted)" : "") + ": " +
              shown);
    }
  });
}

const CommandRegistrar kRegistrar(
    50, "Identity cache: credentials in the company file's preferences",
    "Shows: an identity saved at close and loaded at the next open, credentials encrypted in the "
    "preferences; no error is expected.",
    R"(# Credentials and tokens are made up for this run; they are never printed.
secret ID_ACCESS_KEY random
secret ID_ACCESS_SECRET random
secret ID_CONSUMER_KEY random
secret ID_CONSUMER_SECRET random
secret ID_TOKEN random
secret ID_HELPER_KEY random
identity-mode preferences
identity-new
open IdentityBooks.tcf
identity-cache demo-user@example.com $ID_ACCESS_KEY $ID_ACCESS_SECRET $ID_CONSUMER_KEY $ID_CONSUMER_SECRET $ID_TOKEN
identity-userinfo "" on Alex alex@example.com alex Smith Alex ""
identity-authid auth-7781
identity-cache-secondary helper@example.com $ID_HELPER_KEY $ID_HELPER_KEY $ID_HELPER_KEY $ID_HELPER_KEY ""
# Closing saves the record, forgets it and has the host clear its identity-manager key.
close
identity-state
# Opening loads it back: names and identities from the preferences, credentials decrypted.
open IdentityBooks.tcf
identity-show
identity-stored
close
)",
    {
        {"identity-new", "identity-new",
         "constructs an identity cache, which loads the open file's record and from now on "
         "follows company-file open and close",
         0, 0, New},
        {"identity-use", "identity-use N", "makes the commands act on cache #N", 1, 1, Use},
        {"identity-drop", "identity-drop",
         "the script lets go of its cache (the notifier keeps the cache constructed last)", 0, 0,
         Drop},
        {"identity-cache", kCacheUsage,
         "CacheSyncParameters (identity-cache ID @none TOKEN: no credentials)", 3, 6,
         [](Session& s, const Args& a) { CacheParameters(s, a, false); }},
        {"identity-cache-secondary", kSecondaryUsage,
         "CacheSecondarySyncParameters (ID @none TOKEN: no credentials)", 3, 6,
         [](Session& s, const Args& a) { CacheParameters(s, a, true); }},
        {"identity-userinfo",
         "identity-userinfo (AUTH_ID VERIFIED SCREEN_NAME EMAIL LOGIN LAST FIRST EXTERNAL_AUTH | "
         "@none)",
         "SetNexaUserInfo (identity-userinfo @none: no user information)", 1, 8, SetUserInfo},
        {"identity-authid", "identity-authid AUTH_ID", "CacheUserAuthID; prints its answer", 1, 1,
         [](Session& s, const Args& a) { CacheAuthId(s, a, false); }},
        {"identity-authid-secondary", "identity-authid-secondary AUTH_ID",
         "CacheSecondaryUserAuthID; prints its answer", 1, 1,
         [](Session& s, const Args& a) { CacheAuthId(s, a, true); }},
        Operation("identity-reset", "ResetCache: forgets the record when no company file is open",
                  &OrlaIdentityManagerCache::ResetCache),
        Operation("identity-load", "LoadRecordFromDB", &OrlaIdentityManagerCache::LoadRecordFromDB),
        Operation("identity-delete-tokens", "DeleteOAuthTokensForthisUser",
                  &OrlaIdentityManagerCache::DeleteOAuthTokensForthisUser),
        Operation("identity-delete-tokens-secondary", "DeleteOAuthTokensForthisUserSecondary",
                  &OrlaIdentityManagerCache::DeleteOAuthTokensForthisUserSecondary),
        Operation("identity-delete-user", "DeleteNexaUserIDForthisUser",
                  &OrlaIdentityManagerCache::DeleteNexaUserIDForthisUser),
        {"identity-show", "identity-show",
         "prints the record of the cache (credentials and tokens masked unless `reveal on`)", 0, 0,
         Show},
        {"identity-state", "identity-state",
         "prints which cache the notifier follows and whether credentials wait for a file", 0, 0,
         State},
        {"identity-mode", "identity-mode preferences|file|default|NUMBER",
         "writes AUTH_TOKENS_FROM_FILE into the per-machine settings file (default: no file)", 1, 1,
         Mode},
        {"identity-stored", "identity-stored",
         "prints the ten identity entries of the open company file's current user", 0, 0, Stored},
    });

// Works on the cache selected in the previous demonstration and on the credentials it saved in the
// preferences. The token records are removed first, since a leftover one would be found at once
// and the move into the token store would not be shown.
const CommandRegistrar kFileModeDemo(
    55, "Identity cache: credentials in the per-machine token store",
    "Shows: the same identity in file mode, its credentials moving into the token store; "
    "expected: [Info] \"User data not found\" and \"Could not read user data\" where no token "
    "record exists yet.",
    R"(# Start without token records, also when the demonstration ran before.
token-remove 4410-2218-3305 demo-user@example.com
token-remove 4410-2218-3305 helper@example.com
identity-mode file
# The first load in file mode finds no token record and moves the primary credentials from the
# preferences into the token store; the secondary set has no such move.
open IdentityBooks.tcf
identity-show
token-read 4410-2218-3305 demo-user@example.com
close
# Now the credentials come from the token store.
open IdentityBooks.tcf
identity-show
close
)",
    {});

// File mode is still set from the demonstration before, which is why `token-read` looks for the
// result in the token store. After `identity-drop` no cache is selected, so only commands that do
// without one may follow. The last line removes the settings file, so the mode does not outlast
// the run.
const CommandRegistrar kUnassociatedDemo(
    58, "Identity cache: credentials cached with no company file open",
    "Shows: credentials cached before any file opens are written into the next file that opens; no "
    "error is expected.",
    R"(identity-cache late-user@example.com $ID_ACCESS_KEY $ID_ACCESS_SECRET $ID_CONSUMER_KEY $ID_CONSUMER_SECRET $ID_TOKEN
identity-state
# The script lets go of its cache; the notifier keeps it and writes the record into the next
# company file that opens, without loading anything from it.
identity-drop
open IdentityBooks.tcf
identity-state
identity-stored
token-read 4410-2218-3305 late-user@example.com
close
identity-mode default
)",
    {});

}  // namespace
}  // namespace tandem_host
