// Creating the installer stand-in's record file so that only its owner can reach it. Private
// to the stand-in; one unit per platform.
#pragma once

#include <filesystem>

namespace standins::installer {

// Creates the file at `path` when missing, restricted to the current user from its first
// moment, and restricts an existing one again. False when either fails.
bool CreateOwnerOnly(const std::filesystem::path& path);

// Creates `directory` and each missing parent restricted to the current user, so that no one
// else can plant a journal or a file beside the record file. Existing folders keep their
// protection. False when a folder cannot be made.
bool CreateOwnerOnlyDirectories(const std::filesystem::path& directory);

}  // namespace standins::installer
