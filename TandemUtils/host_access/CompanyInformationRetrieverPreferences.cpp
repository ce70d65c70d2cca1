// The retriever's per-user preference operations: plain entries of the current host user in
// the open company file, and entries encrypted with the host's identity-manager key.
//
// Nothing is kept between calls: the key and its length are asked of the host at every
// encrypted read or write and only ever passed straight back to it. Each encryption and
// decryption uses one zeroed area on the stack. None of these operations writes a trace
// message or raises an error of its own; errors raised by the host reach the caller.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "TandemUtils/host_access/CompanyInformationRetriever.h"
#include "TandemUtils/platform/DBPreferences.h"
#include "TandemUtils/platform/HostSecurity.h"

namespace DataSyncUtils {
namespace {

// Length of the text that the host writes into an output area: the bytes before the first
// zero byte, or the whole area when the host left none.
std::size_t TextLengthInArea(const unsigned char* area, std::size_t size) {
  const void* terminator = std::memchr(area, 0, size);
  return terminator == nullptr
             ? size
             : static_cast<std::size_t>(static_cast<const unsigned char*>(terminator) - area);
}

// The host takes 8-bit text up to its first zero byte.
std::size_t HostTextLength(const std::string& text) { return std::strlen(text.c_str()); }

}  // namespace

bool CompanyInformationRetriever::SetUserPrefernece(std::string name, std::string value) {
  const TString hostName(name.c_str());
  const TString hostValue(value.c_str());
  return DBPreferences::SetUserDBPreference(hostName, hostValue).Succeeded();
}

std::string CompanyInformationRetriever::GetUserPreference(std::string name) {
  std::string value;
  ReadUserPreference(std::move(name), value);
  return value;
}

bool CompanyInformationRetriever::ReadUserPreference(std::string name, std::string& value) {
  TString hostValue;
  const TString hostName(name.c_str());
  if (!DBPreferences::GetUserDBPreference(hostName, hostValue).Succeeded()) {
    value.clear();  // whatever the host left behind is not a value
    return false;
  }
  value = hostValue.c_str();
  return true;
}

bool CompanyInformationRetriever::SetUserPreferneceEncrypted(std::string name, std::string value) {
  std::string cipherText;
  if (!EncryptUserPreferenceValue(value, cipherText)) return false;  // the entry stays as it is
  return SetUserPrefernece(std::move(name), std::move(cipherText));
}

bool CompanyInformationRetriever::EncryptUserPreferenceValue(const std::string& value,
                                                             std::string& cipherText) {
  cipherText.clear();
  const int32_t keyLength = GetOrlaIdentityManagerEncryptionKeyLength();
  if (keyLength <= 0) return false;  // no key
  const unsigned char* key = GetOrlaIdentityManagerEncryptionKey();

  const std::size_t plainLength = HostTextLength(value);
  if (plainLength > std::numeric_limits<uint32_t>::max()) return false;

  unsigned char area[CRYPT_BUF_SIZE] = {};
  const Status encrypted = EncryptSensitiveData(
      reinterpret_cast<const unsigned char*>(value.c_str()), static_cast<uint32_t>(plainLength),
      key, keyLength, area, static_cast<uint32_t>(CRYPT_BUF_SIZE), 0);
  if (!encrypted.Succeeded()) return false;

  // A cipher text that fills the whole area has no end we can trust; storing it cut would
  // leave an entry that never decrypts.
  const std::size_t cipherLength = TextLengthInArea(area, sizeof area);
  if (cipherLength == sizeof area) return false;

  cipherText.assign(reinterpret_cast<const char*>(area), cipherLength);
  return true;
}

std::string CompanyInformationRetriever::GetUserPreferenceDecrypted(std::string name) {
  const int32_t keyLength = GetOrlaIdentityManagerEncryptionKeyLength();
  if (keyLength <= 0) return {};  // no key: the entry is not even read
  const unsigned char* key = GetOrlaIdentityManagerEncryptionKey();

  const std::string stored = GetUserPreference(std::move(name));
  if (stored.empty()) return {};  // a cleared or missing entry has nothing to decrypt
  if (stored.size() > std::numeric_limits<uint32_t>::max()) return {};

  unsigned char area[CRYPT_BUF_SIZE] = {};
  const Status decrypted = DecryptSensitiveData(
      reinterpret_cast<const unsigned char*>(stored.data()), static_cast<uint32_t>(stored.size()),
      key, keyLength, area, static_cast<uint32_t>(CRYPT_BUF_SIZE), 0);
  if (!decrypted.Succeeded()) return {};

  // No terminator anywhere in the area: the value is cut, so there is no value to give.
  const std::size_t plainLength = TextLengthInArea(area, sizeof area);
  if (plainLength == sizeof area) return {};
  return std::string(reinterpret_cast<const char*>(area), plainLength);
}

void CompanyInformationRetriever::ClearOIMKeys() { ClearKeysOfOrlaIdentityManager(); }

}  // namespace DataSyncUtils
