// Child processes on Windows: CreateProcessW, TerminateProcess and the process handle.
#include <windows.h>

#include <cstdio>
#include <filesystem>

#include "token_store_crash/ChildProcess.h"

namespace token_store_crash {
namespace {

// The exit code TerminateProcess gives the child. A worker ends by itself only with one of the
// small ExitStatus values, and a crash leaves an exception code (0xC...), so this one names a
// child ended by Kill().
constexpr UINT kTerminatedExitCode = 0x7E1A1ED;

std::wstring Wide(const std::string& text) {  // UTF-8, the test programs' code page
  return std::filesystem::path(std::u8string(text.begin(), text.end())).wstring();
}

// One argument as the C runtime's command-line parser splits it back: quoted when it is empty
// or holds a blank or a quote; a quote escaped with a backslash, and the backslashes before a
// quote (the closing one included) doubled.
void AppendQuoted(std::wstring& commandLine, const std::wstring& argument) {
  if (!commandLine.empty()) commandLine += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    commandLine += argument;
    return;
  }
  commandLine += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      commandLine.append(backslashes * 2 + 1, L'\\');
    } else {
      commandLine.append(backslashes, L'\\');
    }
    backslashes = 0;
    commandLine += c;
  }
  commandLine.append(backslashes * 2, L'\\');
  commandLine += L'"';
}

Ending EndingOf(HANDLE process) {
  Ending ending;
  DWORD code = STILL_ACTIVE;
  if (GetExitCodeProcess(process, &code)) {
    ending.killed = code == kTerminatedExitCode;
    ending.exitStatus = ending.killed ? -1 : static_cast<int>(code);
  }
  return ending;
}

HANDLE HandleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

std::string Ending::Describe() const {
  if (killed) return "killed";
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(exitStatus));
  return "ended by itself with status " +
         (exitStatus >= 0 && exitStatus < 256 ? std::to_string(exitStatus) : std::string(code));
}

std::optional<ChildProcess> ChildProcess::Start(const std::string& program,
                                                const std::vector<std::string>& arguments) {
  const std::wstring application = Wide(program);
  std::wstring commandLine;
  AppendQuoted(commandLine, application);
  for (const std::string& argument : arguments) {
    AppendQuoted(commandLine, Wide(argument));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The child shares this process's console and environment, and inherits no handle. Under
  // Wine on a loaded machine a start has been seen to fail now and then: each failure is printed
  // with its error, and a start is tried three times before the test is told.
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       nullptr, &startup, &process)) {
      break;
    }
    std::fprintf(stderr, "CreateProcessW failed with error %lu (attempt %d of 3)\n", GetLastError(),
                 attempt);
    if (attempt == 3) return std::nullopt;
    Sleep(100);
  }
  CloseHandle(process.hThread);
  return ChildProcess(reinterpret_cast<std::intptr_t>(process.hProcess));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : m_handle(other.m_handle) {
  other.m_handle = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (m_handle != -1) {
      Kill();
    }
    m_handle = other.m_handle;
    other.m_handle = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (m_handle != -1) {
    Kill();
  }
}

Ending ChildProcess::Kill() {
  const HANDLE process = HandleOf(m_handle);
  m_handle = -1;
  // Fails on a child that already ended by itself, whose own exit code then stays.
  TerminateProcess(process, kTerminatedExitCode);
  // Signalled once the process has ended and the system has closed what it held.
  WaitForSingleObject(process, INFINITE);
  const Ending ending = EndingOf(process);
  CloseHandle(process);
  return ending;
}

std::optional<Ending> ChildProcess::WaitFor(std::chrono::milliseconds limit) {
  const HANDLE process = HandleOf(m_handle);
  if (WaitForSingleObject(process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  m_handle = -1;
  const Ending ending = EndingOf(process);
  CloseHandle(process);
  return ending;
}

}  // namespace token_store_crash
