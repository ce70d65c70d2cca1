// Value types of the host application's libraries: result status, 8-bit string, the numbers of
// the company file's system-information entries, the product version record.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "TandemUtils/support/Export.h"

// Result of a host operation. Code 0 is success; any other code is a failure.
class TANDEM_HOST_API Status {
 public:
  Status() noexcept = default;  // success
  explicit Status(int32_t code) noexcept : code_(code) {}
  bool Succeeded() const noexcept { return code_ == 0; }
  bool Failed() const noexcept { return code_ != 0; }
  int32_t Code() const noexcept { return code_; }

  // The shared failed value that callers take as their initial result.
  static const Status& GetFailed() noexcept;

 private:
  int32_t code_ = 0;
};

// The host's 8-bit string (text in the code page of the calling thread's locale). Built from a
// C string it holds the text up to the first zero byte.
class TString {
 public:
  TString() = default;
  TString(const char* text) : text_(text != nullptr ? text : "") {}  // NOLINT: host idiom
  const char* c_str() const noexcept { return text_.c_str(); }
  std::size_t GetLength() const noexcept { return text_.size(); }
  bool IsEmpty() const noexcept { return text_.empty(); }
  TString& operator=(const char* text) {
    text_ = text != nullptr ? text : "";
    return *this;
  }
  bool operator==(const TString& other) const = default;

 private:
  std::string text_;
};

// Numbers of the system-information entries of a company file.
enum class SysInfoTag : int32_t {
  CompanyFileName = 18,
  VovuVedaDOCoreCompanyID = 53,
  SetupStatus = 66,
  RealmToBeUsedForSetup = 77,
  FileUpgraded = 79,
};

// A host database transaction; the library always passes none.
class DMTransaction;

// Version record of the running product.
struct COrlaSysVersion {
  int32_t majorVersion = 0;
  int32_t minorVersion = 0;
  int32_t releaseLevel = 0;
  int32_t release = 0;
};

// Mode argument of CompareStrings.
enum class CaseSensitivity : int32_t {
  CaseSensitive = 0,
  CaseInsensitive = 1,
};

// Result of CompareStrings: 0 means equal.
enum StringCompareResult : int32_t {
  StringsLess = -1,
  StringsEqual = 0,
  StringsGreater = 1,
};

// Identifiers of the host's redirected directories.
enum class BaseDirectory : int32_t {
  MachineSettings = 0,  // per-machine settings; ends in a separator
  InstallerData = 1,    // where the installer library keeps its records
};
