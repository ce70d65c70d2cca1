// The host's company-file manager: the open company file's path, its system-information
// entries and the creation of the sync database user.
#pragma once

#include <cstdint>

#include "TandemUtils/platform/HostTypes.h"
#include "TandemUtils/support/Export.h"

// Manager of the company file that is open in the host. Owned by the host and borrowed by
// callers; the slot order of the operations is part of the host's binary interface.
class IDBFileMgr {
 public:
  // The open company file's path, zero-terminated and owned by the host; null means no path.
  virtual const char* GetCompanyFilePath() = 0;
  // Writes entry `tag` into `buffer` (zero-terminated, at most `size` bytes including the
  // terminator). Fails when the entry is missing or cannot be read.
  virtual Status GetSysEntry(SysInfoTag tag, char* buffer, uint32_t size) = 0;
  // Stores `value` (zero-terminated) as entry `tag`; `transaction` may be null.
  virtual Status SetSysEntry(SysInfoTag tag, const char* value, DMTransaction* transaction) = 0;
  // Creates a new sync database user and fills its id and password.
  virtual Status CreateSyncUser(TString& userId, TString& password) = 0;

 protected:
  ~IDBFileMgr() = default;  // never deleted through this interface
};

class TANDEM_HOST_API DBManager {
 public:
  // The manager of the open company file, or null when no company file is open.
  static IDBFileMgr* GetActiveFileMgr();
};
