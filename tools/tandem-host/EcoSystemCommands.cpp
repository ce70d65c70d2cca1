// Script commands of the ecosystem configuration: write a configuration file where the host
// looks for it, and show the three switches of the single instance. The instance reads the
// file once per process, so a script sees the file as it was at the first `ecosystem-show`.
#include <filesystem>
#include <fstream>

#include "Simulator.h"
#include "TandemUtils/ecosystem_config/OrlaEcoSystemConfiguration.h"
#include "TandemUtils/host_access/CompanyInformationRetriever.h"
#include "standins/HostControl.h"

namespace tandem_host {
namespace {

using EcoSystemConfiguration::OrlaEcoSystemConfiguration;

constexpr char kStartupFolder[] = "startup";

// The configuration path exactly as the library builds it from the host's start-up directory.
std::string ConfigurationPath() {
  return DataSyncUtils::CompanyInformationRetriever().GetEcoSystemConfigurationFilePath();
}

// One settings group; an absent text leaves the group out.
std::string Group(const char* name, const Arg& value) {
  if (value.absent) {
    return "";
  }
  return std::string("  <") + name + "><EcoSystemEnabled>" + value.text + "</EcoSystemEnabled></" +
         name + ">\n";
}

void WriteFile(Session& s, const Args& a) {
  const std::filesystem::path folder = s.StateDir() / kStartupFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    throw ScriptError("cannot create " + folder.string() + ": " + ec.message());
  }
  standins::host::SetStartupDir(folder.string() + "/");

  const std::string path = ConfigurationPath();
  // The path names sub-folders on Windows (one file name with backslashes on POSIX).
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<OrlaEcoSystemConfiguration>\n"
      << Group("ESISettings", a[0]) << Group("UpgradeSettings", a[1])
      << Group("CatchAllSettings", a[2]) << "</OrlaEcoSystemConfiguration>\n";
  out.close();
  if (!out) {
    throw ScriptError("cannot write " + path);
  }
  s.Print("host: start-up directory " + folder.string() + "/");
  s.Print("ecosystem: configuration file written: " + path);
}

void Show(Session& s, const Args&) {
  static bool read = false;
  if (!read) {
    s.Print("ecosystem: reading " + ConfigurationPath());
  } else {
    s.Print("ecosystem: switches were read earlier in this process; the file is not read again");
  }
  read = true;
  const OrlaEcoSystemConfiguration& configuration = OrlaEcoSystemConfiguration::Instance();
  auto onOff = [](bool on) { return std::string(on ? "on" : "off"); };
  s.Print("ecosystem: EcoSystemEnableInESI " + onOff(configuration.EcoSystemEnableInESI()));
  s.Print("ecosystem: EcoSystemEnableInUpgrade " + onOff(configuration.EcoSystemEnableInUpgrade()));
  s.Print("ecosystem: EcoSystemEnableInCatchAll " +
          onOff(configuration.EcoSystemEnableInCatchAll()));
}

const CommandRegistrar kRegistrar(
    70, "Ecosystem configuration",
    R"(ecosystem-file 0 1 @none
ecosystem-show
ecosystem-file 1 0 0
ecosystem-show
)",
    {
        {"ecosystem-file", "ecosystem-file ESI|@none UPGRADE|@none CATCHALL|@none",
         "writes the ecosystem configuration file with these element texts (@none leaves a "
         "group out) in startup/ of the state folder, and makes that the host's start-up "
         "directory",
         3, 3, WriteFile},
        {"ecosystem-show", "ecosystem-show",
         "OrlaEcoSystemConfiguration::Instance: the three switches (the file is read at the "
         "first call only)",
         0, 0, Show},
    });

}  // namespace
}  // namespace tandem_host
