// A child process that the crash test starts, ends abruptly and waits for. The one place that
// knows how the platform starts and ends processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace token_store_crash {

// How a child ended.
struct Ending {
  bool killed = false;  // ended by Kill() before it ended by itself
  int exitStatus = -1;  // its exit status when it ended by itself
  std::string Describe() const;
};

class ChildProcess {
 public:
  // Starts `program` with `arguments`, in this process's environment (and umask).
  static std::optional<ChildProcess> Start(const std::string& program,
                                           const std::vector<std::string>& arguments);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills a child still running, and waits for it

  // Ends the child at once, wherever it is, without running any code of its own (SIGKILL;
  // TerminateProcess on Windows), and waits until the system has released everything it held.
  Ending Kill();
  // Waits up to `limit` for the child to end by itself; nullopt while it still runs.
  std::optional<Ending> WaitFor(std::chrono::milliseconds limit);

 private:
  explicit ChildProcess(std::intptr_t handle) : m_handle(handle) {}
  // The process id (on Windows the process handle); -1 once it has been waited for.
  std::intptr_t m_handle = -1;
};

}  // namespace token_store_crash
