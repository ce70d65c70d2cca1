// DynamicLibrary: a shared module loaded at run time. It is opened by its full path only, so
// the platform's library search never takes part and a module of the same name planted in the
// current directory or on a search path cannot be picked up instead.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace TandemUtils {

class DynamicLibrary {
 public:
  // Loads the module at `path`. Requires a full (absolute) path; a relative path or a bare
  // file name is refused without asking the platform. Returns null on failure and, when
  // `error` is given, stores a description of the failure in it.
  static std::unique_ptr<DynamicLibrary> Open(const std::string& path,
                                              std::string* error = nullptr);

  // The platform's file name of the module with base name `baseName`: "lib<base>.so" on
  // Linux, "<base>.dll" on Windows.
  static std::string ModuleFileName(std::string_view baseName);

  // The full path of the module with base name `baseName` in `directory` (a full path, with or
  // without a closing separator), joined with the platform's separator.
  static std::string ModulePathIn(const std::string& directory, std::string_view baseName);

  // True when `path` is absolute on this platform.
  static bool IsFullPath(std::string_view path) noexcept;

  ~DynamicLibrary();  // releases the module
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Address of the entry `name`, or null when the module exports none of that name.
  void* GetEntry(const char* name) const noexcept;

  // GetEntry as a function of type `Function` (for example `int(const char*)`).
  template <typename Function>
  Function* GetFunction(const char* name) const noexcept {
    return reinterpret_cast<Function*>(GetEntry(name));
  }

 private:
  explicit DynamicLibrary(void* handle) noexcept : m_handle(handle) {}

  void* m_handle;  // the platform's module handle; never null
};

}  // namespace TandemUtils
