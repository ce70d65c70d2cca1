// DynamicLibrary on Windows: LoadLibraryExW on the module's full path, GetProcAddress and
// FreeLibrary. The module's own dependencies are looked up in its folder and the system's
// folders only, never in the current directory or on PATH.
#include <windows.h>

#include <cctype>
#include <string>

#include "TandemUtils/support/DynamicLibrary.h"
#include "TandemUtils/support/TextConversion.h"

namespace TandemUtils {
namespace {

// "The specified module could not be found. (error 126)"
std::string DescribeLoadError(DWORD code) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 && text != nullptr ? std::string(text, length) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message + (message.empty() ? "" : " ") + "(error " + std::to_string(code) + ")";
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::string& path, std::string* error) {
  if (!IsFullPath(path)) {
    if (error != nullptr) *error = "not a full path: \"" + path + "\"";
    return nullptr;
  }
  std::u16string widePath;
  try {
    widePath = ToWideChar(path);  // the host's path is text in the thread's code page
  } catch (...) {
    if (error != nullptr) *error = "not a path in the thread's code page: \"" + path + "\"";
    return nullptr;
  }
  HMODULE handle =
      LoadLibraryExW(reinterpret_cast<const wchar_t*>(widePath.c_str()), nullptr,
                     LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (handle == nullptr) {
    const DWORD code = GetLastError();
    if (error != nullptr) *error = "cannot load \"" + path + "\": " + DescribeLoadError(code);
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

std::string DynamicLibrary::ModuleFileName(std::string_view baseName) {
  return std::string(baseName) + ".dll";
}

std::string DynamicLibrary::ModulePath(std::string_view directory, std::string_view baseName) {
  std::string path(directory);
  if (path.empty() || !IsSeparator(path.back())) path += '\\';
  return path + ModuleFileName(baseName);
}

bool DynamicLibrary::IsFullPath(std::string_view path) noexcept {
  // "C:\..." (or "C:/..."), or a UNC path "\\server\share\...".
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
                     path[1] == ':' && IsSeparator(path[2]);
  const bool unc =
      path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2]);
  return drive || unc;
}

DynamicLibrary::~DynamicLibrary() { FreeLibrary(static_cast<HMODULE>(m_handle)); }

void* DynamicLibrary::GetEntry(const char* name) const noexcept {
  if (name == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m_handle), name));
}

}  // namespace TandemUtils
