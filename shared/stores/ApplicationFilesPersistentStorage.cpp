/*
 * Keeps application policies, application files and application versions in database tables and
 * turns the rows back into model objects. The save and replace methods take their data by value
 * and queue a lambda that works through a QMStoreContext; its changes are kept once context.save
 * succeeds. Reads run in a view context and pass over a row that lacks a required column. Inserts
 * bind values by position and reads take columns by number, so each SQL text must change together
 * with the code that uses it.
 */
#include "shared/stores/ApplicationFilesPersistentStorage.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "shared/base/Logger.h"
#include "shared/foundation/QMTimeHelpers.h"
#include "shared/models/QMStoredPolicyCodes.h"
#include "shared/stores/QMStoreError.h"

namespace qm {

namespace {

// These prefixes go to attemptStoreStep to say which step failed. Some are shared:
// kErrorAppendingFiles also covers the final save of replaceAll, so the text alone does not tell
// which method ran.
constexpr std::string_view kCannotRemoveAllPolicies =
    "Application Files Storage: Cannot remove all policy items: ";
constexpr std::string_view kCannotRemoveAllFiles =
    "Application Files Storage: Cannot remove all policy file items: ";
constexpr std::string_view kCannotExecuteVersionRemoval =
    "Application Files Storage: Cannot execute application version items removal: ";
constexpr std::string_view kCannotRemoveVersions =
    "Application Files Storage: Cannot remove application version items: ";
constexpr std::string_view kErrorAppendingPolicies =
    "Application Files Storage: Error appending new policy items: ";
constexpr std::string_view kErrorAppendingFiles =
    "Application Files Storage: Error appending new file items: ";
constexpr std::string_view kErrorAppendingVersion =
    "Application Files Storage: Error appending new Built-in version item: ";
constexpr std::string_view kErrorSavingVersions =
    "Application Files Storage: Error saving new Built-in version items: ";
constexpr std::string_view kCannotRemoveFiles =
    "Application Files Storage: Cannot remove application files. ";
constexpr std::string_view kCannotSaveAfterRemovingFiles =
    "Application Files Storage: Cannot save context after remove application files. ";

// Given to deleteAll and count as entity names, so they have to match the tables named in the SQL
// below.
constexpr std::string_view kPolicyEntity = "ApplicationPolicyItem";
constexpr std::string_view kFileEntity = "ApplicationFileItem";

// Values are bound in this column order, with network before file, while kSelectPinfoldingPolicies
// reads file before network. A swap in one place would exchange the two restrictions without an
// error.
constexpr auto kInsertPinfoldingPolicy =
    R"(INSERT INTO "PinfoldingPolicyItem" ("restrictApplicationSpawning", "restrictNetworkAccess", )"
    R"("restrictFileAccess") VALUES (?, ?, ?))";
// This and the two rule inserts below end with the pk of their PinfoldingPolicyItem row, the link
// policyItems uses to put them back under their owner.
constexpr auto kInsertAssociatedApplication =
    R"(INSERT INTO "PinfoldingAssociatedApplicationPolicyItem" ("applicationId", "name", "pinfoldingPolicy") )"
    R"(VALUES (?, ?, ?))";
constexpr auto kInsertFileRule =
    R"(INSERT INTO "PinfoldingFilePolicyItem" ("actionId", "path", "permission", "pinfoldingPolicy") )"
    R"(VALUES (?, ?, ?, ?))";
constexpr auto kInsertNetworkRule =
    R"(INSERT INTO "PinfoldingNetworkPolicyItem" ("actionId", "port", "server", "pinfoldingPolicy") )"
    R"(VALUES (?, ?, ?, ?))";
// Seventeen columns, with the value list in insertPolicies in the same order. "index" is quoted
// because INDEX is an SQL keyword.
constexpr auto kInsertPolicy =
    R"(INSERT INTO "ApplicationPolicyItem" ("index", "policyId", "organizationId", "policyName", )"
    R"("applicationId", "applicationName", "actionId", "policyType", "monitorOnly", "logAction", "appVer", )"
    R"("endDate", "elevationStatus", "pinfold", "canSelfApprove", "killRunningProcess", "pinfoldingPolicy") )"
    R"(VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))";
// The order here is duration, startMinute, day, while kSelectSchedules reads day first, so the two
// column lists do not match by position.
constexpr auto kInsertSchedule =
    R"(INSERT INTO "ScheduleItem" ("duration", "startMinute", "day", "applicationPolicy") VALUES (?, ?, ?, ?))";
constexpr auto kInsertDeviceType =
    R"(INSERT INTO "DeviceTypeItem" ("type", "applicationPolicy") VALUES (?, ?))";
constexpr auto kInsertFile =
    R"(INSERT INTO "ApplicationFileItem" ("applicationFileId", "apiSource", "fullPath", "fileHash", "cert", )"
    R"("processPath", "applicationId", "installedBy", "minSize", "maxSize") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?))";
// The three values together name a file; every row that carries them goes, also when the same file
// was appended twice.
constexpr auto kDeleteFiles =
    R"(DELETE FROM "ApplicationFileItem" WHERE "applicationId" = ? AND "apiSource" = ? AND )"
    R"("applicationFileId" = ?)";

// pk breaks ties because each append numbers its policies from 0: two appends of two policies
// store 0, 1, 0, 1 and read back as 0, 0, 1, 1, the lower pk first within each pair.
constexpr auto kSelectPolicies =
    R"(SELECT "pk", "index", "policyId", "organizationId", "policyName", "applicationId", "applicationName", )"
    R"("actionId", "policyType", "monitorOnly", "logAction", "appVer", "endDate", "elevationStatus", "pinfold", )"
    R"("canSelfApprove", "killRunningProcess", "pinfoldingPolicy" FROM "ApplicationPolicyItem" )"
    R"(ORDER BY "index", "pk")";
constexpr auto kSelectSchedules =
    R"(SELECT "applicationPolicy", "day", "startMinute", "duration" FROM "ScheduleItem" ORDER BY "pk")";
// Column 0 is the owning policy's pk, where itemOf looks for it.
constexpr auto kSelectDeviceTypes =
    R"(SELECT "applicationPolicy", "type" FROM "DeviceTypeItem" WHERE "applicationPolicy" IS NOT NULL )"
    R"(ORDER BY "pk")";
// No order is needed, since each row is matched to its policy by pk.
constexpr auto kSelectPinfoldingPolicies =
    R"(SELECT "pk", "restrictApplicationSpawning", "restrictFileAccess", "restrictNetworkAccess" )"
    R"(FROM "PinfoldingPolicyItem")";
constexpr auto kSelectAssociatedApplications =
    R"(SELECT "pinfoldingPolicy", "applicationId", "name" FROM "PinfoldingAssociatedApplicationPolicyItem" )"
    R"(ORDER BY "pk")";
constexpr auto kSelectFileRules =
    R"(SELECT "pinfoldingPolicy", "actionId", "path", "permission" FROM "PinfoldingFilePolicyItem" ORDER BY "pk")";
constexpr auto kSelectNetworkRules =
    R"(SELECT "pinfoldingPolicy", "actionId", "port", "server" FROM "PinfoldingNetworkPolicyItem" ORDER BY "pk")";
// insertFiles binds the same ten columns in the same order, and fetchFiles fills an
// ApplicationFileItem from them by number.
constexpr auto kSelectFiles =
    R"(SELECT "applicationFileId", "apiSource", "fullPath", "fileHash", "cert", "processPath", "applicationId", )"
    R"("installedBy", "minSize", "maxSize" FROM "ApplicationFileItem" ORDER BY "pk")";

// The two kinds of version row, alike but for their table.
struct VersionEntity {
    // A view, like convertError below it, so the text given to the constructor has to outlive the
    // object; versionEntity passes string literals.
    std::string_view name;
    std::string_view convertError;
    std::string selectAll;
    std::string update;
    std::string insert;

