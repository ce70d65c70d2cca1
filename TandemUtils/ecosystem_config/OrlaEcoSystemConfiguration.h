/// \class EcoSystemConfiguration::OrlaEcoSystemConfiguration
/// \brief The three ecosystem switches (ESI, Upgrade, CatchAll) that other components of the
/// host read, from the configuration file in the host's start-up directory.
///
/// The file is read once per process, when the single instance is made; every switch is on
/// unless its element holds exactly "0", and a file that is missing, unreadable or malformed
/// leaves all three on (the last two with one Error message in the trace).
///
/// Threads: Instance() may be called from any thread; a caller that arrives while the instance
/// is being made waits for it. The switches never change afterwards and are read without a
/// lock.
#pragma once

#include "TandemUtils/support/Export.h"

namespace EcoSystemConfiguration {

class TANDEMUTILS_API OrlaEcoSystemConfiguration {
 public:
  /// The single instance, made on first use. Callers that arrive while it is being made wait
  /// for it. Its construction logs and absorbs every error of reading and parsing the file, but
  /// an error the host raises while giving its start-up directory reaches the caller, and a
  /// later call makes the instance again. The switches never change afterwards.
  static OrlaEcoSystemConfiguration& Instance();

  OrlaEcoSystemConfiguration(const OrlaEcoSystemConfiguration&) = delete;
  OrlaEcoSystemConfiguration& operator=(const OrlaEcoSystemConfiguration&) = delete;

  /// Whether the ecosystem is enabled in ESI; on unless the file turns it off.
  bool EcoSystemEnableInESI() const { return m_ecoSystemEnableInESI; }
  /// Whether the ecosystem is enabled in upgrade; on unless the file turns it off.
  bool EcoSystemEnableInUpgrade() const { return m_ecoSystemEnableInUpgrade; }
  /// Whether the ecosystem is enabled in catch-all; on unless the file turns it off.
  bool EcoSystemEnableInCatchAll() const { return m_ecoSystemEnableInCatchAll; }

 private:
  // Reads the configuration file through the host's start-up directory.
  OrlaEcoSystemConfiguration();
  ~OrlaEcoSystemConfiguration() = default;

  bool m_ecoSystemEnableInESI = true;       // switch of the ESI settings group
  bool m_ecoSystemEnableInUpgrade = true;   // switch of the Upgrade settings group
  bool m_ecoSystemEnableInCatchAll = true;  // switch of the CatchAll settings group
};

}  // namespace EcoSystemConfiguration
