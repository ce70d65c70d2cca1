// The file system's form of a path that the host gives as 8-bit text. One OS-specific unit
// implements it.
#pragma once

#include <filesystem>
#include <string>

namespace TandemUtils {

// The path to open for the host's 8-bit path `hostPath`, text in the calling thread's code
// page. The text is turned into Unicode first, which raises ConversionError for bytes that are
// not valid in that code page. On Windows the result is the Unicode path, so its backslashes
// separate real folders; on POSIX systems it is the host's bytes themselves.
std::filesystem::path FileSystemPathOf(const std::string& hostPath);

}  // namespace TandemUtils
