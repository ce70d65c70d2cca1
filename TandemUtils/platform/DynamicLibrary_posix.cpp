// DynamicLibrary on POSIX systems: dlopen, dlsym and dlclose.
#include "TandemUtils/platform/DynamicLibrary.h"

#include <dlfcn.h>

namespace TandemUtils {

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::string& path, std::string* error) {
  if (!IsFullPath(path)) {
    if (error != nullptr) *error = "not a full path: \"" + path + "\"";
    return nullptr;
  }
  // Binding every symbol now makes a module with unresolved references fail here rather than
  // in the middle of a later call; RTLD_LOCAL keeps its symbols out of the process's scope.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) {
      const char* reason = ::dlerror();
      *error = reason != nullptr ? reason : "cannot load \"" + path + "\"";
    }
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

std::string DynamicLibrary::ModuleFileName(std::string_view baseName) {
#if defined(__APPLE__)
  return "lib" + std::string(baseName) + ".dylib";
#else
  return "lib" + std::string(baseName) + ".so";
#endif
}

std::string DynamicLibrary::ModulePathIn(const std::string& directory, std::string_view baseName) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  return path + ModuleFileName(baseName);
}

bool DynamicLibrary::IsFullPath(std::string_view path) noexcept {
  return !path.empty() && path.front() == '/';
}

DynamicLibrary::~DynamicLibrary() { ::dlclose(m_handle); }

void* DynamicLibrary::GetEntry(const char* name) const noexcept {
  if (name == nullptr) return nullptr;
  return ::dlsym(m_handle, name);
}

}  // namespace TandemUtils
