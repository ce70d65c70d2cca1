// Control of the stand-in installer library (the module ORLAINSTAL that the library loads at
// run time): its record file, the fault point of its four entries, and the last record block
// it received. The module and the tests share this state through one shared library.
//
// Records are addressed by licence number and user id and live in the SQLite database
// RecordFilePath(directory), where `directory` is what "Initialize" was given. Before SQLite
// opens the file, the path to it is checked: no link, every folder on it owned by the current
// user or root and not writable by others, the records folder and the file the current user's
// (on Windows: no reparse point, the current user as owner, a file that lets in that user
// alone). What is missing is made owner-only (folders 0700, the file 0600; on Windows a
// protected DACL for the current user); nothing that exists is ever given another mode or
// owner. A place that fails the checks is refused, with the reason written to standard error.
// SQLite's rollback journal lives beside it, in the checked folder, with the file's own mode.
// Every change is one SQLite transaction, synced before it is answered, and every connection
// waits for a busy lock, so several processes can work on one file and a crash never leaves a
// torn record.
//
// The module records each entry it receives in standins::CallJournal::Global() with source
// "installer" (operations "Initialize", "SaveOauthData", "ReadOauthData", "DeleteOauthData";
// the detail holds the directory, licence number and user id, never a credential).
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "standins/Support.h"

#define TANDEM_INSTALLER_API __attribute__((visibility("default")))

namespace standins::installer {

inline constexpr std::size_t kFieldSize = 256;  // one text field of the record block
inline constexpr std::size_t kBlockSize = 7 * kFieldSize;
inline constexpr char kRecordFileName[] = "OauthRecords.db";

using Block = std::array<unsigned char, kBlockSize>;

// What a record holds besides its address. Values are 8-bit text of at most 256 bytes.
struct Record {
  std::string consumerKey;
  std::string consumerSecret;
  std::string accessToken;
  std::string accessSecret;
  std::string oathId;
  std::string oauthSource;
  bool operator==(const Record&) const = default;
};

// The fault point of the four entries, by entry name. A kFail fault makes the entry answer its
// failure value (0). An error cannot cross the module's C boundary, so a kRaise fault answers
// the failure value too.
TANDEM_INSTALLER_API FaultPoint& Faults();

// An answer an entry gives instead of doing its work: `entry` is an entry name or "*" for all
// four. The first `skipCalls` matching calls run normally; the next one answers `value`
// (any integer: 0, 1, 2, -1, ...), and so does every later one when `persistent` is set. The
// entry is journaled and meets its fault point first, as always.
struct AnswerRule {
  std::string entry = "*";
  int value = 0;
  int skipCalls = 0;
  bool persistent = false;
};
TANDEM_INSTALLER_API void SetAnswer(AnswerRule rule);
// Called by the module for each entry: the answer an armed rule gives this call, if any.
TANDEM_INSTALLER_API std::optional<int> TakeAnswer(std::string_view entry);

// Removes every fault and every answer, and forgets the last received block. Record files are left
// alone.
TANDEM_INSTALLER_API void Reset();

// "<directory>/OauthRecords.db".
TANDEM_INSTALLER_API std::filesystem::path RecordFilePath(const std::filesystem::path& directory);

// Checks the record file's place, creates what is missing and the table. False when any of
// this fails or the place is refused.
TANDEM_INSTALLER_API bool PrepareRecordFile(const std::filesystem::path& directory);

// One connection to the record file of a directory, for several operations: the module opens
// one at "Initialize" and uses it for the entries that follow until it is unloaded, so the
// checks, the connection's setup and the schema's reading happen once per store. Each call is
// one transaction.
class TANDEM_INSTALLER_API RecordFile {
 public:
  // Nullptr when the place is refused (the reason on standard error) or SQLite fails.
  static std::unique_ptr<RecordFile> Open(const std::filesystem::path& directory);
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  bool Put(const std::string& licenseNumber, const std::string& userId, const Record& record);
  std::optional<Record> Get(const std::string& licenseNumber, const std::string& userId);
  bool Erase(const std::string& licenseNumber, const std::string& userId);
  std::optional<std::size_t> Count();

 private:
  struct Connection;
  explicit RecordFile(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> m_connection;
};

// Direct access to the records, each call through a connection of its own. Each call is one
// transaction.
// Stores or replaces the record (licenseNumber, userId); false on a storage failure.
TANDEM_INSTALLER_API bool PutRecord(const std::filesystem::path& directory,
                                    const std::string& licenseNumber, const std::string& userId,
                                    const Record& record);
// The record (licenseNumber, userId); nullopt when there is none or it cannot be read.
TANDEM_INSTALLER_API std::optional<Record> GetRecord(const std::filesystem::path& directory,
                                                     const std::string& licenseNumber,
                                                     const std::string& userId);
// Removes the record; true when none is left afterwards (also when there was none).
TANDEM_INSTALLER_API bool EraseRecord(const std::filesystem::path& directory,
                                      const std::string& licenseNumber, const std::string& userId);
// Number of records in the file; nullopt when it cannot be read.
TANDEM_INSTALLER_API std::optional<std::size_t> RecordCount(const std::filesystem::path& directory);

// The raw block "SaveOauthData" received last since Reset, for checking each field's bytes.
TANDEM_INSTALLER_API std::optional<Block> LastSavedBlock();
// Called by the module with each block "SaveOauthData" receives.
TANDEM_INSTALLER_API void NoteSavedBlock(const void* block);

}  // namespace standins::installer
