// The stand-in installer library's four C entries. "Initialize" opens the record file of the
// directory it is given; the module keeps that connection for the entries that follow, until it
// is unloaded, as the token store loads it once per operation.
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "TandemUtils/platform/InstallerLibrary.h"
#include "standins/InstallerControl.h"
#include "standins/Support.h"

namespace {

namespace installer = standins::installer;

using DataSyncUtils::OauthDetails;
static_assert(sizeof(OauthDetails) == installer::kBlockSize);
static_assert(OauthDetails::FIELD_SIZE == installer::kFieldSize);

constexpr int kFailure = 0;
constexpr int kSuccess = 1;

struct ModuleState {
  std::mutex mutex;                                // held while the connection is used
  std::unique_ptr<installer::RecordFile> records;  // null until "Initialize" succeeds
#if !defined(_WIN32)
  pid_t process = 0;  // that opened `records`
#endif

  // A forked child must neither use nor close a connection it inherited (closing it could drop
  // the parent's locks): there it is let go, unused.
  void ForgetInherited() {
#if !defined(_WIN32)
    if (records && process != ::getpid()) (void)records.release();
#endif
  }
};

ModuleState& State() {
  static ModuleState state;
  return state;
}

// Runs `use` with the connection "Initialize" opened, under the module's lock; failure without
// one.
template <typename Use>
int WithRecords(Use use) {
  ModuleState& state = State();
  std::lock_guard lock(state.mutex);
  state.ForgetInherited();
  return state.records ? use(*state.records) : kFailure;
}

// A field's text up to its first zero byte, never beyond the field.
std::string ReadField(const char (&field)[installer::kFieldSize]) {
  const void* end = std::memchr(field, '\0', sizeof field);
  return std::string(field, end != nullptr ? static_cast<const char*>(end) - field : sizeof field);
}

void WriteField(char (&field)[installer::kFieldSize], const std::string& value) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, value.data(), std::min(value.size(), sizeof field));
}

std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Journals the entry, consults the fault point, then runs `body`. Nothing raised gets past the
// C boundary: an error answers the failure value.
template <typename Body>
int Entry(const char* operation, std::string detail, Body body) noexcept {
  try {
    standins::CallJournal::Global().Record("installer", operation, std::move(detail));
    if (installer::Faults().ShouldFail(operation)) return kFailure;
    if (const auto answer = installer::TakeAnswer(operation)) return *answer;
    return body();
  } catch (...) {
    return kFailure;
  }
}

std::string Address(const char* licenseNumber, const std::string& userId) {
  return "license=" + Text(licenseNumber) + " user=" + userId;
}

}  // namespace

// Takes `directory` as the place of the record file and prepares the file. 0 on failure.
INSTALLER_LIBRARY_ENTRY int Initialize(const char* directory) {
  return Entry("Initialize", "directory=" + Text(directory), [&] {
    const std::string place = Text(directory);
    ModuleState& state = State();
    std::lock_guard lock(state.mutex);
    state.ForgetInherited();
    state.records.reset();  // a failed "Initialize" leaves no connection behind
    if (place.empty()) return kFailure;
    state.records = installer::RecordFile::Open(place);
#if !defined(_WIN32)
    state.process = ::getpid();
#endif
    return state.records ? kSuccess : kFailure;
  });
}

// Stores or replaces the record (licenseNumber, record->UserId). 1 when stored.
INSTALLER_LIBRARY_ENTRY int SaveOauthData(const char* licenseNumber, OauthDetails* record) {
  if (record == nullptr) return kFailure;
  return Entry("SaveOauthData", Address(licenseNumber, ReadField(record->UserId)), [&] {
    installer::NoteSavedBlock(record);
    auto& secrets = standins::SecretRegistry::Global();
    secrets.Register(ReadField(record->ConsumerKey));
    secrets.Register(ReadField(record->ConsumerSecret));
    secrets.Register(ReadField(record->AccessToken));
    secrets.Register(ReadField(record->AccessSecret));
    if (licenseNumber == nullptr) return kFailure;
    const installer::Record stored{
        ReadField(record->ConsumerKey), ReadField(record->ConsumerSecret),
        ReadField(record->AccessToken), ReadField(record->AccessSecret),
        ReadField(record->OathId),      ReadField(record->OauthSource)};
    return WithRecords([&](installer::RecordFile& records) {
      return records.Put(licenseNumber, ReadField(record->UserId), stored) ? kSuccess : kFailure;
    });
  });
}

// Looks up the record (licenseNumber, record->UserId). 0 when there is none; otherwise 1, with
// the fields after UserId filled when `fillCredentials` is nonzero.
INSTALLER_LIBRARY_ENTRY int ReadOauthData(const char* licenseNumber, OauthDetails* record,
                                          unsigned char fillCredentials) {
  if (record == nullptr) return kFailure;
  return Entry("ReadOauthData",
               Address(licenseNumber, ReadField(record->UserId)) +
                   " flag=" + std::to_string(fillCredentials),
               [&] {
                 if (licenseNumber == nullptr) return kFailure;
                 std::optional<installer::Record> stored;
                 WithRecords([&](installer::RecordFile& records) {
                   stored = records.Get(licenseNumber, ReadField(record->UserId));
                   return kSuccess;
                 });
                 if (!stored) return kFailure;
                 if (fillCredentials != 0) {
                   WriteField(record->ConsumerKey, stored->consumerKey);
                   WriteField(record->ConsumerSecret, stored->consumerSecret);
                   WriteField(record->AccessToken, stored->accessToken);
                   WriteField(record->AccessSecret, stored->accessSecret);
                   WriteField(record->OathId, stored->oathId);
                   WriteField(record->OauthSource, stored->oauthSource);
                 }
                 return kSuccess;
               });
}

// Removes the record (licenseNumber, userId). 1 when no such record is left, also when there
// was none.
INSTALLER_LIBRARY_ENTRY int DeleteOauthData(const char* licenseNumber, const char* userId) {
  return Entry("DeleteOauthData", Address(licenseNumber, Text(userId)), [&] {
    if (licenseNumber == nullptr || userId == nullptr) return kFailure;
    return WithRecords([&](installer::RecordFile& records) {
      return records.Erase(licenseNumber, userId) ? kSuccess : kFailure;
    });
  });
}
