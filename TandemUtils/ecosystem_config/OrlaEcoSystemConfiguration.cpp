// The single instance of the ecosystem switches.
#include "TandemUtils/ecosystem_config/OrlaEcoSystemConfiguration.h"

#include "TandemUtils/ecosystem_config/EcoSystemConfigurationReader.h"

namespace EcoSystemConfiguration {

OrlaEcoSystemConfiguration& OrlaEcoSystemConfiguration::Instance() {
  // Made once; concurrent first callers block until the construction has finished.
  static OrlaEcoSystemConfiguration m_OrlaEcoSystemConfiguration;
  return m_OrlaEcoSystemConfiguration;
}

OrlaEcoSystemConfiguration::OrlaEcoSystemConfiguration() {
  const EcoSystemSwitches switches = LoadEcoSystemConfiguration();
  m_ecoSystemEnableInESI = switches.enableInESI;
  m_ecoSystemEnableInUpgrade = switches.enableInUpgrade;
  m_ecoSystemEnableInCatchAll = switches.enableInCatchAll;
}

}  // namespace EcoSystemConfiguration
