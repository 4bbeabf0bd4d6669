#pragma once

#include <memory>
#include <optional>

#include "agent/core/Products.h"
#include "shared/foundation/RWLock.h"
#include "shared/stores/CoreDataBaseStorage.h"

namespace qm {

// The product modules of the last check-in, in memory and as one "ProductsItem" of the policy
// store, so that the agent switches its monitors by them from its start. Absent until loaded or set.
class ProductsPersistentStorage : public CoreDataBaseStorage {
  public:
    ProductsPersistentStorage(std::shared_ptr<QMPersistentContainer> container,
                              std::shared_ptr<QMStoreOperationQueue> queue);

    // Loads the first stored record; an empty store changes nothing. Raises QMStoreError and then
    // keeps the products as they were.
    void fetch();
    // Replaces the products at once and queues the replacement of the stored record.
    void setProducts(Products products);
    std::optional<Products> getProducts() const;

    // The queued write: replaces the stored record in one transaction, so a failure keeps the
    // previous one (and the modules stay known at the next start).
    static void storeProducts(const Products& products, QMStoreContext& context);

  private:
    mutable RWLock lock_;
    std::optional<Products> products_;
};

}  // namespace qm
