// The simulator's state folder: where it lies by default, and how it is made ready at start.
// One unit per platform (StateFolder_posix.cpp, StateFolder_windows.cpp).
#pragma once

#include <filesystem>

namespace tandem_host {

// The state folder when --state names none: $XDG_STATE_HOME/tandem-host (only when that is a
// full path, as the XDG base directory rules say), else ~/.local/state/tandem-host, else
// .tandem-host in the current directory; on Windows %LOCALAPPDATA%\tandem-host.
std::filesystem::path DefaultStateDir();

// Makes the full path `dir` ready for a session, before anything is made in it. Raises
// ScriptError with the reason when the host's code page (the calling thread's) cannot hold its
// name, when it exists but is not a folder, or, on POSIX systems, when others than its owner can
// write to it. A missing folder is created with its missing parents, owner-only; a folder that
// exists keeps its mode.
void PrepareStateFolder(const std::filesystem::path& dir);

}  // namespace tandem_host
