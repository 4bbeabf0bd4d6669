#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/network-extension/NEFilterDataProvider.h"

namespace qm::ne::test {

// A provider whose start and stop complete at once and that allows every
// flow: what tests of the facility's starts and stops register.
class AllowingFilterProvider final : public NEFilterDataProvider {
  public:
    void startFilterWithCompletionHandler(ErrorCompletion completion) override { completion(std::nullopt); }
    void stopFilterWithReason(NEProviderStopReason, std::function<void()> completion) override {
        completion();
    }
    NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>&) override {
        return NEFilterNewFlowVerdict::allowVerdict();
    }
};

}  // namespace qm::ne::test
