// Call traces on Windows: CaptureStackBackTrace, each frame named by its module and its offset
// in it ("module.dll(+0x1a2b) [0x7ff6...]"), since mingw's debug information is not one the
// system's symbol handler reads. The offset counts from the module's load address (a relative
// virtual address): addr2line takes the module's image base (objdump -p) plus the offset.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "TandemUtils/support/CallTrace.h"

namespace TandemUtils {
namespace {

std::string Hex(std::uintptr_t value) {
  char text[2 + 2 * sizeof value + 1];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// "module.dll(+0x1a2b) [0x...]" for one return address.
std::string DescribeFrame(void* address) {
  const auto where = reinterpret_cast<std::uintptr_t>(address);
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module)) {
    return "[" + Hex(where) + "]";
  }
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
  std::string name = length > 0 ? std::string(path, length) : std::string("?");
  const std::size_t slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name + "(+" + Hex(where - reinterpret_cast<std::uintptr_t>(module)) + ") [" + Hex(where) +
         "]";
}

}  // namespace

std::string CaptureCallTrace(const void* returnAddress) noexcept {
  try {
    constexpr DWORD kMaxFrames = 48;
    constexpr DWORD kOwnFramesAtMost = 8;  // this function, the error's constructor, ...
    constexpr USHORT kOwnFramesUsually = 2;
    void* frames[kMaxFrames + kOwnFramesAtMost];
    const USHORT count = CaptureStackBackTrace(0, kMaxFrames + kOwnFramesAtMost, frames, nullptr);
    USHORT first = kOwnFramesUsually;
    for (USHORT i = 0; i < count && i < kOwnFramesAtMost; ++i) {
      if (frames[i] == returnAddress) {
        first = i;
        break;
      }
    }
    std::string trace;
    for (USHORT i = first; i < count && i < first + kMaxFrames; ++i) {
      // The walk may end in a null return address; GetModuleHandleExW would name the program
      // for it, and whatever follows is no frame either.
      if (frames[i] == nullptr) break;
      if (!trace.empty()) trace += '\n';
      trace += "  #" + std::to_string(i - first) + " " + DescribeFrame(frames[i]);
    }
    return trace;
  } catch (...) {
    return {};
  }
}

}  // namespace TandemUtils
