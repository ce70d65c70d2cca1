// Control of the stand-in host application: company files (SQLite databases holding the
// system-information entries and the per-user preferences), the host's answers, the
// identity-manager key, the notification hub, and the fault point of every host operation.
//
// Host operations record themselves in standins::CallJournal::Global() with source "host" and
// never record secret values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TandemUtils/platform/CNotify.h"
#include "TandemUtils/platform/HostTypes.h"
#include "standins/Support.h"

namespace standins::host {

// The fault point of every host operation; operation names are the host functions' names
// ("GetActiveFileMgr", "GetSysEntry", "SetUserDBPreference", "EncryptSensitiveData", ...).
// A kFailWithJunk fault writes its junk into the outputs of GetSysEntry (the area, cut to fit
// and terminated), GetUserDBPreference (the value), CreateSyncUser (id and password) and
// EncryptSensitiveData / DecryptSensitiveData (the output area, cut to fit and terminated)
// before the call reports failure; every other operation fails as for kFail.
FaultPoint& Faults();

// Closes any open company file without notifications and puts every answer back to its
// default: user 1, administrator answers 1 and 1, version 1.0.0.0, empty licence and serial,
// start-up directory "/", no directories, no key, no faults. Subscriptions stay.
void Reset();

// Opens the company file at `path` (created when missing; ":memory:" for an in-memory one),
// re-supplies a cleared identity-manager key, then delivers the opened notification. Raises
// std::logic_error when a company file is already open.
void OpenCompanyFile(const std::string& path);
// Delivers the closing notification while the file is still open, then closes it. Does
// nothing when no company file is open. A manager borrowed earlier stays valid and reports
// failure from then on.
void CloseCompanyFile();
bool IsCompanyFileOpen();

// Direct access to the open company file, bypassing journal and faults. Raise
// std::logic_error when no company file is open.
void PutSysEntry(SysInfoTag tag, const std::string& value);
void EraseSysEntry(SysInfoTag tag);
std::optional<std::string> SysEntry(SysInfoTag tag);
void PutPreference(uint16_t userId, const std::string& name, const std::string& value);
std::optional<std::string> Preference(uint16_t userId, const std::string& name);

// When set, GetSysEntry fills the whole area without a zero byte for a value that does not fit.
void SetSysEntryFillsWholeArea(bool enabled);
// The id and password of the sync database user created last (for assertions only).
std::optional<std::pair<std::string, std::string>> LastSyncUser();

// The host's answers.
void SetCurrentUser(uint16_t userId);
void SetAdminAnswers(uint8_t currentUserIsAdmin, uint8_t staleRecord);
void SetVersion(const COrlaSysVersion& version);
void SetLicense(const std::string& licenseNumber, const std::string& serialNo);
void SetStartupDir(std::optional<std::string> directory);  // nullopt: the host answers null
void SetDirectory(BaseDirectory id, const std::string& directory);

// The identity-manager key. An empty key, or SetKeyLength(<= 0), means "no key".
void SetIdentityManagerKey(std::vector<unsigned char> key);
// Overrides the length the host reports (for "no key" states with a negative length).
void SetKeyLengthOverride(std::optional<int32_t> length);
// True after ClearKeysOfOrlaIdentityManager() until the key is supplied again.
bool IdentityManagerKeyCleared();
// The key bytes currently supplied, or empty (for tests).
std::vector<unsigned char> IdentityManagerKey();

// When set, EncryptSensitiveData and DecryptSensitiveData succeed but fill the whole output
// area without a zero byte (a misbehaving host, for the library's guard).
void SetCryptoFillsWholeArea(bool enabled);

// When set, GetSysEntry, EncryptSensitiveData and DecryptSensitiveData check their arguments
// and then answer success without writing anything into their output area (a host with nothing
// to say that reports success all the same).
void SetOutputAreasLeftUnwritten(bool enabled);
// How many output areas of GetSysEntry, EncryptSensitiveData and DecryptSensitiveData arrived
// holding a byte other than zero since Reset (the whole area is looked at).
std::size_t OutputAreasNotZeroOnArrival();

// Notification hub.
std::size_t SubscriberCount(NotificationKind kind);
// Delivers one notification without opening or closing anything; `data` may be null.
void Deliver(NotificationKind kind, const void* data);
// Called, during the delivery, with the subscriber's type name and the error's description
// whenever a subscriber lets an error into a delivery (a real host would see it). An empty
// handler removes it; the journal records "SubscriberRaised" either way.
using DeliveryErrorHandler =
    std::function<void(const std::string& subscriber, const std::string& error)>;
void SetDeliveryErrorHandler(DeliveryErrorHandler handler);

}  // namespace standins::host