    // The entity name is joined into the SQL because a table name cannot be a bound parameter, so
    // it must stay a fixed name from the code. Values still go in through placeholders.
    explicit VersionEntity(std::string_view entity, std::string_view cannotConvert)
        : name(entity),
          convertError(cannotConvert),
          selectAll(R"(SELECT "pk", "applicationId", "value" FROM ")" + std::string(entity) +
                    R"(" ORDER BY "pk")"),
          update(R"(UPDATE ")" + std::string(entity) + R"(" SET "value" = ? WHERE "pk" = ?)"),
          insert(R"(INSERT INTO ")" + std::string(entity) + R"(" ("applicationId", "value") VALUES (?, ?))") {
    }
};

// Never destroyed: a queued write may still use them while the process exits.
const VersionEntity& versionEntity(bool isBuiltIn) {
    // Both objects are built on the first call, whichever kind is asked for, and C++ guards that
    // first call against other threads.
    static const VersionEntity& versions = *new VersionEntity(
        "ApplicationVersionItem", "Application Files Storage: Cannot convert Application Version. ");
    static const VersionEntity& builtIn =
        *new VersionEntity("QMOwnedApplicationVersionItem",
                           "Application Files Storage: Cannot convert Built-in Application Version. ");
    return isBuiltIn ? builtIn : versions;
}

// Seconds since the epoch as a double, so fractions are kept: a date 1.5 seconds after the epoch
// is stored as 1.5.
double storedDate(std::chrono::system_clock::time_point date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

// The way back from storedDate: a stored 1.5 is handed on as 1500.0 milliseconds.
std::chrono::system_clock::time_point dateFromStore(double seconds) {
    return systemTimeFromMilliseconds(seconds * 1000.0);
}

// An optional sign and decimal digits only, within the 64-bit range.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    // The sign is read before it is cut off, because the digits are then parsed on their own.
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    // Refuses an empty text and a lone sign.
    if (text.empty()) return std::nullopt;
    // Needed beside from_chars, which stops at the first other character and still succeeds: "12a"
    // would pass as 12. It also refuses a second sign.
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Unsigned, so that the magnitude of the lowest 64-bit integer, one above the highest, still
    // fits.
    std::uint64_t magnitude = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), magnitude).ec != std::errc())
        return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // For "-9223372036854775808" the magnitude is exactly kMax + 1 and passes; 0 - magnitude
        // wraps to the same bits, which the cast reads as the minimum. One more and the text is
        // refused.
        if (magnitude > kMax + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// An absent text prints as nil without quotes, so a log line tells it from an empty text and from
// the word nil itself.
std::string quotedField(const std::optional<std::string>& text) {
    return text ? "\"" + *text + "\"" : "nil";
}

// Without a parent the column is NULL, which policyItems tests for before it links a pinfolding
// row.
QMStoreValue parentValue(std::optional<std::int64_t> pk) {
    return pk ? QMStoreValue(*pk) : QMStoreValue(nullptr);
}

// Writes each policy with its parts, parents before children, because a child row needs the pk
// that insert returns for its parent. It does not save: the caller wraps it in attemptStoreStep
// and saves afterwards.
void insertPolicies(const std::vector<QMApplicationPolicy>& policies, QMStoreContext& context) {
    // Numbers this call's policies from 0, so that kSelectPolicies gives them back in list order.
    // Rows already in the table are not counted.
    std::int64_t index = 0;
    for (const auto& policy : policies) {
        std::optional<std::int64_t> pinfolding;
        // The pinfolding row comes before the policy row, which refers to it. A policy without
        // restrictions leaves the pk empty.
        if (const auto& restrictions = policy.pinfoldingPolicy()) {
            pinfolding = context.insert(kInsertPinfoldingPolicy, {restrictions->restrictApplicationSpawning(),
                                                                  restrictions->restrictNetworkAccess(),
                                                                  restrictions->restrictFileAccess()});
            for (const auto& application : restrictions->pfAssociatedApplicationPolicy())
                context.execute(kInsertAssociatedApplication,
                                {application.applicationId(), application.name(), *pinfolding});
            for (const auto& rule : restrictions->pfFilePolicy())
                context.execute(kInsertFileRule, {rawValue(rule.action()), rule.path().path(),
                                                  rawValue(rule.permission()), *pinfolding});
            for (const auto& rule : restrictions->pfNetworkPolicy())
                context.execute(kInsertNetworkRule, {rawValue(rule.action()), rule.port(),
                                                     rule.server().originalValue(), *pinfolding});
        }
        // A missing end date stays absent rather than 0, which would read back as the epoch.
        std::optional<double> endDate;
        if (policy.endDate()) endDate = storedDate(*policy.endDate());
        // The value_or(false) calls drop the difference between unset and false: an unset pinfold
        // comes back from the store as false.
        const std::int64_t pk = context.insert(
            kInsertPolicy, {index++, policy.policyId(), policy.organizationId(), policy.policyName(),
                            policy.applicationId(), policy.applicationName(), rawValue(policy.actionId()),
                            policy.policyType(), rawValue(policy.monitorOnly()), policy.logAction(),
                            policy.appVer(), endDate, storedCode(policy.elevationStatus()),
                            policy.pinfold().value_or(false), policy.canSelfApprove().value_or(false),
                            policy.killRunningProcess().value_or(false), parentValue(pinfolding)});
        // Schedules and device types point at the policy by its pk, so they have to follow its
        // insert.
        for (const auto& entry : policy.schedule())
            context.execute(kInsertSchedule, {entry.duration, entry.startMinute, entry.day, pk});
        for (const auto& type : policy.deviceTypes()) context.execute(kInsertDeviceType, {type, pk});
    }
}

void insertFiles(const std::vector<QMApplicationFile>& files, QMStoreContext& context) {
    // A missing pattern is written as text, not NULL, because applicationFile turns away a row
    // with NULL in one of these columns.
    auto text = [](const QMSearchPath* pattern) { return pattern ? std::string_view(pattern->path()) : ""; };
    for (const auto& file : files) {
        context.execute(kInsertFile,
                        {file.applicationFileId(), file.apiSource(), text(file.fullPath()),
                         file.hash().container(), file.cert().subject, text(file.processPath()),
                         file.applicationId(), text(file.installedBy()), file.minSize(), file.maxSize()});
    }
}

// Inserts or updates the first row of each version's application. A failed
// step is logged and passed over; the answer says whether every step ran.
bool upsertVersions(const std::vector<QMApplicationVersion>& versions, bool isBuiltIn,
                    QMStoreContext& context) {
    const VersionEntity& entity = versionEntity(isBuiltIn);
    // The first row of each application, kept up to date as rows are added,
    // so that a second version of one application updates the row of the first.
    std::unordered_map<std::string, std::int64_t> firstRows;
    // Without the existing rows there is no telling an update from an insert, so a failed read
    // ends the work before anything is written.
    if (!attemptStoreStep(kErrorAppendingVersion, [&] {
            // Rows arrive in pk order and try_emplace keeps the first, so with rows 3 and 7 for
            // one application the map holds 3. A row without an applicationId is passed over.
            context.query(entity.selectAll, [&](const QMStoreRow& row) {
                if (auto applicationId = row.text(1))
                    firstRows.try_emplace(std::move(*applicationId), row.integer(0));
            });
        }))
        return false;
    bool complete = true;
    for (const auto& version : versions) {
        // applicationFileId is the text that carries the version's number; it is stored as an
        // integer in "value".
        const auto value = decimalInteger(version.applicationFileId());
        // &= runs the step every time; && with complete on its left would skip the versions that
        // follow a failure.
        complete &= attemptStoreStep(kErrorAppendingVersion, [&] {
            if (const auto row = firstRows.find(version.applicationId()); row != firstRows.end()) {
                // The column holds no absence: a value that is not a number clears it to 0.
                context.execute(entity.update, {value.value_or(0), row->second});
            } else {
                // The insert runs before the map changes, so when it fails no entry is left, and a
                // later version of the same application tries the insert again.
                firstRows.emplace(
                    version.applicationId(),
                    context.insert(entity.insert, {version.applicationId(), value.value_or(0)}));
            }
        });
    }
    return complete;
}

// Finds the item a child row belongs to: column 0 holds the parent's pk, and positions maps it to
// a place in items. Null for a row with no parent or an unknown one, which the callers pass over.
template <class Item, class Row>
Item* itemOf(std::vector<Item>& items, const std::unordered_map<std::int64_t, std::size_t>& positions,
             const Row& row) {
    if (row.isNull(0)) return nullptr;
    const auto found = positions.find(row.integer(0));
    return found == positions.end() ? nullptr : &items[found->second];
}

// The policy rows in index order, each with its parts.
std::vector<ApplicationPolicyItem> policyItems(QMStoreContext& context) {
    std::vector<ApplicationPolicyItem> items;
    // Both maps hold positions, not pointers, because emplace_back may move the items while the
    // policies are still being read.
    std::unordered_map<std::int64_t, std::size_t> byPk;
    std::unordered_map<std::int64_t, std::size_t> byPinfoldingPk;
    context.query(kSelectPolicies, [&](const QMStoreRow& row) {
        ApplicationPolicyItem& item = items.emplace_back();
        byPk.emplace(row.integer(0), items.size() - 1);
        item.index = row.integer(1);
        item.policyId = row.text(2);
        item.organizationId = row.text(3);
        item.policyName = row.text(4);
        item.applicationId = row.text(5);
        item.applicationName = row.text(6);
        item.actionId = row.text(7);
        item.policyType = row.text(8);
        item.monitorOnly = row.integer(9);
        item.logAction = row.boolean(10);
        item.appVer = row.integer(11);
        item.endDate = row.real(12);
        item.elevationStatus = row.integer(13);
        item.pinfold = row.boolean(14);
        item.canSelfApprove = row.boolean(15);
        item.killRunningProcess = row.boolean(16);
        // Pinfolding rules refer to the pinfolding row and not to the policy, so a second map
        // leads from that pk to the policy's position.
        if (!row.isNull(17)) byPinfoldingPk.emplace(row.integer(17), items.size() - 1);
    });
    context.query(kSelectSchedules, [&](const QMStoreRow& row) {
        if (auto* item = itemOf(items, byPk, row))
            item->schedule.push_back({row.integer(1), row.integer(2), row.integer(3)});
    });
    context.query(kSelectDeviceTypes, [&](const QMStoreRow& row) {
        if (auto* item = itemOf(items, byPk, row)) item->type.push_back(row.text(1));
    });
    // With no link to a pinfolding row, the four queries below could not match anything.
    if (byPinfoldingPk.empty()) return items;

    // Null until the pinfolding row itself has been read, so kSelectPinfoldingPolicies has to run
    // before the three queries for its parts; in another order their rows would be dropped without
    // a message.
    auto pinfoldingOf = [&](const QMStoreRow& row) -> PinfoldingPolicyItem* {
        auto* item = itemOf(items, byPinfoldingPk, row);
        return item && item->pinfoldingPolicy ? &*item->pinfoldingPolicy : nullptr;
    };
    context.query(kSelectPinfoldingPolicies, [&](const QMStoreRow& row) {
        if (auto* item = itemOf(items, byPinfoldingPk, row))
            item->pinfoldingPolicy =
                PinfoldingPolicyItem{row.boolean(1), row.boolean(2), row.boolean(3), {}, {}, {}};
    });
    context.query(kSelectAssociatedApplications, [&](const QMStoreRow& row) {
        if (auto* pinfolding = pinfoldingOf(row))
            pinfolding->applicationPolicy.push_back({row.text(1), row.text(2)});
    });
    context.query(kSelectFileRules, [&](const QMStoreRow& row) {
        if (auto* pinfolding = pinfoldingOf(row))
            pinfolding->filePolicy.push_back({row.integer(1), row.text(2), row.integer(3)});
    });
    context.query(kSelectNetworkRules, [&](const QMStoreRow& row) {
        if (auto* pinfolding = pinfoldingOf(row))
            pinfolding->networkPolicy.push_back({row.integer(1), row.integer(2), row.text(3)});
    });
    return items;
}

// Turns the stored restrictions into the model object. An absent text gets a default here, so a
// gap in a rule does not cost the policy, unlike a gap in the columns applicationPolicy requires.
std::optional<QMPinfoldingPolicy> pinfoldingPolicy(const std::optional<PinfoldingPolicyItem>& item) {
    if (!item) return std::nullopt;
    std::vector<QMPinfoldingFilePolicy> fileRules;
    for (const auto& rule : item->filePolicy)
        fileRules.emplace_back(rule.path.value_or(""), pinfoldingActionFromStoredCode(rule.actionId),
                               pinfoldingFilePermissionFromStoredCode(rule.permission));
    std::vector<QMPinfoldingNetworkPolicy> networkRules;
    for (const auto& rule : item->networkPolicy)
        networkRules.emplace_back(QMPinfoldingNetworkPolicyServer(rule.server.value_or("")), rule.port,
                                  pinfoldingActionFromStoredCode(rule.actionId));
    std::vector<QMPinfoldingAssociatedApplicationPolicy> applications;
    // The constructor takes the name first, while the table and the item put the applicationId
    // first.
    for (const auto& application : item->applicationPolicy)
        applications.emplace_back(application.name.value_or(""), application.applicationId.value_or(""));
    return QMPinfoldingPolicy(item->restrictApplicationSpawning, item->restrictFileAccess,
                              item->restrictNetworkAccess, std::move(fileRules), std::move(networkRules),
                              std::move(applications));
}

}  // namespace

