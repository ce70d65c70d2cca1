// The host's per-user preferences of the open company file. Each call applies to the host user
// currently logged in to that file.
#pragma once

#include "TandemUtils/platform/HostTypes.h"
#include "TandemUtils/support/Export.h"

class TANDEM_HOST_API DBPreferences {
 public:
  // Stores `value` under `name` for the current user. Succeeds when stored.
  static Status SetUserDBPreference(const TString& name, const TString& value);
  // Fills `value` with the entry `name` of the current user. Fails when the entry is missing
  // or cannot be read; `value` is then unspecified.
  static Status GetUserDBPreference(const TString& name, TString& value);
};
