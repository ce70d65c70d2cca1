// Installer modules that misbehave in one way each, built once per variant (the variant is a
// compile definition). Each answers fixed values and keeps no records.
//   ODD_INSTALLER_NO_ENTRIES           exports none of the four entries
//   ODD_INSTALLER_INITIALIZE_FAILS     "Initialize" answers 0; the others answer success
//   ODD_INSTALLER_ANSWERS_TWO          every entry answers 2; "ReadOauthData" fills the fields
//   ODD_INSTALLER_UNTERMINATED_FIELDS  "ReadOauthData" fills every field without a zero byte
//   ODD_INSTALLER_CUT_CHARACTER_FIELDS as above, each field ending in the first byte of a
//                                      two-byte UTF-8 character
//   ODD_INSTALLER_UNRESOLVED_SYMBOL    "SaveOauthData" calls a function that no library defines,
//                                      so the module loads only with lazy binding
//   ODD_INSTALLER_KEEPS_RECORD_ADDRESS "SaveOauthData" and "ReadOauthData" (which fills the
//                                      fields after the user id with "field1secret" ...) leave
//                                      the address of the record they received in the exported
//                                      OddInstallerLastRecord, and raise a std::runtime_error
//                                      when the exported OddInstallerRaises is nonzero
#include <cstddef>
#include <cstring>
#include <stdexcept>

#if defined(_WIN32)
#define ODD_ENTRY extern "C" __declspec(dllexport)
#define ODD_DATA __declspec(dllexport)
#else
#define ODD_ENTRY extern "C" __attribute__((visibility("default")))
#define ODD_DATA __attribute__((visibility("default")))
#endif

namespace {
// The record's layout, used by the variants that fill fields.
[[maybe_unused]] constexpr std::size_t kFieldSize = 256;
[[maybe_unused]] constexpr std::size_t kFieldCount = 7;
}  // namespace

#if defined(ODD_INSTALLER_NO_ENTRIES)

ODD_ENTRY int NotAnInstallerEntry() { return 0; }

#else

#if defined(ODD_INSTALLER_INITIALIZE_FAILS)
constexpr int kInitializeAnswer = 0;
constexpr int kAnswer = 1;
#elif defined(ODD_INSTALLER_ANSWERS_TWO)
constexpr int kInitializeAnswer = 2;
constexpr int kAnswer = 2;
#elif defined(ODD_INSTALLER_UNTERMINATED_FIELDS) || defined(ODD_INSTALLER_CUT_CHARACTER_FIELDS) || \
    defined(ODD_INSTALLER_UNRESOLVED_SYMBOL) || defined(ODD_INSTALLER_KEEPS_RECORD_ADDRESS)
constexpr int kInitializeAnswer = 1;
constexpr int kAnswer = 1;
#else
#error "no variant selected"
#endif

ODD_ENTRY int Initialize(const char*) { return kInitializeAnswer; }

#if defined(ODD_INSTALLER_UNRESOLVED_SYMBOL)
extern "C" int TandemOddInstallerMissingHelper();
ODD_ENTRY int SaveOauthData(const char*, char*) { return TandemOddInstallerMissingHelper(); }
#elif defined(ODD_INSTALLER_KEEPS_RECORD_ADDRESS)
extern "C" {
ODD_DATA const char* OddInstallerLastRecord = nullptr;
ODD_DATA int OddInstallerRaises = 0;
}
ODD_ENTRY int SaveOauthData(const char*, char* record) {
  OddInstallerLastRecord = record;
  if (OddInstallerRaises != 0) throw std::runtime_error("the module raised");
  return kAnswer;
}
#else
ODD_ENTRY int SaveOauthData(const char*, char*) { return kAnswer; }
#endif

ODD_ENTRY int ReadOauthData(const char*, char* record, unsigned char) {
#if defined(ODD_INSTALLER_KEEPS_RECORD_ADDRESS)
  OddInstallerLastRecord = record;
  for (std::size_t field = 1; field < kFieldCount; ++field) {
    char* text = record + field * kFieldSize;
    std::memset(text, 0, kFieldSize);
    std::memcpy(text, "field0secret", 12);
    text[5] = static_cast<char>('0' + field);
  }
  if (OddInstallerRaises != 0) throw std::runtime_error("the module raised");
#elif defined(ODD_INSTALLER_ANSWERS_TWO)
  // Fields after the user id: "field1" ... "field6".
  for (std::size_t field = 1; field < kFieldCount; ++field) {
    char* text = record + field * kFieldSize;
    std::memset(text, 0, kFieldSize);
    std::memcpy(text, "field", 5);
    text[5] = static_cast<char>('0' + field);
  }
#elif defined(ODD_INSTALLER_UNTERMINATED_FIELDS) || defined(ODD_INSTALLER_CUT_CHARACTER_FIELDS)
  // Every field, the user id too, full to its last byte with 'a', 'b', ...
  for (std::size_t field = 0; field < kFieldCount; ++field) {
    std::memset(record + field * kFieldSize, static_cast<int>('a' + field), kFieldSize);
#if defined(ODD_INSTALLER_CUT_CHARACTER_FIELDS)
    record[field * kFieldSize + kFieldSize - 1] = '\xC3';
#endif
  }
#else
  (void)record;
  return 0;  // knows no records
#endif
  return kAnswer;
}

ODD_ENTRY int DeleteOauthData(const char*, const char*) { return kAnswer; }

#endif
