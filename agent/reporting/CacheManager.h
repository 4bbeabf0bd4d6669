#pragma once

namespace qm {

// An owner of event caches that can empty all of them at once.
class CacheManager {
  public:
    virtual ~CacheManager() = default;
    virtual void clearAll() = 0;
};

}  // namespace qm
