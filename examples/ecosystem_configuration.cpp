// A host component that asks whether the ecosystem is enabled in the ESI, Upgrade and CatchAll
// flows. The switches come from the configuration file in the host's start-up directory, read
// once per process when the single instance is made; every switch is on unless the file turns
// it off, and a file that is missing, unreadable or malformed leaves all three on.
//
// Threads: Instance() may be called from any thread; one that arrives while the instance is
// being made waits for it. The switches never change afterwards and are read without a lock.
//
// What reaches the caller: errors of finding, reading and parsing the file are logged and
// absorbed, but an error the host raises while giving its start-up directory reaches the first
// caller of Instance(); a later call then makes the instance again.
#include <TandemUtils/ecosystem_config/OrlaEcoSystemConfiguration.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "StandinHost.h"

int main() {
  example::StartStandinHost();
  // The host's start-up directory holds Components\OrlaEcoSystem\OrlaEcoSystemConfiguration.xml:
  // on Windows a file in two sub-folders, on POSIX one file with backslashes in its name. This
  // one turns the Upgrade flow off.
  const std::string startup = example::HostFolder().string() + "/";
  standins::host::SetStartupDir(startup);
  const std::filesystem::path file =
      std::filesystem::path(startup) / "Components\\OrlaEcoSystem\\OrlaEcoSystemConfiguration.xml";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file)
      << "<OrlaEcoSystemConfiguration><UpgradeSettings><EcoSystemEnabled>0</EcoSystemEnabled>"
         "</UpgradeSettings></OrlaEcoSystemConfiguration>";

  using EcoSystemConfiguration::OrlaEcoSystemConfiguration;
  std::vector<std::thread> components;
  std::vector<int> upgradeOn(4, -1);
  for (std::size_t i = 0; i < upgradeOn.size(); ++i) {
    components.emplace_back([i, &upgradeOn] {
      try {
        upgradeOn[i] = OrlaEcoSystemConfiguration::Instance().EcoSystemEnableInUpgrade() ? 1 : 0;
      } catch (const std::exception& error) {
        std::printf("the host could not give its start-up directory: %s\n", error.what());
      }
    });
  }
  for (auto& component : components) component.join();

  const auto& switches = OrlaEcoSystemConfiguration::Instance();
  std::printf("ESI %s, Upgrade %s, CatchAll %s\n", switches.EcoSystemEnableInESI() ? "on" : "off",
              switches.EcoSystemEnableInUpgrade() ? "on" : "off",
              switches.EcoSystemEnableInCatchAll() ? "on" : "off");
  bool upgradeOffEverywhere = true;  // every thread saw the one instance, Upgrade off
  for (int on : upgradeOn) upgradeOffEverywhere = upgradeOffEverywhere && on == 0;
  return example::StopStandinHost(upgradeOffEverywhere);
}
