/*
 * Writes storage policies to the policy store and reads them back. A policy becomes one
 * StoragePolicyItem row plus one row per entry in five list tables, which link to it by its
 * primary key. Reading runs the other way: the policy rows are collected first, the list rows are
 * then attached by that key, and storagePolicy turns each finished item into a model or rejects
 * it. Writes happen in a context handed in by the caller or queued by replaceAll, and take effect
 * with save.
 */
#include "shared/stores/FilePersistentStorage.h"

#include <chrono>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "shared/base/Logger.h"
#include "shared/foundation/QMTimeHelpers.h"
#include "shared/stores/QMStoreError.h"

namespace qm {

namespace {

constexpr std::string_view kFileErrorAppending = "File Storage: Error appending new items. ";
constexpr std::string_view kFileErrorRemovingAll = "File Storage: Error remove all file items: ";

constexpr std::string_view kFilePolicyEntity = "StoragePolicyItem";

// The values are bound by position, so this column order must match the list passed in
// insertPolicies. It differs from the order of the select below.
constexpr auto kInsertFilePolicy =
    R"(INSERT INTO "StoragePolicyItem" ("index", "actionId", "policyType", "policyName", "storagePolicyId", )"
    R"("logAction", "encryptionOption", "remotePresence", "expirationDate") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?))";
// filePolicyItems reads these columns by number, with pk as 0 and expirationDate as 9, so a column
// added in the middle shifts the ones after it. The pk settles the order of rows that share an
// index.
constexpr auto kSelectFilePolicies =
    R"(SELECT "pk", "index", "storagePolicyId", "actionId", "policyType", "policyName", "logAction", )"
    R"("encryptionOption", "remotePresence", "expirationDate" FROM "StoragePolicyItem" ORDER BY "index", "pk")";

// The five lists of a policy: each a table of one text linked to its policy.
struct ListTable {
    std::vector<std::optional<std::string>> StoragePolicyItem::*member;
    std::string insert;
    std::string select;

    // For PathItem and path the statements become INSERT INTO "PathItem" ("path", "storagePolicy")
    // VALUES (?, ?) and a select of the same two columns with the owner first. Rows without an
    // owner are left out, as there is no policy to attach them to.
    ListTable(std::vector<std::optional<std::string>> StoragePolicyItem::*list, std::string_view entity,
              std::string_view attribute)
        : member(list),
          insert(R"(INSERT INTO ")" + std::string(entity) + R"(" (")" + std::string(attribute) +
                 R"(", "storagePolicy") VALUES (?, ?))"),
          select(R"(SELECT "storagePolicy", ")" + std::string(attribute) + R"(" FROM ")" +
                 std::string(entity) + R"(" WHERE "storagePolicy" IS NOT NULL ORDER BY "pk")") {}
};

// In the order a policy's lists are appended.
enum ListIndex { kPaths, kUsers, kProcesses, kSerialNumbers, kDeviceTypes };
// Never destroyed: a queued write may still use it while the process exits.
const std::vector<ListTable>& listTables() {
    // The entries must stand in the order of ListIndex, because insertPolicies picks a table by
    // that number. Swapping two lines here would write users into the path table, for example.
    static const std::vector<ListTable>& tables = *new std::vector<ListTable>{
        {&StoragePolicyItem::paths, "PathItem", "path"},
        {&StoragePolicyItem::users, "UserItem", "user"},
        {&StoragePolicyItem::processes, "ProcessItem", "process"},
        {&StoragePolicyItem::serialNumbers, "DeviceSerialNumberItem", "serialNumber"},
        {&StoragePolicyItem::deviceTypes, "DeviceTypeItem", "type"},
    };
    return tables;
}

std::string quoted(const std::optional<std::string>& text) {
    return text ? "\"" + *text + "\"" : "nil";
}

void insertPolicies(const std::vector<QMStoragePolicy>& policies, QMStoreContext& context) {
    const auto& tables = listTables();
    // Counting restarts at 0 with each call, so the index is a place within this list and not a
    // number unique in the table.
    std::int64_t index = 0;
    for (const auto& policy : policies) {
        std::optional<double> expirationDate;
        if (policy.expirationDate())
            expirationDate =
                std::chrono::duration<double>(policy.expirationDate()->time_since_epoch()).count();
        // The key of the new row is needed before its lists can be written, since their rows refer
        // to it.
        const std::int64_t pk =
            context.insert(kInsertFilePolicy,
                           {index++, rawValue(policy.actionId()), rawValue(policy.policyType()),
                            policy.policyName(), policy.storagePolicyId(), policy.logAction(),
                            rawValue(policy.encryptionStatus()), policy.remotePresence(), expirationDate});
        for (const auto& path : policy.paths()) context.execute(tables[kPaths].insert, {path.path(), pk});
        for (const auto& user : policy.users()) context.execute(tables[kUsers].insert, {user, pk});
        for (const auto& process : policy.processes())
            context.execute(tables[kProcesses].insert, {process, pk});
        for (const auto& serialNumber : policy.serialNumbers())
            context.execute(tables[kSerialNumbers].insert, {serialNumber, pk});
        for (const auto& type : policy.deviceTypes())
            context.execute(tables[kDeviceTypes].insert, {type, pk});
    }
}

