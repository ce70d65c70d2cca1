// The stand-in installer library's four C entries. The module keeps the directory that
// "Initialize" was given; the records themselves live in that directory's record file.
#include <cstring>
#include <mutex>
#include <string>

#include "standins/InstallerControl.h"
#include "standins/Support.h"

#if defined(_WIN32)
#define INSTALLER_ENTRY extern "C" __declspec(dllexport)
#else
#define INSTALLER_ENTRY extern "C" __attribute__((visibility("default")))
#endif

namespace {

namespace installer = standins::installer;

// The record block: seven zero-terminated 8-bit text fields.
struct OauthData {
  char userId[installer::kFieldSize];
  char consumerKey[installer::kFieldSize];
  char consumerSecret[installer::kFieldSize];
  char accessToken[installer::kFieldSize];
  char accessSecret[installer::kFieldSize];
  char oathId[installer::kFieldSize];
  char oauthSource[installer::kFieldSize];
};
static_assert(sizeof(OauthData) == installer::kBlockSize);

constexpr int kFailure = 0;
constexpr int kSuccess = 1;

struct ModuleState {
  std::mutex mutex;
  std::string directory;  // empty until "Initialize" succeeds
};

ModuleState& State() {
  static ModuleState state;
  return state;
}

std::string Directory() {
  ModuleState& state = State();
  std::lock_guard lock(state.mutex);
  return state.directory;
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
INSTALLER_ENTRY int Initialize(const char* directory) {
  return Entry("Initialize", "directory=" + Text(directory), [&] {
    const std::string place = Text(directory);
    if (place.empty() || !installer::PrepareRecordFile(place)) return kFailure;
    ModuleState& state = State();
    std::lock_guard lock(state.mutex);
    state.directory = place;
    return kSuccess;
  });
}

// Stores or replaces the record (licenseNumber, record->userId). 1 when stored.
INSTALLER_ENTRY int SaveOauthData(const char* licenseNumber, OauthData* record) {
  if (record == nullptr) return kFailure;
  return Entry("SaveOauthData", Address(licenseNumber, ReadField(record->userId)), [&] {
    installer::NoteSavedBlock(record);
    auto& secrets = standins::SecretRegistry::Global();
    secrets.Register(ReadField(record->consumerKey));
    secrets.Register(ReadField(record->consumerSecret));
    secrets.Register(ReadField(record->accessToken));
    secrets.Register(ReadField(record->accessSecret));
    const std::string directory = Directory();
    if (directory.empty() || licenseNumber == nullptr) return kFailure;
    const installer::Record stored{
        ReadField(record->consumerKey), ReadField(record->consumerSecret),
        ReadField(record->accessToken), ReadField(record->accessSecret),
        ReadField(record->oathId),      ReadField(record->oauthSource)};
    return installer::PutRecord(directory, licenseNumber, ReadField(record->userId), stored)
               ? kSuccess
               : kFailure;
  });
}

// Looks up the record (licenseNumber, record->userId). 0 when there is none; otherwise 1, with
// the fields after userId filled when `fillCredentials` is nonzero.
INSTALLER_ENTRY int ReadOauthData(const char* licenseNumber, OauthData* record,
                                  unsigned char fillCredentials) {
  if (record == nullptr) return kFailure;
  return Entry("ReadOauthData",
               Address(licenseNumber, ReadField(record->userId)) +
                   " flag=" + std::to_string(fillCredentials),
               [&] {
                 const std::string directory = Directory();
                 if (directory.empty() || licenseNumber == nullptr) return kFailure;
                 const auto stored =
                     installer::GetRecord(directory, licenseNumber, ReadField(record->userId));
                 if (!stored) return kFailure;
                 if (fillCredentials != 0) {
                   WriteField(record->consumerKey, stored->consumerKey);
                   WriteField(record->consumerSecret, stored->consumerSecret);
                   WriteField(record->accessToken, stored->accessToken);
                   WriteField(record->accessSecret, stored->accessSecret);
                   WriteField(record->oathId, stored->oathId);
                   WriteField(record->oauthSource, stored->oauthSource);
                 }
                 return kSuccess;
               });
}

// Removes the record (licenseNumber, userId). 1 when no such record is left, also when there
// was none.
INSTALLER_ENTRY int DeleteOauthData(const char* licenseNumber, const char* userId) {
  return Entry("DeleteOauthData", Address(licenseNumber, Text(userId)), [&] {
    const std::string directory = Directory();
    if (directory.empty() || licenseNumber == nullptr || userId == nullptr) return kFailure;
    return installer::EraseRecord(directory, licenseNumber, userId) ? kSuccess : kFailure;
  });
}
