// A host component in a module of its own: caches an identity through the shared library while
// no company file is open, and lets its own cache object go at once.
#include "TandemUtils/identity_cache/OrlaIdentityManagerCache.h"

extern "C" __attribute__((visibility("default"))) void CacheIdentityAndDropTheCache() {
  DataSyncUtils::OrlaIdentityManagerCache cache;
  cache.CacheSyncParameters(u"module-user", nullptr, u"");
}
