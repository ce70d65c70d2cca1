// Call traces on POSIX systems with glibc: backtrace() and demangled symbol names.
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "TandemUtils/support/CallTrace.h"

namespace TandemUtils {
namespace {

// "module(mangled+0x1f) [0x7f..]" with the mangled name demangled where possible.
std::string DemangleFrame(const char* frame) {
  std::string text(frame);
  std::size_t open = text.find('(');
  std::size_t plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return text;
  std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !demangled) return text;
  return text.substr(0, open + 1) + demangled.get() + text.substr(plus);
}

}  // namespace

std::string CaptureCallTrace() noexcept {
  try {
    constexpr int kMaxFrames = 48;
    constexpr int kSkippedFrames = 2;  // this function and the error's constructor
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
    if (!symbols) return {};
    std::string trace;
    for (int i = kSkippedFrames; i < count; ++i) {
      if (!trace.empty()) trace += '\n';
      trace += "  #" + std::to_string(i - kSkippedFrames) + " " + DemangleFrame(symbols.get()[i]);
    }
    return trace;
  } catch (...) {
    return {};
  }
}

}  // namespace TandemUtils
