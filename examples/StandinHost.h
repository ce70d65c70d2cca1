// What the host application itself does, played by the installed stand-ins: its trace logger,
// its answers (licence, directories, identity-manager key) and its company files, whose open
// and close deliver the notifications the library follows. A real host does all of this on its
// own; nothing here is needed to call the library, and the examples' own code is in main().
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <standins/HostControl.h>
#include <standins/SyncClientControl.h>
#include <standins/TraceControl.h>

namespace example {

// The host's folder for this run: company files, settings and token records live in it.
inline const std::filesystem::path& HostFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tandem-example-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return std::filesystem::path(pattern);
  }();
  return folder;
}

// The host at start: every trace message printed as "[Level] text", a licence number, the
// per-machine directories, and the identity-manager key. The start-up directory is where the
// installed package put the installer module (TANDEM_EXAMPLE_STARTUP_DIR, set by the build).
inline void StartStandinHost() {
  standins::host::Reset();
  standins::sync_client::Reset();
  standins::trace::SetSink([](const standins::trace::Message& message) {
    std::printf("%s\n", standins::trace::Format(message).c_str());
  });
  standins::host::SetLicense("4410-2218-3305", "PRO-27-US");
  standins::host::SetStartupDir(std::string(TANDEM_EXAMPLE_STARTUP_DIR));
  standins::host::SetDirectory(BaseDirectory::MachineSettings, HostFolder().string() + "/");
  standins::host::SetDirectory(BaseDirectory::InstallerData, (HostFolder() / "records").string());
  standins::host::SetIdentityManagerKey(std::vector<unsigned char>(32, 0x5a));
}

// A company file the host's user made earlier, with its company name. Call it before any
// component is listening, as its open and close deliver notifications.
inline void MakeCompanyFile(const std::string& name, const std::string& companyName) {
  standins::host::OpenCompanyFile((HostFolder() / name).string());
  standins::host::PutSysEntry(SysInfoTag::CompanyFileName, companyName);
  standins::host::CloseCompanyFile();
}

// The user opens a company file: the host opens it, then delivers the opened notification.
inline void OpenCompanyFile(const std::string& name) {
  std::printf("host: the user opens %s\n", name.c_str());
  standins::host::OpenCompanyFile((HostFolder() / name).string());
}

// The user closes it: the host delivers the closing notification, then closes the file.
inline void CloseCompanyFile() {
  std::printf("host: the user closes the company file\n");
  standins::host::CloseCompanyFile();
}

// At the end of the run: the host's folder goes.
inline void StopStandinHost() {
  standins::trace::SetSink({});
  std::error_code ignored;
  std::filesystem::remove_all(HostFolder(), ignored);
}

}  // namespace example
