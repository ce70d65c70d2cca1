// The identity cache's company-file notifier.
#include "TandemUtils/identity_cache/OrlaIdentityManagerCacheNotifier.h"

#include "TandemUtils/platform/TraceMessage.h"
#include "TandemUtils/support/ErrorDescription.h"

namespace DataSyncUtils {

OrlaIdentityManagerCacheNotifier& OrlaIdentityManagerCacheNotifier::Instance() {
  static OrlaIdentityManagerCacheNotifier instance;
  return instance;
}

// Both handlers catch every error: one raised into the host's delivery could end the process or
// keep the delivery from the other subscribers.
void OrlaIdentityManagerCacheNotifier::OnNotify(const CNotifyDataOpenSystem* /*pNotify*/) {
  try {
    // A local reference keeps the cache alive even if a new cache replaces it meanwhile.
    const std::shared_ptr<OrlaIdentityManagerCache> cache = m_pCache;
    if (m_bUnassociatedTokens) {
      // Cleared first: a save that raises must not leave the flag for the next file, which
      // would then skip its load. The record stays in memory and is saved when this file
      // closes.
      m_bUnassociatedTokens = false;
      // The credentials waited in a record; a cache without one (built or reset since) has
      // nothing to write, and loads as at any other opening.
      if (cache && cache->IsLoaded()) {
        cache->CompleteCacheForUnassociatedTokens();
        return;
      }
    }
    if (cache) {
      cache->CompanyFileOpened();
    }
  } catch (...) {
    TraceMessage::Error(u"Error while CompanyFileOpened. Exception: " +
                        TandemUtils::DescribeCurrentError());
  }
}

void OrlaIdentityManagerCacheNotifier::OnNotify(const CNotifyDataCloseSystem* /*pNotify*/) {
  try {
    const std::shared_ptr<OrlaIdentityManagerCache> cache = m_pCache;
    if (cache) {
      cache->CompanyFileClosed();
    }
  } catch (...) {
    TraceMessage::Error(u"Error while CompanyFileClosed. Exception: " +
                        TandemUtils::DescribeCurrentError());
  }
}

}  // namespace DataSyncUtils
