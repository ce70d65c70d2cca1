// Control of the stand-in sync service client: what it received, which company file paths the
// service knows, and its fault point ("Construct", "GetFileInfo", "SetupCompanyFile",
// "Dispose"). Calls are journaled with source "client", without secrets.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TandemUtils/platform/TandemClientLib.h"
#include "standins/Support.h"

namespace standins::sync_client {

FaultPoint& Faults();

// One SetupCompanyFile request as received. The credentials are kept for assertions only.
struct SetupRecord {
  uint64_t clientId;
  std::shared_ptr<FileSetupRequest> request;
  std::shared_ptr<OrlaDBSyncUserCredentials> syncUser;
  std::shared_ptr<OAuthCredentials> oauth;
};

std::vector<SetupRecord> SetupRequests();
std::size_t Constructions();
std::size_t Disposals();
// Clients constructed and not yet disposed.
std::size_t LiveClients();

// Company file paths for which GetFileInfo answers a record.
void SetKnownFiles(std::set<std::u16string> paths);

// Forgets requests, counters, known files and faults.
void Reset();

}  // namespace standins::sync_client
