/*
 * Stores network access policies and service tags in the policy store and turns the rows back into
 * models. A policy is written as a tree of rows, in which rules point to their policy's key and
 * locations and port ranges to their rule's. Reading runs one ordered query per table, joins the
 * rows in memory and then converts them, leaving out what has no valid model. The append and
 * remove methods work in the context they are given and save it, apart from removeServiceTag,
 * which leaves that to its caller; the replace methods queue their work. Steps that may fail go
 * through attemptStoreStep, whose result tells whether to go on.
 */
#include "shared/stores/NetworkPolicyPersistentStorage.h"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "shared/base/Logger.h"
#include "shared/stores/QMStoreError.h"

namespace qm {

namespace {

// Used for both append methods and for the insert step of replaceAll.
constexpr std::string_view kNetworkErrorAppending = "Network Storage: Error appending new item: ";
constexpr std::string_view kCannotRemoveServiceTags = "Network Storage: Cannot remove service tags. ";
constexpr std::string_view kCannotSaveAfterRemovingServiceTags =
    "Network Storage: Cannot save context after remove service tags. ";
constexpr std::string_view kErrorRemovingServiceTags = "Network Storage: Error remove service tag items: ";
// Covers the deletion and the save of removeAll, and the deletion in replaceAll.
constexpr std::string_view kNetworkErrorRemovingAll = "Network Storage: Error remove all file items: ";

// Rules, locations and port ranges are not deleted by name in this code; removing them along with
// their policy is left to the store.
constexpr std::string_view kNetworkPolicyEntity = "NetworkAccessPolicyItem";
constexpr std::string_view kServiceTagEntity = "ServiceTagItem";

// "index" holds the policy's position in the list it was written with, which is what the select
// below sorts by.
constexpr auto kInsertNetworkPolicy =
    R"(INSERT INTO "NetworkAccessPolicyItem" ("index", "name", "policyActionId", "networkAccessPolicyId") )"
    R"(VALUES (?, ?, ?, ?))";
constexpr auto kInsertRule =
    R"(INSERT INTO "NetworkAccessRuleItem" ("type", "networkAccessPolicy") VALUES (?, ?))";
constexpr auto kInsertLocation =
    R"(INSERT INTO "NetworkAccessRuleLocationItem" ("type", "value", "id", "networkAccessRule") )"
    R"(VALUES (?, ?, ?, ?))";
constexpr auto kInsertPortRange =
    R"(INSERT INTO "PortRangeItem" ("minPort", "maxPort", "networkAccessRule") VALUES (?, ?, ?))";
constexpr auto kInsertServiceTag =
    R"(INSERT INTO "ServiceTagItem" ("apiSource", "tagItemId", "tagId", "value", "transactionTypeId", )"
    R"("relatedTagItemId") VALUES (?, ?, ?, ?, ?, ?))";
// Deletes the rows that match on all three columns; value and transaction type play no part. An
// SQL comparison with NULL is never true, so a tag stored with a null "apiSource" would not be
// found here.
constexpr auto kDeleteServiceTag =
    R"(DELETE FROM "ServiceTagItem" WHERE "tagItemId" = ? AND "tagId" = ? AND "apiSource" = ?)";

// The key settles equal indexes, which arise because numbering starts at 0 in each append.
// Appending A and B and later C gives the indexes 0, 1 and 0, read back as A, C, B when C has the
// higher key.
constexpr auto kSelectNetworkPolicies =
    R"(SELECT "pk", "index", "name", "networkAccessPolicyId", "policyActionId" FROM "NetworkAccessPolicyItem" )"
    R"(ORDER BY "index", "pk")";
constexpr auto kSelectRules =
    R"(SELECT "networkAccessPolicy", "pk", "type" FROM "NetworkAccessRuleItem" ORDER BY "pk")";
constexpr auto kSelectLocations =
    R"(SELECT "networkAccessRule", "type", "value", "id" FROM "NetworkAccessRuleLocationItem" ORDER BY "pk")";
constexpr auto kSelectPortRanges =
    R"(SELECT "networkAccessRule", "minPort", "maxPort" FROM "PortRangeItem" ORDER BY "pk")";
constexpr auto kSelectServiceTags =
    R"(SELECT "apiSource", "tagItemId", "tagId", "value", "transactionTypeId", "relatedTagItemId" )"
    R"(FROM "ServiceTagItem" ORDER BY "pk")";

// Keeps a missing text apart from an empty one in messages: nil against a pair of quotes.
std::string quotedOrNil(const std::optional<std::string>& text) {
    return text ? "\"" + *text + "\"" : "nil";
}

// Writes parents before children, since a child row needs the key that inserting its parent
// returns. Does not save, so the caller can put further changes under the same save.
void insertPolicies(const std::vector<QMNetworkAccessPolicy>& policies, QMStoreContext& context) {
    std::int64_t index = 0;
    for (const auto& policy : policies) {
        const std::int64_t policyPk = context.insert(
            kInsertNetworkPolicy,
            {index++, policy.name(), rawValue(policy.policyActionId()), policy.networkAccessPolicyId()});
        for (const auto& rule : policy.rules()) {
            const std::int64_t rulePk = context.insert(kInsertRule, {rawValue(rule.type()), policyPk});
            // A location without an id is stored with the empty text, the same value the
            // conversion back uses for a missing id.
            for (const auto& location : rule.locations())
                context.execute(kInsertLocation, {rawValue(location.type()), location.value(),
                                                  location.id().value_or(""), rulePk});
            for (const auto& range : rule.portRanges())
                context.execute(kInsertPortRange, {range.minPort(), range.maxPort(), rulePk});
        }
    }
}

// Inserts without saving, like insertPolicies, and does not look for a tag that is already stored.
void insertServiceTags(const std::vector<QMServiceTagItem>& serviceTags, QMStoreContext& context) {
    for (const auto& tag : serviceTags) {
        // Kept with the empty text rather than none: a tag stored without a
        // source could never be read back, nor removed by a later update.
        context.execute(kInsertServiceTag,
                        {tag.apiSource().value_or(""), tag.tagItemId(), tag.tagId(), tag.value().str(),
                         rawValue(tag.transactionTypeId()), tag.relatedTagItemId()});
    }
}

// Clears policies and tags as one step and returns false if either deletion fails. Nothing is
// saved here: the caller saves, alone or together with the new rows.
bool deleteAll(QMStoreContext& context) {
    return attemptStoreStep(kNetworkErrorRemovingAll, [&] {
        context.deleteAll(kNetworkPolicyEntity);
        context.deleteAll(kServiceTagEntity);
    });
}

// Rebuilds the policy trees from four flat queries. The order matters: rules look up the policies
// read before them, and locations and port ranges look up the rules. The maps hold positions and
// not pointers, because the vectors may move their elements as they grow.
std::vector<NetworkAccessPolicyItem> networkPolicyItems(QMStoreContext& context) {
    std::vector<NetworkAccessPolicyItem> items;
    std::unordered_map<std::int64_t, std::size_t> policyPositions;
    context.query(kSelectNetworkPolicies, [&](const QMStoreRow& row) {
        // The size before the push is the position the new item will get.
        policyPositions.emplace(row.integer(0), items.size());
        items.push_back({row.integer(1), row.text(2), row.text(3), row.integer(4), {}});
    });
    // A rule by its row: its policy's position and its own within the policy.
    std::unordered_map<std::int64_t, std::pair<std::size_t, std::size_t>> rulePositions;
    context.query(kSelectRules, [&](const QMStoreRow& row) {
        const auto policy = policyPositions.find(row.integer(0));
        // A rule with no policy, or with one that was not read, is skipped; its locations and port
        // ranges then find no rule and are skipped as well.
        if (row.isNull(0) || policy == policyPositions.end()) return;
        auto& rules = items[policy->second].networkAccessRules;
        // The first rule of the second policy is recorded as (1, 0).
        rulePositions.emplace(row.integer(1), std::pair(policy->second, rules.size()));
        rules.push_back({row.integer(2), {}, {}});
    });
    // The rule a location or port range row belongs to, or null if there is none. The pointer into
    // the vectors holds because no policy or rule is added once the rules have been read.
    auto ruleOf = [&](const QMStoreRow& row) -> NetworkAccessRuleItem* {
        const auto rule = rulePositions.find(row.integer(0));
        if (row.isNull(0) || rule == rulePositions.end()) return nullptr;
        return &items[rule->second.first].networkAccessRules[rule->second.second];
    };
    context.query(kSelectLocations, [&](const QMStoreRow& row) {
        if (auto* rule = ruleOf(row))
            rule->accessRuleLocations.push_back({row.integer(1), row.text(2), row.text(3)});
    });
    context.query(kSelectPortRanges, [&](const QMStoreRow& row) {
        if (auto* rule = ruleOf(row)) rule->portRanges.push_back({row.integer(1), row.integer(2)});
    });
    return items;
}

}  // namespace

// Gives the number of rules instead of their contents, which keeps the text to one short line.
std::string NetworkAccessPolicyItem::description() const {
    return "NetworkAccessPolicyItem { index: " + std::to_string(index) + ", name: " + quotedOrNil(name) +
           ", networkAccessPolicyId: " + quotedOrNil(networkAccessPolicyId) +
           ", policyActionId: " + std::to_string(policyActionId) +
           ", networkAccessRules: " + std::to_string(networkAccessRules.size()) + " }";
}

// Reads policies and tags in one view context. Policies go through items and networkAccessPolicy;
// tags have no child rows and are built straight from their row.
NetworkPolicies NetworkPolicyPersistentStorage::fetchNetworkPolicies() const {
    Logger::shared()->debug("Network Storage: Fetching items...");
    return withViewContext([](QMStoreContext& context) {
        NetworkPolicies result;
        result.policies = convertEach(networkPolicyItems(context), networkAccessPolicy,
                                      "Network Storage: Cannot get network policy from DB. Policy ");
        context.query(kSelectServiceTags, [&](const QMStoreRow& row) {
            const auto apiSource = row.text(0);
            const auto tagId = row.text(2);
            const auto value = row.text(3);
            // Empty when the stored number matches no transaction type, in which case the tag is
            // skipped below.
            const auto transactionType = fromRawValue<QMTransactionType>(row.integer(4));
            // An incomplete tag is logged with all its columns and left out; the tags after it are
            // still read. An empty source passes, since only a null one counts as missing.
            if (!apiSource || !tagId || !value || !transactionType) {
                Logger::shared()->error(
                    "Network Storage: Cannot get service tag from DB. Tag ServiceTagItem { "
                    "apiSource: " +
                    quotedOrNil(apiSource) + ", tagItemId: " + std::to_string(row.integer(1)) +
                    ", tagId: " + quotedOrNil(tagId) + ", value: " + quotedOrNil(value) +
                    ", transactionTypeId: " + std::to_string(row.integer(4)) +
                    ", relatedTagItemId: " + std::to_string(row.integer(5)) + " }");
                return;
            }
            result.serviceTags.emplace_back(row.integer(1), *tagId, QMServiceTagItemValue(*value),
                                            *transactionType, row.integer(5), *apiSource);
        });
        return result;
    });
}

// Adds to what is stored without removing anything. The save belongs to the same step as the
// inserts, so it is not reached when one of them fails.
void NetworkPolicyPersistentStorage::appendNetworkPolicies(const std::vector<QMNetworkAccessPolicy>& policies,
                                                           QMStoreContext& context) {
    attemptStoreStep(kNetworkErrorAppending, [&] {
        insertPolicies(policies, context);
        context.save();
    });
}

void NetworkPolicyPersistentStorage::appendServiceTags(const std::vector<QMServiceTagItem>& serviceTags,
                                                       QMStoreContext& context) {
    attemptStoreStep(kNetworkErrorAppending, [&] {
        insertServiceTags(serviceTags, context);
        context.save();
    });
}

// Each removal is a step of its own whose result is not looked at, so one that fails does not keep
// the others from being tried. A single save then covers them all.
void NetworkPolicyPersistentStorage::removeServiceTags(const std::vector<QMServiceTagItem>& removals,
                                                       QMStoreContext& context) {
    for (const auto& removal : removals) removeServiceTag(removal, context);
    attemptStoreStep(kCannotSaveAfterRemovingServiceTags, [&] { context.save(); });
}

// A removal names the stored tag by its relatedTagItemId, not by its own tagItemId: one with
// tagItemId 9 and relatedTagItemId 7 deletes the row whose "tagItemId" is 7, provided tag id and
// source match too. The caller has to save.
void NetworkPolicyPersistentStorage::removeServiceTag(const QMServiceTagItem& removal,
                                                      QMStoreContext& context) {
    attemptStoreStep(kCannotRemoveServiceTags, [&] {
        // A missing source becomes the empty text, just as insertServiceTags stores it; otherwise
        // such a tag would never match.
        context.execute(kDeleteServiceTag,
                        {removal.relatedTagItemId(), removal.tagId(), removal.apiSource().value_or("")});
    });
}

void NetworkPolicyPersistentStorage::removeAllServiceTags(QMStoreContext& context) {
    attemptStoreStep(kErrorRemovingServiceTags, [&] {
        context.deleteAll(kServiceTagEntity);
        context.save();
    });
}

void NetworkPolicyPersistentStorage::removeAll(QMStoreContext& context) {
    // Saves only after both deletions went through.
    if (deleteAll(context)) attemptStoreStep(kNetworkErrorRemovingAll, [&] { context.save(); });
}

// The lists are moved into the queued write, which therefore owns them and does not depend on the
// caller's data or on this object when it runs.
void NetworkPolicyPersistentStorage::replaceAll(std::vector<QMNetworkAccessPolicy> policies,
                                                std::vector<QMServiceTagItem> serviceTags) const {
    enqueueWrite(
        [policies = std::move(policies), serviceTags = std::move(serviceTags)](QMStoreContext& context) {
            // Going on after a failed deletion would put the new rows beside the old ones.
            if (!deleteAll(context)) return;
            attemptStoreStep(kNetworkErrorAppending, [&] {
                insertPolicies(policies, context);
                insertServiceTags(serviceTags, context);
                // One save covers the deletions and all the inserts, and it is reached only when
                // every insert succeeded.
                context.save();
            });
        });
}

// Replaces the tags and leaves the policies alone. The deletion is not saved by itself: the save
// inside appendServiceTags covers it together with the new tags.
void NetworkPolicyPersistentStorage::replaceAllServiceTags(std::vector<QMServiceTagItem> serviceTags) const {
    enqueueWrite([serviceTags = std::move(serviceTags)](QMStoreContext& context) {
        if (!attemptStoreStep(kErrorRemovingServiceTags, [&] { context.deleteAll(kServiceTagEntity); }))
            return;
        appendServiceTags(serviceTags, context);
    });
}

// Gives nothing when the policy lacks its id or name or has an unknown action. Below that level
// the conversion is more lenient: a rule of unknown type, or a location of unknown type or without
// a value, is left out and the rest of the policy is kept.
std::optional<QMNetworkAccessPolicy> NetworkPolicyPersistentStorage::networkAccessPolicy(
    const NetworkAccessPolicyItem& item) {
    if (!item.networkAccessPolicyId || !item.name) return std::nullopt;
    const auto action = fromRawValue<QMPolicyActionId>(item.policyActionId);
    if (!action) return std::nullopt;
    std::vector<QMNetworkAccessRule> rules;
    for (const auto& rule : item.networkAccessRules) {
        const auto type = fromRawValue<QMNetworkAccessRuleType>(rule.type);
        if (!type) continue;
        std::vector<QMNetworkAccessRuleLocation> locations;
        for (const auto& location : rule.accessRuleLocations) {
            const auto locationType = fromRawValue<QMNetworkAccessRuleLocationType>(location.type);
            if (!locationType || !location.value) continue;
            locations.emplace_back(*locationType, location.value, location.id.value_or(""));
        }
        std::vector<QMPortRange> portRanges;
        for (const auto& range : rule.portRanges) portRanges.emplace_back(range.minPort, range.maxPort);
        rules.emplace_back(*type, std::move(locations), std::move(portRanges));
    }
    return QMNetworkAccessPolicy(*item.networkAccessPolicyId, *item.name, *action, std::move(rules));
}

}  // namespace qm
