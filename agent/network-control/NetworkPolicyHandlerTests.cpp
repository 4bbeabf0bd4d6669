/*
 * Runs the handler against a real in-memory storage and a database file in a temporary directory.
 * Each test drives the handler and then looks at the answers about flow domains, the last tag item
 * id or the values left in the store. Store writes are queued, so the store is read only after its
 * queue has drained. Several tests change the tags or the store behind the handler's back, which
 * makes visible whether a call emptied the caches or wrote anything.
 */
#include "agent/network-control/NetworkPolicyHandler.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/defaults/UserDefaults.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/models/QMTransactionType.h"
#include "shared/stores/QMPersistentContainer.h"
#include "shared/stores/QMStoreContext.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using T = QMTransactionType;

// `related` is the id of the item that a removal takes away; the removal's own `id` plays no part
// in that. The source is set after construction so that a test can also pass no source at all.
QMServiceTagItem tag(int64_t id, const std::string& tagId, const std::string& value, T type = T::add,
                     int64_t related = 0, std::optional<std::string> source = "apps") {
    QMServiceTagItem item(id, tagId, QMServiceTagItemValue(value), type, related, "");
    item.setApiSource(std::move(source));
    return item;
}

// Asks about the policy-id tag "t" alone.
PolicyDecision underTag(const std::string& tagId = "t") {
    PolicyDecision decision;
    decision.policyActionId = QMPolicyActionId::permit;
    decision.policyId = tagId;
    return decision;
}

class NetworkPolicyHandlerTest : public ::testing::Test {
  protected:
    // Runs after the member initializers, when `database` already has its container; `store()`
    // relies on it.
    NetworkPolicyHandlerTest() { database->initializeStorages(); }
    // The store's queued writes outlive the handler: none may run on after the test.
    void TearDown() override { store()->persistentContainerQueue()->waitUntilAllOperationsAreFinished(); }

    std::shared_ptr<NetworkPolicyPersistentStorage> store() const { return database->networkStorage(); }
    // What the store holds once every queued write has run, as the values of its tags.
    std::vector<std::string> storedValues() const {
        store()->persistentContainerQueue()->waitUntilAllOperationsAreFinished();
        std::vector<std::string> values;
        for (const auto& item : store()->fetchNetworkPolicies().serviceTags)
            values.push_back(item.value().str());
        // Sorted so that the expectations do not depend on the order of the fetch.
        std::sort(values.begin(), values.end());
        return values;
    }
    // Host and port are fixed, so only the domain and the tag id vary. The question passes through
    // the cache, and asking it twice may return the earlier answer.
    bool allowed(const std::string& flowDomain, const std::string& tagId = "t") {
        return memory->isPinfoldedConnectionAllowed(underTag(tagId), "", 443, flowDomain);
    }
    // Changes the tags behind the caches' back, so that a later answer shows
    // whether the caches were emptied.
    void replaceUnseen(const std::vector<QMServiceTagItem>& items) {
        // Calls the storage directly, leaving out the `removeAllDecisions` with which the handler
        // follows such a change.
        memory->serviceTagsQueue().syncBarrier([&] { memory->replaceServiceTags(items); });
    }

    // Members are built in this order and destroyed in reverse: the directory must exist before
    // the database opens its file there, and `database` and `memory` before the handler that takes
    // them.
    test::TemporarySystemRoot root;
    test::TemporaryDirectory directory;
    std::shared_ptr<PolicyDatabase> database = [this] {
        auto made = std::make_shared<PolicyDatabase>(
            std::make_shared<AgentGlobalSettings>(std::make_shared<UserDefaults>("com.quillmark.app.agent")));
        made->setPersistentContainer(QMPersistentContainer::load(*QMStoreModel::named(policyModelName),
                                                                 directory / "store.db", false));
        return made;
    }();
    std::shared_ptr<NetworkPoliciesInternalStorage> memory =
        std::make_shared<NetworkPoliciesInternalStorage>();
    std::string apiSource = "apps";
    // The lambda reads `apiSource` at each call, so a test can switch the source by assigning the
    // member.
    NetworkPolicyHandler handler{database, memory, [this] { return apiSource; }};
};

