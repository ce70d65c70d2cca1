// Call traces on POSIX systems with glibc: backtrace(), and for each frame the module it lies
// in, its offset in that module's file and the nearest exported symbol.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "TandemUtils/support/CallTrace.h"

namespace TandemUtils {
namespace {

std::string Hex(std::uintptr_t value) {
  char text[2 + 2 * sizeof value + 1];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(value));
  return text;
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// "MODULE(+0xOFFSET)", then " SYMBOL+0xDELTA" when an exported symbol precedes the address.
// The offset is counted from the module's load address, so it is an address in the module's
// file as addr2line and debuggers read it, whatever symbols the module exports.
std::string DescribeFrame(void* address) {
  Dl_info info{};
  link_map* module = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0 ||
      module == nullptr) {
    return "[" + Hex(reinterpret_cast<std::uintptr_t>(address)) + "]";
  }
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::string frame = std::string(info.dli_fname != nullptr ? info.dli_fname : "?") + "(+" +
                      Hex(at - module->l_addr) + ")";
  if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
    frame += " " + Demangle(info.dli_sname) + "+" +
             Hex(at - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
  }
  return frame;
}

}  // namespace

std::string CaptureCallTrace(const void* returnAddress) noexcept {
  try {
    constexpr int kMaxFrames = 48;
    // Frames of the walk itself come first: this function, the error's constructor, and any
    // wrapper of backtrace() (a sanitizer's interceptor adds one).
    constexpr int kOwnFramesAtMost = 8;
    constexpr int kOwnFramesUsually = 2;  // this function and the error's constructor
    void* frames[kMaxFrames + kOwnFramesAtMost];
    const int count = backtrace(frames, kMaxFrames + kOwnFramesAtMost);
    // Where the walk returns into this function's caller: the trace of a caller that names no
    // start begins below that frame, however many frames an interceptor put before it.
    const void* intoCaller = __builtin_return_address(0);
    int first = kOwnFramesUsually;
    int callerFrame = -1;
    for (int i = 0; i < count && i < kOwnFramesAtMost; ++i) {
      if (frames[i] == returnAddress) {
        first = i;
        callerFrame = -1;
        break;
      }
      if (callerFrame < 0 && frames[i] == intoCaller) callerFrame = i;
    }
    if (callerFrame >= 0) first = callerFrame + 1;
    std::string trace;
    for (int i = first; i < count && i < first + kMaxFrames; ++i) {
      if (!trace.empty()) trace += '\n';
      trace += "  #" + std::to_string(i - first) + " " + DescribeFrame(frames[i]);
    }
    return trace;
  } catch (...) {
    return {};
  }
}

}  // namespace TandemUtils