// A summary for log messages. It shows each text applicationPolicy requires, so a nil among them
// explains a refused row; the schedule, end date and pinfolding parts are left out.
std::string ApplicationPolicyItem::description() const {
    return "ApplicationPolicyItem { index: " + std::to_string(index) +
           ", policyId: " + quotedField(policyId) + ", organizationId: " + quotedField(organizationId) +
           ", policyName: " + quotedField(policyName) + ", applicationId: " + quotedField(applicationId) +
           ", applicationName: " + quotedField(applicationName) + ", actionId: " + quotedField(actionId) +
           ", policyType: " + quotedField(policyType) + ", monitorOnly: " + std::to_string(monitorOnly) +
           ", elevationStatus: " + std::to_string(elevationStatus) + " }";
}

// Shows each text that applicationFile requires, for the message fetchFiles logs when it refuses a
// row.
std::string ApplicationFileItem::description() const {
    return "ApplicationFileItem { applicationFileId: " + std::to_string(applicationFileId) +
           ", apiSource: " + quotedField(apiSource) + ", fullPath: " + quotedField(fullPath) +
           ", fileHash: " + quotedField(fileHash) + ", cert: " + quotedField(cert) +
           ", processPath: " + quotedField(processPath) + ", applicationId: " + quotedField(applicationId) +
           ", installedBy: " + quotedField(installedBy) + " }";
}

