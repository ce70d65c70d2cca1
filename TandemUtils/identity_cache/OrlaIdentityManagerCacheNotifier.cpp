// The identity cache's company-file notifier.
#include "TandemUtils/identity_cache/OrlaIdentityManagerCacheNotifier.h"

namespace DataSyncUtils {

OrlaIdentityManagerCacheNotifier& OrlaIdentityManagerCacheNotifier::Instance() {
  static OrlaIdentityManagerCacheNotifier instance;
  return instance;
}

void OrlaIdentityManagerCacheNotifier::OnNotify(const CNotifyDataOpenSystem* /*pNotify*/) {
  // A local reference keeps the cache alive even if a new cache replaces it meanwhile.
  const std::shared_ptr<OrlaIdentityManagerCache> cache = m_pCache;
  if (m_bUnassociatedTokens) {
    // Cleared first: a save that raises must not leave the flag for the next file, which would
    // then skip its load. The record stays in memory and is saved when this file closes.
    m_bUnassociatedTokens = false;
    if (cache) {
      cache->CompleteCacheForUnassociatedTokens();
    }
    return;
  }
  if (cache) {
    cache->CompanyFileOpened();
  }
}

void OrlaIdentityManagerCacheNotifier::OnNotify(const CNotifyDataCloseSystem* /*pNotify*/) {
  const std::shared_ptr<OrlaIdentityManagerCache> cache = m_pCache;
  if (cache) {
    cache->CompanyFileClosed();
  }
}

}  // namespace DataSyncUtils