TEST_F(NetworkPolicyHandlerTest, FullSetsKeepOnlyAddItemsAndReachTheStoreUnlessReadFromIt) {
    // Item 2 is a removal that names item 1, yet a.example stays allowed below: a full set drops
    // removals instead of applying them.
    const std::vector<QMServiceTagItem> download{tag(1, "t", "a.example"),
                                                 tag(2, "t", "b.example", T::remove, 1),
                                                 tag(3, "t", "c.example", T::unknown)};
    // Marked as read from the store, so memory takes the set while the store stays empty.
    handler.setNetworkPolicies({QMNetworkAccessPolicy("n1", "Web", QMPolicyActionId::deny, {})}, download,
                               true);
    EXPECT_TRUE(allowed("a.example"));
    EXPECT_FALSE(allowed("b.example"));
    EXPECT_FALSE(allowed("c.example"));
    EXPECT_EQ(memory->policies().size(), 1u);
    EXPECT_TRUE(storedValues().empty());

    handler.setNetworkPolicies({}, download, false);
    EXPECT_EQ(storedValues(), std::vector<std::string>{"a.example"});
    EXPECT_TRUE(memory->policies().empty());

    // A full download replaces what was held and is not merged with it: a.example goes from memory
    // and store.
    handler.setServiceTags({tag(4, "t", "d.example"), tag(5, "t", "e.example", T::unknown)});
    EXPECT_FALSE(allowed("a.example"));
    EXPECT_TRUE(allowed("d.example"));
    EXPECT_EQ(storedValues(), std::vector<std::string>{"d.example"});
}

TEST_F(NetworkPolicyHandlerTest, AnUpdateOfUnknownItemsOnlyChangesNothing) {
    handler.setServiceTags({tag(1, "t", "a.example")});
    ASSERT_TRUE(allowed("a.example"));
    // The tags are gone but the permit for a.example is still cached, so it survives only if the
    // update leaves the caches alone.
    replaceUnseen({});

    EXPECT_FALSE(handler.updateServiceTags({tag(2, "t", "b.example", T::unknown)}));
    EXPECT_TRUE(allowed("a.example"));  // still cached
    EXPECT_EQ(storedValues(), std::vector<std::string>{"a.example"});
}

TEST_F(NetworkPolicyHandlerTest, ReAddingHeldItemsEmptiesTheCachesAndStoresNothing) {
    handler.setServiceTags({tag(1, "t", "a.example")});
    ASSERT_EQ(storedValues(), std::vector<std::string>{"a.example"});
    // Caches a refusal for b.example. The tags placed unseen below would allow it, so the later
    // permit shows that the caches were emptied.
    ASSERT_FALSE(allowed("b.example"));
    // The store emptied behind the handler's back shows any write it makes.
    store()->enqueueWrite([](QMStoreContext& context) {
        NetworkPolicyPersistentStorage::removeAllServiceTags(context);
        context.save();
    });
    // Item 1 stays held exactly as before, so adding it again brings nothing new.
    replaceUnseen({tag(1, "t", "a.example"), tag(2, "t", "b.example")});

    EXPECT_TRUE(handler.updateServiceTags({tag(1, "t", "a.example")}));
    EXPECT_TRUE(allowed("b.example"));
    EXPECT_TRUE(storedValues().empty());

    // Of the two items only item 3 is new to its tag, so c.example alone reaches the emptied
    // store.
    EXPECT_TRUE(handler.updateServiceTags({tag(3, "t", "c.example"), tag(1, "t", "a.example")}));
    EXPECT_EQ(storedValues(), std::vector<std::string>{"c.example"});
}

