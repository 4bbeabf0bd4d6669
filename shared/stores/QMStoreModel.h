#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The three models and their file names.
inline constexpr std::string_view policyModelName = "BlockedFilePersistence";
inline constexpr std::string_view baselineModelName = "BaselinePersistence";
inline constexpr std::string_view configurationModelName = "ConfigurationPersistence";

// How an attribute is kept in its table's column of the same name.
enum class QMStoreAttributeType {
    text,             // TEXT, NULL when absent
    requiredText,     // TEXT NOT NULL
    integer,          // INTEGER NOT NULL DEFAULT 0 (64-bit and 32-bit attributes)
    boolean,          // INTEGER NOT NULL DEFAULT 0, 0 or 1
    date,             // REAL seconds since 1970, NULL when absent
    toOne,            // INTEGER "pk" of the destination's row, NULL when absent
    optionalInteger,  // INTEGER, NULL when absent
};

struct QMStoreAttribute {
    std::string_view name;
    QMStoreAttributeType type;
    // For a to-one link: the destination entity, and whether deleting the
    // destination row deletes this row too (a child of a to-many link) or
    // only clears the link.
    std::string_view destination = {};
    bool deletedWithDestination = true;
};

// One entity is one table of the same name: "pk" INTEGER PRIMARY KEY, then
// a column per attribute. A to-many link has no column: its children carry
// the to-one link back to it, so deleting a parent deletes its children.
struct QMStoreEntity {
    std::string_view name;
    std::vector<QMStoreAttribute> attributes;
};

// The statements that bring a store of the version before `toVersion` to it.
struct QMStoreSchemaStep {
    std::int64_t toVersion = 0;
    std::vector<std::string_view> statements;
};

// The schema of one store file. `version` is kept in PRAGMA user_version.
struct QMStoreModel {
    std::string_view name;
    std::int64_t version = 0;
    std::vector<QMStoreEntity> entities;
    // Triggers that keep links the cascading keys cannot express.
    std::vector<std::string_view> triggers;
    // In version order; a store of an older version is brought up to date
    // by the steps after its version, all in one transaction.
    std::vector<QMStoreSchemaStep> steps = {};
    // Indexes the store's own queries need beyond those of the links. A new
    // file gets them with its tables; an older store gains each through the
    // step that introduced it.
    std::vector<std::string_view> indexes = {};

    // The model of that name; nullptr when there is none.
    static const QMStoreModel* named(std::string_view name);

    const QMStoreEntity* entity(std::string_view entityName) const;
    // The statements that create the schema in an empty file, in order.
    std::vector<std::string> creationStatements() const;
};

}  // namespace qm
