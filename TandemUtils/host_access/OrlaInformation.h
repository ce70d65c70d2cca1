/// \class DataSyncUtils::OrlaInformation
/// OrlaInformation: the public static facade through which other components ask about the
/// running product and the open company file, and store setup values in it. Every operation
/// that reaches the host makes its own retriever, so it answers for the file open at that moment.
#pragma once

#include <optional>
#include <string>

#include "TandemUtils/support/Export.h"

namespace DataSyncUtils {

class TANDEMUTILS_API OrlaInformation {
 public:
  OrlaInformation() = delete;

  /// The licence number; empty text on any error. Never raises.
  static std::u16string GetLicenseKey();
  /// The product identifier; empty text on any error. Never raises.
  static std::u16string GetProductId();
  /// The open company file's name; empty text when it cannot be read or no file is open.
  /// Conversion errors reach the caller.
  static std::u16string GetCurrentCompanyName();
  /// The stored realm; empty text when there is none. Conversion errors reach the caller.
  static std::u16string GetRealmToBeUsedForSetup();
  /// Stores the realm; false (with a warning) for absent or empty text, false when not stored.
  /// Conversion errors reach the caller.
  static bool SetRealmToBeUsedForSetup(const std::optional<std::u16string>& realmID);
  /// Stores the core company identifier; false (with a warning, host not reached) for absent or
  /// empty text, false when not stored. Conversion errors reach the caller.
  static bool SetVovuVedaDOCoreCompanyID(const std::optional<std::u16string>& id);
  /// Stores the company file's upgrade flag; the outcome is not reported.
  static void SetUpgradeFlow(bool bUpgrade);
};

}  // namespace DataSyncUtils
