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
    if (cache) {
      cache->CompleteCacheForUnassociatedTokens();
    }
    m_bUnassociatedTokens = false;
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