TEST_F(NetworkPolicyHandlerTest, ARemovalTakesOnlyItsItemWithinTagIdAndApiSource) {
    // Three items share the id 1 and differ in tag id or source, so a removal that ignored either
    // would take too many. Item 7 has no source.
    handler.setServiceTags({tag(1, "t", "a.example"), tag(1, "u", "a.example"),
                            tag(1, "t", "b.example", T::add, 0, "eu"), tag(2, "t", "c.example"),
                            tag(7, "t", "d.example", T::add, 0, std::nullopt)});
    struct Case {
        const char* what;
        QMServiceTagItem removal;
        std::vector<std::pair<std::string, std::string>> goneFromTag;  // (tag id, flow domain)
    };
    // The cases run in order on the same handler and their removals add up: a.example leaves "t",
    // then "u", then d.example goes, which leaves b.example and c.example in the store. The last
    // removal has the id 2 of c.example but names 99, so nothing goes.
    const Case cases[] = {
        {"another source keeps its item", tag(9, "t", "x", T::remove, 1, "other"), {}},
        {"the named item of the source and tag", tag(9, "t", "x", T::remove, 1), {{"t", "a.example"}}},
        {"the same id under another tag", tag(9, "u", "x", T::remove, 1), {{"u", "a.example"}}},
        {"no source matches no source", tag(9, "t", "x", T::remove, 7, std::nullopt), {{"t", "d.example"}}},
        {"the removal's own id names nothing", tag(2, "t", "x", T::remove, 99), {}},
    };
    const std::pair<std::string, std::string> probes[] = {
        {"t", "a.example"}, {"u", "a.example"}, {"t", "b.example"}, {"t", "c.example"}, {"t", "d.example"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> before;
        // Asking first also caches these permits, so a domain counts as gone only if the update
        // emptied the caches as well as removing the item.
        for (const auto& [tagId, domain] : probes)
            if (allowed(domain, tagId)) before.emplace_back(tagId, domain);
        // True even when the removal matches no held item: the result says that there was
        // something to apply, not that anything changed.
        EXPECT_TRUE(handler.updateServiceTags({c.removal}));
        std::vector<std::pair<std::string, std::string>> gone;
        for (const auto& held : before)
            if (!allowed(held.second, held.first)) gone.push_back(held);
        EXPECT_EQ(gone, c.goneFromTag);
    }
    EXPECT_EQ(storedValues(), (std::vector<std::string>{"b.example", "c.example"}));
}

TEST_F(NetworkPolicyHandlerTest, TheLastTagItemIdCountsOnlyTheCurrentApiSource) {
    EXPECT_EQ(handler.getLastServiceTagItemId(), 0);
    // Neither item belongs to the current source "apps": one is from "eu", the other has none, so
    // the answer stays 0.
    handler.setServiceTags({tag(40, "t", "a", T::add, 0, "eu"), tag(41, "t", "b", T::add, 0, std::nullopt)});
    EXPECT_EQ(handler.getLastServiceTagItemId(), 0);

    // The highest id is neither the last in the list nor under the same tag as the others, so 12
    // needs a look at every tag.
    EXPECT_TRUE(handler.updateServiceTags({tag(5, "t", "c"), tag(12, "u", "d"), tag(8, "t", "e")}));
    EXPECT_EQ(handler.getLastServiceTagItemId(), 12);
    apiSource = "eu";
    // 40 and not 41, as the item without a source does not count for "eu".
    EXPECT_EQ(handler.getLastServiceTagItemId(), 40);
}

TEST_F(NetworkPolicyHandlerTest, AFailedTagInsertKeepsTheStoredTagsInsteadOfEmptyingThem) {
    handler.setNetworkPolicies({QMNetworkAccessPolicy("n1", "Web", QMPolicyActionId::deny, {})},
                               {tag(1, "t", "kept")}, false);
    // The trigger aborts an insert of the value "refused", so a replacement fails after its
    // deletion of the old rows unless both are undone together.
    store()->enqueueWrite([](QMStoreContext& context) {
        context.execute(
            R"(CREATE TRIGGER "refuse" BEFORE INSERT ON "ServiceTagItem" WHEN NEW."value" = 'refused' )"
            R"(BEGIN SELECT RAISE(ABORT, 'refused by the test'); END)");
        context.save();
    });
    // Both ways of replacing tags are tried. The second also passes an empty policy list, so the
    // policy found at the end shows that policies and tags are replaced as one.
    handler.setServiceTags({tag(2, "t", "refused")});
    handler.setNetworkPolicies({}, {tag(3, "t", "refused")}, false);
    store()->persistentContainerQueue()->waitUntilAllOperationsAreFinished();

    // As at the next start.
    NetworkPolicyPersistentStorage reopened(
        QMPersistentContainer::load(*QMStoreModel::named(policyModelName), directory / "store.db", false),
        store()->persistentContainerQueue());
    const auto fetched = reopened.fetchNetworkPolicies();
    ASSERT_EQ(fetched.serviceTags.size(), 1u);
    EXPECT_EQ(fetched.serviceTags[0].value().item(), "kept");
    ASSERT_EQ(fetched.policies.size(), 1u);
}

TEST_F(NetworkPolicyHandlerTest, ReadersSeeWholeStatesWhileAWriterReplacesTheTags) {
    // Each state holds ten items; a half-applied one would show a smaller last id.
    auto state = [](int64_t first) {
        std::vector<QMServiceTagItem> items;
        for (int64_t id = first; id < first + 10; ++id)
            items.push_back(tag(id, "t", "IPv4:10.0.0." + std::to_string(id)));
        return items;
    };
    const auto low = state(1);
    const auto high = state(101);
    handler.setServiceTags(low);

    std::atomic<bool> done = false;
    std::atomic<int> torn = 0;
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 3; ++reader)
        readers.emplace_back([&, reader] {
            for (int64_t port = 0; !done; ++port) {
                const auto last = handler.getLastServiceTagItemId();
                // The sets end at ids 10 and 110. A reader that saw the high set half filled, say
                // up to 105, would be counted here.
                if (last != 10 && last != 110) ++torn;
                // The port grows with each pass, which makes a new cache key, so the tags are read
                // while they are being replaced. The answer itself is not checked.
                memory->isPinfoldedConnectionAllowed(underTag(), "10.0.0." + std::to_string(reader + 1), port,
                                                     "");
            }
        });
    for (int round = 0; round < 200; ++round) {
        handler.updateServiceTags(round % 2 ? low : high);
        // Even rounds end on the low set and odd rounds on the high one, so the last id keeps
        // switching between 10 and 110.
        handler.setServiceTags(round % 2 ? high : low);
    }
    // Must come before the joins, since the readers loop until they see it.
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace qm
