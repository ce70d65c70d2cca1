// Loading and unloading modules in tests, asking whether a module is loaded without loading
// it, and the installer module's file name on this platform.
#pragma once

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tandem_test {

#if defined(_WIN32)
inline constexpr char kInstallerModuleFile[] = "ORLAINSTAL.dll";
#else
inline constexpr char kInstallerModuleFile[] = "libORLAINSTAL.so";
#endif

// True while the module at the full path `path` is loaded.
inline bool IsModuleLoaded(const std::string& path) {
#if defined(_WIN32)
  std::wstring wide;
  for (char c : path)
    wide += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
  return GetModuleHandleW(wide.c_str()) != nullptr;  // takes no reference
#else
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);  // give back the reference this check took
  return handle != nullptr;
#endif
}

// Loads the module at the full path `path` (its dependencies from its own folder, the program's
// and the system's); null on failure, with the reason in `error` when given.
inline void* LoadModule(const std::string& path, std::string* error = nullptr) {
#if defined(_WIN32)
  std::wstring wide;
  for (char c : path)
    wide += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
  HMODULE module = LoadLibraryExW(
      wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr && error != nullptr) {
    *error = "LoadLibraryExW error " + std::to_string(GetLastError());
  }
  return reinterpret_cast<void*>(module);
#else
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr && error != nullptr) *error = ::dlerror();
  return module;
#endif
}

// The entry `name` of a loaded module; null when it has none.
inline void* ModuleEntry(void* module, const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
  return ::dlsym(module, name);
#endif
}

// Gives back the reference LoadModule took; true on success.
inline bool UnloadModule(void* module) {
#if defined(_WIN32)
  return FreeLibrary(static_cast<HMODULE>(module)) != 0;
#else
  return ::dlclose(module) == 0;
#endif
}

}  // namespace tandem_test
