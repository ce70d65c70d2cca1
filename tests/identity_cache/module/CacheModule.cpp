// A host component in a module of its own: caches an identity through the shared library while
// no company file is open, and lets its own cache object go at once.
#if defined(_WIN32)
#define MODULE_ENTRY extern "C" __declspec(dllexport)
#else
#define MODULE_ENTRY extern "C" __attribute__((visibility("default")))
#endif

#include "TandemUtils/identity_cache/OrlaIdentityManagerCache.h"

MODULE_ENTRY void CacheIdentityAndDropTheCache() {
  DataSyncUtils::OrlaIdentityManagerCache cache;
  cache.CacheSyncParameters(u"module-user", nullptr, u"");
}