// Delete and save share one step, so a failed delete does not reach the save.
void ApplicationFilesPersistentStorage::removeAllPolicies(QMStoreContext& context) {
    attemptStoreStep(kCannotRemoveAllPolicies, [&] {
        context.deleteAll(kPolicyEntity);
        context.save();
    });
}

void ApplicationFilesPersistentStorage::removeAllFiles(QMStoreContext& context) {
    attemptStoreStep(kCannotRemoveAllFiles, [&] {
        context.deleteAll(kFileEntity);
        context.save();
    });
}

// Each delete is a step of its own and the save is tried whatever their outcome, so one table can
// be emptied while the other keeps its rows. replaceAll is the form that stops at the first
// failure.
void ApplicationFilesPersistentStorage::removeAllVersions(QMStoreContext& context) {
    for (const bool isBuiltIn : {false, true})
        attemptStoreStep(kCannotExecuteVersionRemoval,
                         [&] { context.deleteAll(versionEntity(isBuiltIn).name); });
    attemptStoreStep(kCannotRemoveVersions, [&] { context.save(); });
}

// Adds to the rows already stored and removes none. replaceAllPolicies calls it after an unsaved
// delete, so the save here then keeps both changes.
void ApplicationFilesPersistentStorage::appendPolicies(const std::vector<QMApplicationPolicy>& policies,
                                                       QMStoreContext& context) {
    attemptStoreStep(kErrorAppendingPolicies, [&] {
        insertPolicies(policies, context);
        context.save();
    });
}

