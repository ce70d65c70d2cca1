// Creating the installer stand-in's records folder and record file so that only their owner can
// reach them from their first moment. Only new entries are made here; an existing one is never
// given another mode, owner or DACL. Private to the stand-in; one unit per platform.
#pragma once

#if defined(_WIN32)
#include <windows.h>

#include <filesystem>
#else
#include <sys/types.h>
#endif

namespace standins::installer {

#if defined(_WIN32)

// Creates the folder, or the file, with a protected DACL that lets in the current user alone,
// the current user as its owner. False when it exists already (GetLastError() says
// ERROR_ALREADY_EXISTS or ERROR_FILE_EXISTS) or cannot be made.
bool CreateOwnerOnlyFolder(const std::filesystem::path& folder);
bool CreateOwnerOnlyFile(const std::filesystem::path& file);

#else

// Creates the folder `name` in the open folder `parent` with mode 0700, or the file `name`
// with mode 0600, whatever the umask, and answers a descriptor of it (a folder's opened for
// reading). -1 with errno EEXIST when the name exists already; nothing is then touched.
int CreateOwnerOnlyFolderAt(int parent, const char* name);
int CreateOwnerOnlyFileAt(int parent, const char* name);

#endif

}  // namespace standins::installer
