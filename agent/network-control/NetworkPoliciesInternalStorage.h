#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "shared/models/QMNetworkAccessPolicy.h"
#include "shared/models/QMServiceTagItem.h"

namespace qm {

// The network access policies and service tags the network decisions read.
// For now it only holds what it is given; the decisions and their caches
// come with network control itself.
class NetworkPoliciesInternalStorage {
  public:
    struct Contents {
        std::vector<QMNetworkAccessPolicy> policies;
        std::vector<QMServiceTagItem> serviceTags;
    };

    // Readers see the old or the new contents, never a mix.
    void setContents(Contents contents) {
        std::unique_lock lock(mutex_);
        contents_ = std::move(contents);
    }
    // change(Contents&) runs under the write lock and gives its own result.
    template <class F>
    auto modify(F&& change) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(change)(contents_);
    }
    Contents contents() const {
        std::shared_lock lock(mutex_);
        return contents_;
    }
    bool hasPoliciesOrServiceTags() const {
        std::shared_lock lock(mutex_);
        return !contents_.policies.empty() || !contents_.serviceTags.empty();
    }

  private:
    mutable std::shared_mutex mutex_;
    Contents contents_;
};

}  // namespace qm
