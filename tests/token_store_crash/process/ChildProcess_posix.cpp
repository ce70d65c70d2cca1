// Child processes on POSIX systems: posix_spawn, SIGKILL and waitpid.
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "token_store_crash/ChildProcess.h"

// Start wraps a spawned pid in a ChildProcess, which owns it through m_handle; -1 means nothing is
// left to reap. Kill, or a WaitFor that sees the end, collects the status, translates it through
// EndingOf and gives up the handle. A WaitFor that times out keeps it, so the destructor still
// kills the child.
extern char** environ;

namespace token_store_crash {
namespace {

Ending EndingOf(int status) {
  Ending ending;
  // Only SIGKILL counts as killed; a crash by SIGSEGV (11) gives status 139 instead.
  if (WIFSIGNALED(status)) {
    ending.killed = WTERMSIG(status) == SIGKILL;
    ending.exitStatus = ending.killed ? -1 : 128 + WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    ending.exitStatus = WEXITSTATUS(status);
  }
  return ending;
}

}  // namespace

std::string Ending::Describe() const {
  return killed ? std::string("killed")
                : "ended by itself with status " + std::to_string(exitStatus);
}

std::optional<ChildProcess> ChildProcess::Start(const std::string& program,
                                                const std::vector<std::string>& arguments) {
  std::vector<std::string> texts;
  texts.push_back(program);
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once texts is full, since growing it could move the strings.
  for (std::string& text : texts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return std::nullopt;
  }
  return ChildProcess(static_cast<std::intptr_t>(pid));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : m_handle(other.m_handle) {
  other.m_handle = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Without this the old child would run on with no owner to reap it.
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

// Needs a held child: pid -1 would address every process the caller may signal. A child that
// exited first keeps its own status, so killed stays false.
Ending ChildProcess::Kill() {
  const pid_t pid = static_cast<pid_t>(m_handle);
  m_handle = -1;
  ::kill(pid, SIGKILL);  // a child that already ended stays a zombie until waited for
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return EndingOf(status);
}

std::optional<Ending> ChildProcess::WaitFor(std::chrono::milliseconds limit) {
  const pid_t pid = static_cast<pid_t>(m_handle);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Polled before the deadline check, so even a zero limit notices a child already ended.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      m_handle = -1;
      return EndingOf(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace token_store_crash
