// Makes the shared library raise and log an error (a configuration file that is not well-formed)
// and prints the message with its call trace, for a check outside the program to resolve its
// frames: on Windows the tools that read the library's debug information run outside Wine.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "ScratchDir.h"
#include "TandemUtils/ecosystem_config/OrlaEcoSystemConfiguration.h"
#include "standins/HostControl.h"
#include "standins/TraceControl.h"

int main() {
  standins::host::Reset();
  standins::trace::Clear();
  tandem_test::ScratchDir startup("tandem-library-trace");
  const std::filesystem::path file =
      startup.Path() / "Components\\OrlaEcoSystem\\OrlaEcoSystemConfiguration.xml";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "<OrlaEcoSystemConfiguration><Open></OrlaEcoSystemConfiguration>";
  standins::host::SetStartupDir(startup.Text() + "\\");

  EcoSystemConfiguration::OrlaEcoSystemConfiguration::Instance();

  for (const auto& message : standins::trace::Captured()) {
    std::cout << standins::trace::ToUtf8(message.text) << "\n";
  }
  return standins::trace::Captured().size() == 1 ? 0 : 1;
}
