/// \class DataSyncUtils::OrlaInformation
/// \brief Answers other components' questions about the running product and the open company
/// file (licence, product, company name, realm) and stores setup values in the file.
///
/// A static facade: every operation that reaches the host makes its own connection to it, so it
/// answers for the file open at that moment, and with no file open it answers empty text or
/// false.
///
/// Threads: no state is shared and no lock is taken; each call runs on its caller's thread, so
/// any thread may call, also while another call runs. Each call reaches the host, and so follows
/// the host's own rules for calls from other threads.
///
/// What reaches the caller: GetLicenseKey() and GetProductId() never raise. Every other
/// operation lets through what the host raises, and TandemUtils::ConversionError (declared in
/// TandemUtils/support/TandemError.h) when a text cannot be converted between UTF-16 and the
/// code page of the calling thread's locale.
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
  /// The open company file's name; empty text when it cannot be read or no file is open (an
  /// open file without a name also logs the error "GetCompanyInformation error: Failed to
  /// retrieve Company Name from CF_SYSINFO"). Conversion and host errors reach the caller.
  static std::u16string GetCurrentCompanyName();
  /// The stored realm; empty text when there is none or no file is open (an open file without
  /// a realm also logs the warning "RealmToBeUsedForSetup is not found in CF_SYSINFO table.").
  /// Conversion and host errors reach the caller.
  static std::u16string GetRealmToBeUsedForSetup();
  /// Stores the realm; false (with a warning) for absent or empty text, false when not stored.
  /// Conversion and host errors reach the caller.
  static bool SetRealmToBeUsedForSetup(const std::optional<std::u16string>& realmID);
  /// Stores the core company identifier; false (with a warning, host not reached) for absent or
  /// empty text, false when not stored. Conversion and host errors reach the caller.
  static bool SetVovuVedaDOCoreCompanyID(const std::optional<std::u16string>& id);
  /// Stores the company file's upgrade flag; the outcome is not reported. Host errors reach the
  /// caller.
  static void SetUpgradeFlow(bool bUpgrade);
};

}  // namespace DataSyncUtils