// completion runs after a successful save and not otherwise; an empty function is allowed.
void ApplicationFilesPersistentStorage::appendFiles(const std::vector<QMApplicationFile>& files,
                                                    QMStoreContext& context,
                                                    const std::function<void()>& completion) {
    const bool saved = attemptStoreStep(kErrorAppendingFiles, [&] {
        insertFiles(files, context);
        context.save();
    });
    if (saved && completion) completion();
}

// A key whose delete fails is logged and the others are still tried; the one save at the end
// covers the deletes that worked. A key that matches no row changes nothing.
void ApplicationFilesPersistentStorage::removeApplicationFiles(const std::vector<FileKey>& files,
                                                               QMStoreContext& context) {
    for (const auto& file : files) {
        attemptStoreStep(kCannotRemoveFiles, [&] {
            context.execute(kDeleteFiles, {file.applicationId, file.apiSource, file.applicationFileId});
        });
    }
    attemptStoreStep(kCannotSaveAfterRemovingFiles, [&] { context.save(); });
}

// Merges the versions into the stored ones: rows of applications not in the list stay. The list is
// moved into the lambda, so the queued write does not depend on the caller's copy.
void ApplicationFilesPersistentStorage::saveVersions(std::vector<QMApplicationVersion> versions,
                                                     bool isBuiltIn) const {
    enqueueWrite([versions = std::move(versions), isBuiltIn](QMStoreContext& context) {
        // The answer is not used: the versions that could be written are saved even when others
        // failed, where replaceAll gives up the whole set.
        upsertVersions(versions, isBuiltIn, context);
        attemptStoreStep(kErrorSavingVersions, [&] { context.save(); });
    });
}

