// OrlaIdentityManagerCacheNotifier: the one subscriber that forwards the host's company-file
// opened and closing notifications to the most recently constructed identity cache, so that its
// record follows the company file.
#pragma once

#include <memory>
#include <utility>

#include "TandemUtils/identity_cache/OrlaIdentityManagerCache.h"
#include "TandemUtils/platform/CNotify.h"

namespace DataSyncUtils {

class OrlaIdentityManagerCacheNotifier : public CNotify<CNotifyDataOpenSystem>,
                                         public CNotify<CNotifyDataCloseSystem> {
 public:
  // The one notifier; the first call builds it, which subscribes it to both notifications. It
  // lives until the library unloads. The first call is not guarded against a second thread.
  static OrlaIdentityManagerCacheNotifier& Instance();

  OrlaIdentityManagerCacheNotifier(const OrlaIdentityManagerCacheNotifier&) = delete;
  OrlaIdentityManagerCacheNotifier& operator=(const OrlaIdentityManagerCacheNotifier&) = delete;

  // A company file has opened: writes credentials cached while no file was open into it, or
  // else (also when the cache no longer holds a record) has the cache load its record. The
  // data is not read.
  void OnNotify(const CNotifyDataOpenSystem* pNotify) override;
  // The company file is closing: the cache saves and forgets its record. The data is not read.
  void OnNotify(const CNotifyDataCloseSystem* pNotify) override;
  // Neither handler lets an error into the host's delivery: each writes one error message, its
  // prefix naming the handler followed by the error's full description, and returns.

  // Makes `cache` the one that follows the notifications, in place of any earlier one, and keeps
  // it alive until another replaces it or the library unloads.
  void FollowCache(std::shared_ptr<OrlaIdentityManagerCache> cache) { m_pCache = std::move(cache); }
  // Notes that credentials were cached while no company file was open: the next opened file
  // gets them written into it instead of loading its own record.
  void HoldUnassociatedTokens() { m_bUnassociatedTokens = true; }

  // True while credentials cached with no company file open wait for the next opened file.
  bool HasUnassociatedTokens() const { return m_bUnassociatedTokens; }
  // The cache that follows the notifications; null before the first cache is constructed.
  const std::shared_ptr<OrlaIdentityManagerCache>& FollowingCache() const { return m_pCache; }

 private:
  OrlaIdentityManagerCacheNotifier() = default;
  // Releases the cache first, then the bases end the closing and the opened subscriptions.
  ~OrlaIdentityManagerCacheNotifier() override = default;

  std::shared_ptr<OrlaIdentityManagerCache> m_pCache;  // the cache constructed last, or null
  bool m_bUnassociatedTokens = false;  // credentials cached with no file open, not yet written
};

}  // namespace DataSyncUtils
