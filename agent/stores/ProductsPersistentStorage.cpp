/*
 * Keeps one set of product flags in memory under a lock and mirrors it as a single row of the
 * store. The column table drives both directions: the same order builds the SELECT, reads the row,
 * builds the INSERT and fills its values, so position is the only link between a column and its
 * flag. Setting changes memory first and hands the database work to the queue, while fetching
 * reads the row first and takes the lock only to publish the result.
 */
#include "agent/stores/ProductsPersistentStorage.h"

#include <array>
#include <string_view>
#include <utility>

#include "shared/base/Logger.h"

namespace qm {

namespace {

// Each attribute of "ProductsItem" and the flag of the same name.
constexpr std::array<std::pair<std::string_view, bool Products::*>, 13> columns{{
    {"applicationAudit", &Products::applicationAudit},
    {"applicationControl", &Products::applicationControl},
    {"storageAudit", &Products::storageAudit},
    {"storageControl", &Products::storageControl},
    {"elevation", &Products::elevation},
    {"platform", &Products::platform},
    {"korvesh", &Products::korvesh},
    {"lumistra", &Products::lumistra},
    {"tandrel", &Products::tandrel},
    {"networkAccessControl", &Products::networkAccessControl},
    {"defaultDeny", &Products::defaultDeny},
    {"pinfolding", &Products::pinfolding},
    {"eventLogAudit", &Products::eventLogAudit},
}};

// The comma goes in before each name but the first, giving "applicationAudit",
// "applicationControl" and so on in table order. Both statements use this list, so their columns
// cannot drift apart.
std::string columnList() {
    std::string list;
    for (const auto& [name, flag] : columns) {
        if (!list.empty()) list += ", ";
        list += '"' + std::string(name) + '"';
    }
    return list;
}

// Made once and never freed: a store's write still running on its queue as
// the process ends reads them after the program's statics are gone.
const std::string& selectFirst() {
    static const std::string& sql =
        *new std::string("SELECT " + columnList() + " FROM \"ProductsItem\" ORDER BY \"pk\" LIMIT 1");
    return sql;
}

const std::string& insertOne() {
    // The thirteen placeholders are written out by hand: a new entry in the column table needs one
    // more here and one more value in storeProducts.
    static const std::string& sql = *new std::string("INSERT INTO \"ProductsItem\" (" + columnList() +
                                                     ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    return sql;
}

}  // namespace

ProductsPersistentStorage::ProductsPersistentStorage(std::shared_ptr<QMPersistentContainer> container,
                                                     std::shared_ptr<QMStoreOperationQueue> queue)
    : CoreDataBaseStorage(std::move(container), std::move(queue)) {}

void ProductsPersistentStorage::fetch() {
    Logger::shared()->debug("Products Storage: Fetching items...");
    // The row is read before the lock is taken, so readers of the products do not wait for the
    // database, and an exception leaves products_ untouched.
    const std::optional<Products> stored = withViewContext([](QMStoreContext& context) {
        std::optional<Products> first;
        context.query(selectFirst(), [&](const QMStoreRow& row) {
            first.emplace();
            // The SELECT names its columns in table order, so result column 4 is entry 4,
            // "elevation".
            for (std::size_t index = 0; index < columns.size(); ++index)
                (*first).*columns[index].second = row.boolean(static_cast<int>(index));
        });
        return first;
    });
    if (!stored) return;
    RWLock::WriteGuard guard(lock_);
    products_ = *stored;
}

void ProductsPersistentStorage::setProducts(Products products) {
    Logger::shared()->debug("Products Storage: Setting products " + products.description());
    {
        RWLock::WriteGuard guard(lock_);
        products_ = products;
    }
    // The closure owns a copy of the products and does not capture this, so the write needs
    // neither the lock nor the storage object.
    enqueueWrite([products](QMStoreContext& context) { storeProducts(products, context); });
}

std::optional<Products> ProductsPersistentStorage::getProducts() const {
    RWLock::ReadGuard guard(lock_);
    return products_;
}

void ProductsPersistentStorage::storeProducts(const Products& products, QMStoreContext& context) {
    const auto failure = context.replaceAll({"ProductsItem"}, [&](QMStoreContext& write) {
        // Values are bound by table position, flag(0) for the first placeholder up to flag(12) for
        // the last.
        const auto flag = [&](std::size_t index) { return products.*columns[index].second; };
        write.execute(insertOne(), {flag(0), flag(1), flag(2), flag(3), flag(4), flag(5), flag(6), flag(7),
                                    flag(8), flag(9), flag(10), flag(11), flag(12)});
    });
    if (!failure) return;
    // The failure is logged and not raised; the step tells whether the old row's removal or the
    // new row's insertion failed.
    Logger::shared()->error((failure->step == QMStoreReplaceFailure::Step::removing
                                 ? "Products Storage: Error removing products: "
                                 : "Products Storage: Error setting products: ") +
                            failure->error.localizedDescription());
}

}  // namespace qm
