#include "agent/network-control/NetworkPolicyHandler.h"

#include <gtest/gtest.h>

#include "shared/models/QMTransactionType.h"

namespace qm {
namespace {

QMServiceTagItem tag(std::int64_t id, QMTransactionType type, std::int64_t related,
                     const std::string& source) {
    return QMServiceTagItem(id, "t", QMServiceTagItemValue("IPv4:10.0.0.0/8"), type, related, source);
}

TEST(NetworkPolicyHandler, KeepsTagsInMemoryAndCountsOnlyTheCurrentSource) {
    auto storage = std::make_shared<NetworkPoliciesInternalStorage>();
    NetworkPolicyHandler handler(nullptr, storage, [] { return std::string("apps"); });
    EXPECT_FALSE(storage->hasPoliciesOrServiceTags());
    EXPECT_EQ(handler.getLastServiceTagItemId(), -1);

    handler.setNetworkPolicies(
        {}, {tag(4, QMTransactionType::add, 0, "apps"), tag(9, QMTransactionType::add, 0, "eu")}, false);
    EXPECT_TRUE(storage->hasPoliciesOrServiceTags());
    EXPECT_EQ(handler.getLastServiceTagItemId(), 4);

    struct Step {
        std::vector<QMServiceTagItem> update;
        bool changed;
        std::int64_t last;
    };
    const Step steps[] = {
        {{}, false, 4},
        {{tag(6, QMTransactionType::add, 0, "apps")}, true, 6},
        {{tag(7, QMTransactionType::remove, 6, "apps")}, true, 4},
        {{tag(8, QMTransactionType::remove, 6, "apps"), tag(8, QMTransactionType::unknown, 0, "apps")},
         false,
         4},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(handler.updateServiceTags(step.update), step.changed);
        EXPECT_EQ(handler.getLastServiceTagItemId(), step.last);
    }
    handler.setServiceTags({});
    EXPECT_FALSE(storage->hasPoliciesOrServiceTags());
}

}  // namespace
}  // namespace qm