std::vector<StoragePolicyItem> filePolicyItems(QMStoreContext& context) {
    std::vector<StoragePolicyItem> items;
    std::unordered_map<std::int64_t, std::size_t> positions;
    context.query(kSelectFilePolicies, [&](const QMStoreRow& row) {
        // Taken before emplace_back, the size is the place the new item is about to get: the first
        // row read is noted as 0, the second as 1.
        positions.emplace(row.integer(0), items.size());
        StoragePolicyItem& item = items.emplace_back();
        item.index = row.integer(1);
        item.storagePolicyId = row.text(2);
        item.actionId = row.text(3);
        item.policyType = row.text(4);
        item.policyName = row.text(5);
        item.logAction = row.boolean(6);
        item.encryptionOption = row.integer(7);
        item.remotePresence = row.boolean(8);
        item.expirationDate = row.real(9);
    });
    // This must follow the policy query, which fills positions. List rows whose owner was not read
    // there are passed over.
    for (const auto& table : listTables()) {
        context.query(table.select, [&](const QMStoreRow& row) {
            const auto position = positions.find(row.integer(0));
            if (position != positions.end()) (items[position->second].*table.member).push_back(row.text(1));
        });
    }
    return items;
}

// Null entries are dropped and the rest keep their order, so "a", null, "b" becomes "a", "b".
std::vector<std::string> presentTexts(const std::vector<std::optional<std::string>>& texts) {
    std::vector<std::string> result;
    result.reserve(texts.size());
    for (const auto& text : texts) {
        if (text) result.push_back(*text);
    }
    return result;
}

}  // namespace

std::string StoragePolicyItem::description() const {
    return "StoragePolicyItem { index: " + std::to_string(index) +
           ", storagePolicyId: " + quoted(storagePolicyId) + ", actionId: " + quoted(actionId) +
           ", policyType: " + quoted(policyType) + ", policyName: " + quoted(policyName) +
           ", encryptionOption: " + std::to_string(encryptionOption) + " }";
}

std::vector<QMStoragePolicy> FilePersistentStorage::fetchStoragePolicies() const {
    Logger::shared()->debug("File Storage: Fetching items...");
    // A row that does not convert costs only itself: it is logged with this prefix and the item's
    // description, and the remaining rows are still returned.
    return convertEach(withViewContext(filePolicyItems), storagePolicy,
                       "File Storage: Cannot get storage policy from DB. Policy ");
}

void FilePersistentStorage::appendStoragePolicies(const std::vector<QMStoragePolicy>& policies,
                                                  QMStoreContext& context) {
    // Inserting and saving form one step, so a failure in either is logged under the same prefix
    // and nothing after it runs.
    attemptStoreStep(kFileErrorAppending, [&] {
        insertPolicies(policies, context);
        context.save();
    });
}

void FilePersistentStorage::removeAll(QMStoreContext& context) {
    attemptStoreStep(kFileErrorRemovingAll, [&] {
        context.deleteAll(kFilePolicyEntity);
        context.save();
    });
}

void FilePersistentStorage::replaceAll(std::vector<QMStoragePolicy> policies) const {
    // The list is moved into the operation because that runs later, when the caller's own list may
    // be gone.
    enqueueWrite([policies = std::move(policies)](QMStoreContext& context) {
        // There is no save between the delete and the append: the one in appendStoragePolicies
        // commits both, so a failed insert leaves the old policies stored. If the delete itself
        // fails, the append is not tried, as it would add to the old rows.
        if (!attemptStoreStep(kFileErrorRemovingAll, [&] { context.deleteAll(kFilePolicyEntity); })) return;
        appendStoragePolicies(policies, context);
    });
}

std::optional<QMStoragePolicy> FilePersistentStorage::storagePolicy(const StoragePolicyItem& item) {
    // The texts are dereferenced below, so a missing one has to end the conversion here.
    if (!item.storagePolicyId || !item.actionId || !item.policyType || !item.policyName) return std::nullopt;
    const auto actionId = fromRawValue<QMPolicyActionIdStr>(*item.actionId);
    const auto policyType = fromRawValue<QMStoragePolicyType>(*item.policyType);
    const auto encryptionStatus = fromRawValue<QMEncryptionStatus>(item.encryptionOption);
    if (!actionId || !policyType || !encryptionStatus) return std::nullopt;
    std::optional<QMStoragePolicy::Date> expirationDate;
    // Seconds become milliseconds: 1760000000.0 turns into 1760000000000.
    if (item.expirationDate) expirationDate = systemTimeFromMilliseconds(*item.expirationDate * 1000.0);
    return QMStoragePolicy(*item.storagePolicyId, presentTexts(item.users), presentTexts(item.paths),
                           presentTexts(item.processes), presentTexts(item.serialNumbers), *actionId,
                           expirationDate, item.logAction, presentTexts(item.deviceTypes), *policyType,
                           *encryptionStatus, *item.policyName, item.remotePresence);
}

}  // namespace qm