// Replaces policies, files and both kinds of version in one queued write. completion is called
// after the final save alone, so a caller that does not hear from it cannot count on the new set
// being stored.
void ApplicationFilesPersistentStorage::replaceAll(ApplicationPolicies policies,
                                                   std::function<void()> completion) const {
    enqueueWrite([policies = std::move(policies),
                  completion = std::move(completion)](QMStoreContext& context) {
        // Every step in the one transaction: a step that fails returns before
        // the save, and the store keeps the whole previous set, never policies
        // without their files or versions that name files it does not hold.
        if (!attemptStoreStep(kCannotRemoveAllPolicies, [&] { context.deleteAll(kPolicyEntity); })) return;
        if (!attemptStoreStep(kCannotRemoveAllFiles, [&] { context.deleteAll(kFileEntity); })) return;
        // With both version tables emptied first, upsertVersions starts without earlier rows and
        // updates just when the new list names an application twice.
        for (const bool isBuiltIn : {false, true}) {
            if (!attemptStoreStep(kCannotExecuteVersionRemoval,
                                  [&] { context.deleteAll(versionEntity(isBuiltIn).name); }))
                return;
        }
        if (!attemptStoreStep(kErrorAppendingPolicies, [&] { insertPolicies(policies.policies, context); }))
            return;
        if (!attemptStoreStep(kErrorAppendingFiles, [&] { insertFiles(policies.files, context); })) return;
        // upsertVersions logs its own failed steps, so its answer is checked without another
        // attemptStoreStep.
        if (!upsertVersions(policies.versions, false, context)) return;
        if (!upsertVersions(policies.builtInVersions, true, context)) return;
        // The files' text: their save is what marks the set as completely kept.
        if (!attemptStoreStep(kErrorAppendingFiles, [&] { context.save(); })) return;
        if (completion) completion();
    });
}

