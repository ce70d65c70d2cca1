// Stand-in host answers that need no company file: user, administrator answers, comparison,
// version, directories, profile reader, licence and the identity-manager key. Each answers what
// the test or the simulator set; a kFail fault gives the operation's failure answer (0, null,
// empty text, the default).
#include "TandemUtils/platform/HostEnvironment.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "HostState.h"
#include "TandemUtils/platform/HostSecurity.h"

namespace standins::host {

#if defined(_WIN32)
namespace detail {

// The first call only measures and the second fills a string of exactly that length. The size is
// passed explicitly, so no terminator is counted and the result holds just the path's own units.
std::wstring FileSystemPath(const std::string& hostPath) {
  // The Windows call rejects a zero length, so empty input is answered before it is reached.
  if (hostPath.empty()) return {};
  const int size = static_cast<int>(hostPath.size());
  const int length =
      MultiByteToWideChar(CP_THREAD_ACP, MB_ERR_INVALID_CHARS, hostPath.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_THREAD_ACP, MB_ERR_INVALID_CHARS, hostPath.data(), size, wide.data(),
                      length);
  return wide;
}

// Goes by way of UTF-16, since Windows converts between two 8-bit encodings only through it.
// ":memory:" is SQLite's name for an in-memory database, not a path, and passes through unchanged.
std::string SqliteFileName(const std::string& hostPath) {
  if (hostPath == ":memory:") return hostPath;
  const std::wstring wide = FileSystemPath(hostPath);
  // An empty result means the path could not be converted. SQLite would take an empty name as a
  // request for a temporary database, so the two must not be confused.
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

}  // namespace detail
#endif

using detail::Journal;
using detail::State;

FaultPoint& Faults() {
  static FaultPoint faults("host");
  return faults;
}

// The calls ahead of the lock run without it held. std::mutex is not recursive, so anything that
// takes State().mutex itself has to stay above that line.
void Reset() {
  Faults().Reset();
  SetCryptoFillsWholeArea(false);
  detail::ResetOutputAreas();
  std::lock_guard lock(State().mutex);
  detail::HostState& state = State();
  // Cleared before the files it may point into are destroyed. Unlike closing, this ends the life
  // of the CompanyFile objects, so a manager borrowed before Reset must not be used after it.
  state.active = nullptr;
  state.files.clear();
  state.fillsWholeArea = false;
  state.lastSyncUser.reset();
  // From here on the values repeat the member initializers of HostState; change both together, or
  // a reset state will differ from a fresh one.
  state.currentUser = 1;
  state.isAdmin = 1;
  state.staleRecord = 1;
  state.version = COrlaSysVersion{1, 0, 0, 0};
  state.licenseNumber.clear();
  state.serialNo.clear();
  state.startupDir = std::string("/");
  state.directories.clear();
  state.key.clear();
  state.keyLengthOverride.reset();
  state.keyCleared = false;
}

void SetCurrentUser(uint16_t userId) {
  std::lock_guard lock(State().mutex);
  State().currentUser = userId;
}

void SetAdminAnswers(uint8_t currentUserIsAdmin, uint8_t staleRecord) {
  std::lock_guard lock(State().mutex);
  State().isAdmin = currentUserIsAdmin;
  State().staleRecord = staleRecord;
}

void SetVersion(const COrlaSysVersion& version) {
  std::lock_guard lock(State().mutex);
  State().version = version;
}

void SetLicense(const std::string& licenseNumber, const std::string& serialNo) {
  std::lock_guard lock(State().mutex);
  State().licenseNumber = licenseNumber;
  State().serialNo = serialNo;
}

void SetStartupDir(std::optional<std::string> directory) {
  std::lock_guard lock(State().mutex);
  State().startupDir = std::move(directory);
}

// A second call for the same id replaces the first. An empty directory reads the same as an id
// that was never set.
void SetDirectory(BaseDirectory id, const std::string& directory) {
  std::lock_guard lock(State().mutex);
  State().directories[id] = directory;
}

// Supplying a key also lifts an earlier clear, but leaves a length override in force.
void SetIdentityManagerKey(std::vector<unsigned char> key) {
  // The view points into `key`, so registration has to come before the move below empties it.
  SecretRegistry::Global().Register(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  std::lock_guard lock(State().mutex);
  State().key = std::move(key);
  State().keyCleared = false;
}

// Changes the reported length alone. With a 32-byte key and an override of -1, the key function
// still answers a pointer while the length function answers -1.
void SetKeyLengthOverride(std::optional<int32_t> length) {
  std::lock_guard lock(State().mutex);
  State().keyLengthOverride = length;
}

bool IdentityManagerKeyCleared() {
  std::lock_guard lock(State().mutex);
  return State().keyCleared;
}

// Clearing only sets a flag and the bytes stay in the state, so the flag has to be asked first.
std::vector<unsigned char> IdentityManagerKey() {
  std::lock_guard lock(State().mutex);
  return State().keyCleared ? std::vector<unsigned char>() : State().key;
}

}  // namespace standins::host

namespace {

using standins::host::detail::CallFails;
using standins::host::detail::HostState;
using standins::host::detail::StateCall;

// The result is a view into the caller's text and lives no longer than that. The casts matter
// because std::isspace is undefined for negative char values.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The value of `key` in `[section]` of an INI-style file; names compare without case.
std::optional<std::string> ReadProfileString(const char* path, std::string_view section,
                                             std::string_view key) {
  // A path that cannot be converted comes out empty, fails to open and ends as a missing file
  // does.
  std::ifstream in(std::filesystem::path(standins::host::detail::FileSystemPath(path)));
  if (!in) return std::nullopt;
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    // Valid until the next std::getline overwrites `line`. Trimming also drops the carriage return
    // of a CRLF file.
    std::string_view text = Trim(line);
    if (text.empty() || text.front() == ';' || text.front() == '#') continue;
    if (text.front() == '[') {
      std::size_t end = text.find(']');
      // For "[ Sync ] x" the bracket is at 7, so six characters from 1 are taken and trimmed to
      // "Sync". A header without a closing bracket ends the current section.
      inSection =
          end != std::string_view::npos && EqualsIgnoreCase(Trim(text.substr(1, end - 1)), section);
      continue;
    }
    // The first '=' splits the line, so "k = a=b" gives "a=b". The first matching key wins, and
    // text after a value is kept as part of it.
    std::size_t eq = text.find('=');
    if (inSection && eq != std::string_view::npos &&
        EqualsIgnoreCase(Trim(text.substr(0, eq)), key)) {
      return std::string(Trim(text.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace

uint8_t CurrentUserIsAdminUser() {
  return StateCall("CurrentUserIsAdminUser", {}, 0,
                   [](const HostState& state) { return state.isAdmin; });
}

uint8_t StaleRecord() {
  return StateCall("StaleRecord", {}, 0, [](const HostState& state) { return state.staleRecord; });
}

uint16_t GetCurrentUserID() {
  return StateCall("GetCurrentUserID", {}, 0,
                   [](const HostState& state) { return state.currentUser; });
}

// Null compares as empty text. Only the mode is journaled, not the strings.
StringCompareResult CompareStrings(const char* a, const char* b, CaseSensitivity mode) {
  if (CallFails("CompareStrings", "mode=" + std::to_string(static_cast<int>(mode)))) {
    return StringsLess;
  }
  int result = 0;
  if (mode == CaseSensitivity::CaseSensitive) {
    result = std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "");
  } else {
    result = strcasecmp(a != nullptr ? a : "", b != nullptr ? b : "");
  }
  return result < 0 ? StringsLess : (result > 0 ? StringsGreater : StringsEqual);
}

COrlaSysVersion GetCurrentSystemVersion() {
  return StateCall("GetCurrentSystemVersion", {}, COrlaSysVersion{},
                   [](const HostState& state) { return state.version; });
}

const char* GetStartupDir() {
  // The host owns the text; it stays valid until the directory is set again.
  static thread_local std::string answer;
  // The text is copied into this thread's own string under the lock. The pointer therefore
  // survives a change made through SetStartupDir, but this thread's next answer overwrites the
  // text.
  return StateCall("GetStartupDir", {}, nullptr, [](const HostState& state) -> const char* {
    if (!state.startupDir) return nullptr;
    answer = *state.startupDir;
    return answer.c_str();
  });
}

// The call is journaled before its arguments are checked, with null names shown as empty. A
// negative default wraps: -1 is answered as 4294967295.
uint32_t _UtilGetPrivateProfileInt(const char* section, const char* key, int32_t defaultValue,
                                   const char* filePath, const char* sourceName, int32_t line) {
  if (CallFails("_UtilGetPrivateProfileInt",
                std::string("section=") + (section ? section : "") + " key=" + (key ? key : "") +
                    " default=" + std::to_string(defaultValue) + " source=" +
                    (sourceName ? sourceName : "") + " line=" + std::to_string(line))) {
    return static_cast<uint32_t>(defaultValue);
  }
  if (section == nullptr || key == nullptr || filePath == nullptr) {
    return static_cast<uint32_t>(defaultValue);
  }
  std::optional<std::string> text = ReadProfileString(filePath, section, key);
  if (!text || text->empty()) return static_cast<uint32_t>(defaultValue);
  try {
    std::size_t used = 0;
    long long value = std::stoll(*text, &used, 10);
    // The whole value must be a decimal number: "12abc" stops after 2 of 5 characters and gives
    // the default.
    if (used != text->size()) return static_cast<uint32_t>(defaultValue);
    // Keeps the low 32 bits, so "-1" gives 4294967295 and "4294967297" gives 1.
    return static_cast<uint32_t>(value);
  } catch (const std::exception&) {
    // std::stoll raises for text without a leading number and for values beyond long long.
    return static_cast<uint32_t>(defaultValue);
  }
}

ReDirectFile& ReDirectFile::GetReDirectFileInstance() {
  static ReDirectFile instance;
  return instance;
}

// An unknown id and an injected fault both answer empty text; only the journal and the fault point
// tell them apart.
TString ReDirectFile::GetDirectoryFromId(BaseDirectory id) {
  return StateCall("GetDirectoryFromId", "id=" + std::to_string(static_cast<int>(id)), TString(),
                   [id](const HostState& state) {
                     auto found = state.directories.find(id);
                     return found != state.directories.end() ? TString(found->second.c_str())
                                                             : TString();
                   });
}

TString LicenseUtility::GetLicenseNumber() {
  return StateCall("GetLicenseNumber", {}, TString(),
                   [](const HostState& state) { return TString(state.licenseNumber.c_str()); });
}

TString LicenseUtility::GetSerialNo() {
  return StateCall("GetSerialNo", {}, TString(),
                   [](const HostState& state) { return TString(state.serialNo.c_str()); });
}

// The pointer leads into the state's own vector and is used after the lock is released. It holds
// until the key is replaced or Reset runs.
const unsigned char* GetOrlaIdentityManagerEncryptionKey() {
  return StateCall("GetOrlaIdentityManagerEncryptionKey", {}, nullptr,
                   [](const HostState& state) -> const unsigned char* {
                     if (state.keyCleared || state.key.empty()) return nullptr;
                     return state.key.data();
                   });
}

int32_t GetOrlaIdentityManagerEncryptionKeyLength() {
  return StateCall("GetOrlaIdentityManagerEncryptionKeyLength", {}, 0,
                   [](const HostState& state) -> int32_t {
                     // The clear is asked before the override, so a cleared key has length 0 even
                     // with an override of 16.
                     if (state.keyCleared) return 0;
                     if (state.keyLengthOverride) return *state.keyLengthOverride;
                     return static_cast<int32_t>(state.key.size());
                   });
}

// The bytes are neither wiped nor freed, so a pointer handed out earlier still reads them; later
// calls answer null and 0 until a key is set.
void ClearKeysOfOrlaIdentityManager() {
  StateCall("ClearKeysOfOrlaIdentityManager", {},
            [](HostState& state) { state.keyCleared = true; });
}
