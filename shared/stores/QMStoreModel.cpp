/*
 * Describes the schemas of three stores as lists of entities and turns such a list into SQLite
 * statements. A caller gets a model from named() and, for an empty file, runs what
 * creationStatements() makes of it: tables with the indexes of their links, then further indexes,
 * triggers and the version. A file of an older version takes the other route, through the model's
 * steps. A changed entity therefore needs a raised version and a step with the same change, or old
 * and new files end up with different tables. The names are views of string literals, so the
 * models own no text.
 */
#include "shared/stores/QMStoreModel.h"

namespace qm {
namespace {

using T = QMStoreAttributeType;

QMStoreAttribute text(std::string_view name) {
    return {name, T::text};
}
// The column is NOT NULL DEFAULT 0, so a value that was left out reads the same as a stored 0.
QMStoreAttribute integer(std::string_view name) {
    return {name, T::integer};
}
QMStoreAttribute boolean(std::string_view name) {
    return {name, T::boolean};
}
// For numbers where "not known" must stay distinct from 0: the column has no default and holds
// NULL until a value is written.
QMStoreAttribute optionalInteger(std::string_view name) {
    return {name, T::optionalInteger};
}
QMStoreAttribute date(std::string_view name) {
    return {name, T::date};
}
// The link of a child to the parent that holds it in a to-many relationship.
QMStoreAttribute parent(std::string_view name, std::string_view destination) {
    // The `true` becomes ON DELETE CASCADE, so the child row goes with its parent. SQLite follows
    // such a rule only on a connection where foreign key enforcement is on.
    return {name, T::toOne, destination, true};
}

// An incremental update deletes application files one at a time by these
// three columns; without the index each delete scans the whole file table.
constexpr std::string_view kApplicationFileKeyIndex =
    "CREATE INDEX IF NOT EXISTS \"ApplicationFileItem_applicationId_apiSource_applicationFileId\" ON "
    "\"ApplicationFileItem\"(\"applicationId\", \"apiSource\", \"applicationFileId\")";

// Each model is made once and never destroyed: a store's write queue runs on
// a worker thread that may still be inside a write, reading its model, while
// the process exits and runs the destructors of its statics.
const QMStoreModel& policyModel() {
    // The index on application files is listed twice on purpose: `indexes` gives it to a new file,
    // and the step to version 2 gives it to a file of version 1. Both use the same constant, so
    // the two routes cannot drift apart. Entities become tables in the order listed; SQLite does
    // not check on creation that a referenced table exists, so a child may also stand before its
    // parent.
    static const QMStoreModel& model = *new QMStoreModel{
        policyModelName,
        2,
        {
            // Application policies and files.
            {"PinfoldingPolicyItem",
             {boolean("restrictApplicationSpawning"), boolean("restrictFileAccess"),
              boolean("restrictNetworkAccess")}},
            {"ApplicationPolicyItem",
             {text("actionId"),
              text("applicationId"),
              text("applicationName"),
              integer("appVer"),
              integer("elevationStatus"),
              date("endDate"),
              integer("index"),
              boolean("logAction"),
              integer("monitorOnly"),
              text("organizationId"),
              text("policyId"),
              text("policyName"),
              text("policyType"),
              boolean("pinfold"),
              boolean("canSelfApprove"),
              // The policy owns its pinfolding policy, which has no link back;
              // a trigger deletes it with the policy.
              {"pinfoldingPolicy", T::toOne, "PinfoldingPolicyItem", false},
              boolean("killRunningProcess")}},
            {"ScheduleItem",
             {integer("day"), integer("startMinute"), integer("duration"),
              parent("applicationPolicy", "ApplicationPolicyItem")}},
            {"PinfoldingFilePolicyItem",
             {integer("actionId"), text("path"), integer("permission"),
              parent("pinfoldingPolicy", "PinfoldingPolicyItem")}},
            {"PinfoldingAssociatedApplicationPolicyItem",
             {text("applicationId"), text("name"), parent("pinfoldingPolicy", "PinfoldingPolicyItem")}},
            {"PinfoldingNetworkPolicyItem",
             {integer("actionId"), integer("port"), text("server"),
              parent("pinfoldingPolicy", "PinfoldingPolicyItem")}},
            {"ApplicationFileItem",
             {text("apiSource"), integer("applicationFileId"), text("applicationId"), text("cert"),
              text("fileHash"), text("fullPath"), integer("index"), text("installedBy"), integer("maxSize"),
              integer("minSize"), text("processPath")}},
            {"ApplicationVersionItem", {text("applicationId"), integer("value")}},
            {"QMOwnedApplicationVersionItem", {text("applicationId"), integer("value")}},
            // Storage policies.
            {"StoragePolicyItem",
             {text("storagePolicyId"), text("actionId"), date("expirationDate"), boolean("logAction"),
              text("policyType"), integer("encryptionOption"), text("policyName"), boolean("remotePresence"),
              integer("index")}},
            {"UserItem", {text("user"), parent("storagePolicy", "StoragePolicyItem")}},
            {"PathItem", {text("path"), parent("storagePolicy", "StoragePolicyItem")}},
            {"ProcessItem", {text("process"), parent("storagePolicy", "StoragePolicyItem")}},
            {"DeviceSerialNumberItem", {text("serialNumber"), parent("storagePolicy", "StoragePolicyItem")}},
            // Device types belong either to an application policy or to a storage policy.
            {"DeviceTypeItem",
             {text("type"), parent("applicationPolicy", "ApplicationPolicyItem"),
              parent("storagePolicy", "StoragePolicyItem")}},
            // Network access policies and service tags.
            {"NetworkAccessPolicyItem",
             {text("name"), text("networkAccessPolicyId"), integer("policyActionId"), integer("index")}},
            {"NetworkAccessRuleItem",
             {integer("type"), parent("networkAccessPolicy", "NetworkAccessPolicyItem")}},
            {"NetworkAccessRuleLocationItem",
             {integer("type"),
              text("value"),
              {"id", T::requiredText},
              parent("networkAccessRule", "NetworkAccessRuleItem")}},
            {"PortRangeItem",
             {integer("minPort"), integer("maxPort"), parent("networkAccessRule", "NetworkAccessRuleItem")}},
            {"ServiceTagItem",
             {text("apiSource"), integer("relatedTagItemId"), text("tagId"), integer("tagItemId"),
              integer("transactionTypeId"), text("value")}},
            // Maintenance modes, settings and lists.
            {"MaintenanceModeItem",
             {text("maintenanceId"), text("type"), text("startDate"), text("endDate"), text("computerId"),
              text("application"), boolean("permitEnd"), integer("appliesToType"),
              integer("maintenanceTypeId"), text("addedBy"), text("computerInstallDate")}},
            {"MaintenanceUserItem", {text("user"), parent("maintenanceMode", "MaintenanceModeItem")}},
            {"ProductsItem",
             {boolean("applicationAudit"), boolean("applicationControl"), boolean("elevation"),
              boolean("lumistra"), boolean("platform"), boolean("storageAudit"), boolean("storageControl"),
              boolean("korvesh"), boolean("tandrel"), boolean("networkAccessControl"), boolean("defaultDeny"),
              boolean("pinfolding"), boolean("eventLogAudit")}},
            {"OptionsItem", {boolean("allowSilentUninstall"), boolean("debug")}},
            {"ExclusionItem", {text("path"), integer("type"), text("username"), text("filePathPattern")}},
            {"FileInstallItem",
             {text("dateUpdated"), text("fileHash"), text("fullPath"), text("installedBy")}},
            {"DoNotShowItem",
             {text("path"), text("username"), text("processPath"), text("actionType"), integer("actionId")}},
        },
        {"CREATE TRIGGER \"ApplicationPolicyItem_pinfoldingPolicy\" AFTER DELETE ON "
         "\"ApplicationPolicyItem\" "
         "BEGIN DELETE FROM \"PinfoldingPolicyItem\" WHERE \"pk\" = OLD.\"pinfoldingPolicy\"; END"},
        {{2, {kApplicationFileKeyIndex}}},
        {kApplicationFileKeyIndex},
    };
    return model;
}

const QMStoreModel& baselineModel() {
    // A file of version 1 needs both steps, five columns and then two; a file of version 2 needs
    // only the second. The steps append columns in the order the entity lists them, so an upgraded
    // table matches a new one, and rows from before a step read NULL in its columns. ADD COLUMN
    // fails when the column is already there, so a step can run only once on a file. "FilesItem"
    // has no attributes: its rows are just a "pk" for the file records to link to.
    static const QMStoreModel& model = *new QMStoreModel{
        baselineModelName,
        3,
        {
            {"FilesItem", {}},
            // The identity columns: where the file was and when it last
            // changed when its hashes were taken (nanoseconds); all NULL for
            // a record made without them.
            {"FileDataItem",
             {text("certIndexes"), text("md5Hash"), text("path"), text("sha256Hash"), integer("size"),
              text("cdHash"), parent("files", "FilesItem"), optionalInteger("identityDevice"),
              optionalInteger("identityInode"), optionalInteger("identitySize"),
              optionalInteger("identityModificationTime"), optionalInteger("identityChangeTime"),
              // What the signature check found, 0 or 1; NULL when nothing was
              // examined.
              optionalInteger("signatureIsValid"), optionalInteger("chainReachesAnchor")}},
            {"CertificateItem", {text("subject"), text("sha256Hash"), boolean("isValid"), integer("index")}},
        },
        {},
        {
            {2,
             {"ALTER TABLE \"FileDataItem\" ADD COLUMN \"identityDevice\" INTEGER",
              "ALTER TABLE \"FileDataItem\" ADD COLUMN \"identityInode\" INTEGER",
              "ALTER TABLE \"FileDataItem\" ADD COLUMN \"identitySize\" INTEGER",
              "ALTER TABLE \"FileDataItem\" ADD COLUMN \"identityModificationTime\" INTEGER",
              "ALTER TABLE \"FileDataItem\" ADD COLUMN \"identityChangeTime\" INTEGER"}},
            {3,
             {"ALTER TABLE \"FileDataItem\" ADD COLUMN \"signatureIsValid\" INTEGER",
              "ALTER TABLE \"FileDataItem\" ADD COLUMN \"chainReachesAnchor\" INTEGER"}},
        },
    };
    return model;
}

const QMStoreModel& configurationModel() {
    // At version 1 there is nothing to upgrade from, so `steps` and `indexes` stay at their empty
    // defaults.
    static const QMStoreModel& model = *new QMStoreModel{
        configurationModelName,
        1,
        {{"AdminUsersItem", {boolean("isEnabled"), text("usernames")}}},
        {},
    };
    return model;
}

// Quoting lets an SQL keyword serve as a name: several entities have a column called "index",
// which would be a syntax error bare. The identifier must not contain a double quote itself, as
// none is escaped here; the names in the models above have none.
std::string quotedIdentifier(std::string_view identifier) {
    return "\"" + std::string(identifier) + "\"";
}

}  // namespace

// Builds all three models on the first call, whichever one is asked for, because the list refers
// to each of them. The match is exact, including case. The pointer stays valid until the process
// ends, since the models are never destroyed.
const QMStoreModel* QMStoreModel::named(std::string_view name) {
    for (const QMStoreModel* model : {&policyModel(), &baselineModel(), &configurationModel()})
        if (model->name == name) return model;
    return nullptr;
}

// The result points into `entities`, so it lasts only as long as the model and is invalidated by a
// change to that vector. It is nullptr when no entity has exactly this name.
const QMStoreEntity* QMStoreModel::entity(std::string_view entityName) const {
    for (const QMStoreEntity& candidate : entities)
        if (candidate.name == entityName) return &candidate;
    return nullptr;
}

std::vector<std::string> QMStoreModel::creationStatements() const {
    std::vector<std::string> statements;
    for (const QMStoreEntity& entity : entities) {
        // With "pk" always first, each attribute can add its own leading comma, and an entity
        // without attributes still gives a valid table. An INTEGER PRIMARY KEY is SQLite's row id,
        // so an insert that leaves it out is given a number.
        std::string table = "CREATE TABLE " + quotedIdentifier(entity.name) + " (\"pk\" INTEGER PRIMARY KEY";
        // Collected aside while the columns are still being written, because an index can be
        // created only once its table exists.
        std::vector<std::string> indexes;
        for (const QMStoreAttribute& attribute : entity.attributes) {
            table += ", " + quotedIdentifier(attribute.name);
            switch (attribute.type) {
                case T::text:
                    table += " TEXT";
                    break;
                // There is no default, so an insert that leaves this column out fails instead of
                // storing an empty value.
                case T::requiredText:
                    table += " TEXT NOT NULL";
                    break;
                case T::integer:
                // The column does not restrict a boolean to 0 and 1; that is up to the code that
                // writes it.
                case T::boolean:
                    table += " INTEGER NOT NULL DEFAULT 0";
                    break;
                case T::optionalInteger:
                    table += " INTEGER";
                    break;
                case T::date:
                    table += " REAL";
                    break;
                // The link "applicationPolicy" of "ScheduleItem" becomes INTEGER REFERENCES
                // "ApplicationPolicyItem"("pk") ON DELETE CASCADE, with an index named
                // "ScheduleItem_applicationPolicy". The entity's name is part of the index name
                // because index names are shared by the whole database, and "DeviceTypeItem" has a
                // link of the same name. A NULL link is not checked against the parent table,
                // which is how a device type can leave one of its two parents empty.
                case T::toOne:
                    table += " INTEGER REFERENCES " + quotedIdentifier(attribute.destination) +
                             "(\"pk\") ON DELETE " +
                             (attribute.deletedWithDestination ? "CASCADE" : "SET NULL");
                    // Without an index every deleted parent would scan the children.
                    indexes.push_back(
                        "CREATE INDEX " +
                        quotedIdentifier(std::string(entity.name) + "_" + std::string(attribute.name)) +
                        " ON " + quotedIdentifier(entity.name) + "(" + quotedIdentifier(attribute.name) +
                        ")");
                    break;
            }
        }
        statements.push_back(table + ")");
        statements.insert(statements.end(), indexes.begin(), indexes.end());
    }
    // These name tables of their own choosing, so they wait until every table has been created.
    for (std::string_view index : indexes) statements.emplace_back(index);
    // A trigger's table must exist too. The policy model's trigger covers a link that points from
    // owner to owned, where a cascade would run the wrong way: deleting an application policy
    // deletes the pinfolding policy it names, whose own children then go by cascade. A policy
    // without one has NULL there, which equals no "pk", so nothing is deleted.
    for (std::string_view trigger : triggers) statements.emplace_back(trigger);
    // Comes last so that the file carries the version only after the rest of the schema; until
    // then a new file's user_version is 0.
    statements.push_back("PRAGMA user_version = " + std::to_string(version));
    return statements;
}

}  // namespace qm
