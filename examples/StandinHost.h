// What the host application itself does, played by the installed stand-ins: its trace logger,
// its answers (licence, directories, identity-manager key), its users' locale and its company
// files, whose open and close deliver the notifications the library follows. A real host does
// all of this on its own; nothing here is needed to call the library, and the examples' own code
// is in main().
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <random>
#else
#include <stdlib.h>
#endif

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <standins/HostControl.h>
#include <standins/SyncClientControl.h>
#include <standins/TraceControl.h>

namespace example {

// A new folder of this run's own under the user's temporary folder, made the platform's way:
// on POSIX mkdtemp (a fresh name, the folder its owner's alone); on Windows a random name under
// GetTempPathW, taken only when CreateDirectoryW made it (an existing folder is never reused),
// with the access rules of the user's temporary folder, which are the user's alone.
inline std::filesystem::path MakeScratchFolder(const std::string& prefix) {
#if defined(_WIN32)
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) return {};
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        std::filesystem::path(std::wstring(temp, length)) /
        (prefix + "-" + std::to_string(random()) + std::to_string(random()));
    if (CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
#else
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
#endif
}

// The host's folder for this run: company files, settings and token records live in it.
inline const std::filesystem::path& HostFolder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path made = MakeScratchFolder("tandem-example");
    if (made.empty()) {
      std::fprintf(stderr, "no folder could be made for the host\n");
      std::exit(1);
    }
    return made;
  }();
  return folder;
}

// The host's start-up directory, where the installed package put the installer module. On
// Windows a host's is the folder of its program, and the package's DLLs lie beside the program
// there; on POSIX the build names the install tree's bin/ (TANDEM_EXAMPLE_STARTUP_DIR).
inline std::string StartupDirectory() {
#if defined(_WIN32)
  std::wstring program(MAX_PATH, L'\0');
  DWORD length = 0;
  while ((length = GetModuleFileNameW(nullptr, program.data(),
                                      static_cast<DWORD>(program.size()))) == program.size()) {
    program.resize(program.size() * 2);
  }
  program.resize(length);
  return std::filesystem::path(program).parent_path().string() + "\\";
#else
  return TANDEM_EXAMPLE_STARTUP_DIR;
#endif
}

// The user's locale, as the host sets it before it calls the library, which converts text in
// the code page of the calling thread's locale: UTF-8 on POSIX ("C.UTF-8", for the whole
// process); on Windows the user's default locale, on the calling thread.
inline void UseUsersLocale() {
#if defined(_WIN32)
  SetThreadLocale(GetUserDefaultLCID());
#else
  std::setlocale(LC_ALL, "C.UTF-8");
#endif
}

// A locale whose code page cannot hold "é": "C" (ASCII) on POSIX; on Windows, which has no
// ASCII code page, Russian (code page 1251) on the calling thread.
inline void UseLocaleWithoutAccentedLetters() {
#if defined(_WIN32)
  SetThreadLocale(MAKELCID(MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT), SORT_DEFAULT));
#else
  std::setlocale(LC_ALL, "C");
#endif
}

// The host at start: every trace message printed as "[Level] text", a licence number, the
// per-machine directories, the identity-manager key and the start-up directory.
inline void StartStandinHost() {
  standins::host::Reset();
  standins::sync_client::Reset();
  standins::trace::SetSink([](const standins::trace::Message& message) {
    std::printf("%s\n", standins::trace::Format(message).c_str());
  });
  standins::host::SetLicense("4410-2218-3305", "PRO-27-US");
  standins::host::SetStartupDir(StartupDirectory());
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

// At the end of the run: the host's folder goes, and the run's outcome is printed and becomes
// the program's exit status (0 only when the library did what the example expects).
inline int StopStandinHost(bool asExpected) {
  standins::trace::SetSink({});
  std::error_code ignored;
  std::filesystem::remove_all(HostFolder(), ignored);
  std::printf("%s\n", asExpected ? "example: the library did what this example expects"
                                 : "example: the library did NOT do what this example expects");
  std::fflush(stdout);
  return asExpected ? 0 : 1;
}

}  // namespace example