void ApplicationFilesPersistentStorage::replaceAllPolicies(std::vector<QMApplicationPolicy> policies) const {
    enqueueWrite([policies = std::move(policies)](QMStoreContext& context) {
        // The delete is not saved on its own. If an insert in appendPolicies fails, the save there
        // is skipped and the old policies remain.
        if (!attemptStoreStep(kCannotRemoveAllPolicies, [&] { context.deleteAll(kPolicyEntity); })) return;
        appendPolicies(policies, context);
    });
}

// Works like replaceAllPolicies, with the save left to appendFiles. completion is passed on to it,
// so a failed delete, insert or save means no call.
void ApplicationFilesPersistentStorage::replaceAllFiles(std::vector<QMApplicationFile> files,
                                                        std::function<void()> completion) const {
    enqueueWrite([files = std::move(files), completion = std::move(completion)](QMStoreContext& context) {
        if (!attemptStoreStep(kCannotRemoveAllFiles, [&] { context.deleteAll(kFileEntity); })) return;
        appendFiles(files, context, completion);
    });
}

// The items are collected whole before the first conversion, because a policy's parts come from
// later queries than its own row; applicationPolicy then handles each item.
std::vector<QMApplicationPolicy> ApplicationFilesPersistentStorage::fetchPolicies() const {
    Logger::shared()->debug("Application Files Storage: Fetching policy items...");
    return convertEach(withViewContext(policyItems), applicationPolicy,
                       "Application Files Storage: Cannot convert Application Policy. ");
}

std::vector<QMApplicationFile> ApplicationFilesPersistentStorage::fetchFiles() const {
    Logger::shared()->debug("Application Files Storage: Fetching file items...");
    return withViewContext([](QMStoreContext& context) {
        std::vector<QMApplicationFile> files;
        // The count just avoids regrowing the vector; the query decides how many files there are.
        files.reserve(static_cast<std::size_t>(context.count(kFileEntity)));
        context.query(kSelectFiles, [&](const QMStoreRow& row) {
            const ApplicationFileItem item{row.integer(0), row.text(1),   row.text(2), row.text(3),
                                           row.text(4),    row.text(5),   row.text(6), row.text(7),
                                           row.integer(8), row.integer(9)};
            // A file lies in a single row, so it is converted while reading. One that cannot be
            // converted is logged and the rest are still returned.
            if (auto file = applicationFile(item)) {
                files.push_back(std::move(*file));
            } else {
                Logger::shared()->error("Application Files Storage: Cannot convert Application File. " +
                                        item.description());
            }
        });
        return files;
    });
}

namespace {

// Shared by the two fetch methods below, which differ in the table they read. The number becomes
// text again, so its form may change: a version saved as "007" is read as "7", and one that was
// not a number as "0".
std::vector<QMApplicationVersion> fetchVersionsOf(const CoreDataBaseStorage& storage, bool isBuiltIn) {
    const VersionEntity& entity = versionEntity(isBuiltIn);
    return storage.withViewContext([&](QMStoreContext& context) {
        std::vector<QMApplicationVersion> versions;
        context.query(entity.selectAll, [&](const QMStoreRow& row) {
            // A version is matched by its application, so a row without one is logged instead of
            // returned.
            if (auto applicationId = row.text(1)) {
                versions.emplace_back(std::move(*applicationId), std::to_string(row.integer(2)));
            } else {
                Logger::shared()->error(std::string(entity.convertError) + std::string(entity.name) +
                                        " { applicationId: nil, value: " + std::to_string(row.integer(2)) +
                                        " }");
            }
        });
        return versions;
    });
}

}  // namespace

std::vector<QMApplicationVersion> ApplicationFilesPersistentStorage::fetchVersions() const {
    Logger::shared()->debug("Application Files Storage: Fetching version items...");
    return fetchVersionsOf(*this, false);
}

// Reads the table that saveVersions fills when its isBuiltIn is true.
std::vector<QMApplicationVersion> ApplicationFilesPersistentStorage::fetchBuiltInVersions() const {
    Logger::shared()->debug("Application Files Storage: Fetching Built-in version items...");
    return fetchVersionsOf(*this, true);
}

// Builds the model object from an item, or none when one of six required texts is absent or the
// actionId matches no known action. organizationId may be absent and is passed on as it is.
std::optional<QMApplicationPolicy> ApplicationFilesPersistentStorage::applicationPolicy(
    const ApplicationPolicyItem& item) {
    if (!item.policyId || !item.actionId || !item.policyType || !item.applicationId ||
        !item.applicationName || !item.policyName)
        return std::nullopt;
    const auto actionId = fromRawValue<QMPolicyActionIdStr>(*item.actionId);
    if (!actionId) return std::nullopt;
    std::vector<std::string> deviceTypes;
    // Absent types are dropped without refusing the policy.
    for (const auto& type : item.type) {
        if (type) deviceTypes.push_back(*type);
    }
    std::optional<QMApplicationPolicy::Date> endDate;
    if (item.endDate) endDate = dateFromStore(*item.endDate);
    // The std::nullopt arguments are values the item does not hold, so a policy comes back from
    // the store without them.
    return QMApplicationPolicy(*item.policyId, item.organizationId, *item.policyName, *item.applicationId,
                               *item.applicationName, *actionId, item.schedule, std::move(deviceTypes),
                               *item.policyType, monitorOnlyFromStoredCode(item.monitorOnly), item.logAction,
                               item.appVer, std::nullopt, std::nullopt, endDate, item.pinfold,
                               item.killRunningProcess, std::nullopt,
                               elevationStatusFromStoredCode(item.elevationStatus),
                               pinfoldingPolicy(item.pinfoldingPolicy), item.canSelfApprove);
}

// Builds the model object from an item, or none when one of its texts is absent. What has no
// column gets a fixed value: a default SHA256Hash for the certificate, the add transaction type
// and 0.
std::optional<QMApplicationFile> ApplicationFilesPersistentStorage::applicationFile(
    const ApplicationFileItem& item) {
    if (!item.apiSource || !item.fullPath || !item.fileHash || !item.cert || !item.processPath ||
        !item.applicationId || !item.installedBy)
        return std::nullopt;
    // The store keeps only the subject of a file's certificate.
    return QMApplicationFile(item.applicationFileId, *item.apiSource, *item.fullPath, *item.fileHash,
                             QMCertificateData(SHA256Hash(), *item.cert, true), *item.processPath,
                             *item.applicationId, *item.installedBy, item.minSize, item.maxSize,
                             QMTransactionType::add, 0);
}

}  // namespace qm
